// The card's EEPROM through the vendor-specific capability, against the simulated NOR chip; the location
// of the capability.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <ctime>
#include <functional>
#include <random>

#include "kiv.h"
#include "kiv_internal.h"
#include "test_lram_trace.h"

namespace {

using testing::ExitedWithCode;
using V = std::vector<std::string>;

constexpr u32 kFwl2 = 0x100000; // the second firmware area of the default 2 MiB EEPROM
const uint8_t kBytes[6] = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66};

const char kByteMode[] = "eeprom_block_write = false\n";

TEST(Eeprom, ReadPipeline) {
    TqCardFixture f;
    memcpy(f.eeprom() + 0x100, kBytes, 4);
    uint8_t got[4];
    f.record();
    EXPECT_EQ(vorn_pci_eeprom_read(f.nic, 0x100, got, 4), 0);
    EXPECT_EQ(f.cfg_trace(0x88), (V{"w4 +04=00010000", "w4 +04=00010100", "r1 +08", "w4 +04=00010200",
                                    "r1 +08", "w4 +04=00010300", "r1 +08", "w4 +04=00010400", "r1 +08"}));
    EXPECT_EQ(0, memcmp(got, kBytes, 4));
    // The factory header, big-endian.
    lram_t ee;
    lram_open_eeprom(&ee, f.nic);
    EXPECT_EQ(lram_read32(&ee, 8), 0x200000u);
    EXPECT_EQ(lram_read32(&ee, 12), 0x10000u);
    EXPECT_EQ(lram_read32(&ee, 20), kFwl2);
    EXPECT_EQ(lram_read32(&ee, 24), 1u);
}

TEST(Eeprom, BlockModeProgramming) {
    TqCardFixture f;
    f.eeprom()[kFwl2 + 0x14] = 0xF0; // programming only clears bits, and block mode does not verify
    f.record();
    tq_eeprom_program(f.nic, kFwl2 + 0x10, kBytes, 6);
    EXPECT_EQ(f.cfg_trace(0x88),
              (V{"r1 +11", "w1 +10=0b", "w4 +18=00100010", "w4 +14=44332211", "r4 +14", "w1 +14=55", "r4 +14",
                 "w1 +14=66", "r4 +14", "w4 +18=ffffffff", "r4 +18"}));
    const uint8_t want[8] = {0xFF, 0x11, 0x22, 0x33, 0x44, 0x50, 0x66, 0xFF};
    EXPECT_EQ(0, memcmp(f.eeprom() + kFwl2 + 0x0F, want, 8));
}

TEST(Eeprom, ByteModeProgramming) {
    TqCardFixture f(kByteMode);
    // Erased bytes are skipped: no command at all.
    const uint8_t ff[5] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
    f.record();
    tq_eeprom_program(f.nic, kFwl2, ff, 5);
    EXPECT_EQ(f.cfg_trace(0x88), V{"r1 +11"});
    // A byte that reads back right at once costs one command and one read.
    const uint8_t b[3] = {0x5A, 0xFF, 0xA5};
    f.record();
    tq_eeprom_program(f.nic, kFwl2 + 0x20, b, 3);
    EXPECT_EQ(f.cfg_trace(0x88), (V{"r1 +11", "w4 +0c=1000205a", "r1 +08", "w4 +0c=100022a5", "r1 +08"}));
    EXPECT_EQ(f.eeprom()[kFwl2 + 0x20], 0x5A);
    EXPECT_EQ(f.eeprom()[kFwl2 + 0x21], 0xFF);
    EXPECT_EQ(f.eeprom()[kFwl2 + 0x22], 0xA5);
}

