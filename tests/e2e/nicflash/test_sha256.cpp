// nicflash --sha256: the image is refused before any card is opened unless the bytes read from the file
// named hash to the digest given; the bytes checked are the bytes loaded and written.
#include "test_nicflash_util.h"

#include <cctype>
#include <csignal>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <sys/wait.h>

namespace {

using namespace nftest;

// The file's SHA-256 as sha256sum prints it (lower case).
std::string sha256_of(const std::string &path) {
    RunResult r = run_program({"/usr/bin/sha256sum", path});
    EXPECT_EQ(r.status, 0) << r.err;
    return r.out.substr(0, 64);
}

std::string upper(std::string s) {
    for (char &c : s) c = (char)toupper((unsigned char)c);
    return s;
}

// The digest with its last digit changed.
std::string other_digest(std::string s) {
    s.back() = s.back() == '0' ? '1' : '0';
    return s;
}

std::string refusal(const std::string &file, const std::string &got, const std::string &want) {
    return "ERROR:nicflash.cpp:N:" + file + ": SHA-256 is " + got + ", not " + want +
           " as --sha256 requires: the image is refused\n";
}

// The inputs of the cases: a bundle, a legacy image, a raw firmware file and a firmware executable (for the
// object-copy tool, binutils' objcopy under the name pelix-objcopy), and a bundle with bytes before it.
struct Inputs {
    TempDir t;
    Bytes fw = firmware(0, kVersion, 0x3000, 7);
    std::string bundle, legacy_file, raw, elf, padded, path_env;
    Inputs() {
        Bundle b;
        b.fwl[0] = fw;
        bundle = t.file("vorn.bin");
        spill(bundle, b.file());
        legacy_file = t.file("legacy.bin");
        spill(legacy_file, legacy(fw, 0));
        raw = t.file("fw.raw");
        spill(raw, fw);
        elf = t.file("fw.elf");
        std::string cmd =
            "cd '" + t.path() + "' && objcopy -I binary -O elf64-x86-64 -B i386:x86-64 fw.raw fw.elf";
        EXPECT_EQ(system(cmd.c_str()), 0);
        // Bytes before the bundle are no part of what the loader reads, but part of the file's digest.
        Bytes p(4096, 0x5a), f = b.file();
        p.insert(p.end(), f.begin(), f.end());
        padded = t.file("padded.bin");
        spill(padded, p);
        std::string bin = t.file("bin");
        std::filesystem::create_directory(bin);
        write_file(bin + "/pelix-objcopy", "#!/bin/sh\nexec objcopy \"$@\"\n");
        chmod((bin + "/pelix-objcopy").c_str(), 0755);
        path_env = bin + ":" + (getenv("PATH") ? getenv("PATH") : "/usr/bin:/bin");
    }
    // nicflash with the object-copy tool on PATH and the temporary files beside the inputs.
    RunResult run(const Machine &m, const std::vector<std::string> &args) const {
        std::vector<std::string> argv = {"/usr/bin/env", "PATH=" + path_env, "TMPDIR=" + t.path(),
                                         bin_path("nicflash")};
        argv.insert(argv.end(), args.begin(), args.end());
        return run_program(argv, {{"KIV_SIM", m.dir}});
    }
};

// A card whose FWL2 area holds an older bundle, so that any write shows.
std::unique_ptr<Machine> older_card() {
    auto m = std::make_unique<Machine>(tq1());
    program_older(*m, "02-00.0", 0);
    return m;
}

// With the right digest, in either case, a run is exactly the run without --sha256: same output, status and
// EEPROM, for every kind of file and every kind of run. With a wrong one, and with the digest of the bundle
// alone for a file that holds more, nothing is opened: the refusal, status 1, every state file unchanged.
TEST(NicflashSha256, RightDigestRunsAsWithoutWrongOneRefusesBeforeAnyCard) {
    Inputs in;
    struct Case {
        const char *name;
        std::vector<std::string> before; // options before --sha256
        std::string file;                // the file whose digest is given
        std::vector<std::string> after;  // the rest of the command line
    } cases[] = {
        {"bundle", {}, in.bundle, {in.bundle}},
        {"bundle, -v", {"-v"}, in.bundle, {in.bundle}},
        {"legacy image", {}, in.legacy_file, {in.legacy_file}},
        {"bytes before the bundle", {}, in.padded, {in.padded}},
        {"dry run", {"--dry-run"}, in.bundle, {in.bundle}},
        {"skip-equal", {"--skip-equal"}, in.bundle, {in.bundle}},
        {"skip-equal dry run", {"--skip-equal", "--dry-run"}, in.bundle, {in.bundle}},
        {"skip-current", {"--skip-current"}, in.bundle, {in.bundle}},
        {"json", {"--json"}, in.bundle, {in.bundle}},
        {"verify", {"--verify", in.bundle}, in.bundle, {}},
        {"raw firmware file", {"-MMM", "-r"}, in.raw, {in.raw}},
        {"firmware executable", {"-M", "-M", "-M"}, in.elf, {in.elf}},
        {"firmware executable, dry run", {"--dry-run", "-M", "-M", "-M"}, in.elf, {in.elf}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::string right = sha256_of(c.file);
        auto args = [&](const std::string &digest) {
            std::vector<std::string> a = c.before;
            a.push_back("--sha256");
            a.push_back(digest);
            a.insert(a.end(), c.after.begin(), c.after.end());
            return a;
        };
        std::vector<std::string> plain = c.before;
        plain.insert(plain.end(), c.after.begin(), c.after.end());
        auto ref = older_card();
        RunResult want = in.run(*ref, plain);
        EXPECT_EQ(want.status, c.before.size() && c.before[0] == "--verify" ? 1 : 0) << want.err;
        for (const std::string &digest : {right, upper(right)}) {
            SCOPED_TRACE(digest);
            auto m = older_card();
            RunResult r = in.run(*m, args(digest));
            EXPECT_EQ(r.out, want.out);
            EXPECT_EQ(normalized(r.err), normalized(want.err));
            EXPECT_EQ(r.status, want.status);
            EXPECT_TRUE(m->eeprom() == ref->eeprom());
        }
        std::vector<std::string> wrong = {other_digest(right), upper(other_digest(right))};
        if (c.file == in.padded) wrong.push_back(sha256_of(in.bundle)); // the bundle alone
        for (const std::string &digest : wrong) {
            SCOPED_TRACE(digest);
            auto m = older_card();
            std::string before = contents_digest(*m);
            RunResult r = in.run(*m, args(digest));
            EXPECT_EQ(r.status, 1);
            std::string lower = digest;
            for (char &ch : lower) ch = (char)tolower((unsigned char)ch);
            std::string why = refusal(c.file, right, lower);
            if (c.before.size() && c.before[0] == "--json") {
                nlohmann::json doc = nlohmann::json::parse(r.out);
                EXPECT_EQ(doc["cards"], nlohmann::json::array());
                EXPECT_NE(r.out.find("SHA-256 is " + right + ", not " + lower + " as --sha256 requires"),
                          std::string::npos)
                    << r.out;
            } else {
                EXPECT_EQ(r.out, "");
                EXPECT_EQ(normalized(r.err), why);
            }
            EXPECT_EQ(contents_digest(*m), before);
        }
    }
}

// A damaged file whose digest is right is refused as it is without --sha256: the checks of the file read
// into memory are those of the file read from its name, message for message.
TEST(NicflashSha256, DamagedFileIsRefusedAsWithout) {
    TempDir t;
    Bytes fw = firmware(0, kVersion, 0x3000, 7);
    Bundle crc, big;
    crc.fwl[0] = big.fwl[0] = fw;
    crc.bad_crc = true;
    Bytes bf = big.file();
    put32(&bf[bf.size() - 8], 0x100000); // a trailer length larger than the file
    Bytes leg = legacy(fw, 0);
    leg[10] ^= 1;
    Bytes bare = fw;
    struct Case {
        const char *name;
        Bytes file;
    } cases[] = {
        {"bundle CRC", crc.file()}, {"too long", bf},         {"legacy CRC", leg},
        {"bare image", bare},       {"too small", {1, 2, 3}}, {"empty", {}},
    };
    Machine m(tq1());
    program_older(m, "02-00.0", 0);
    std::string before = contents_digest(m);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::string path = t.file("image.bin");
        spill(path, c.file);
        RunResult want = nicflash(m, {path});
        RunResult r = nicflash(m, {"--sha256", sha256_of(path), path});
        EXPECT_EQ(want.status, 1);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, want.out);
        EXPECT_EQ(normalized(r.err), normalized(want.err));
        EXPECT_NE(want.err.find("ERROR:kiv_image_load.cpp:"), std::string::npos) << want.err;
    }
    EXPECT_EQ(contents_digest(m), before);
}

