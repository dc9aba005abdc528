// The firmware handoff of the library against the simulated card: the request block and the order of its
// stores, loading and reading back the image, the P0 check and its reads, bus mastering, and the switch of
// configuration access to the BAR2 mirror.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "kiv.h"
#include "kiv_fwl.h"
#include "kiv_fwl_build.h"
#include "test_lram_trace.h"

namespace {

using testing::ExitedWithCode;
using V = std::vector<std::string>;

std::vector<uint8_t> image(int type, uint32_t size = 0x3000) {
    kiv_fwl_sample s;
    s.type = type;
    s.size = size;
    s.version = "7.0.1 handoff";
    std::vector<uint8_t> b;
    std::string err;
    EXPECT_TRUE(kiv_fwl_sample_image(s, &b, &err)) << err;
    return b;
}

// Sixteen 32-bit stores into the mailbox, in ascending order, then a full fence (the two fences the
// request ends with, back to back, are one).
TEST(Handoff, StartPostsTheRequestLastWordLast) {
    TqCardFixture f;
    f.record();
    kiv_handoff_start(f.nic, 0x3000);
    V want = {"W4 +fc0000=ffffffff", "W4 +fc0004=ffffffff", "W4 +fc0008=6861636b", "W4 +fc000c=8001400",
              "W4 +fc0010=f82f0000", "W4 +fc0014=8000000",  "W4 +fc0018=8000000",  "W4 +fc001c=0"};
    for (unsigned off = 0x20; off < 0x40; off += 4) {
        char b[32];
        snprintf(b, sizeof b, "W4 +fc%04x=0", off);
        want.push_back(b);
    }
    want.push_back("F");
    EXPECT_EQ(f.bar0_trace(), want);
}

// The image is written whole, fenced, then read back into the host buffer; a cell that does not hold its
// byte is found by the CRC.
TEST(Handoff, LoadWritesFencesAndReadsBack) {
    TqCardFixture f;
    std::vector<uint8_t> fw = image(0), buf = fw;
    lram_t sram;
    lram_open_pio(&sram, f.nic->base, 0x1000000);
    f.record();
    testing::internal::CaptureStderr();
    KIV_OR_EXIT(kiv_handoff_load, &sram, buf.data(), (uint32_t)buf.size());
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Verifying Load\n");
    EXPECT_EQ(buf, fw);
    EXPECT_EQ(0, memcmp(f.nic->base + TQ_HANDOFF_LOAD_ADDR, fw.data(), fw.size()));
    V t = f.bar0_trace();
    auto first_read = std::find_if(t.begin(), t.end(), [](const std::string &s) { return s[0] == 'R'; });
    auto last_write = std::find_if(t.rbegin(), t.rend(), [](const std::string &s) { return s[0] == 'W'; });
    ASSERT_NE(first_read, t.end());
    ASSERT_NE(last_write, t.rend());
    EXPECT_EQ(
        *last_write, "W4 +142ffc=" + [&] {
            char b[16];
            uint32_t w;
            memcpy(&w, &fw[0x2FFC], 4);
            snprintf(b, sizeof b, "%x", w);
            return std::string(b);
        }());
    EXPECT_LT(last_write.base() - t.begin(), first_read - t.begin());
    EXPECT_NE(std::find(last_write.base(), first_read, "F"), first_read) << "no fence between write and read";
    EXPECT_EQ(t.front(), "F");
    EXPECT_EQ(*(first_read - 1), "F");
}

TEST(HandoffDeathTest, ReadBackDiffers) {
    TqCardFixture f("stuck = [ { at = 0x140100, mask = 0x01, value = 1 } ]\n");
    std::vector<uint8_t> fw = image(0);
    fw[0x100] &= 0xFE; // the stuck bit reads 1
    lram_t sram;
    lram_open_pio(&sram, f.nic->base, 0x1000000);
    EXPECT_EXIT(KIV_OR_EXIT(kiv_handoff_load, &sram, fw.data(), (uint32_t)fw.size()), ExitedWithCode(1),
                "^Verifying Load\nERROR:kiv_handoff.cpp:[0-9]+:ERROR: FWL not properly reread\n\n$");
}

// A card opened without its windows cannot take a handoff.
TEST(HandoffDeathTest, WindowsNotMapped) {
    SimMachine m(tq_toml());
    kiv_nic *nic = kiv_open(0, KIV_TQ, KIV_BAR_SKIP);
    std::vector<uint8_t> fw = image(0);
    fwl_gen_header_t hdr;
    fwl_id(fw.data(), (uint32_t)fw.size(), &hdr);
    EXPECT_EXIT(KIV_OR_EXIT(kiv_handoff_run, nic, fw.data(), (uint32_t)fw.size(), &hdr, 0), ExitedWithCode(1),
                "^ERROR:kiv_handoff.cpp:[0-9]+:Cannot hand off to the firmware of 02:00.0: its BAR0 and BAR2 "
                "windows are not both mapped\n\n$");
    kiv_nic_release(nic);
}

// The returning forms give the fatal forms' reports and leave the process going.
TEST(Handoff, FailuresAreReturned) {
    {
        TqCardFixture f("stuck = [ { at = 0x140100, mask = 0x01, value = 1 } ]\n");
        std::vector<uint8_t> fw = image(0);
        fw[0x100] &= 0xFE;
        lram_t sram;
        lram_open_pio(&sram, f.nic->base, 0x1000000);
        kiv_err_t err;
        testing::internal::CaptureStderr();
        EXPECT_EQ(kiv_handoff_load(&sram, fw.data(), (uint32_t)fw.size(), &err), -1);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "Verifying Load\n");
        EXPECT_STREQ(err.text, "ERROR: FWL not properly reread\n");
        EXPECT_STREQ(strrchr(err.file, '/') + 1, "kiv_handoff.cpp");
        // A window too small for the image: the copy's own report.
        lram_open_pio(&sram, f.nic->base, 0x140010);
        EXPECT_EQ(kiv_handoff_load(&sram, fw.data(), (uint32_t)fw.size(), &err), -1);
        EXPECT_NE(strstr(err.text, "is outside the mapped window of 0x140010 bytes"), nullptr) << err.text;
    }
    SimMachine m(tq_toml());
    kiv_nic *nic = kiv_open(0, KIV_TQ, KIV_BAR_SKIP);
    std::vector<uint8_t> fw = image(0);
    fwl_gen_header_t hdr;
    fwl_id(fw.data(), (uint32_t)fw.size(), &hdr);
    kiv_err_t err;
    EXPECT_EQ(kiv_handoff_run(nic, fw.data(), (uint32_t)fw.size(), &hdr, 0, &err), -1);
    EXPECT_STREQ(
        err.text,
        "Cannot hand off to the firmware of 02:00.0: its BAR0 and BAR2 windows are not both mapped\n");
    kiv_nic_release(nic);
}

