// Option-ROM library: validation rules, loading from files and lists, merging, measuring.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>
#include <vector>

#include "fwl_test_util.h"
#include "pci_rom/pci_rom.h"

namespace {

using fwltest::Bytes;
using fwltest::TempDir;

struct Img {
    unsigned code = 0; // 0 x86, 3 EFI
    unsigned units = 1;
    bool last = true;
    unsigned ptr = 0x1C;
    unsigned vendor = 0x1E5A, device = 0x0008;
    uint8_t cls[3] = {0x02, 0x00, 0x00};
    unsigned rev = 0, ds_len = 24;
    unsigned len_field = ~0u; // Image_Length when it differs from units
};

void put16(uint8_t *p, unsigned v) {
    p[0] = (uint8_t)v;
    p[1] = (uint8_t)(v >> 8);
}

// One image; a PC-compatible image gets a checksum byte at its end. A data structure placed too close to
// the end is cut off with it.
Bytes image(const Img &m) {
    size_t len = m.units * 512;
    Bytes b(std::max<size_t>(len, m.ptr + 28), 0);
    for (size_t i = 0; i < b.size(); i++) b[i] = (uint8_t)(i * 7);
    b[0] = 0x55;
    b[1] = 0xAA;
    b[2] = (uint8_t)m.units;
    put16(&b[0x18], m.ptr);
    uint8_t *d = &b[m.ptr];
    memcpy(d, "PCIR", 4);
    put16(d + 4, m.vendor);
    put16(d + 6, m.device);
    put16(d + 0x0A, m.ds_len);
    d[0x0C] = (uint8_t)m.rev;
    memcpy(d + 0x0D, m.cls, 3);
    put16(d + 0x10, m.len_field == ~0u ? m.units : m.len_field);
    d[0x14] = (uint8_t)m.code;
    d[0x15] = m.last ? 0x80 : 0;
    b.resize(len);
    if (m.code == 0) b.back() = (uint8_t)(0x100 - pci_rom_sum8(b.data(), b.size() - 1));
    return b;
}

Bytes head(Bytes b, size_t n) {
    b.resize(n);
    return b;
}

Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto &p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

Img x86(bool last = true, unsigned units = 1) {
    Img m;
    m.last = last;
    m.units = units;
    return m;
}
Img efi(bool last = true, unsigned units = 2) {
    Img m;
    m.code = 3;
    m.last = last;
    m.units = units;
    return m;
}

TEST(PciRom, Validate) {
    auto with = [](Img m, auto f) {
        f(m);
        return m;
    };
    Bytes bad_sum = image(x86());
    bad_sum[0x100] ^= 1;
    Bytes sig = image(efi());
    sig[0] = 0x56;
    Bytes zero_len = cat({image(with(efi(false), [](Img &m) { m.len_field = 0; })), image(efi())});
    Bytes len_beyond = image(with(efi(), [](Img &m) { m.len_field = 3; }));
    struct Case {
        const char *name;
        Bytes rom;
        int legacy_ok;
        int result;
    };
    const Case cases[] = {
        {"one x86 image", image(x86()), 1, 0},
        {"one EFI image", image(efi()), 0, 0},
        {"512 bytes appended", cat({image(x86()), Bytes(512)}), 1, EINVAL},
        {"25 bytes", head(image(efi()), 25), 1, EINVAL},
        {"bad signature", sig, 1, EINVAL},
        {"pointer 0x1A", image(with(efi(), [](Img &m) { m.ptr = 0x1A; })), 1, EINVAL},
        {"pointer 0x20", image(with(efi(), [](Img &m) { m.ptr = 0x20; })), 1, 0},
        {"structure past the end",
         cat({image(efi(false)), image(with(efi(true, 1), [](Img &m) { m.ptr = 0x1F0; }))}), 1, EINVAL},
        {"other vendor", image(with(efi(), [](Img &m) { m.vendor = 0x8086; })), 1, EINVAL},
        {"other device", image(with(efi(), [](Img &m) { m.device = 0x0009; })), 1, EINVAL},
        {"class bytes reversed", image(with(efi(), [](Img &m) { m.cls[0] = 0, m.cls[2] = 2; })), 1, EINVAL},
        {"structure length 23", image(with(efi(), [](Img &m) { m.ds_len = 23; })), 1, EINVAL},
        {"revision 3, length 24", image(with(efi(), [](Img &m) { m.rev = 3; })), 1, EINVAL},
        {"revision 3, length 28", image(with(efi(), [](Img &m) { m.rev = 3, m.ds_len = 28; })), 1, 0},
        {"revision 2", image(with(efi(), [](Img &m) { m.rev = 2; })), 1, EINVAL},
        {"x86 checksum wrong", bad_sum, 1, EINVAL},
        {"x86 not acceptable", image(x86()), 0, EINVAL},
        {"x86 then EFI", cat({image(x86(false)), image(efi())}), 1, 0},
        {"EFI then x86", cat({image(efi(false)), image(x86())}), 1, EINVAL},
        {"last image before the end", cat({image(efi()), image(efi())}), 1, EINVAL},
        {"no image marked last", cat({image(efi(false)), image(efi(false))}), 1, EINVAL},
        {"Image_Length 0, not last", zero_len, 1, EINVAL},
        {"Image_Length beyond the ROM", len_beyond, 1, EINVAL},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(pci_rom_validate(c.rom.data(), c.rom.size(), c.legacy_ok), c.result);
    }
}

TEST(PciRom, LenStaysInsideTheBuffer) {
    Bytes two = cat({image(x86(false)), image(efi(true, 3))});
    EXPECT_EQ(pci_rom_len(two.data(), two.size()), 4u * 512);
    // Extra bytes after the last image are not counted.
    Bytes more = cat({two, Bytes(512)});
    EXPECT_EQ(pci_rom_len(more.data(), more.size()), 4u * 512);

    struct Case {
        const char *name;
        Bytes rom;
    };
    Img z = efi(false);
    z.len_field = 0;
    Img far = efi(false);
    far.len_field = 0xFFFF;
    Img ptr = efi(true, 1);
    ptr.ptr = 0x1F0;
    const Case cases[] = {
        {"Image_Length 0", cat({image(z), image(efi())})},
        {"no image marked last", cat({image(efi(false)), image(efi(false))})},
        {"image longer than the buffer", image(far)},
        {"structure beyond the buffer", cat({image(efi(false)), head(image(ptr), 0x200)})},
        {"buffer ends mid-chain", Bytes(two.begin(), two.begin() + 600)},
        {"25 bytes", Bytes(two.begin(), two.begin() + 25)},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // An exact-size heap copy, so a read past it is caught under the sanitizers.
        uint8_t *p = static_cast<uint8_t *>(malloc(c.rom.size()));
        memcpy(p, c.rom.data(), c.rom.size());
        EXPECT_EQ(pci_rom_len(p, c.rom.size()), 0u);
        free(p);
    }
}

TEST(PciRom, LoadFiles) {
    TempDir t;
    std::string ok = t.file("ok.rom", image(x86()));
    std::string extra = t.file("extra.rom", cat({image(x86()), Bytes(512)}));
    std::string small = t.file("small.rom", head(image(efi()), 25));
    std::string huge = t.path() + "/huge.rom";
    int fd = open(huge.c_str(), O_WRONLY | O_CREAT, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(ftruncate(fd, PCI_ROM_MAX_LEN + 1), 0);
    close(fd);

    struct Case {
        std::string name;
        int result;
    };
    const Case cases[] = {
        {ok, 0},
        {extra, EINVAL},
        {small, EINVAL},
        {huge, EINVAL},
        {t.path() + "/missing.rom", ENOENT},
        {t.path(), EISDIR},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        uint8_t *rom = nullptr;
        size_t len = 0;
        EXPECT_EQ(pci_rom_load(c.name.c_str(), &rom, &len), c.result);
        if (c.result == 0) {
            EXPECT_EQ(len, 512u);
            EXPECT_EQ(pci_rom_len(rom, len), 512u);
        } else {
            EXPECT_EQ(rom, nullptr);
        }
        free(rom);
    }
}

TEST(PciRom, LoadLists) {
    TempDir t;
    Bytes a = image(x86(false)), a_last = image(x86()), b = image(efi());
    std::string x = t.file("x86.rom", a_last), e = t.file("efi.rom", b);

    struct Case {
        std::string list;
        int result;
        size_t len;
    };
    const Case cases[] = {
        {x + "," + e + ",", 0, 512 + 1024},
        {x + "," + e, 0, 512 + 1024},
        {x, 0, 512},
        {x + ",," + e, ENOENT, 0},
        {"," + x, ENOENT, 0},
        {",", ENOENT, 0},
        {e + "," + x, EINVAL, 0}, // an x86 image after an EFI image
        {"", EINVAL, 0},
        {x + " ," + e, ENOENT, 0}, // no trimming
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.list);
        uint8_t *rom = nullptr;
        size_t len = 0;
        EXPECT_EQ(pci_rom_load_filenames(c.list.c_str(), &rom, &len), c.result);
        EXPECT_EQ(len, c.len);
        if (c.result == 0) {
            EXPECT_EQ(pci_rom_len(rom, len), c.len);
        }
        free(rom);
    }

    // x86 then EFI: the merged ROM's first image is no longer last and still sums to 0.
    uint8_t *rom = nullptr;
    size_t len = 0;
    ASSERT_EQ(pci_rom_load_filenames((x + "," + e).c_str(), &rom, &len), 0);
    EXPECT_EQ(rom[0x1C + 0x15] & 0x80, 0);
    EXPECT_EQ(pci_rom_sum8(rom, 512), 0u);
    EXPECT_EQ(pci_rom_validate(rom, len, 1), 0);
    EXPECT_EQ(memcmp(rom + 512, b.data(), b.size()), 0);
    free(rom);
}

TEST(PciRom, Merge) {
    // Multi-image inputs: only the last image of each input but the last loses its mark.
    Bytes in1 = cat({image(x86(false)), image(x86(true, 2))});
    Bytes in2 = cat({image(efi(false)), image(efi(true, 1))});
    Bytes copy1 = in1, copy2 = in2;
    uint8_t *roms[] = {in1.data(), in2.data()};
    size_t sizes[] = {in1.size(), in2.size()};
    uint8_t *m = nullptr;
    size_t len = 0;
    ASSERT_EQ(pci_rom_merge(2, roms, sizes, &m, &len), 0);
    EXPECT_EQ(len, in1.size() + in2.size());
    EXPECT_EQ(m[512 + 0x1C + 0x15], 0x00);
    EXPECT_EQ(pci_rom_sum8(m + 512, 1024), 0u);
    EXPECT_EQ(m[in1.size() + 1024 + 0x1C + 0x15], 0x80);
    EXPECT_TRUE(in1 == copy1 && in2 == copy2);
    free(m);

    // Inputs given with room after them are measured, not taken whole.
    Bytes padded = cat({image(x86()), Bytes(100, 0xEE)});
    uint8_t *r2[] = {padded.data(), in2.data()};
    size_t s2[] = {padded.size(), in2.size()};
    ASSERT_EQ(pci_rom_merge(2, r2, s2, &m, &len), 0);
    EXPECT_EQ(len, 512 + in2.size());
    free(m);

    // An input that cannot be measured, and a result above 16 MiB.
    Bytes broken = cat({image(efi(false))});
    uint8_t *r3[] = {broken.data()};
    size_t s3[] = {broken.size()};
    EXPECT_EQ(pci_rom_merge(1, r3, s3, &m, &len), EINVAL);
    Bytes big = image(efi(true, 0x4001)); // 8 MiB + 512
    uint8_t *r4[] = {big.data(), big.data()};
    size_t s4[] = {big.size(), big.size()};
    EXPECT_EQ(pci_rom_merge(2, r4, s4, &m, &len), EINVAL);
    EXPECT_EQ(pci_rom_merge(0, nullptr, nullptr, &m, &len), EINVAL);
}

// Merging keeps every byte of every input but two of each input before the last: the indicator of its last
// image loses bit 7, and, only where that image is PC-compatible, byte 0x06 takes the 0x80 so that its
// checksum holds. An EFI image keeps its bytes 0x04 to 0x07 (its signature and subsystem).
TEST(PciRom, MergedImagesKeepTheirBytes) {
    struct Case {
        const char *name;
        std::vector<Bytes> inputs;
    } cases[] = {
        {"x86 then EFI", {image(x86()), image(efi())}},
        {"EFI then EFI", {image(efi()), image(efi(true, 3))}},
        {"two x86 images then EFI", {cat({image(x86(false)), image(x86(true, 2))}), image(efi())}},
        {"x86, EFI, EFI", {image(x86()), image(efi()), image(efi(true, 1))}},
        {"EFI, EFI, EFI", {image(efi()), image(efi(true, 1)), image(efi(true, 4))}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<Bytes> in = c.inputs;
        std::vector<uint8_t *> roms;
        std::vector<size_t> sizes;
        Bytes want;
        for (size_t k = 0; k < in.size(); k++) {
            roms.push_back(in[k].data());
            sizes.push_back(in[k].size());
            Bytes part = in[k];
            if (k + 1 < in.size()) {
                // Its last image: the one whose indicator has bit 7.
                size_t at = 0;
                for (;;) {
                    size_t d = at + (part[at + 0x18] | part[at + 0x19] << 8);
                    size_t len = (size_t)(part[d + 0x10] | part[d + 0x11] << 8) * 512;
                    if (part[d + 0x15] & 0x80) {
                        part[d + 0x15] &= 0x7F;
                        if (part[d + 0x14] == 0) part[at + 6] = (uint8_t)(part[at + 6] + 0x80);
                        break;
                    }
                    at += len;
                }
            }
            want.insert(want.end(), part.begin(), part.end());
        }
        uint8_t *m = nullptr;
        size_t len = 0;
        ASSERT_EQ(pci_rom_merge((int)in.size(), roms.data(), sizes.data(), &m, &len), 0);
        EXPECT_TRUE(Bytes(m, m + len) == want);
        EXPECT_EQ(pci_rom_validate(m, len, 1), 0);
        EXPECT_EQ(pci_rom_len(m, len), (unsigned)want.size());
        free(m);
    }
}

// The largest ROM measured is 16 MiB exactly; 512 bytes more is no ROM, as one image or as two.
TEST(PciRom, LenUpToSixteenMebibytes) {
    Bytes one = image(efi(true, 0x8000));
    EXPECT_EQ(pci_rom_len(one.data(), one.size()), 0x1000000u);
    EXPECT_EQ(pci_rom_validate(one.data(), one.size(), 1), 0);
    Bytes two = cat({image(efi(false, 0x4000)), image(efi(true, 0x4000))});
    EXPECT_EQ(pci_rom_len(two.data(), two.size()), 0x1000000u);
    Bytes over = cat({image(efi(false, 0x4000)), image(efi(true, 0x4001))});
    EXPECT_EQ(pci_rom_len(over.data(), over.size()), 0u);
    Bytes big = image(efi(true, 0x8001));
    EXPECT_EQ(pci_rom_len(big.data(), big.size()), 0u);
}

} // namespace