// A byte that never reads back right is given nine re-reads; the report names ten retries.
TEST(Eeprom, ByteThatDoesNotProgram) {
    TqCardFixture f(std::string(kByteMode) + "eeprom_never_programs = [0x100007]\n");
    const uint8_t b = 0x0F;
    EXPECT_EXIT(
        tq_eeprom_program(f.nic, kFwl2 + 7, &b, 1), ExitedWithCode(1),
        "^ERROR:kiv_tq.cpp:[0-9]+:Cannot program at offset 0x100007=0xf, reread=0xff, retries=10\n\n$");
    // Bits cannot be set without an erase.
    f.eeprom()[kFwl2 + 8] = 0xF0;
    EXPECT_EXIT(tq_eeprom_program(f.nic, kFwl2 + 8, &b, 1), ExitedWithCode(1),
                "Cannot program at offset 0x100008=0xf, reread=0x0, retries=10\n");
}

TEST(Eeprom, EraseSector) {
    for (unsigned polls : {0u, 2u}) {
        SCOPED_TRACE(polls);
        TqCardFixture f("eeprom_erase_polls = " + std::to_string(polls) + "\n");
        memset(f.eeprom() + 0x110000, 0x00, 0x20000);
        f.record();
        testing::internal::CaptureStderr();
        KIV_OR_EXIT(tq_eeprom_erase_sector, f.nic, 0x110000);
        std::string err = testing::internal::GetCapturedStderr();
        V want = {"w4 +0c=110000ff", "r1 +08"};
        for (unsigned i = 0; i < polls; i++)
            for (const char *s : {"w4 +04=11000000", "w4 +04=11000100", "r1 +08"}) want.push_back(s);
        EXPECT_EQ(f.cfg_trace(0x88), want);
        // Each poll sleeps 10 ms on the machine's clock.
        EXPECT_EQ(err, "Erased sector 0x110000 in " + std::to_string(10 * polls) + "ms\n");
        for (u32 a = 0x110000; a < 0x130000; a++)
            ASSERT_EQ(f.eeprom()[a], a < 0x120000 ? 0xFF : 0x00) << std::hex << a;
    }
}

// An erase that takes real time: the polls sleep for real until it is done, and the message counts them.
TEST(Eeprom, EraseThatTakesRealTime) {
    TqCardFixture f("eeprom_erase_polls = 0\neeprom_erase_ms = 60\n");
    memset(f.eeprom() + 0x110000, 0x00, 0x10000);
    timespec a, b;
    clock_gettime(CLOCK_MONOTONIC, &a);
    testing::internal::CaptureStderr();
    KIV_OR_EXIT(tq_eeprom_erase_sector, f.nic, 0x110000);
    std::string err = testing::internal::GetCapturedStderr();
    clock_gettime(CLOCK_MONOTONIC, &b);
    EXPECT_GE((b.tv_sec - a.tv_sec) * 1000 + (b.tv_nsec - a.tv_nsec) / 1000000, 60);
    int ms = -1;
    ASSERT_EQ(sscanf(err.c_str(), "Erased sector 0x110000 in %dms", &ms), 1) << err;
    EXPECT_GE(ms, 60);
    for (u32 a = 0x110000; a < 0x120000; a++) ASSERT_EQ(f.eeprom()[a], 0xFF) << std::hex << a;
}

// The erase is given 499 polls of 10 ms (about 5 s on the machine's clock).
TEST(Eeprom, SectorThatNeverErases) {
    TqCardFixture f("eeprom_never_erases = [0x120000]\n");
    EXPECT_EXIT(
        KIV_OR_EXIT(tq_eeprom_erase_sector, f.nic, 0x120000), ExitedWithCode(1),
        "^ERROR:kiv_tq.cpp:[0-9]+:Cannot erase sector at addr 0x120000, reread=0x0, retries=500\n\n$");
}

TEST(Eeprom, ProgramWithProgress) {
    struct {
        unsigned len, dots;
    } cases[] = {{64, 22}, {10, 10}, {0, 0}, {31, 31}, {32, 16}};
    TqCardFixture f;
    std::vector<uint8_t> data(64);
    for (unsigned i = 0; i < 64; i++) data[i] = (uint8_t)(i * 7);
    for (auto &c : cases) {
        SCOPED_TRACE(c.len);
        memset(f.eeprom() + kFwl2, 0xFF, 64);
        testing::internal::CaptureStderr();
        KIV_OR_EXIT(tq_eeprom_program_region, f.nic, kFwl2, data.data(), c.len);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), std::string(c.dots, '.') + "\n");
        EXPECT_EQ(0, memcmp(f.eeprom() + kFwl2, data.data(), c.len));
        EXPECT_EQ(f.eeprom()[kFwl2 + c.len], 0xFF);
    }
}

