// nicflash's checks of the file when it is loaded, before any card is opened: compressed images unpack and
// identify, the trailer's length fits the file, and the file does not change while it is read.
#include "test_nicflash_util.h"

#include <functional>

#include "kiv_fwl.h"

namespace {

using namespace nftest;

// A damaged compressed image is refused with its reason, with and without -l, before any card is opened:
// the EEPROM and the card's memory stay as they were.
TEST(NicflashLoad, BrokenCompressedImageIsRefusedBeforeAnyCard) {
    struct Case {
        const char *name;
        std::function<void(Bytes &, uint32_t)> edit;
        int inner_type;
        std::string why;
    } cases[] = {
        {"descriptor outside the image",
         [](Bytes &b, uint32_t) { put32(&b[0x100 + 136], (uint32_t)b.size() - 8); }, 0,
         "NETD payload: NETD descriptor at fwl_private lies outside the image"},
        {"stream beyond the image", [](Bytes &b, uint32_t p) { put32(&b[p + 8], be32(&b[p + 8]) + 8); }, 0,
         "NETD payload: zfwl_desc.zfwl_addr + zfwl_desc.zfwl_len <= fwl_size"},
        {"stream shorter than 64", [](Bytes &b, uint32_t p) { put32(&b[p + 8], 63); }, 0,
         "NETD payload: zfwl_desc.zfwl_len >= 64"},
        // The stream's first block header: final, block type 3.
        {"stream malformed", [](Bytes &b, uint32_t p) { b[be32(&b[p + 4]) + 2] = 0x07; }, 0,
         "NETD stream does not unpack (inflate -3)"},
        {"length not as recorded", [](Bytes &b, uint32_t p) { put32(&b[p + 12], be32(&b[p + 12]) + 1); }, 0,
         "NETD payload: zfwl_desc.fwl_edata == 0 || out_len == zfwl_desc.fwl_edata"},
        {"unpacks to the other model", nullptr, 1, "NETD payload of type 0 unpacks to a firmware of type 1"},
    };
    Machine m(tq1());
    program_older(m, "02-00.0", 0);
    Bytes before = m.eeprom();
    std::string sram = file_digest(m.state("02-00.0", "bar0"));
    for (auto &c : cases) {
        Bundle b;
        b.fwl[0] = netd(firmware(c.inner_type, "5.0.2", 0x3000, 3), c.edit);
        std::string path = m.file("vorn.bin");
        spill(path, b.file());
        for (bool handoff : {false, true}) {
            std::vector<std::string> argv = {"nicflash", path};
            if (handoff) argv.insert(argv.begin() + 1, "-l");
            RunResult r = run_program(argv, {{"KIV_SIM", m.dir}});
            EXPECT_EQ(normalized(r.err),
                      "ERROR:kiv_image_load.cpp:N:" + path + ": firmware for XB-CARD-K1: " + c.why + "\n\n")
                << c.name;
            EXPECT_EQ(r.out, "") << c.name;
            EXPECT_EQ(r.status, 1) << c.name;
        }
    }
    EXPECT_TRUE(m.eeprom() == before);
    EXPECT_EQ(file_digest(m.state("02-00.0", "bar0")), sram);
}

} // namespace
