// The listing of the files the upgrade program reads (kivbundle list), and the sample option ROM.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kiv_fwl_build.h"
#include "pci_rom/pci_rom.h"

namespace {

using Bytes = std::vector<uint8_t>;

// kiv_file_list and kiv_sample_rom: what a file holds, and whether it is valid.
TEST(FileList, ListsEachKindAndFindsWhatIsInvalid) {
    Bytes rom;
    kiv_err_t err{};
    ASSERT_EQ(kiv_sample_rom(1, 2, &rom, &err), 0) << err.text;
    EXPECT_EQ(rom.size(), 3 * 512u);
    EXPECT_EQ(pci_rom_validate(rom.data(), rom.size(), 1), 0);
    kiv_fwl_sample s;
    s.size = 2048;
    Bytes fw;
    std::string why;
    ASSERT_TRUE(kiv_fwl_sample_image(s, &fw, &why)) << why;
    Bytes fwls[KIV_FWL2_NUM_TYPES] = {fw, {}};
    kiv_bundle_rom slots[KIV_FWL2_NUM_ROMS];
    slots[0].name = "pxe", slots[0].data = rom;
    Bytes bundle;
    ASSERT_TRUE(kiv_bundle_build(fwls, slots, &bundle, &why)) << why;

    Bytes bad_rom = rom;
    bad_rom[511] ^= 1; // the x86 image's checksum
    Bytes bad_bundle = bundle;
    bad_bundle[100] ^= 1; // a body byte: the CRC no longer holds
    struct Case {
        const char *what;
        Bytes file;
        int rc;
        std::vector<std::string> has;
    };
    const Case cases[] = {
        {"a bundle",
         bundle,
         0,
         {"bundle file, len=", "  type 0 (", ": 2048 bytes at body offset 0\n", "  type 1 (", "none\n",
          "  rom slot 0 \"pxe\": 1536 bytes at body offset 2048\n", "    valid option ROM",
          "      image at 0x200: EFI, 1024 bytes, last\n"}},
        {"an option ROM", rom, 0, {"option ROM, 1536 bytes\n", "  image at 0x0: x86, 512 bytes\n"}},
        {"a firmware image", fw, 0, {"firmware image\n", "  VXFW sample ("}},
        {"an option ROM that is not valid", bad_rom, -1, {"not a valid option ROM"}},
        {"a bundle whose CRC does not hold", bad_bundle, -1, {"  INVALID: "}},
        {"nothing", {}, -1, {"unrecognised\n", "  INVALID: not an image file: "}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        std::string text;
        kiv_err_clear(&err);
        EXPECT_EQ(kiv_file_list(c.file.data(), c.file.size(), &text, &err), c.rc) << text;
        for (auto &h : c.has) EXPECT_NE(text.find(h), std::string::npos) << h << "\n" << text;
        EXPECT_EQ(text.find("INVALID") != std::string::npos, c.rc != 0 && c.file != bad_rom) << text;
        EXPECT_EQ(err.text[0] != 0, c.rc != 0);
    }
    EXPECT_EQ(kiv_sample_rom(0, 0x8001, &rom, &err), -1);
    EXPECT_EQ(std::string(err.text), "option ROM larger than 16 MiB");
}

} // namespace