// The library's own lines go to the program's log callback, each with its level, and none to standard
// error; without a callback they are written to standard error as they are.
std::vector<std::pair<kiv_log_level, std::string>> g_logged;
void collect(kiv_log_level level, const char *text) {
    g_logged.emplace_back(level, text);
}

TEST(Eeprom, MessagesGoToTheLogCallback) {
    using Logged = std::vector<std::pair<kiv_log_level, std::string>>;
    TqCardFixture f("vs_cap = 0xF0\nvs_cap_listed = 0x88\neeprom_erase_polls = 0\n");
    memset(f.eeprom() + 0x110000, 0x00, 0x10000);
    const uint8_t data[3] = {1, 2, 3};
    struct {
        const char *what;
        std::function<void()> run;
        Logged want;
    } cases[] = {
        {"a misplaced capability",
         [&] { tq_find_vs_cap(f.nic); },
         {{KIV_LOG_WARNING, "WARNING, vs cap does not seem to exists at 0x88\n"},
          {KIV_LOG_WARNING, "WARNING: Using vs cap found at 0xf0\n"}}},
        {"an erase",
         [&] { ASSERT_EQ(tq_eeprom_erase_sector(f.nic, 0x110000, nullptr), 0); },
         {{KIV_LOG_PROGRESS, "Erased sector 0x110000 in 0ms\n"}}},
        {"a region programmed",
         [&] { ASSERT_EQ(tq_eeprom_program_region(f.nic, 0x110000, data, 3, nullptr), 0); },
         {{KIV_LOG_PROGRESS, "."},
          {KIV_LOG_PROGRESS, "."},
          {KIV_LOG_PROGRESS, "."},
          {KIV_LOG_PROGRESS, "\n"}}},
        {"a refused erase", [&] { ASSERT_EQ(tq_eeprom_erase_sector(f.nic, 0x1000000, nullptr), -1); }, {}},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.what);
        g_logged.clear();
        kiv_set_log(collect);
        testing::internal::CaptureStderr();
        c.run();
        kiv_set_log(nullptr);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
        EXPECT_EQ(g_logged, c.want);
    }
    EXPECT_EQ(0, memcmp(f.eeprom() + 0x110000, data, 3));
    // The callback removed: standard error again.
    g_logged.clear();
    testing::internal::CaptureStderr();
    ASSERT_EQ(tq_eeprom_erase_sector(f.nic, 0x120000, nullptr), 0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Erased sector 0x120000 in 0ms\n");
    EXPECT_TRUE(g_logged.empty());
}

// A megabyte through an EEPROM handle, both programming modes, reads back equal.
TEST(Eeprom, ProgramAndReadBackOneMegabyte) {
    std::mt19937 rng(7);
    std::vector<uint8_t> data(0x100000), back(0x100000);
    for (auto &b : data) b = (uint8_t)rng();
    for (const char *keys : {"", kByteMode}) {
        SCOPED_TRACE(keys);
        TqCardFixture f(keys);
        lram_t ee;
        lram_open_eeprom(&ee, f.nic);
        lram_memcpy_write(&ee, kFwl2, data.data(), (unsigned)data.size());
        lram_memcpy_read(&ee, back.data(), kFwl2, (unsigned)back.size());
        EXPECT_TRUE(back == data);
        EXPECT_EQ(0, memcmp(f.eeprom() + kFwl2, data.data(), data.size()));
    }
}