// The loader of a file already in memory (what --sha256 checks) is the loader of an open file: for every
// kind of file, sound or damaged, the same result, report, trailer and body.
TEST(ImageLoadMem, SameAsTheLoaderOfAnOpenFile) {
    TempDir t;
    Bytes fw = firmware(0, kVersion, 0x3000, 7);
    Bundle ok, crc, k2;
    ok.fwl[0] = crc.fwl[0] = fw;
    crc.bad_crc = true;
    k2.fwl[1] = firmware(1, kVersion, 0x2000, 5);
    Bytes big = ok.file();
    put32(&big[big.size() - 8], 0x100000);
    Bytes leg = legacy(fw, 0), bad_leg = leg, padded(100, 0x5a);
    bad_leg[10] ^= 1;
    Bytes okf = ok.file();
    padded.insert(padded.end(), okf.begin(), okf.end());
    struct Case {
        const char *name;
        Bytes file;
        int rom = 0;
    } cases[] = {
        {"bundle", okf},
        {"bundle of K2 firmware", k2.file()},
        {"bytes before the bundle", padded},
        {"bundle CRC", crc.file()},
        {"trailer too long", big},
        {"legacy", leg},
        {"legacy with -p", leg, 1},
        {"legacy CRC", bad_leg},
        {"bare image", fw},
        {"too small", {1, 2, 3}},
        {"empty", {}},
        {"trailer only", Bytes(308, 0)},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::string path = t.file("f.bin");
        spill(path, c.file);
        kiv_image a, b;
        kiv_err_t ea, eb;
        kiv_err_clear(&ea);
        kiv_err_clear(&eb);
        int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        int ra = kiv_image_load_fd(fd, "f.bin", c.rom, &a, &ea);
        close(fd);
        int rb = kiv_image_load_mem(c.file.data(), c.file.size(), "f.bin", c.rom, &b, &eb);
        EXPECT_EQ(rb, ra);
        EXPECT_STREQ(eb.text, ea.text);
        EXPECT_EQ(eb.code, ea.code);
        EXPECT_EQ(b.legacy, a.legacy);
        EXPECT_EQ(b.legacy_type, a.legacy_type);
        EXPECT_EQ(memcmp(&b.burn, &a.burn, sizeof a.burn), 0);
        EXPECT_TRUE(b.body == a.body);
    }
}

