// What each generation's row decides, per generation: the memory tests' spans, preparations and refusals,
// and the debugger's label and reach. (kivscan's family line: tests/e2e/kivscan/test_generations.cpp.)
#include <gtest/gtest.h>

#include "card.h"
#include "kiv.h"
#include "kiv_gdb_targets.h"
#include "kiv_gen.h"
#include "kiv_memtest.h"
#include "testutil.h"

#include <cstring>
#include <memory>
#include <string>

namespace {

// The memory tests' preparation on each generation: the span, the parity register, or the refusal.
TEST(CardGenerationRows, MemoryTestSpans) {
    // Only the two rows that use this describe a DOQ card with 1 MiB of SRAM. The sweep's end
    // follows that size, 0x100000 - 256 = 0xFFF00, while the scan's end stays at 0x200000 whatever
    // the card holds.
    const std::string doq_size = "sram_size = 0x100000\n";
    struct Case {
        const char *name;
        std::string cards;
        int mask;
        kiv_memtest_kind kind;
        u32 size_word;   // DOQ: the SRAM-size word as the card holds it at the open (0: as described)
        const char *err; // the report's message; null: prepared
        // Compared only when the preparation succeeds; the zeros in the refusal rows are fillers.
        u32 start, end;
        int parity_bar; // -1: no parity register
        // The offset counts from the start of the window parity_bar picks. The bit is compared
        // even where there is no register, so those rows must give 0.
        u32 parity_off, parity_bit;
    } cases[] = {
        {"bry sweep", card("01:00.0", "bry"), KIV_BRY, KIV_MEMTEST_SWEEP, 0, nullptr, 0, 0x200000, 0,
         0x804050, 0x8000},
        {"bry scan", card("01:00.0", "bry"), KIV_BRY, KIV_MEMTEST_SCAN, 0, "nic->type == KIV_TQ", 0, 0, -1, 0,
         0},
        {"doq sweep leaves the last 256 bytes", card("01:00.0", "doq", doq_size), KIV_DOQ, KIV_MEMTEST_SWEEP,
         0, nullptr, 0, 0x100000 - 256, 0, 0xFFFDF8, 0x100000},
        {"doq sweep of SRAM up to the mirror", card("01:00.0", "doq"), KIV_DOQ, KIV_MEMTEST_SWEEP,
         0x40000000 | 0x800000, nullptr, 0, 0x800000 - 256, 0, 0xFFFDF8, 0x100000},
        {"doq sweep of SRAM into the mirror", card("01:00.0", "doq"), KIV_DOQ, KIV_MEMTEST_SWEEP,
         0x40000000 | 0x800400, "nic->sram_size <= 0x800000", 0, 0, -1, 0, 0},
        {"doq scan reads 2 MiB", card("01:00.0", "doq", doq_size), KIV_DOQ, KIV_MEMTEST_SCAN, 0, nullptr, 0,
         0x200000, 0, 0xFFFDF8, 0x100000},
        {"tq sweep reads no parity", card("02:00.0", "tq"), KIV_TQ, KIV_MEMTEST_SWEEP, 0, nullptr, 0x110000,
         0x130000, -1, 0, 0},
        {"tq scan", card("02:00.0", "tq"), KIV_TQ, KIV_MEMTEST_SCAN, 0, nullptr, 0x110000, 0x130000, 2,
         0xFFFF8, 0x2000000},
        {"tq scan without BAR2", card("02:00.0", "tq", "bar2 = 0\n"), KIV_TQ, KIV_MEMTEST_SCAN, 0,
         "nic->base2 != nullptr", 0, 0, -1, 0, 0},
        {"tq sweep without BAR2", card("02:00.0", "tq", "bar2 = 0\n"), KIV_TQ, KIV_MEMTEST_SWEEP, 0, nullptr,
         0x110000, 0x130000, -1, 0, 0},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        SimMachine m(kHost + c.cards);
        kiv_nic *nic = nullptr;
        kiv_err_t err;
        // The word has to be in place before the open, which takes the SRAM size from it. With
        // 0x800000 the sweep is prepared and ends at 0x7FFF00; 0x800400 reaches 0x400 bytes past
        // the limit, and the preparation refuses it, not the open.
        if (c.size_word) m.machine().cards()[0]->set_be32(0, 0xFFFE80, c.size_word);
        testing::internal::CaptureStderr(); // the BAR2 warning
        ASSERT_EQ(kiv_open(0, c.mask, 0, &nic, &err), 0) << err.text;
        testing::internal::GetCapturedStderr();
        kiv_memtest_span s;
        int rc = kiv_memtest_prepare(nic, c.kind, 0, &s, &err);
        if (c.err) {
            EXPECT_EQ(rc, -1);
            EXPECT_STREQ(err.text, c.err);
            // Only the last path component is compared, since the directory part depends on how
            // the build names its sources. A null file becomes "" and fails the comparison.
            EXPECT_STREQ(err.file ? strrchr(err.file, '/') + 1 : "", "kiv_memtest.cpp");
        } else {
            ASSERT_EQ(rc, 0) << err.text;
            EXPECT_EQ(s.start, c.start);
            EXPECT_EQ(s.end, c.end);
            u8 *window = c.parity_bar == 2 ? nic->base2 : nic->base;
            // For the TQ scan this is base2 + 0xFFFF8. Where parity_bar is -1 the window chosen
            // above goes unused and the register must be null.
            EXPECT_EQ(s.parity_reg, c.parity_bar < 0 ? nullptr : window + c.parity_off);
            EXPECT_EQ(s.parity_bit, c.parity_bit);
        }
        kiv_nic_release(nic);
    }
}

// The debugger's local target names the generation from its row and reaches what the row says.
TEST(CardGenerationRows, DebuggerLabelAndReach) {
    struct Case {
        const char *type;
        int mask;
        const char *first_line;
        // Whether the target can read parity. It is false for DOQ although the scan above does get
        // a parity register on that generation: the debugger's reach is decided apart from the
        // memory tests' spans.
        bool parity;
    } cases[] = {
        {"doq", KIV_DOQ, "card 01:00.0, DOQ generation, revision 5", false},
        {"tq", KIV_TQ, "card 01:00.0, TQ generation, revision 1", true},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.type);
        SimMachine m(kHost + card("01:00.0", c.type));
        kiv_nic *nic = nullptr;
        kiv_err_t err;
        ASSERT_EQ(kiv_open(0, c.mask, 0, &nic, &err), 0) << err.text;
        std::unique_ptr<gdb_target> t;
        ASSERT_EQ(kiv_gdb_local_open(nic, &t, &err), 0) << err.text;
        std::vector<std::string> info = t->info();
        ASSERT_FALSE(info.empty());
        EXPECT_EQ(info[0], c.first_line);
        // Starts as all ones, so the 0 expected below can only have been stored by the call.
        uint32_t value = 0xFFFFFFFF;
        EXPECT_EQ(t->parity(false, value, &err), c.parity ? 0 : -1) << err.text;
        if (c.parity) {
            EXPECT_EQ(value, 0u);
        } else {
            EXPECT_STREQ(err.text,
                         "not available on this card (the parity register is in a TQ card's second window)");
        }
        // The target was opened on nic, so it is destroyed first. Left to the end of the scope, it
        // would outlive the record released on the next line.
        t.reset();
        kiv_nic_release(nic);
    }
}

} // namespace
