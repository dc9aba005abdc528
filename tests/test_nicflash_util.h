// End-to-end tests of nicflash: simulated machines in their own directories, firmware images and input
// files made on the spot, the EEPROM images of the cards before and after, and the expected output.
#pragma once

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cstring>
#include <string>
#include <vector>
#include <zlib.h>

#include "kiv_fwl_build.h"
#include "sim.h"
#include "testutil.h"

namespace nftest {

// The usage text nicflash prints after a command-line error.
inline constexpr char kUsage[] = " usage: nicflash [ -b<num>] [ -p <pci_rom> ] <vorn-eeprom-file>\n"
                                 "\t\tThat program upgrades the eeprom of Vorn XB-CARD* NICs\n"
                                 "\tOptions:\n"
                                 "\t  -b <id>           : only program given vorn-device (default all)\n"
                                 "\t                        <id> is rank if decimal, a pci_bus if hexa\n"
                                 "\t  -R <rom-img-file> : define PCI-ROM contents (comma delimited)\n"
                                 "\t  -l                : load/handoff to firmware first\n"
                                 "\t  -S                : disable handoff to vornexd firmware\n"
                                 "\t  -B                : makes BAR0 non-prefetchable\n"
                                 "\t  -x                : set MSI-X table to 32 entries\n"
                                 "\t  -P                : set Max Payload Size Cap to 128\n"
                                 "\t  -p <pci_rom_type> : use predefined PCI-ROM (default is none)\n"
                                 "\t\t<pci_rom_type> can be:\n"
                                 "\t\t\t  pxe : PXE etherboot PCI-ROM for x86/x64 machines\n"
                                 "\t\t\t  efi : EFI PCI-ROM for x86/x64 machines\n"
                                 "\t\t\t  efi-64 : EFI PCI-ROM for ia64 (Itanium) machines\n";

using Bytes = std::vector<uint8_t>;

// n bytes of a file from offset at (fewer at its end): a window of a card without reading all 16 MiB.
inline Bytes slurp(const std::string &path, uint64_t at, size_t n) {
    Bytes b(n);
    size_t got = 0;
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    while (fd >= 0 && got < n) {
        ssize_t r = pread(fd, b.data() + got, n - got, (off_t)(at + got));
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) break;
        got += (size_t)r;
    }
    if (fd >= 0) close(fd);
    b.resize(got);
    return b;
}
// The whole file.
inline Bytes slurp(const std::string &path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0 ? slurp(path, 0, (size_t)st.st_size) : Bytes();
}
// Writes b into a file at offset at, leaving the rest of it as it is.
inline void patch(const std::string &path, uint64_t at, const Bytes &b) {
    int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0) << path;
    EXPECT_EQ(pwrite(fd, b.data(), b.size(), (off_t)at), (ssize_t)b.size()) << path;
    close(fd);
}
inline void spill(const std::string &path, const Bytes &b) {
    write_file(path, std::string(b.begin(), b.end()));
}
inline uint32_t be32(const uint8_t *p) {
    return (uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 | p[3];
}
inline void put32(uint8_t *p, uint32_t v) {
    for (int i = 0; i < 4; i++) p[i] = (uint8_t)(v >> (24 - 8 * i));
}
inline std::string hex(uint32_t v, const char *fmt = "0x%x") {
    char b[32];
    snprintf(b, sizeof b, fmt, v);
    return b;
}

// Every TQ card of a description erases at once (no polls, no 10 ms sleeps).
inline std::string fast(std::string toml, const std::string &more = "") {
    const std::string key = "type = \"tq\"\n";
    for (size_t at = 0; (at = toml.find(key, at)) != std::string::npos; at += key.size())
        toml.insert(at + key.size(), "eeprom_erase_polls = 0\n" + more);
    return toml;
}
// One TQ card (02:00.0, an XB-CARD-K1 with the default identity) with more keys for its card.
inline std::string tq1(const std::string &keys = "") {
    return fast(preset_toml("tq"), keys);
}
// The K1 card at 02:00.0 and the K2 card at 03:00.0.
inline std::string tq2(const std::string &keys = "") {
    return fast(preset_toml("tq2"), keys);
}

// A machine in a directory of its own, created from a description.
struct Machine {
    TempDir t;
    std::string dir;
    explicit Machine(const std::string &toml) : dir(t.file("m")) {
        std::string err;
        if (!kivsim::Machine::create(dir, toml, err)) ADD_FAILURE() << err;
    }
    std::string state(const std::string &card, const std::string &what) const {
        return dir + "/state/card-" + card + "-" + what + ".bin";
    }
    // The card's EEPROM and SRAM as they are now ("02-00.0").
    Bytes eeprom(const std::string &card = "02-00.0") const { return slurp(state(card, "eeprom")); }
    std::string file(const std::string &name) const { return t.file(name); }
};

// A firmware image of the given type, from the sample builder.
inline Bytes firmware(int type, const std::string &version, uint32_t size = 0x2000, uint32_t seed = 1,
                      uint32_t header_length = 192) {
    kiv_fwl_sample s;
    s.type = type;
    s.version = version;
    s.size = size;
    s.seed = seed;
    s.header_length = header_length;
    s.specs = {type ? "PC=XB-CARD-K2" : "PC=XB-CARD-K1", "SN=000000", "MAC=00:00:00:00:00:00"};
    Bytes b;
    std::string err;
    EXPECT_TRUE(kiv_fwl_sample_image(s, &b, &err)) << err;
    return b;
}

// A bundle file laid out by hand, so that a test can also make one that breaks the rules: body (type-0
// firmware, type-1 firmware, the ROM slots, then zero up to len), the trailer and its CRC. len 0 means the
// body length rounded up to a multiple of 8 (at least 1024).
struct Bundle {
    Bytes fwl[2];
    struct Rom {
        std::string name;
        Bytes data;
    };
    std::vector<Rom> roms;
    uint32_t len = 0;
    uint32_t rom_len_extra = 0; // added to the first ROM slot's length in the trailer only
    uint32_t h6_extra = 0;      // added to the type-0 firmware's length in the trailer only
    bool bad_crc = false;
    Bytes file() const {
        Bytes body;
        for (auto &f : fwl) body.insert(body.end(), f.begin(), f.end());
        for (auto &r : roms) body.insert(body.end(), r.data.begin(), r.data.end());
        uint32_t l = len ? len : std::max<uint32_t>(1024, (uint32_t)(body.size() + 7) / 8 * 8);
        body.resize(l, 0);
        Bytes t(308, 0);
        put32(&t[0], (uint32_t)fwl[0].size() + h6_extra);
        put32(&t[4], (uint32_t)fwl[1].size());
        for (size_t i = 0; i < roms.size(); i++) {
            put32(&t[8 + 4 * i], (uint32_t)roms[i].data.size() + (i == 0 ? rom_len_extra : 0));
            memcpy(&t[40 + 32 * i], roms[i].name.data(), roms[i].name.size());
        }
        put32(&t[300], l);
        memcpy(&t[304], "T2BN", 4);
        body.insert(body.end(), t.begin(), t.end());
        put32(&body[l + 296], crc_bzip2(body.data(), l + 296) ^ (bad_crc ? 1 : 0));
        return body;
    }

    // CRC-32/BZIP2, bit by bit.
    static uint32_t crc_bzip2(const uint8_t *p, size_t n) {
        uint32_t r = 0xFFFFFFFF;
        for (size_t i = 0; i < n; i++)
            for (int b = 7; b >= 0; b--)
                r = (((r >> 31) ^ ((p[i] >> b) & 1)) ? (r << 1) ^ 0x04C11DB7 : r << 1);
        return ~r;
    }
};

// The CRC an EEPROM bundle of a card of this type carries (type 1: zlib's CRC-32, bytes reversed).
inline uint32_t bundle_crc(const uint8_t *p, size_t n, int type) {
    return type == 0 ? Bundle::crc_bzip2(p, n) : __builtin_bswap32((uint32_t)crc32(0, p, (uInt)n));
}

// A legacy image file: blen, the firmware, its CRC by type, len, "T2BU".
inline Bytes legacy(const Bytes &fwl, int type) {
    Bytes f(fwl.size() + 16);
    put32(&f[0], (uint32_t)fwl.size());
    memcpy(&f[4], fwl.data(), fwl.size());
    put32(&f[4 + fwl.size()], bundle_crc(fwl.data(), fwl.size(), type));
    put32(&f[8 + fwl.size()], (uint32_t)fwl.size() + 8);
    memcpy(&f[12 + fwl.size()], "T2BU", 4);
    return f;
}

// The EEPROM bundle a card gets: blen, firmware, [rom_sz, ROM], [fwl_size], CRC.
inline Bytes eeprom_bundle(const Bytes &fwl, const Bytes &rom, int type, bool legacy_form = false) {
    Bytes b(4);
    b.insert(b.end(), fwl.begin(), fwl.end());
    if (!rom.empty()) {
        Bytes n(4);
        put32(n.data(), (uint32_t)rom.size());
        b.insert(b.end(), n.begin(), n.end());
        b.insert(b.end(), rom.begin(), rom.end());
    }
    if (!legacy_form) {
        Bytes n(4);
        put32(n.data(), (uint32_t)fwl.size());
        b.insert(b.end(), n.begin(), n.end());
    }
    put32(b.data(), (uint32_t)b.size() - 4);
    Bytes c(4);
    put32(c.data(), bundle_crc(b.data() + 4, b.size() - 4, type));
    b.insert(b.end(), c.begin(), c.end());
    return b;
}

// Error positions of units whose lines are not fixed show as "N"; erase durations as "Nms".
inline std::string normalized(const std::string &s) {
    std::string out;
    for (size_t i = 0; i < s.size();) {
        if (s.compare(i, 6, "ERROR:") == 0) {
            size_t colon = s.find(':', i + 6);
            size_t dot = s.find(".cpp:", i + 6);
            if (colon != std::string::npos && dot != std::string::npos && dot + 4 == colon) {
                std::string unit = s.substr(i + 6, colon - i - 6);
                size_t d = colon + 1;
                while (d < s.size() && isdigit((unsigned char)s[d])) d++;
                if (d > colon + 1 && d < s.size() && s[d] == ':' && unit != "kiv_fwl_hdr.cpp" &&
                    unit != "kiv_pexe.cpp") {
                    out += "ERROR:" + unit + ":N:";
                    i = d + 1;
                    continue;
                }
            }
        }
        if (s.compare(i, 14, "Erased sector ") == 0) {
            size_t in = s.find(" in ", i);
            size_t ms = s.find("ms\n", in == std::string::npos ? i : in);
            if (in != std::string::npos && ms != std::string::npos && ms > in + 4 &&
                s.find_first_not_of("0123456789", in + 4) == ms) {
                out += s.substr(i, in + 4 - i) + "Nms\n";
                i = ms + 3;
                continue;
            }
        }
        out += s[i++];
    }
    return out;
}

// Expected output pieces.

// The card's identity as nicflash prints it.
inline std::string card_head(const std::string &dev, const std::vector<std::string> &strings) {
    std::string s = "\nVorn device at " + dev + ":\n";
    for (auto &x : strings)
        if (x.rfind("PC=", 0) == 0 || x.rfind("SN=", 0) == 0 || x.rfind("MAC=", 0) == 0) s += "\t" + x + "\n";
    return s;
}
// "Bundle sz=" and "Writing Bundle" for the EEPROM bundle b.
inline std::string bundle_lines(const Bytes &b) {
    return "Bundle sz=" + std::to_string(b.size() - 8) + ", crc32=" + hex(be32(&b[b.size() - 4]), "0x%08x") +
           "\nWriting Bundle (len=" + std::to_string(b.size()) + ")\n";
}
// The erase of the sectors that b needs at fwl2.
inline std::string erase_lines(const Bytes &b, uint32_t fwl2 = 0x100000, uint32_t seg = 0x10000) {
    std::string s;
    for (uint64_t off = 0; off < b.size(); off += seg)
        s += "erasing sector at addr " + hex((uint32_t)(fwl2 + off)) + "\nErased sector " +
             hex((uint32_t)(fwl2 + off)) + " in Nms\n";
    return s;
}
// From "Bundle sz=" to "Programming finished for": the EEPROM bundle b written at fwl2 in sectors of seg.
inline std::string card_write(const std::string &dev, const Bytes &b, uint32_t fwl2 = 0x100000,
                              uint32_t seg = 0x10000) {
    size_t chunk = b.size() / 32 + 1;
    return bundle_lines(b) + erase_lines(b, fwl2, seg) + std::string((b.size() + chunk - 1) / chunk, '.') +
           "\nProgramming finished for " + dev + "\n\n";
}
inline std::string upgrading(int type, const std::string &version) {
    return std::string("Upgrading with image: (XB-CARD*-K") + (type ? "2" : "1") + ") VXFW" + version + "\n";
}

// The identity strings of the cards of the presets.
inline const std::vector<std::string> kTq1Strings = {"PC=XB-CARD-K1", "SN=K102000", "MAC=00:0d:4f:02:00:10"};
inline const std::vector<std::string> kK1Strings = {"PC=XB-CARD-10G-K1", "SN=K1A00342",
                                                    "MAC=00:0d:4f:a0:03:42", "TAG=rack-3"};
inline const std::vector<std::string> kK2Strings = {"PC=XB-CARD-10G-K2", "SN=K2B00117",
                                                    "MAC=00:0d:4f:b0:01:17", "TAG=rack-3"};

// Runs nicflash on the machine.
inline RunResult nicflash(const Machine &m, const std::vector<std::string> &args,
                          std::map<std::string, std::string> env = {}) {
    std::vector<std::string> argv = {"nicflash"};
    argv.insert(argv.end(), args.begin(), args.end());
    env["KIV_SIM"] = m.dir;
    return run_program(argv, env);
}

} // namespace nftest