// A digest that is not 64 hexadecimal digits, and --sha256 where no file is named or where nothing is
// loaded, are usage errors: nothing is read, no card is opened.
TEST(NicflashSha256, UsageErrors) {
    Inputs in;
    std::string right = sha256_of(in.bundle);
    Machine m(tq1());
    program_older(m, "02-00.0", 0);
    std::string before = contents_digest(m);
    struct Case {
        const char *name;
        std::vector<std::string> args;
        std::string line;
    } cases[] = {
        {"63 digits",
         {"--sha256", right.substr(1), in.bundle},
         "invalid digest \"" + right.substr(1) + "\" for --sha256: 64 hexadecimal digits"},
        {"65 digits",
         {"--sha256", right + "0", in.bundle},
         "invalid digest \"" + right + "0\" for --sha256: 64 hexadecimal digits"},
        {"not hexadecimal",
         {"--sha256", "g" + right.substr(1), in.bundle},
         "invalid digest \"g" + right.substr(1) + "\" for --sha256: 64 hexadecimal digits"},
        {"0x prefix",
         {"--sha256", "0x" + right.substr(2), in.bundle},
         "invalid digest \"0x" + right.substr(2) + "\" for --sha256: 64 hexadecimal digits"},
        {"space inside",
         {"--sha256", right.substr(0, 63) + " ", in.bundle},
         "invalid digest \"" + right.substr(0, 63) + " \" for --sha256: 64 hexadecimal digits"},
        {"empty", {"--sha256", "", in.bundle}, "invalid digest \"\" for --sha256: 64 hexadecimal digits"},
        {"no file",
         {"--sha256", right},
         "--sha256 checks an image file named on the command line: none is named"},
        {"backup only",
         {"--backup", m.file("bk"), "--sha256", right},
         "--sha256 checks an image file named on the command line: none is named"},
        {"query",
         {"--query", "--sha256", right},
         "--sha256 checks an image file: it does not go with --query"},
        {"restore",
         {"--restore", m.file("bk"), "--sha256", right},
         "--sha256 checks an image file: it does not go with --restore"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        RunResult r = nicflash(m, c.args);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, "nicflash: " + c.line + "\n" + kUsage);
        EXPECT_EQ(r.status, 1);
    }
    EXPECT_FALSE(std::filesystem::exists(m.file("bk")));
    EXPECT_EQ(contents_digest(m), before);
}