// Without the capability nothing reaches the registers the window would have.
TEST(Eeprom, CardWithoutCapability) {
    TqCardFixture f("vs_cap = 0\n");
    ASSERT_EQ(f.nic->cfg_cap[9], 0);
    uint8_t got[4];
    f.record();
    EXPECT_NE(vorn_pci_eeprom_read(f.nic, 0, got, 4), 0);
    EXPECT_TRUE(f.m.machine().accesses().empty());
    lram_t ee;
    lram_open_eeprom(&ee, f.nic);
    EXPECT_EXIT(lram_memcpy_read(&ee, got, 0, 4), ExitedWithCode(1),
                "^ERROR:kiv_lram.cpp:[0-9]+:vorn_pci_eeprom_read\n$");
    kivsim::Function &fn = f.m.machine().functions()[f.card().fn_index];
    std::vector<uint8_t> before(fn.cfg, fn.cfg + 256);
    EXPECT_EXIT(
        lram_memcpy_write(&ee, 0x10, kBytes, 4), ExitedWithCode(1),
        "^ERROR:kiv_tq.cpp:[0-9]+:tq_eeprom_program: card 02:00.0 has no vendor-specific capability\n$");
    EXPECT_EXIT(
        KIV_OR_EXIT(tq_eeprom_erase_sector, f.nic, kFwl2), ExitedWithCode(1),
        "^ERROR:kiv_tq.cpp:[0-9]+:tq_eeprom_erase_sector: card 02:00.0 has no vendor-specific capability\n$");
    EXPECT_EQ(std::vector<uint8_t>(fn.cfg, fn.cfg + 256), before);
}

// The returning forms: each failure of the fatal forms above is a returned error with the same report,
// and the process goes on to use the card.
TEST(Eeprom, FailuresAreReturned) {
    const uint8_t b = 0x0F;
    uint8_t got[4];
    struct Case {
        const char *keys;
        std::function<int(kiv_nic *, kiv_err_t *)> op;
        const char *text;
    } cases[] = {
        {"vs_cap = 0\n", [&](kiv_nic *n, kiv_err_t *e) { return vorn_pci_eeprom_read(n, 0, got, 4, e); },
         "vorn_pci_eeprom_read: card 02:00.0 has no vendor-specific capability"},
        {"vs_cap = 0\n",
         [&](kiv_nic *n, kiv_err_t *e) {
             lram_t ee;
             lram_open_eeprom(&ee, n);
             return lram_memcpy_read(&ee, got, 0, 4, e);
         },
         "vorn_pci_eeprom_read"},
        {"vs_cap = 0\n", [&](kiv_nic *n, kiv_err_t *e) { return tq_eeprom_erase_sector(n, kFwl2, e); },
         "tq_eeprom_erase_sector: card 02:00.0 has no vendor-specific capability"},
        {"", [&](kiv_nic *n, kiv_err_t *e) { return tq_eeprom_program(n, 0xFFFFFE, kBytes, 4, e); },
         "EEPROM range 0xfffffe+0x4 runs past the 24-bit EEPROM address space"},
        {"eeprom_block_write = false\neeprom_never_programs = [0x100007]\n",
         [&](kiv_nic *n, kiv_err_t *e) { return tq_eeprom_program_region(n, kFwl2 + 7, &b, 1, e); },
         "Cannot program at offset 0x100007=0xf, reread=0xff, retries=10\n"},
        {"eeprom_never_erases = [0x120000]\n",
         [&](kiv_nic *n, kiv_err_t *e) { return tq_eeprom_erase_sector(n, 0x120000, e); },
         "Cannot erase sector at addr 0x120000, reread=0x0, retries=500\n"},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.text);
        TqCardFixture f(c.keys);
        kiv_err_t err;
        kiv_err_clear(&err);
        testing::internal::CaptureStderr();
        EXPECT_EQ(c.op(f.nic, &err), -1);
        testing::internal::GetCapturedStderr();
        EXPECT_STREQ(err.text, c.text);
        ASSERT_NE(err.file, nullptr);
        EXPECT_TRUE(strstr(err.file, "kiv_lram.cpp") || strstr(err.file, "kiv_tq.cpp")) << err.file;
        // The card is still there for the next operation.
        EXPECT_EQ(kiv_cfg_read16(f.nic, 0), f.nic->dev->vendor_id);
    }
}

