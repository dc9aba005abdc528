// Firmware files: raw images and executables converted by a real object-copy tool (binutils' objcopy
// behind the name pelix-objcopy).
#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <sys/stat.h>

#include "fwl_test_util.h"
#include "kiv_fwl.h"
#include "kiv_fwl_build.h"

namespace {

using fwltest::Bytes;
using fwltest::exact_re;
using fwltest::slurp;
using fwltest::TempDir;
using ::testing::ExitedWithCode;

// Runs the firmware loaders on real files and checks the bytes they return, the command line the
// conversion tool receives and the text of fatal exits. Each test has its own directory, with bin
// for a scripted pelix-objcopy and tmp as TMPDIR, so that leftovers can be seen. A test builds its
// input with elf() or firmware(), installs a script with tool() when a conversion is wanted, and
// then calls kiv_get_fwl. PATH and TMPDIR belong to the whole process, so SetUp saves them and
// TearDown puts them back.
class PexeTest : public ::testing::Test {
  protected:
    TempDir t{"/tmp"}; // holds the object-copy tool, which must be executable
    std::string bin, tmp, log, old_path, old_tmpdir;
    // Tells an unset TMPDIR from an empty one, so that TearDown knows whether to set or unset it.
    bool had_tmpdir = false;

    void SetUp() override {
        // getenv gives null for an unset variable, and a std::string must not be built from null.
        old_path = getenv("PATH") ? getenv("PATH") : "";
        if (const char *p = getenv("TMPDIR")) had_tmpdir = true, old_tmpdir = p;
        bin = t.path() + "/bin";
        tmp = t.path() + "/tmp";
        log = t.path() + "/tool.log";
        mkdir(bin.c_str(), 0755);
        mkdir(tmp.c_str(), 0700);
        setenv("TMPDIR", tmp.c_str(), 1);
        // The tool scripts run as child processes and find the log file through this inherited
        // variable.
        setenv("KIV_TEST_TOOL_LOG", log.c_str(), 1);
    }
    void TearDown() override {
        setenv("PATH", old_path.c_str(), 1);
        if (had_tmpdir)
            setenv("TMPDIR", old_tmpdir.c_str(), 1);
        else
            unsetenv("TMPDIR");
        unsetenv("KIV_TEST_TOOL_LOG");
    }
    // Installs pelix-objcopy with the given shell body and puts its directory first on PATH.
    void tool(const std::string &body) {
        std::string p = bin + "/pelix-objcopy";
        std::string script = "#!/bin/sh\n" + body + "\n";
        t.file("bin/pelix-objcopy", Bytes(script.begin(), script.end()));
        // The search along PATH only runs files with execute permission.
        chmod(p.c_str(), 0755);
        // Built from old_path rather than the current PATH, so a second call in the same test does
        // not add bin twice.
        setenv("PATH", (bin + ":" + old_path).c_str(), 1);
    }
    // An ELF executable image whose loadable contents are raw.
    std::string elf(const std::string &name, const Bytes &raw) {
        t.file("raw.bin", raw);
        std::string out = t.path() + "/" + name;
        // Only the fixed names raw.bin and elf.tmp appear in this command. The caller's name may
        // hold quotes or `$(...)`, which the shell would interpret.
        std::string cmd =
            "cd '" + t.path() + "' && objcopy -I binary -O elf64-x86-64 -B i386:x86-64 raw.bin elf.tmp";
        // EXPECT rather than ASSERT, because a fatal assertion can only be used in a function that
        // returns void.
        EXPECT_EQ(system(cmd.c_str()), 0);
        // The rename gives the file its final name without a shell, so any character a file name
        // may hold can be tested.
        std::filesystem::rename(t.path() + "/elf.tmp", out);
        return out;
    }
};

using PexeDeathTest = PexeTest;

Bytes firmware() {
    kiv_fwl_sample s;
    s.size = 6000;
    s.type = 1;
    Bytes b;
    std::string err;
    EXPECT_TRUE(kiv_fwl_sample_image(s, &b, &err)) << err;
    return b;
}

TEST_F(PexeTest, RawFileLoadsUnchanged) {
    Bytes fw = firmware();
    std::string p = t.file("fw raw.bin", fw);
    char *argv[] = {p.data(), nullptr};
    uint8_t *bytes = nullptr;
    uint32_t size = 0;
    // With 1 as the second argument the file is taken as it is; no tool is installed in this test.
    kiv_get_fwl(argv, 1, &bytes, &size);
    ASSERT_EQ(size, fw.size());
    EXPECT_EQ(memcmp(bytes, fw.data(), size), 0);
    free(bytes);

    std::string empty = t.file("empty", {});
    kiv_read_raw_file(empty.c_str(), &bytes, &size);
    EXPECT_EQ(size, 0u);
    free(bytes);
}

TEST_F(PexeTest, ObjectCopyToolConvertsExecutable) {
    // printf repeats its format for each argument, so the log gets one line each for the count,
    // the arguments and PATH. The exec then makes objcopy's exit status the script's own.
    tool("printf '%s\\n' \"$#\" \"$@\" \"PATH=$PATH\" > \"$KIV_TEST_TOOL_LOG\"\nexec objcopy \"$@\"");
    Bytes fw = firmware();
    const std::string names[] = {"fw.elf", "fw $(touch pwned) ; 'q\" `id` &.elf", "-fw.elf"};
    for (const auto &name : names) {
        SCOPED_TRACE(name);
        std::string path = elf(name, fw);
        // A relative name starting with "-" must not read as an option.
        std::string arg = name[0] == '-' ? name : path;
        std::string cwd = std::filesystem::current_path();
        // The name that starts with "-" is passed as a relative one and resolves only from here. A
        // stray `touch pwned` would also land here, where the check after the loop looks.
        std::filesystem::current_path(t.path());
        // argv takes writable, null-terminated strings, hence a copy with a 0 appended.
        std::vector<char> a(arg.begin(), arg.end());
        a.push_back(0);
        char *argv[] = {a.data(), nullptr};
        uint8_t *bytes = nullptr;
        uint32_t size = 0;
        kiv_get_fwl(argv, 0, &bytes, &size);
        // Goes back before the assertions: a failing ASSERT leaves the test at once and would
        // strand later tests in a directory that is not theirs.
        std::filesystem::current_path(cwd);
        ASSERT_EQ(size, fw.size());
        EXPECT_EQ(memcmp(bytes, fw.data(), size), 0);
        EXPECT_EQ(fwl_id(bytes, size, nullptr), 1);
        free(bytes);

        // Each name reached the tool as one argument; PATH got the tool directory at its end.
        Bytes logged = slurp(log);
        std::string text(logged.begin(), logged.end());
        std::vector<std::string> lines;
        // Splits the log at newlines: "4\n-O\n" gives "4" and "-O". Text after the last newline
        // would be dropped.
        for (size_t s = 0, e; (e = text.find('\n', s)) != std::string::npos; s = e + 1)
            lines.push_back(text.substr(s, e - s));
        // One count, four arguments and PATH make six. This is fatal because the lines below index
        // up to lines[5].
        ASSERT_EQ(lines.size(), 6u);
        EXPECT_EQ(lines[0], "4");
        EXPECT_EQ(lines[1], "-O");
        EXPECT_EQ(lines[2], "binary");
        EXPECT_EQ(lines[3], name[0] == '-' ? "./" + name : path);
        // rfind from position 0 is a prefix test; the rest of the directory name varies from run
        // to run.
        EXPECT_EQ(lines[4].rfind(tmp + "/get_fwl.", 0), 0u) << lines[4];
        EXPECT_EQ(lines[5], "PATH=" + bin + ":" + old_path + ":" + KIV_PELIX_TOOLS_DIR);
    }
    EXPECT_FALSE(std::filesystem::exists(t.path() + "/pwned"));
    EXPECT_FALSE(std::filesystem::exists("pwned"));
    // The private directory is gone, and our own PATH is as it was.
    EXPECT_TRUE(std::filesystem::is_empty(tmp));
    EXPECT_EQ(std::string(getenv("PATH")), bin + ":" + old_path);
}

TEST_F(PexeTest, OutputDirectoryIsPrivate) {
    // The fourth argument is the output file, so this logs the octal mode of its directory while
    // the conversion is running.
    tool("stat -c %a \"$(dirname \"$4\")\" > \"$KIV_TEST_TOOL_LOG\"\nexec objcopy \"$@\"");
    std::string path = elf("fw.elf", firmware());
    char *argv[] = {path.data(), nullptr};
    uint8_t *bytes = nullptr;
    uint32_t size = 0;
    kiv_get_fwl(argv, 0, &bytes, &size);
    free(bytes);
    Bytes mode = slurp(log);
    EXPECT_EQ(std::string(mode.begin(), mode.end()), "700\n");
}

TEST_F(PexeDeathTest, FatalReports) {
    std::string raw = t.file("fw.bin", firmware());
    std::string param = "x";
    char *null_argv[] = {nullptr};
    char *raw_argv[] = {raw.data(), param.data(), nullptr};
    // EXPECT_EXIT runs the block in a child process, so the exit(1) ends the child and the test
    // goes on.
    EXPECT_EXIT(
        {
            uint8_t *b;
            uint32_t n;
            kiv_get_fwl(null_argv, 1, &b, &n);
        },
        ExitedWithCode(1), exact_re("ERROR:kiv_pexe.cpp:35:kiv_get_fwl:NULL filename!\n"));
    EXPECT_EXIT(
        {
            uint8_t *b;
            uint32_t n;
            kiv_get_fwl(raw_argv, 1, &b, &n);
        },
        ExitedWithCode(1), exact_re("ERROR:kiv_pexe.cpp:57:Cannot pass param to raw fwl image\n"));
    // The same argv without the raw flag: the parameter is refused before a tool is needed, and
    // none is installed here.
    EXPECT_EXIT(
        {
            uint8_t *b;
            uint32_t n;
            kiv_get_fwl(raw_argv, 0, &b, &n);
        },
        ExitedWithCode(1), exact_re("ERROR:kiv_pexe.cpp:49:No pcoff support: cannot pass params fwl\n"));
    std::string missing = t.path() + "/missing.bin";
    EXPECT_EXIT(
        {
            uint8_t *b;
            uint32_t n;
            kiv_read_raw_file(missing.c_str(), &b, &n);
        },
        ExitedWithCode(1), exact_re("ERROR:open(" + missing + ",0x8000):No such file or directory\n"));
}

TEST_F(PexeDeathTest, FailingToolReportsItsStatus) {
    std::string path = elf("fw x.elf", firmware());
    char *argv[] = {path.data(), nullptr};
    // The path holds a space, so the report must show it inside single quotes.
    std::string prefix =
        "ERROR:kiv_pexe.cpp:50:system(pelix-objcopy -O binary '" + path + "' " + tmp + "/get_fwl.";
    // Builds the whole expected output as a pattern: fixed text is matched literally, and only the
    // directory's digits and six-character suffix are left open. With report(3) the status part is
    // "):3" and a newline, and nothing may follow it.
    auto report = [&](int status, const std::string &after = "") {
        return "^" + fwltest::literal_re(prefix) +
               "[0-9]+\\.[A-Za-z0-9]{6}/fwl\\.bin\\):" + std::to_string(status) + "\n" +
               fwltest::literal_re(after) + "$";
    };
    auto run = [&] {
        uint8_t *b;
        uint32_t n;
        kiv_get_fwl(argv, 0, &b, &n);
    };

    tool("exit 3");
    EXPECT_EXIT(run(), ExitedWithCode(1), report(3));
    // `$$` is the script's own process id, so the script dies by the signal. SIGTERM is 15, and
    // the status follows the shell's convention: 128 + 15 = 143.
    tool("kill -TERM $$");
    EXPECT_EXIT(run(), ExitedWithCode(1), report(128 + SIGTERM));
    // A tool that returns 127 itself: the status alone.
    tool("exit 127");
    // The default empty second argument matters: the advice on installing the tools must not
    // follow when a tool did run.
    EXPECT_EXIT(run(), ExitedWithCode(1), report(127));
    // No tool on PATH (nor in the tool directory on this machine): as a shell reports it, then what to do.
    setenv("PATH", t.path().c_str(), 1);
    // Skipped where the tool is really installed, since the search would then find it there.
    if (!std::filesystem::exists(std::string(KIV_PELIX_TOOLS_DIR) + "/pelix-objcopy")) {
        EXPECT_EXIT(run(), ExitedWithCode(1),
                    report(127, "pelix-objcopy was not found on PATH nor in " KIV_PELIX_TOOLS_DIR
                                ": install the pelix tools there or put pelix-objcopy on PATH; a raw memory "
                                "image is flashed with -M -M -M -r\n"));
    }
    // A tool that fails leaves no temporary directory behind.
    EXPECT_TRUE(std::filesystem::is_empty(tmp));
}

} // namespace