// The bundle appended to the program's own file is not named: --sha256 is a usage error there, even with
// the digest of that very file, and the card keeps its bundle.
TEST(NicflashSha256, AppendedBundleIsAUsageError) {
    Inputs in;
    Machine m(tq1());
    program_older(m, "02-00.0", 0);
    std::string self = m.file("nicflash-k1");
    RunResult a = run_program({"kivbundle", "append", "-o", self, bin_path("nicflash"), in.bundle});
    ASSERT_EQ(a.status, 0) << a.err;
    chmod(self.c_str(), 0755);
    std::string before = contents_digest(m);
    for (const std::string &digest : {sha256_of(self), sha256_of(in.bundle)}) {
        RunResult r = run_program({self, "--sha256", digest}, {{"KIV_SIM", m.dir}});
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err,
                  "nicflash: --sha256 checks an image file named on the command line: none is named\n" +
                      std::string(kUsage));
        EXPECT_EQ(r.status, 1);
    }
    EXPECT_EQ(contents_digest(m), before);
}

// Another user who can write the file's directory swaps the file for their own, again and again, while
// nicflash runs: whatever each run read, it either loads the bundle whose digest was given, or refuses.
// The bundle of the swapped-in file (version 6.6.6) is never the one loaded.
TEST(NicflashSha256, FileSwappedDuringTheRunIsNeverLoaded) {
    Machine m(tq1());
    program_older(m, "02-00.0", 0);
    Bundle good, evil;
    good.fwl[0] = firmware(0, kVersion, 0x3000, 7);
    evil.fwl[0] = firmware(0, "6.6.6", 0x3000, 9);
    std::string dir = m.file("images");
    std::filesystem::create_directory(dir);
    spill(dir + "/good", good.file());
    spill(dir + "/evil", evil.file());
    std::string path = dir + "/vorn.bin";
    std::string right = sha256_of(dir + "/good");
    pid_t swapper = fork();
    ASSERT_GE(swapper, 0);
    if (swapper == 0) {
        std::string link = dir + "/next";
        for (unsigned i = 0;; i++) {
            unlink(link.c_str());
            if (symlink(i % 2 ? "evil" : "good", link.c_str()) != 0 ||
                rename(link.c_str(), path.c_str()) != 0)
                _exit(1);
        }
    }
    int loaded = 0, refused = 0;
    for (int i = 0; i < 60; i++) {
        RunResult r = nicflash(m, {"--dry-run", "--sha256", right, path});
        EXPECT_EQ(r.err.find("6.6.6"), std::string::npos) << r.err;
        if (r.status == 0) {
            EXPECT_NE(r.err.find(upgrading(0, kVersion)), std::string::npos) << r.err;
            loaded++;
        } else {
            EXPECT_NE(r.err.find("as --sha256 requires: the image is refused"), std::string::npos) << r.err;
            refused++;
        }
    }
    kill(swapper, SIGKILL);
    waitpid(swapper, nullptr, 0);
    EXPECT_EQ(loaded + refused, 60);
}

} // namespace