// A range past the 24 address bits would wrap onto the header: refused before any register is written.
TEST(Eeprom, RangesPast24BitsAreRefused) {
    TqCardFixture f("eeprom_size = 0x1000000\n");
    uint8_t got[4];
    ASSERT_EQ(vorn_pci_eeprom_read(f.nic, 0xFFFFFC, got, 4), 0);
    const char *re =
        "^ERROR:kiv_tq.cpp:[0-9]+:EEPROM range 0x[0-9a-f]+\\+0x[0-9a-f]+ runs past the 24-bit EEPROM "
        "address space\n$";
    EXPECT_EXIT(vorn_pci_eeprom_read(f.nic, 0xFFFFFE, got, 4), ExitedWithCode(1), re);
    EXPECT_EXIT(tq_eeprom_program(f.nic, 0xFFFFFE, kBytes, 4), ExitedWithCode(1), re);
    EXPECT_EXIT(KIV_OR_EXIT(tq_eeprom_erase_sector, f.nic, 0x1000000), ExitedWithCode(1), re);
    EXPECT_EQ(0, memcmp(f.eeprom(), "\0\0\0\0\0\0\0\0\x01\0\0\0", 12)) << "the header is untouched";
}

// ---------------------------------------------------------------------------------------------------------
// Finding the capability

TEST(VsCap, FindWithFallbacks) {
    struct {
        const char *keys;
        unsigned listed, found;
        const char *err;
    } cases[] = {
        {"", 0x88, 0x88, ""},
        {"vs_cap = 0xC0\n", 0xC0, 0xC0, ""},
        {"vs_cap = 0xF0\nvs_cap_listed = 0x88\n", 0x88, 0xF0,
         "WARNING, vs cap does not seem to exists at 0x88\nWARNING: Using vs cap found at 0xf0\n"},
        {"vs_cap_listed = 0xA8\n", 0xA8, 0x88,
         "WARNING, vs cap does not seem to exists at 0xa8\nWARNING: Using vs cap found at 0x88\n"},
        {"vs_cap_listed = 0\n", 0, 0x88,
         "WARNING, vs cap does not seem to exists at 0x0\nWARNING: Using vs cap found at 0x88\n"},
        {"vs_cap = 0\n", 0, 0, "WARNING, vs cap does not seem to exists at 0x0\n"},
        {"vs_cap = 0xC0\nvs_cap_listed = 0x64\n", 0x64, 0x64,
         "WARNING, vs cap does not seem to exists at 0x64\n"},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.keys);
        TqCardFixture f(c.keys);
        EXPECT_EQ(f.nic->cfg_cap[9], c.listed);
        testing::internal::CaptureStderr();
        tq_find_vs_cap(f.nic);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.err);
        EXPECT_EQ(f.nic->cfg_cap[9], c.found);
        if (c.found == f.card().vs_cap() && c.found) {
            uint8_t len[4];
            ASSERT_EQ(vorn_pci_eeprom_read(f.nic, 8, len, 4), 0);
            EXPECT_EQ(len[1], 0x20) << "the EEPROM answers through the capability found";
        }
    }
}

TEST(VsCap, ProbeWritesAndReadsTheScratchRegister) {
    TqCardFixture f;
    f.record();
    EXPECT_TRUE(tq_vs_cap_probe(f.nic, 0x88));
    EXPECT_EQ(f.cfg_trace(0x88), (V{"w4 +04=0055aa00", "r4 +04", "w4 +04=00aa5500", "r4 +04"}));
    EXPECT_FALSE(tq_vs_cap_probe(f.nic, 0xF0));
    EXPECT_FALSE(tq_vs_cap_probe(f.nic, 0xC0));
}

// ---------------------------------------------------------------------------------------------------------
// The EEPROM lives in the machine directory

} // namespace
