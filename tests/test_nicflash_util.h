// End-to-end tests of nicflash: simulated machines in their own directories, firmware images and input
// files made on the spot, the EEPROM images of the cards before and after, and the expected output.
#pragma once

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <csignal>
#include <dirent.h>
#include <spawn.h>
#include <sys/wait.h>
#include <thread>
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cstring>
#include <functional>
#include <string>
#include <vector>
#include <zlib.h>

#include "kiv_fwl_build.h"
#include "card_tq.h"
#include "sim.h"
#include "testutil.h"

namespace nftest {

// The usage text nicflash prints after a command-line error, and the pointer to --help after it.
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
                                 "\t\t\t  efi-64 : EFI PCI-ROM for ia64 (Itanium) machines\n"
                                 "Try 'nicflash --help' for more information.\n";

using Bytes = std::vector<uint8_t>;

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

// The version of the sample firmware that the tests program.
inline const std::string kVersion = "5.0.2";
// Where the presets' cards keep their two firmware areas.
inline constexpr uint32_t kFwl2 = 0x100000, kFwl1 = 0x10000;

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

// A NETD image of type 0 that unpacks to inner; edit changes its bytes (descriptor at fwl_private).
inline Bytes netd(const Bytes &inner, const std::function<void(Bytes &, uint32_t)> &edit = nullptr) {
    Bytes out;
    std::string err;
    EXPECT_TRUE(kiv_fwl_sample_netd(inner, 0, "6.1-packed", true, true, &out, &err)) << err;
    uint32_t priv = be32(&out[0x100 + 136]);
    if (edit) edit(out, priv);
    return out;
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
// "Bundle sz=" and "Writing Bundle" for the EEPROM bundle b ("Would write bundle" in a dry run; only the
// first line for a card that --skip-current or --skip-equal skips).
inline std::string bundle_lines(const Bytes &b, bool dry_run = false, bool written = true) {
    std::string sz = "Bundle sz=" + std::to_string(b.size() - 8) +
                     ", crc32=" + hex(be32(&b[b.size() - 4]), "0x%08x") + "\n";
    if (!written && !dry_run) return sz;
    return sz + (dry_run ? "Would write bundle (len=" : "Writing Bundle (len=") + std::to_string(b.size()) +
           ")\n";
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
inline std::string ok_end(int n) {
    return "Finished programming " + std::to_string(n) + " devices SUCCESSFULLY\n";
}
inline std::string upgrading(int type, const std::string &version) {
    return std::string("Upgrading with image: (XB-CARD*-K") + (type ? "2" : "1") + ") VXFW" + version + "\n";
}

// The words of a command line as nicflash quotes them for a shell.
inline std::string shell_line(const std::vector<std::string> &words) {
    std::string line;
    for (auto &w : words) {
        bool plain = !w.empty();
        for (char ch : w) plain = plain && (isalnum((unsigned char)ch) || strchr("_./:=,+-@%", ch));
        std::string q = "'";
        for (char ch : w) q += ch == '\'' ? std::string("'\\''") : std::string(1, ch);
        line += (line.empty() ? "" : " ") + (plain ? w : q + "'");
    }
    return line;
}
// The lines after a failed run on one card that may write: its state, then what to do next. args are the
// run's words without the card's selection; erase: an erase that did not complete.
inline std::string stopped_one(const std::string &addr, const std::string &result, const std::string &message,
                               const std::vector<std::string> &args, bool erase = false) {
    std::string again = "nicflash -s " + addr + " " + shell_line(args);
    return "Programming stopped after a failure:\n\t" + addr + ": " + result + ": " + message + "\nNext: " +
           (result == "refused"
                ? addr + " was not written; " +
                      (erase ? "power-cycle the host, then run: " : "once the cause is mended: ") + again
                : std::string(erase ? "power-cycle the host, then " : "") + "run it again on " + addr + ": " +
                      again) +
           "\n";
}

// The message of the last "ERROR:" line of an expected output, as a card's state names it (without the
// source file and line).
inline std::string reported(const std::string &err) {
    size_t at = err.rfind("\nERROR:");
    at = at == std::string::npos ? (err.rfind("ERROR:", 0) == 0 ? 0 : at) : at + 1;
    if (at == std::string::npos) return "";
    std::string line = err.substr(at + 6, err.find('\n', at) - at - 6);
    size_t cpp = line.find(".cpp:");
    if (cpp != std::string::npos) {
        size_t colon = line.find(':', cpp + 5);
        if (colon != std::string::npos) line = line.substr(colon + 1);
    }
    return line;
}

// The identity strings of the cards of the presets.
inline const std::vector<std::string> kTq1Strings = {"PC=XB-CARD-K1", "SN=K102000", "MAC=00:0d:4f:02:00:10"};
inline const std::vector<std::string> kK1Strings = {"PC=XB-CARD-10G-K1", "SN=K1A00342",
                                                    "MAC=00:0d:4f:a0:03:42", "TAG=rack-3"};
inline const std::vector<std::string> kK2Strings = {"PC=XB-CARD-10G-K2", "SN=K2B00117",
                                                    "MAC=00:0d:4f:b0:01:17", "TAG=rack-3"};

// The card's FWL2 area begins with want.
inline void expect_fwl2(const Bytes &ee, const Bytes &want) {
    ASSERT_GE(ee.size(), kFwl2 + want.size());
    EXPECT_TRUE(std::equal(want.begin(), want.end(), ee.begin() + kFwl2)) << "FWL2 area";
}

// The EEPROM bundle of an older firmware than the tests' (another version, size and contents).
inline Bytes older_bundle(int type) {
    return eeprom_bundle(firmware(type, "4.9.3", 0x2400, 11 + (uint32_t)type), {}, type);
}
// Gives the card's FWL2 area the older bundle, as an earlier upgrade left it: on such a card an erase
// shows, where a factory card's erased area reads the same before and after. The bundle goes where the
// card's EEPROM header puts the FWL2 area, or, where a test gave the header an area that cannot hold it
// (on the header or the first firmware area, or past the end), in the second half of the EEPROM. It is
// written into the state file by the test itself, not by the code under test.
inline Bytes program_older(const Machine &m, const std::string &card, int type) {
    std::string err;
    if (!kivsim::Machine::load(m.dir, &err)) ADD_FAILURE() << err; // lays the state files down
    std::string path = m.state(card, "eeprom");
    Bytes head = slurp(path, 0, 24), b = older_bundle(type);
    uint64_t size = slurp(path).size(), at = head.size() == 24 ? be32(&head[20]) : 0;
    if (at <= kFwl1 || at + b.size() > size) at = size / 2;
    patch(path, at, b);
    return b;
}

// What a run that promises to write nothing may not change: every state file (EEPROMs, card memories,
// special registers, the firmware's state), and every function's configuration space except the registers
// of the cards' access windows (mode, addresses, data), which every read through a window writes; the
// windows' protocol state (the address a read latched) is left out with them.
inline std::string contents_digest(const Machine &m) {
    auto ends = [](const std::string &p, const std::string &tail) {
        return p.size() >= tail.size() && p.compare(p.size() - tail.size(), tail.size(), tail) == 0;
    };
    std::string d = tree_digest(m.dir + "/state", [&](const std::string &p) -> size_t {
        return ends(p, "/config.bin") || ends(p, "-vs.bin") ? SIZE_MAX : 0;
    });
    std::string err;
    auto mc = kivsim::Machine::load(m.dir, &err);
    if (!mc) {
        ADD_FAILURE() << err;
        return d;
    }
    for (auto &f : mc->functions()) {
        Bytes cfg(f.cfg, f.cfg + 4096);
        for (auto &c : mc->cards())
            if (auto *tq = c->as_tq(); tq && &tq->fn() == &f && tq->vs_cap())
                std::fill(cfg.begin() + tq->vs_cap() + 4,
                          cfg.begin() + tq->vs_cap() + kivsim::TqCard::kVsLength, 0);
        d += f.name() + " config " + hex((uint32_t)crc32(0, cfg.data(), (uInt)cfg.size()), "%08x") + "\n";
    }
    return d;
}

// Runs nicflash on the machine.
inline RunResult nicflash(const Machine &m, const std::vector<std::string> &args,
                          std::map<std::string, std::string> env = {}) {
    std::vector<std::string> argv = {"nicflash"};
    argv.insert(argv.end(), args.begin(), args.end());
    return m.run(argv, env);
}

// A program running in a process group of its own, standard output and error going to files.
class Running {
  public:
    Running(const std::string &dir, const std::vector<std::string> &args) {
        out_ = t_.file("out");
        err_ = t_.file("err");
        std::vector<std::string> envs = child_environment({{"KIV_SIM", dir}});
        std::vector<char *> envp, argv;
        for (auto &e : envs) envp.push_back(e.data());
        envp.push_back(nullptr);
        args_ = {bin_path("nicflash")};
        args_.insert(args_.end(), args.begin(), args.end());
        for (auto &a : args_) argv.push_back(a.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&fa, 1, out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawn_file_actions_addopen(&fa, 2, err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawnattr_t at;
        posix_spawnattr_init(&at);
        posix_spawnattr_setflags(&at, POSIX_SPAWN_SETPGROUP);
        posix_spawnattr_setpgroup(&at, 0);
        if (posix_spawn(&pid_, argv[0], &fa, &at, argv.data(), envp.data()) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&fa);
        posix_spawnattr_destroy(&at);
        EXPECT_GT(pid_, 0);
    }
    ~Running() {
        if (pid_ > 0) {
            kill(-pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }
    // Waits until standard error holds text (after from); false after a minute without it.
    bool wait_for(const std::string &text, size_t from = 0) {
        for (int i = 0; i < 6000; i++) {
            std::string e = read_file(err_);
            if (e.find(text, from) != std::string::npos) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        ADD_FAILURE() << "no \"" << text << "\" in:\n" << read_file(err_);
        return false;
    }
    // As a terminal does: the signal goes to every process of the group.
    void signal_group(int sig) const { kill(-pid_, sig); }
    // The processes this one started and that still run.
    std::vector<pid_t> children() const {
        std::vector<pid_t> v;
        DIR *d = opendir("/proc");
        while (dirent *e = d ? readdir(d) : nullptr) {
            if (!isdigit((unsigned char)e->d_name[0])) continue;
            std::string st = read_file(std::string("/proc/") + e->d_name + "/stat");
            size_t paren = st.rfind(')');
            if (paren == std::string::npos) continue;
            int ppid = 0;
            if (sscanf(st.c_str() + paren + 1, " %*c %d", &ppid) == 1 && ppid == pid_)
                v.push_back(atoi(e->d_name));
        }
        if (d) closedir(d);
        return v;
    }
    pid_t pid() const { return pid_; }
    // Ends the program itself (not its group), as kill -9 of its process does.
    void kill_program(int sig) const { kill(pid_, sig); }
    RunResult finish() {
        int st = 0;
        waitpid(pid_, &st, 0);
        pid_ = -1;
        return {WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st), read_file(out_), read_file(err_)};
    }

  private:
    TempDir t_;
    std::string out_, err_;
    std::vector<std::string> args_;
    pid_t pid_ = -1;
};

// n TQ cards (XB-CARD-10G-K1), each behind a root port of its own, on buses 2 to n + 1; more goes into
// the description of the card on bus 2 + odd.
inline std::string tq_cards(int n, int odd = -1, const std::string &more = "") {
    std::string t =
        "[chipset]\nmmconfig_base = 0xE0000000\n\n[[function]]\naddress = \"00:00.0\"\nvendor = "
        "0x8086\ndevice = 0x3590\nrevision = 0x0c\nclass = 0x060000\nconfig = [ { at = 0xCE, u16 = "
        "0xE000 } ]\n";
    for (int i = 0; i < n; i++) {
        char b[1024];
        snprintf(
            b, sizeof b,
            "\n[[function]]\naddress = \"00:%02x.0\"\nvendor = 0x8086\ndevice = 0x3595\nrevision = 0x0c\n"
            "class = 0x060400\nheader_type = 0x01\nsecondary_bus = %d\ncapability = [ { at = 0x50, id = "
            "0x01 }, { at = 0x58, id = 0x05 }, { at = 0x64, id = 0x10, body = [0x41, 0x00] } ]\n"
            "\n[[card]]\naddress = \"%02x:00.0\"\ntype = \"tq\"\nbar0 = 0x%x\nbar2 = 0x%x\nfw_model = "
            "\"K1\"\nfw_strings = [\"PC=XB-CARD-10G-K1\", \"SN=K1A%05d\", \"MAC=00:0d:4f:a0:00:%02x\"]\n"
            "eeprom_header = { string_specs_offset = 0x8000 }\neeprom_erase_polls = 0\n",
            i + 2, i + 2, i + 2, 0xC0000000u + 0x1000000u * i, 0xD0000000u + 0x100000u * i, i, i);
        std::string one = b;
        // "K2" makes the odd card an XB-CARD-10G-K2, which the tests' type-0 image does not fit.
        if (i == odd && more == "K2")
            for (size_t at; (at = one.find("K1")) != std::string::npos;) one.replace(at, 2, "K2");
        t += one;
        if (i == odd && more != "K2") t += more;
    }
    return t;
}

} // namespace nftest