// A whole handoff: the P0 reads of the card's type, bus mastering, the new firmware running, and from then
// on configuration accesses through the BAR2 mirror.
struct RunCase {
    const char *name;
    std::string keys;
    int type;
    bool master_already;
    V p0_reads; // the window accesses of the P0 check
};

void PrintTo(const RunCase &c, std::ostream *os) {
    *os << c.name;
}

class HandoffRun : public ::testing::TestWithParam<RunCase> {};

TEST_P(HandoffRun, NewFirmwareRunsAndConfigurationMovesToTheMirror) {
    const RunCase &c = GetParam();
    TqCardFixture f(c.keys);
    std::vector<uint8_t> fw = image(c.type), buf = fw;
    fwl_gen_header_t hdr;
    ASSERT_EQ(fwl_id(buf.data(), (uint32_t)buf.size(), &hdr), c.type);
    u16 cmd = kiv_cfg_read16(f.nic, 4);
    if (c.master_already) kiv_cfg_write16(f.nic, 4, cmd | 4);
    f.record();
    testing::internal::CaptureStderr();
    KIV_OR_EXIT(kiv_handoff_run, f.nic, buf.data(), (uint32_t)buf.size(), &hdr, c.type);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              std::string("Verifying Load\nLoading fwl first\n") +
                  (c.master_already ? "" : "Enable Master command bit\n"));
    V t = f.cfg_trace(0x88);
    ASSERT_GE(t.size(), c.p0_reads.size());
    EXPECT_EQ(V(t.begin(), t.begin() + (long)c.p0_reads.size()), c.p0_reads);
    bool cmd_written =
        std::any_of(t.begin(), t.end(), [](const std::string &s) { return s.rfind("w2 @004", 0) == 0; });
    EXPECT_EQ(cmd_written, !c.master_already);
    EXPECT_EQ(f.nic->cfg, f.nic->base2 + 0x80000);
    EXPECT_TRUE(kiv_cfg_read16(f.nic, 4) & 4);

    // The card runs the image, and the host copy is what was read back from it.
    EXPECT_EQ(buf, fw);
    EXPECT_EQ(f.card().source(), kivsim::TqCard::Source::Handoff);
    EXPECT_EQ(0, memcmp(f.nic->base + 8, fw.data() + 8, fw.size() - 8));

    // Configuration accesses are now memory accesses in BAR2: none reaches configuration space.
    f.record();
    uint8_t b;
    EXPECT_EQ(vorn_pci_eeprom_read(f.nic, 0x100000, &b, 1), 0);
    EXPECT_TRUE(f.cfg_trace(0x88).empty());
    auto &acc = f.m.machine().accesses();
    EXPECT_TRUE(std::any_of(acc.begin(), acc.end(), [&](const kivsim::Access &a) {
        return a.kind == kivsim::Access::Write && a.addr == f.nic->phys2 + 0x80000 + 0x88 + KIV_VS_EE_ADDR;
    }));
}

INSTANTIATE_TEST_SUITE_P(
    Cards, HandoffRun,
    ::testing::Values(
        // P0 bit clear: the activity word is not read.
        RunCase{"K2", "fw_model = \"K2\"\n", 1, false, {"w1 +10=01", "w4 +18=ffffffe9", "r1 +14"}},
        // P0 bit set but no activity: the word is read, the handoff goes on.
        RunCase{"K1IdleMasterSet",
                "fw_p0 = \"idle\"\n",
                0,
                true,
                {"w1 +10=01", "w4 +18=ffffffe8", "r1 +14", "w1 +10=02", "w4 +18=fffffe12", "r2 +14"}}),
    [](const ::testing::TestParamInfo<RunCase> &i) { return std::string(i.param.name); });

} // namespace
