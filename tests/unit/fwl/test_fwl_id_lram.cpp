// Identification through NIC-memory handles: the same image found through a host-buffer window, a file,
// the card's BAR0 at an offset and the configuration-space window onto the running firmware; nothing read
// outside the image; the fatal reports of the identification unit.
#include <gtest/gtest.h>

#include <cstring>

#include "fwl_test_util.h"
#include "kiv.h"
#include "kiv_fwl.h"
#include "kiv_fwl_build.h"
#include "test_lram_trace.h"

namespace {

using fwltest::Bytes;
using fwltest::exact_re;
using ::testing::ExitedWithCode;

Bytes sample(int type, uint32_t size, uint32_t hdr_off) {
    kiv_fwl_sample s;
    s.type = type;
    s.size = size;
    s.hdr_off = hdr_off;
    s.version = "3.2.1 handles";
    s.specs = {"PC=XB-CARD-K2"};
    Bytes b;
    std::string err;
    EXPECT_TRUE(kiv_fwl_sample_image(s, &b, &err)) << err;
    return b;
}

TEST(FwlIdLram, SameHeaderThroughEveryPath) {
    TqCardFixture f;
    // The header and its string-specs area fill the end of the image.
    Bytes img = sample(1, 0x1400, 0x1400 - 0x1C0);
    // Nothing may be read outside [0, size): a window exactly the image's size ends the process otherwise.
    Bytes host = img;
    lram_t pio;
    lram_open_pio(&pio, host.data(), host.size());

    fwltest::TempDir t;
    std::string path = t.file("fw.bin", img);
    lram_t file;
    lram_open_file(&file, path.c_str(), 0);

    // The image placed at 0x140000 of the card's SRAM, the handle's offset pointing there.
    memcpy(f.nic->base + 0x140000, img.data(), img.size());
    lram_t bar0;
    lram_open_pio(&bar0, f.nic->base, 0x1000000);
    bar0.offset = 0x140000;

    fwl_gen_header_t want;
    ASSERT_EQ(fwl_id(img.data(), (uint32_t)img.size(), &want), 1);
    struct Case {
        const char *name;
        lram_t *h;
    } cases[] = {{"host window", &pio}, {"file", &file}, {"BAR0 at an offset", &bar0}};
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        fwl_gen_header_t got;
        memset(&got, 0xEE, sizeof got);
        uint32_t off = 0;
        EXPECT_EQ(fwl_id_from_lram(c.h, (uint32_t)img.size(), &got, &off), 1);
        EXPECT_EQ(off, 0x1400u - 0x1C0);
        EXPECT_EQ(0, memcmp(&got, &want, sizeof got));
        // Outputs are optional.
        EXPECT_EQ(fwl_id_from_lram(c.h, (uint32_t)img.size(), nullptr, nullptr), 1);
    }
    lram_close(&file);
}

// The firmware the card runs, through the vendor capability's window, as the upgrade program reads it.
TEST(FwlIdLram, RunningFirmwareThroughTheConfigurationWindow) {
    TqCardFixture f("fw_model = \"K2\"\nfw_version = \"2.7 factory\"\n");
    lram_t cfg;
    lram_open_cfg_pio(&cfg, f.nic);
    fwl_gen_header_t hdr;
    uint32_t off = 0;
    EXPECT_EQ(fwl_id_from_lram(&cfg, 0x100000, &hdr, &off), 1);
    EXPECT_EQ(off, 0x100u);
    EXPECT_EQ(std::string((const char *)&hdr.fwl_type, 4 + strlen(hdr.version)), "VXFW2.7 factory");
}

TEST(FwlIdLramDeathTest, ReportsOfTheIdentificationUnit) {
    Bytes img = sample(0, 0x1000, 0x100);
    auto with = [&](uint32_t at, uint32_t v) {
        Bytes b = img;
        kiv_put_be32(&b[at], v);
        return b;
    };
    struct Case {
        const char *name;
        Bytes img;
        uint32_t size;
        const char *report;
    } cases[] = {
        {"1023 bytes", img, 1023, "ERROR:kiv_fwl_hdr.cpp:9:fwl_size >= 1024\n"},
        {"pointer 0x42", with(0x3C, 0x42), 0x1000,
         "ERROR:kiv_fwl_hdr.cpp:14:Cannot find fwl-hdr, hdr_off=0x42\n\n"},
        {"pointer 0x40", with(0x3C, 0x40), 0x1000,
         "ERROR:kiv_fwl_hdr.cpp:17:hdr_off > 64 && hdr_off <= fwl_size - min_size\n"},
        {"header length 1217", with(0x100, 1217), 0x1000,
         "ERROR:kiv_fwl_hdr.cpp:20:hdr_len <= sizeof(fwl_gen_header_t) + 1024\n"},
        {"type 2", with(0x100 + 164, 0x00020000), 0x1000, "ERROR:kiv_fwl_hdr.cpp:44:img_type < 2\n"},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        Bytes b = c.img;
        EXPECT_EXIT(
            {
                lram_t h;
                lram_open_pio(&h, b.data(), b.size());
                fwl_id_from_lram(&h, c.size, nullptr, nullptr);
            },
            ExitedWithCode(1), exact_re(c.report));
    }
}

} // namespace
