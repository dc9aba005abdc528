// Image files, ROM slots, feature bits, the EEPROM bundle and header, NETD payloads, string specs.
#include <gtest/gtest.h>

#include <numeric>
#include <string>
#include <zlib.h>

#include "fwl_test_util.h"
#include "kiv_fwl.h"
#include "kiv_fwl_build.h"

namespace {

using fwltest::Bytes;

// Makes a repeatable test image: the seed is size + type, so it depends on the arguments alone.
// The check is EXPECT and not ASSERT because ASSERT returns without a value, which a function
// returning Bytes cannot do; after a failure the caller still gets whatever out holds.
Bytes sample(uint32_t size, int type, const std::string &version = "v1", uint32_t header_length = 192) {
    kiv_fwl_sample s;
    s.size = size;
    s.type = type;
    s.version = version;
    s.header_length = header_length;
    s.seed = size + type;
    Bytes out;
    std::string err;
    EXPECT_TRUE(kiv_fwl_sample_image(s, &out, &err)) << err;
    return out;
}

// Builds a bundle file from up to two images, where empty Bytes stand for "no firmware of this
// type". The ROMs go into the slots from 0 in the order given, and the remaining slots stay as
// constructed. roms must not hold more than KIV_FWL2_NUM_ROMS entries, since the copy does not
// check.
Bytes bundle(const Bytes &fw0, const Bytes &fw1, std::vector<kiv_bundle_rom> roms = {}) {
    Bytes fw[2] = {fw0, fw1};
    kiv_bundle_rom slots[KIV_FWL2_NUM_ROMS];
    for (size_t i = 0; i < roms.size(); i++) slots[i] = roms[i];
    Bytes out;
    std::string err;
    EXPECT_TRUE(kiv_bundle_build(fw, slots, &out, &err)) << err;
    return out;
}

Bytes legacy(const Bytes &fw) {
    Bytes out;
    std::string err;
    EXPECT_TRUE(kiv_legacy_build(fw, &out, &err)) << err;
    return out;
}

// The EEPROM bundle for a card of nic_type as the upgrade program builds it.
Bytes eeprom_bundle(const Bytes &fw, const Bytes &rom, bool legacy_form, int nic_type) {
    kiv_eeprom_bundle b;
    // The layout has to come first: it gives b.size for the buffer, and the build step is handed b
    // but no separate buffer size.
    EXPECT_EQ(kiv_eeprom_bundle_layout((uint32_t)fw.size(), (uint32_t)rom.size(), legacy_form, &b), 0);
    Bytes img(b.size);
    kiv_eeprom_bundle_build(img.data(), &b, fw.data(), rom.data(), nic_type);
    return img;
}

// The CRC a card of this type finds at the end of its bundle, computed here without the code under test:
// type 1 (K2) zlib's reflected CRC-32 with its bytes reversed, type 0 (K1) CRC-32/BZIP2, bit by bit.
uint32_t card_crc(const uint8_t *p, size_t n, int type) {
    // zlib works with the low bit first, so its result is byte-swapped to compare with a word read
    // as big-endian. For the text "123456789" zlib gives 0xCBF43926, and this returns 0x2639F4CB.
    if (type == 1) return __builtin_bswap32((uint32_t)crc32(0, p, (uInt)n));
    // High bit first, starting from all ones and inverted at the end. For "123456789" this gives
    // 0xFC891918, CRC-32/BZIP2's published check value.
    uint32_t r = 0xFFFFFFFF;
    for (size_t i = 0; i < n; i++)
        for (int b = 7; b >= 0; b--) r = (((r >> 31) ^ ((p[i] >> b) & 1)) ? (r << 1) ^ 0x04C11DB7 : r << 1);
    return ~r;
}

// Pins the bundle's layout by fixed offsets. In the newer form a big-endian length comes first,
// then the firmware, then the ROM's length and bytes if there is one, then the firmware's length
// and the CRC. The leading length counts what lies between itself and the CRC, and the CRC covers
// exactly those bytes.
TEST(EepromBundle, WorkedExamples) {
    Bytes fw = sample(100000, 1);
    Bytes rom(65536);
    // The values run from 0 to 255 and start again, so a ROM copied a few bytes off its place does
    // not compare equal.
    std::iota(rom.begin(), rom.end(), 0);

    // From a bundle file, no ROM.
    Bytes a = eeprom_bundle(fw, {}, false, 1);
    // 4 (leading length) + 100000 (firmware) + 4 (firmware length) + 4 (CRC) = 100012. The leading
    // length leaves out itself and the CRC: 100004.
    ASSERT_EQ(a.size(), 100012u);
    EXPECT_EQ(kiv_get_be32(&a[0]), 100004u);
    EXPECT_TRUE(std::equal(fw.begin(), fw.end(), a.begin() + 4));
    EXPECT_EQ(kiv_get_be32(&a[100004]), 100000u);
    EXPECT_EQ(kiv_get_be32(&a[100008]), card_crc(&a[4], 100004, 1));

    // With a 65536-byte ROM.
    Bytes b = eeprom_bundle(fw, rom, false, 1);
    // The ROM adds its own length word and its bytes: 100012 + 4 + 65536 = 165552. The firmware's
    // length moves behind the ROM, to 100008 + 65536 = 165544.
    ASSERT_EQ(b.size(), 165552u);
    EXPECT_EQ(kiv_get_be32(&b[0]), 165544u);
    EXPECT_EQ(kiv_get_be32(&b[100004]), 65536u);
    EXPECT_TRUE(std::equal(rom.begin(), rom.end(), b.begin() + 100008));
    EXPECT_EQ(kiv_get_be32(&b[165544]), 100000u);
    EXPECT_EQ(kiv_get_be32(&b[165548]), card_crc(&b[4], 165544, 1));

    // From a legacy file: no length word; the file's payload is this bundle byte for byte.
    Bytes c = eeprom_bundle(fw, {}, true, 1);
    // Without the firmware length word the size is 4 + 100000 + 4 = 100008, and both the leading
    // length and the CRC cover just the firmware.
    ASSERT_EQ(c.size(), 100008u);
    EXPECT_EQ(kiv_get_be32(&c[0]), 100000u);
    EXPECT_EQ(kiv_get_be32(&c[100004]), card_crc(&c[4], 100000, 1));
    Bytes file = legacy(fw);
    // The last 8 bytes of the file are its trailer, a length and the magic; they are cut off
    // before comparing because the card's bundle does not have them.
    EXPECT_TRUE(Bytes(file.begin(), file.end() - 8) == c);
    // The legacy file laid out by hand: length, firmware, CRC, length with the two words, "T2BU".
    ASSERT_EQ(file.size(), fw.size() + 16);
    EXPECT_EQ(kiv_get_be32(&file[0]), 100000u);
    EXPECT_TRUE(std::equal(fw.begin(), fw.end(), file.begin() + 4));
    EXPECT_EQ(kiv_get_be32(&file[100004]), card_crc(fw.data(), fw.size(), 1));
    // This second length also counts the leading length word and the CRC, 100000 + 8, unlike the
    // word at offset 0.
    EXPECT_EQ(kiv_get_be32(&file[100008]), 100008u);
    EXPECT_EQ(std::string(file.end() - 4, file.end()), "T2BU");

    // A type-0 card's bundle uses the other bit order.
    Bytes fw0 = sample(4096, 0);
    Bytes d = eeprom_bundle(fw0, {}, false, 0);
    // The 8 bytes left out are the leading length and the CRC itself: the bundle is 4096 + 12 =
    // 4108 bytes, and the CRC covers 4100 of them.
    EXPECT_EQ(kiv_get_be32(&d[d.size() - 4]), card_crc(&d[4], d.size() - 8, 0));
}

TEST(EepromBundle, RomWithLegacyFormRefused) {
    kiv_eeprom_bundle b;
    // The legacy form has no word for a ROM's length, so the same call passes once the ROM size is
    // 0.
    EXPECT_EQ(kiv_eeprom_bundle_layout(4096, 512, 1, &b), -1);
    EXPECT_EQ(kiv_eeprom_bundle_layout(4096, 0, 1, &b), 0);
    // UINT32_MAX - 8 plus the 12 bytes of framing is 2^32 + 3, which in 32 bits would wrap to a
    // bundle of 3 bytes.
    EXPECT_EQ(kiv_eeprom_bundle_layout(UINT32_MAX - 8, 0, 0, &b), -1); // would not fit 32 bits
}

TEST(EepromHeader, Checks) {
    struct Case {
        const char *name;
        uint32_t version, seg, fwl2, eeprom_len, size;
        int kind; // 0: accepted
    };
    // The FWL2 offset must be a multiple of the segment size (0x88000 is not one of 0x10000), and
    // offset + size must stay below the EEPROM's length: 0x100000 + 0x100000 reaches 0x200000 and
    // is refused, one byte less passes. 1049000 is 424 more than the 1048576 bytes left there. In
    // the last case 0xFFFF0000 + 0x20000 would wrap to 0x10000 and look small, so the sum must not
    // be taken in 32 bits.
    const Case cases[] = {
        {"valid", 1, 0x10000, 0x80000, 0x200000, 0x25000, 0},
        {"version 2", 2, 0x10000, 0x80000, 0x200000, 0x25000, KIV_EE_VERSION},
        {"version 0", 0, 0x10000, 0x80000, 0x200000, 0x25000, KIV_EE_VERSION},
        {"segment 0", 1, 0, 0x80000, 0x200000, 0x25000, KIV_EE_SEGMENT0},
        {"not on a segment", 1, 0x10000, 0x88000, 0x200000, 0x25000, KIV_EE_ALIGN},
        {"ends exactly at the end", 1, 0x10000, 0x100000, 0x200000, 0x100000, KIV_EE_TOO_BIG},
        {"one byte less fits", 1, 0x10000, 0x100000, 0x200000, 0xFFFFF, 0},
        {"1,049,000 bytes on 2 MiB", 1, 0x10000, 0x100000, 0x200000, 1049000, KIV_EE_TOO_BIG},
        {"sum beyond 32 bits", 1, 0x10000, 0xFFFF0000, 0xFFFFFFFF, 0x20000, KIV_EE_TOO_BIG},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // The header is written as raw big-endian bytes rather than through the struct, so the
        // conversion to host order is tested along with the checks.
        uint8_t raw[32] = {0xEB, 0xFE};
        kiv_put_be32(raw + 8, c.eeprom_len);
        kiv_put_be32(raw + 12, c.seg);
        kiv_put_be32(raw + 16, 0x1000);
        kiv_put_be32(raw + 20, c.fwl2);
        kiv_put_be32(raw + 24, c.version);
        eeprom_header_tq h;
        kiv_eeprom_header_ntoh(raw, &h);
        EXPECT_EQ(h.fwl2_offset, c.fwl2);
        // The jump bytes are not a number and must come through the conversion in their original
        // order.
        EXPECT_EQ(h.__jump[0], 0xEB);
        kiv_err_t err;
        // A value that is none of the expected kinds, so a check that fails without setting the
        // code is noticed.
        err.code = -7;
        EXPECT_EQ(kiv_eeprom_header_check(&h, c.size, &err), c.kind ? -1 : 0);
        if (c.kind) {
            EXPECT_EQ(err.code, c.kind);
            EXPECT_STRNE(err.text, "");
        }
    }
}

TEST(ImageFile, Kinds) {
    struct Case {
        const char *name;
        const char *magic;
        uint32_t len;
        int kind;
    };
    // A trailer counts when its magic matches exactly and its length is at least 1024 and a
    // multiple of 8. 1016 is a multiple of 8 but too small; 1028 is large enough but leaves 4
    // over.
    const Case cases[] = {
        {"bundle 1024", "T2BN", 1024, KIV_IMG_BUNDLE}, {"legacy 1024", "T2BU", 1024, KIV_IMG_LEGACY},
        {"len 1016", "T2BN", 1016, KIV_IMG_NONE},      {"len 1020", "T2BN", 1020, KIV_IMG_NONE},
        {"len 1028", "T2BU", 1028, KIV_IMG_NONE},      {"len 1032", "T2BU", 1032, KIV_IMG_LEGACY},
        {"other magic", "T2BX", 1024, KIV_IMG_NONE},   {"lower case", "t2bn", 1024, KIV_IMG_NONE},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        uint8_t raw[KIV_FWL2_TRAILER_SIZE] = {};
        // The length and the magic are the last eight bytes of the trailer, at 300 and 304.
        kiv_put_be32(raw + 300, c.len);
        memcpy(raw + 304, c.magic, 4);
        kiv_fwl2_burn_info2 bi;
        kiv_burn_info2_ntoh(raw, &bi);
        EXPECT_EQ(bi.len, c.len);
        EXPECT_EQ(kiv_burn_info_kind(&bi), c.kind);
    }
}

TEST(ImageFile, ParseBundleAndLegacy) {
    Bytes fw0 = sample(8192, 0, "zero"), fw1 = sample(10000, 1, "one");
    Bytes rom(1536, 0xAB);
    Bytes b = bundle(fw0, fw1, {{"pxe", rom}, {"efi", {}}});
    kiv_img_file img;
    ASSERT_EQ(kiv_img_parse(b.data(), b.size(), &img, nullptr), 0);
    EXPECT_EQ(img.kind, KIV_IMG_BUNDLE);
    EXPECT_EQ(img.burn.h6_len[0], 8192u);
    EXPECT_EQ(img.burn.h6_len[1], 10000u);
    EXPECT_EQ(img.burn.rom_len[0], 1536u);
    EXPECT_STREQ(img.burn.rom_name[0], "pxe");
    EXPECT_STREQ(img.burn.rom_name[1], "efi");
    EXPECT_EQ(img.body_len % 8, 0u);
    // The images lie in the body in type order without a gap, so the type-1 image starts where the
    // 8192 bytes of type 0 end.
    EXPECT_TRUE(std::equal(fw1.begin(), fw1.end(), img.body + 8192));

    // Appended to any other file, the bundle is found from the end.
    Bytes appended(777 + b.size(), 0x7F);
    std::copy(b.begin(), b.end(), appended.begin() + 777);
    ASSERT_EQ(kiv_img_parse(appended.data(), appended.size(), &img, nullptr), 0);
    // start is the bundle's offset in the buffer. 777 is odd, so this also shows that the bundle
    // needs no alignment within the file.
    EXPECT_EQ(img.start, 777u);

    // Only type-1 firmware: it starts at body offset 0.
    Bytes only1 = bundle({}, fw1);
    ASSERT_EQ(kiv_img_parse(only1.data(), only1.size(), &img, nullptr), 0);
    EXPECT_EQ(img.burn.h6_len[0], 0u);
    EXPECT_TRUE(std::equal(fw1.begin(), fw1.end(), img.body));

    // Legacy files of both types (both CRC orders).
    for (int t = 0; t < 2; t++) {
        SCOPED_TRACE(t);
        // A legacy file has no field naming the firmware's type, yet the parser has to put the
        // length under the right index and leave the other at 0.
        Bytes fw = sample(4096, t);
        Bytes l = legacy(fw);
        ASSERT_EQ(kiv_img_parse(l.data(), l.size(), &img, nullptr), 0);
        EXPECT_EQ(img.kind, KIV_IMG_LEGACY);
        EXPECT_TRUE(img.legacy);
        EXPECT_EQ(img.burn.h6_len[t], 4096u);
        EXPECT_EQ(img.burn.h6_len[1 - t], 0u);
        // The body is the firmware alone, without the length word in front of it, so body points 4
        // bytes into the file.
        EXPECT_EQ(img.body_len, 4096u);
        EXPECT_TRUE(std::equal(fw.begin(), fw.end(), img.body));
    }
}

TEST(ImageFile, ParseFailures) {
    Bytes fw1 = sample(4096, 1);
    Bytes b = bundle({}, fw1);
    Bytes l = legacy(fw1);
    struct Case {
        const char *name;
        Bytes file;
        int err;
    };
    // Both helpers take the file by value, so each case changes its own copy and b and l stay
    // sound for the next one.
    auto flip = [](Bytes f, size_t pos) {
        f[pos] ^= 1;
        return f;
    };
    auto set32 = [](Bytes f, size_t pos, uint32_t v) {
        kiv_put_be32(&f[pos], v);
        return f;
    };
    // A legacy file whose CRC was computed in the other bit order.
    Bytes wrong_order = set32(l, 4 + 4096, kiv_crc32(fw1.data(), 4096, 1));
    // The CRC of a bundle sits 12 bytes from the end, its len 8 bytes from the end. Cutting 8
    // bytes off the front leaves the trailer intact, but len then asks for more than the file has.
    // The legacy file is 4096 + 16 = 4112 bytes, with its firmware from offset 4. Breaking the
    // header pointer spoils the legacy CRC as well; KIV_IMG_EFWL is still expected, so the
    // firmware header has to be looked for before the CRC is compared.
    const Case cases[] = {
        {"308 bytes", Bytes(308), KIV_IMG_ETOOSMALL},
        {"309 bytes, no trailer", Bytes(309), KIV_IMG_ETRAILER},
        {"bundle body byte changed", flip(b, 100), KIV_IMG_ECRC},
        {"bundle trailer byte changed", flip(b, b.size() - 308 + 50), KIV_IMG_ECRC},
        {"bundle CRC changed", flip(b, b.size() - 12), KIV_IMG_ECRC},
        {"bundle cut at the front", Bytes(b.begin() + 8, b.end()), KIV_IMG_ETRUNCATED},
        {"bundle len 1020", set32(b, b.size() - 8, 1020), KIV_IMG_ETRAILER},
        {"legacy firmware byte changed", flip(l, 2000), KIV_IMG_ELEGACY},
        {"legacy blen wrong", set32(l, 0, 4088), KIV_IMG_ELEGACY},
        {"legacy CRC in the other order", wrong_order, KIV_IMG_ELEGACY},
        {"legacy header pointer broken", set32(l, 4 + FWL_HDR_PTR_OFF, 0x42), KIV_IMG_EFWL},
        {"legacy len beyond the file", set32(l, l.size() - 8, 8192), KIV_IMG_ETRUNCATED},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        kiv_img_file img;
        kiv_err_t err;
        err.code = -7;
        EXPECT_EQ(kiv_img_parse(c.file.data(), c.file.size(), &img, &err), -1);
        EXPECT_EQ(err.code, c.err);
        // The report must be the fixed text of the error code, so code and message cannot drift
        // apart.
        EXPECT_STREQ(err.text, kiv_img_strerror(c.err));
    }
}

TEST(BundleBuild, RefusesInvalidInputs) {
    Bytes fw0 = sample(4096, 0), fw1 = sample(4096, 1);
    struct Case {
        const char *name;
        Bytes fw0, fw1;
        std::vector<kiv_bundle_rom> roms;
    };
    // Each entry breaks one rule: at least one image, each image in the place of its own type and
    // with a header that can be found, and ROMs with a name that is not empty, shorter than 32
    // characters and not used twice.
    const Case cases[] = {
        {"no firmware", {}, {}, {}},
        {"type-1 image in the type-0 place", fw1, {}, {}},
        {"broken image", Bytes(4096), {}, {}},
        {"ROM without a name", fw0, {}, {{"", Bytes(512)}}},
        {"name of 32 characters", fw0, {}, {{std::string(32, 'n'), Bytes(512)}}},
        {"name used twice", fw0, {}, {{"pxe", Bytes(512)}, {"pxe", Bytes(512)}}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Bytes fw[2] = {c.fw0, c.fw1};
        kiv_bundle_rom slots[KIV_FWL2_NUM_ROMS];
        for (size_t i = 0; i < c.roms.size(); i++) slots[i] = c.roms[i];
        Bytes out;
        std::string err;
        EXPECT_FALSE(kiv_bundle_build(fw, slots, &out, &err));
        EXPECT_FALSE(err.empty());
    }
    Bytes out;
    std::string err;
    // The trailer's len is the firmware plus 8 bytes, here 4108, which leaves 4 when divided by 8.
    // The parser refuses such a len, so the builder must not write it.
    EXPECT_FALSE(kiv_legacy_build(sample(4100, 0), &out, &err)); // len would not be a multiple of 8
    EXPECT_NE(err.find("multiple of 8"), std::string::npos);
}

TEST(RomSlot, FindByName) {
    kiv_fwl2_burn_info2 bi;
    // Zeroing leaves the slots after the fourth without a name or a length.
    memset(&bi, 0, sizeof bi);
    bi.h6_len[0] = 4096;
    bi.h6_len[1] = 8192;
    const char *names[] = {"pxe", "efi", "empty", "efi-64"};
    const uint32_t lens[] = {1024, 2048, 0, 512};
    for (int i = 0; i < 4; i++) {
        strcpy(bi.rom_name[i], names[i]);
        bi.rom_len[i] = lens[i];
    }
    bi.len = 4096 + 8192 + 1024 + 2048 + 512;

    struct Case {
        const char *name;
        uint32_t body_len;
        int kind; // 0: found
        uint32_t off, len;
    };
    // A ROM's offset is the sum of both firmware lengths and the ROMs before it: pxe at 4096 +
    // 8192 = 12288, efi at 13312, the next at 15360. An empty slot is found but takes no room, so
    // efi-64 starts at the same 15360. Names match whole and by case. The ROM must end within the
    // body: efi ends at 15360, and the body of 15359 bytes is one short.
    const Case cases[] = {
        {"pxe", bi.len, 0, 12288, 1024},
        {"efi", bi.len, 0, 13312, 2048},
        {"empty", bi.len, 0, 15360, 0},
        {"efi-64", bi.len, 0, 15360, 512},
        {"EFI", bi.len, KIV_ROM_NOT_FOUND, 0, 0},
        {"ef", bi.len, KIV_ROM_NOT_FOUND, 0, 0},
        {"efi-64", bi.len - 8, KIV_ROM_PAST_BODY, 0, 0}, // slot 3 runs past the body
        {"efi", 12288 + 1024 + 2047, KIV_ROM_PAST_BODY, 0, 0},
        {"pxe", 0, KIV_ROM_PAST_BODY, 0, 0}, // firmware-file mode: no body beyond the firmware
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // A copy, because the body length is changed for the case and bi is used again after the
        // loop.
        kiv_fwl2_burn_info2 b = bi;
        b.len = c.body_len;
        uint32_t off = 0, len = 0;
        kiv_err_t err;
        err.code = -7;
        EXPECT_EQ(kiv_burn_find_rom(&b, c.name, &off, &len, nullptr, &err), c.kind ? -1 : 0);
        if (c.kind) {
            EXPECT_EQ(err.code, c.kind);
        } else {
            EXPECT_EQ(off, c.off);
            EXPECT_EQ(len, c.len);
        }
    }

    // Lengths that would wrap a 32-bit sum.
    kiv_fwl2_burn_info2 b = bi;
    // In 32 bits 12288 + 0xFFFFF000 wraps to 8192, so efi would seem to end at 10240, well inside
    // the body of 15872 bytes. The search must notice this and fail.
    b.rom_len[0] = 0xFFFFF000;
    uint32_t off, len;
    kiv_err_t err;
    EXPECT_EQ(kiv_burn_find_rom(&b, "efi", &off, &len, nullptr, &err), -1);
    EXPECT_EQ(err.code, KIV_ROM_PAST_BODY);
}

TEST(Features, SetBits) {
    // The first argument asks for bit 1, the other three together for bits 2, 3 and 4: 0x4 + 0x8 +
    // 0x10 = 0x1C.
    EXPECT_EQ(kiv_features_requested(1, 0, 0, 0), 0x2u);
    EXPECT_EQ(kiv_features_requested(0, 1, 1, 1), 0x1Cu);
    EXPECT_EQ(kiv_features_requested(0, 0, 0, 0), 0u);

    Bytes fw = sample(4096, 0);
    fwl_gen_header_t hdr;
    uint32_t off;
    ASSERT_EQ(fwl_hdr_find_buf(fw.data(), 4096, &hdr, &off, nullptr), 0);
    kiv_put_be32(&fw[off + 176], 0x100); // a bit the firmware already has stays
    // The header copy keeps the file's byte order, hence htonl. It is changed together with the
    // image so that both hold the same features word before the call.
    hdr.features = htonl(0x100);
    for (int round = 0; round < 2; round++) { // the same bits twice change nothing
        ASSERT_EQ(kiv_fwl_set_features(fw.data(), 4096, &hdr, off, 0x2 | 0x10), 0);
        // New bits are added with OR, 0x100 | 0x2 | 0x10 = 0x112, in the image and in the caller's
        // header copy alike.
        EXPECT_EQ(kiv_get_be32(&fw[off + 176]), 0x112u);
        EXPECT_EQ(ntohl(hdr.features), 0x112u);
    }

    // Too short a header for features: refused and nothing written, unless no bit is asked for.
    Bytes s = sample(4096, 0, "short", 176);
    // The features word is at offset 176 of the header, so a header of 176 bytes ends just before
    // it.
    ASSERT_EQ(fwl_hdr_find_buf(s.data(), 4096, &hdr, &off, nullptr), 0);
    Bytes before = s;
    EXPECT_EQ(kiv_fwl_set_features(s.data(), 4096, &hdr, off, 0x4), -1);
    EXPECT_TRUE(s == before);
    EXPECT_EQ(kiv_fwl_set_features(s.data(), 4096, &hdr, off, 0), 0);

    // A header at the end of the image whose features word would lie outside it.
    Bytes e = sample(4096, 0);
    // The header pointer is moved to 3944 and a header length of 192 is written there. By that
    // length the header has a features word, but it would be at 3944 + 176 = 4120, past the 4096
    // bytes of the image. Finding the header still succeeds, so the bounds check belongs to the
    // call that sets the bits.
    kiv_put_be32(&e[FWL_HDR_PTR_OFF], 4096 - 152);
    kiv_put_be32(&e[4096 - 152], 192);
    ASSERT_EQ(fwl_hdr_find_buf(e.data(), 4096, &hdr, &off, nullptr), 0);
    EXPECT_EQ(kiv_fwl_set_features(e.data(), 4096, &hdr, off, 0x8), -1);
}

TEST(Netd, DescriptorRules) {
    Bytes inner = sample(0x8000, 1, "inner");
    struct Case {
        const char *name;
        bool with_desc, record_len;
    };
    for (auto c : {Case{"descriptor, length recorded", true, true},
                   Case{"descriptor, no length", true, false}, Case{"no descriptor", false, false}}) {
        SCOPED_TRACE(c.name);
        Bytes netd;
        std::string err;
        ASSERT_TRUE(kiv_fwl_sample_netd(inner, 1, "packed", c.with_desc, c.record_len, &netd, &err)) << err;
        fwl_gen_header_t hdr;
        // A return of 1, not 0, marks an image whose payload is packed.
        ASSERT_EQ(fwl_hdr_find_buf(netd.data(), (uint32_t)netd.size(), &hdr, nullptr, nullptr), 1);
        EXPECT_TRUE(kiv_fwl_is_netd(&hdr));
        Bytes out(FWL_NETD_MAX_UNPACKED);
        // n goes in as the room in out and comes back as the number of bytes unpacked.
        uint32_t n = (uint32_t)out.size();
        zfwl_info d;
        // Neither 0 nor a likely inflate result, so the check below shows that the call stored a
        // value here.
        int irc = 99;
        EXPECT_EQ(kiv_zfwl_unpack(netd.data(), (uint32_t)netd.size(), ntohl(hdr.fwl_private), out.data(), &n,
                                  &d, &irc, nullptr),
                  0);
        EXPECT_EQ(irc, 0);
        ASSERT_EQ(n, inner.size());
        EXPECT_TRUE(std::equal(inner.begin(), inner.end(), out.begin()));
        // A recorded length of 0 means "not known": unpacking then has nothing to compare its
        // result with and still succeeds.
        EXPECT_EQ(d.fwl_edata, c.record_len ? inner.size() : 0u);
        if (!c.with_desc) {
            EXPECT_EQ(d.zfwl_addr, ntohl(hdr.fwl_private));
            // Without a descriptor, fwl_private points straight at the stream, which runs to the
            // end of the image.
            EXPECT_EQ(d.zfwl_addr + d.zfwl_len, netd.size());
        }
    }

    // Faults, on a hand-made image whose descriptor sits at 0x200.
    Bytes z;
    {
        Bytes packed;
        std::string err;
        ASSERT_TRUE(kiv_fwl_sample_netd(inner, 1, "p", true, true, &packed, &err));
        fwl_gen_header_t hdr;
        fwl_hdr_find_buf(packed.data(), (uint32_t)packed.size(), &hdr, nullptr, nullptr);
        uint32_t priv = ntohl(hdr.fwl_private);
        // The descriptor is four big-endian words: its own length, the stream's address, the
        // stream's length and the unpacked length. The second and third are used to cut the bare
        // stream out.
        uint32_t at = kiv_get_be32(&packed[priv + 4]), len = kiv_get_be32(&packed[priv + 8]);
        z.assign(packed.begin() + at, packed.begin() + at + len);
    }
    // Builds an image with the given descriptor at 0x200 and the sound stream at 0x400, ending
    // exactly with the stream, so that a length one too large already leaves the image.
    auto make = [&](uint32_t info_len, uint32_t addr, uint32_t len, uint32_t edata) {
        Bytes img(0x400 + z.size(), 0);
        kiv_put_be32(&img[0x200], info_len);
        kiv_put_be32(&img[0x204], addr);
        kiv_put_be32(&img[0x208], len);
        kiv_put_be32(&img[0x20C], edata);
        memcpy(&img[0x400], z.data(), z.size());
        return img;
    };
    const uint32_t zl = (uint32_t)z.size();
    struct Fault {
        const char *name;
        Bytes img;
        uint32_t priv;
        int kind;
        const char *text;
    };
    Bytes corrupt = make(16, 0x400, zl, 0);
    corrupt[0x400 + 2] = 0xFF; // block type 3 in the first byte of the raw data
    // 0xFFFFFFF0 + 0x100 wraps to 0xF0 in 32 bits and would seem to lie inside the image, so the
    // range check must not rely on that sum. In the descriptor case the 16 bytes start 15 before
    // the end of the image, so the last one is outside. A null text means that just the code is
    // compared.
    const Fault faults[] = {
        {"stream beyond the image", make(16, 0x400, zl + 1, 0), 0x200, KIV_ZFWL_ERANGE,
         "zfwl_desc.zfwl_addr + zfwl_desc.zfwl_len <= fwl_size"},
        {"address wraps", make(16, 0xFFFFFFF0, 0x100, 0), 0x200, KIV_ZFWL_ERANGE,
         "zfwl_desc.zfwl_addr + zfwl_desc.zfwl_len <= fwl_size"},
        {"stream of 63 bytes", make(16, 0x400, 63, 0), 0x200, KIV_ZFWL_ESHORT, "zfwl_desc.zfwl_len >= 64"},
        {"length differs from fwl_edata", make(16, 0x400, zl, (uint32_t)inner.size() + 1), 0x200,
         KIV_ZFWL_EEDATA, "zfwl_desc.fwl_edata == 0 || out_len == zfwl_desc.fwl_edata"},
        {"descriptor outside the image", make(16, 0x400, zl, 0), 0x400 + zl - 15, KIV_ZFWL_EPRIVATE, nullptr},
        {"corrupt stream", corrupt, 0x200, KIV_ZFWL_EINFLATE, nullptr},
    };
    for (const auto &f : faults) {
        SCOPED_TRACE(f.name);
        Bytes out(FWL_NETD_MAX_UNPACKED);
        uint32_t n = (uint32_t)out.size();
        zfwl_info d;
        int irc = 0;
        kiv_err_t err;
        err.code = -7;
        EXPECT_EQ(
            kiv_zfwl_unpack(f.img.data(), (uint32_t)f.img.size(), f.priv, out.data(), &n, &d, &irc, &err),
            -1);
        EXPECT_EQ(err.code, f.kind);
        if (f.text) {
            EXPECT_STREQ(kiv_zfwl_strerror(err.code), f.text);
            EXPECT_STREQ(err.text, f.text);
        }
        // irc carries inflate's own result, which has a meaning here because the other faults are
        // not about the stream's contents.
        if (err.code == KIV_ZFWL_EINFLATE) {
            EXPECT_NE(irc, 0);
        }
    }

    // A first word of 0x10000 or more means no descriptor: the stream runs from there to the end.
    Bytes img = make(16, 0, 0, 0);
    // The stream takes the descriptor's place. A zlib stream does not begin with a zero byte,
    // since the low half of its first byte names the method, 8 for deflate; read as a big-endian
    // word it is therefore far above 0x10000.
    memcpy(&img[0x200], z.data(), z.size());
    // With no descriptor the stream's length is the image size minus 0x200, so the image is cut
    // where the stream ends.
    img.resize(0x200 + z.size());
    zfwl_info d;
    ASSERT_EQ(kiv_zfwl_desc(img.data(), (uint32_t)img.size(), 0x200, &d, nullptr), 0);
    EXPECT_GE(d.info_len, 0x10000u);
    EXPECT_EQ(d.zfwl_addr, 0x200u);
    EXPECT_EQ(d.zfwl_len, z.size());
    EXPECT_EQ(d.fwl_edata, 0u);
}

TEST(StringSpecs, Walk) {
    struct Case {
        const char *name;
        std::string area;
        std::vector<std::string> shown;
    };
    std::string unterminated(300, 'A');
    unterminated.replace(0, 4, "SN=1");
    // The areas are given with their lengths because a C string would end at the first zero byte.
    // The walk shows strings starting with "PC=", "SN=" or "MAC=", passes over others such as TAG,
    // and ends at an empty string, so "SN=after" is not shown. "SN=" with no value still counts.
    // Without an empty string it gives 254 bytes: 4 of "SN=1" and 250 of "A".
    const Case cases[] = {
        {"PC, TAG, MAC",
         std::string("PC=XB-CARD-K1\0TAG=x\0MAC=00:11\0\0SN=after", 40),
         {"PC=XB-CARD-K1", "MAC=00:11"}},
        {"prefixes compared exactly", std::string("PC\0SN=\0MA=1\0MAC\0\0", 18), {"SN="}},
        {"no empty string: stops at byte 254", unterminated, {std::string("SN=1") + std::string(250, 'A')}},
        {"empty area", std::string(), {}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        char ss[FWL_STRING_SPECS_READ] = {};
        // The copy is cut to what ss holds. After a shorter area the zeros of ss remain, and they
        // act as the empty string that ends the walk.
        memcpy(ss, c.area.data(), std::min<size_t>(c.area.size(), sizeof ss));
        std::vector<std::string> got;
        fwl_string_specs_walk(
            ss, [](const char *s, void *ctx) { static_cast<std::vector<std::string> *>(ctx)->push_back(s); },
            &got);
        EXPECT_EQ(got, c.shown);
    }
}

} // namespace
