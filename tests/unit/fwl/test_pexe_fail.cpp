// Firmware files, the returning forms: every failure comes back as -1 with the report that the fatal form
// writes, nothing allocated and no temporary file left, and the caller goes on.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <sys/stat.h>

#include "fwl_test_util.h"
#include "kiv_fwl.h"

namespace {

using fwltest::Bytes;
using fwltest::TempDir;

// Exercises the forms of kiv_get_fwl and kiv_read_raw_file that take a kiv_err_t and return a
// status. A table of failing calls checks the result, the report's location and text, and that the
// output arguments keep their values. Two further tests reuse one kiv_err_t across failing and
// successful calls, so that stale state would show. The fixture points TMPDIR at an empty
// directory of its own, which makes a leftover temporary file visible, and restores the
// environment afterwards.
class PexeFail : public ::testing::Test {
  protected:
    TempDir t{"/tmp"}; // holds the object-copy tool, which must be executable
    std::string bin, tmp, old_path, old_tmpdir;
    // False means TMPDIR was not set at all, and TearDown then removes it instead of setting it to
    // an empty string.
    bool had_tmpdir = false;

    void SetUp() override {
        old_path = getenv("PATH") ? getenv("PATH") : "";
        if (const char *p = getenv("TMPDIR")) had_tmpdir = true, old_tmpdir = p;
        bin = t.path() + "/bin";
        tmp = t.path() + "/tmp";
        mkdir(bin.c_str(), 0755);
        mkdir(tmp.c_str(), 0700);
        setenv("TMPDIR", tmp.c_str(), 1);
    }
    void TearDown() override {
        setenv("PATH", old_path.c_str(), 1);
        if (had_tmpdir)
            setenv("TMPDIR", old_tmpdir.c_str(), 1);
        else
            unsetenv("TMPDIR");
    }
    void tool(const std::string &body) {
        std::string script = "#!/bin/sh\n" + body + "\n";
        t.file("bin/pelix-objcopy", Bytes(script.begin(), script.end()));
        chmod((bin + "/pelix-objcopy").c_str(), 0755);
        // Starts from the saved PATH, so repeated calls within one test replace the script and
        // leave a single bin entry.
        setenv("PATH", (bin + ":" + old_path).c_str(), 1);
    }
    // Valid only after SetUp has created tmp, since is_empty throws for a path that does not
    // exist.
    bool tmp_empty() const { return std::filesystem::is_empty(tmp); }
};

std::string where(const kiv_err_t &e) {
    if (!e.file) return "";
    std::string f = e.file;
    // Without a slash rfind returns npos, and npos + 1 wraps to 0, so the whole name is kept.
    return f.substr(f.rfind('/') + 1) + ":" + std::to_string(e.line);
}

// One failing call and the report it must give. The flags shape argv: null_name empties its first
// entry, param fills the second, and missing swaps in a path that does not exist.
struct Case {
    const char *name;
    int raw;
    bool null_name, param, missing;
    const char *tool; // body of the object-copy tool, or null
    // An empty where expects a report without a location. text_start is only a prefix, because
    // some reports go on with a generated directory name.
    std::string where, text_start;
};

TEST_F(PexeFail, EachFailureReturnsItsReport) {
    Bytes image(300, 0x5A);
    std::string file = t.file("fw.bin", image);
    std::string missing = t.path() + "/missing.bin";
    std::string param = "x";
    const Case cases[] = {
        {"no name", 1, true, false, false, nullptr, "kiv_pexe.cpp:35", "kiv_get_fwl:NULL filename!"},
        {"no name, executable", 0, true, false, false, nullptr, "kiv_pexe.cpp:35",
         "kiv_get_fwl:NULL filename!"},
        {"raw with a parameter", 1, false, true, false, nullptr, "kiv_pexe.cpp:57",
         "Cannot pass param to raw fwl image"},
        {"raw, missing", 1, false, false, true, nullptr, "", "open(" + missing + ",0x8000):No such file"},
        // A missing file with a parameter: the file is read first, as the fatal form always did.
        {"raw, missing, with a parameter", 1, false, true, true, nullptr, "",
         "open(" + missing + ",0x8000):"},
        {"executable with a parameter", 0, false, true, false, nullptr, "kiv_pexe.cpp:49",
         "No pcoff support: cannot pass params fwl"},
        {"tool fails", 0, false, false, false, "exit 3", "kiv_pexe.cpp:50",
         "system(pelix-objcopy -O binary "},
        {"tool writes nothing", 0, false, false, false, "exit 0", "", "open(" + tmp + "/get_fwl."},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // A script stays installed for the cases after it; "exit 0" replaces "exit 3" at the same
        // path.
        if (c.tool) tool(c.tool);
        std::string name = c.missing ? missing : file;
        // When param is false the second entry is null and ends the list; otherwise the third one
        // does.
        char *argv[] = {c.null_name ? nullptr : name.data(), c.param ? param.data() : nullptr, nullptr};
        // The address serves only as a recognisable value to compare with afterwards and is never
        // read through.
        uint8_t *bytes = reinterpret_cast<uint8_t *>(&param); // untouched on a failure
        uint32_t size = 77;
        kiv_err_t err;
        EXPECT_EQ(kiv_get_fwl(argv, c.raw, &bytes, &size, nullptr, nullptr, &err), -1);
        EXPECT_EQ(where(err), c.where);
        EXPECT_EQ(std::string(err.text).rfind(c.text_start, 0), 0u) << err.text;
        EXPECT_EQ(bytes, reinterpret_cast<uint8_t *>(&param));
        EXPECT_EQ(size, 77u);
        // Checked after each case, so that a leftover is reported under the name of the case that
        // made it.
        EXPECT_TRUE(tmp_empty()) << "a temporary file is left behind";
    }
}

TEST_F(PexeFail, TheStatusOfTheToolIsInTheReport) {
    Bytes image(64, 1);
    std::string file = t.file("fw.bin", image);
    char *argv[] = {file.data(), nullptr};
    tool("exit 3");
    uint8_t *bytes;
    uint32_t size;
    kiv_err_t err;
    ASSERT_EQ(kiv_get_fwl(argv, 0, &bytes, &size, nullptr, nullptr, &err), -1);
    std::string text = err.text;
    // "/fwl.bin):3" is 11 characters long. Comparing the tail avoids the generated directory name
    // and shows that the text ends with the status, without a newline.
    EXPECT_EQ(text.substr(text.size() - 11), "/fwl.bin):3") << text;
    // The same call then succeeds once the tool works: nothing of the failure stays behind.
    tool("cp \"$3\" \"$4\"");
    // The script copies its third argument, the input, to its fourth, the output. The conversion
    // therefore changes nothing, and a plain 64-byte file can stand for an executable.
    ASSERT_EQ(kiv_get_fwl(argv, 0, &bytes, &size, nullptr, nullptr, &err), 0) << err.text;
    // err still held the failure's text before this call, so success must clear it.
    EXPECT_STREQ(err.text, "");
    EXPECT_EQ(Bytes(bytes, bytes + size), image);
    free(bytes);
    EXPECT_TRUE(tmp_empty());
}

TEST_F(PexeFail, ReadRawFileReturns) {
    std::string missing = t.path() + "/missing.bin";
    uint8_t *bytes = nullptr;
    // An arbitrary nonzero value, so that a failing call that reset the size to 0 would be
    // noticed.
    uint32_t size = 5;
    kiv_err_t err;
    EXPECT_EQ(kiv_read_raw_file(missing.c_str(), &bytes, &size, &err), -1);
    EXPECT_EQ(err.file, nullptr); // the open's report has no location, as the fatal form's
    EXPECT_STREQ(err.text, ("open(" + missing + ",0x8000):No such file or directory").c_str());
    EXPECT_EQ(bytes, nullptr);
    EXPECT_EQ(size, 5u);
    // A directory opens, but cannot be read.
    EXPECT_EQ(kiv_read_raw_file(t.path().c_str(), &bytes, &size, &err), -1);
    std::string text = err.text;
    // Only the text around the length is compared, so the test does not depend on how many bytes
    // are asked for.
    EXPECT_EQ(text.rfind("read:read(len=", 0), 0u) << text;
    EXPECT_NE(text.find("):Is a directory"), std::string::npos) << text;
    EXPECT_EQ(bytes, nullptr);

    // Three bytes are enough: the raw reader returns the contents without requiring a firmware
    // header or a minimum size.
    Bytes image = {1, 2, 3};
    std::string file = t.file("three.bin", image);
    ASSERT_EQ(kiv_read_raw_file(file.c_str(), &bytes, &size, &err), 0);
    EXPECT_EQ(Bytes(bytes, bytes + size), image);
    free(bytes);
}

} // namespace
