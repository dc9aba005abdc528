// The bash completion of the programs (completion/kiv.bash), run by bash itself on a simulated machine with
// two cards: the completion function called with the words bash makes of a command line (split at colons),
// and an interactive bash in a terminal, where readline inserts what the function returns.
#include <gtest/gtest.h>

#include "testutil.h"

#include <algorithm>
#include <unistd.h>

namespace {

const std::string kCompletion = std::string(KIV_SOURCE_DIR) + "/completion/kiv.bash";

// The environment of the shells: the built programs first on PATH, the machine, no user's readline setup.
std::map<std::string, std::string> shell_env(const Machine &m) {
    const char *path = getenv("PATH");
    return {{"PATH", std::string(KIV_BIN_DIR) + ":" + (path ? path : "/usr/bin:/bin")},
            {"KIV_SIM", m.dir},
            {"INPUTRC", "/dev/null"},
            {"TERM", "dumb"}};
}

std::vector<std::string> lines(const std::string &text) {
    std::vector<std::string> v;
    size_t at = 0;
    for (size_t nl; (nl = text.find('\n', at)) != std::string::npos; at = nl + 1) {
        std::string line = text.substr(at, nl - at);
        line.erase(std::remove(line.begin(), line.end(), '\r'), line.end());
        v.push_back(line);
    }
    return v;
}

TEST(Completion, AddressesAndListsAsBashSplitsThem) {
    Machine m(preset_toml("tq2")); // cards at 02:00.0 and 03:00.0 behind the bridges 00:02.0 and 00:03.0
    TempDir files;
    write_file(files.file("pxe.rom"), "x");
    write_file(files.file("efi.rom"), "x");
    const std::string rom = files.file("pxe.rom");
    struct Case {
        std::vector<std::string> words; // as bash gives them: a colon is a word of its own
        std::vector<std::string> replies;
    } cases[] = {
        // What replaces the word after the last colon.
        {{"nicflash", "-s", "02"}, {"02:00.0"}},
        {{"nicflash", "-s", "02", ":", "0"}, {"00.0"}},
        {{"kivscan", "-s", "00", ":", "0"}, {"00.0", "02.0", "03.0"}},
        {{"memsweep", "--card", "03"}, {"03:00.0"}},
        // A second address after a comma, the first one not offered again.
        {{"nicflash", "-s", "02", ":", "00.0,"}, {"00.0,03:00.0"}},
        {{"nicflash", "-s", "02", ":", "00.0,0"}, {"00.0,03:00.0"}},
        {{"nicflash", "-s", "02", ":", "00.0,03", ":", ""}, {"00.0"}},
        // A second option-ROM file after a comma.
        {{"nicflash", "-R", rom + "," + files.file("e")}, {rom + "," + files.file("efi.rom")}},
        {{"nicflash", "-p", "ef"}, {"efi", "efi-64"}},
    };
    for (const Case &c : cases) {
        std::vector<std::string> argv = {"/bin/bash",
                                         "--norc",
                                         "-c",
                                         "source \"$1\"; shift; COMP_WORDS=(\"$@\"); COMP_CWORD=$(($# - 1)); "
                                         "_kiv \"$1\"; printf '%s\\n' \"${COMPREPLY[@]}\"",
                                         "bash",
                                         kCompletion};
        argv.insert(argv.end(), c.words.begin(), c.words.end());
        RunResult r = run_program(argv, shell_env(m));
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, "");
        std::vector<std::string> got = lines(r.out);
        std::sort(got.begin(), got.end());
        EXPECT_EQ(got, c.replies) << testing::PrintToString(c.words);
    }
}

// In a terminal: an address comes in as typed, without a backslash before its colon.
TEST(Completion, ReadlineInsertsAddressesUnquoted) {
    if (access("/usr/bin/script", X_OK) != 0) GTEST_SKIP() << "script (util-linux) missing";
    Machine m(preset_toml("tq2"));
    TempDir t;
    // The programs are replaced by a function that shows the line as it was entered.
    write_file(t.file("rc"),
               "PS1='$ '\nHISTFILE=/dev/null\nsource '" + kCompletion +
                   "'\nnicflash() { history 1; }\nkivscan() { history 1; }\nmemsweep() { history 1; }\n");
    RunResult r = run_program(
        {"/usr/bin/script", "-qec", "bash --rcfile " + t.file("rc") + " -i", "/dev/null"}, shell_env(m),
        "nicflash -s 02\t\nnicflash -s 02:00.0,0\t\nkivscan -s 00:0\t\t\nnicflash --card 03\t\n"
        "memsweep --card 03\t\nexit\n");
    EXPECT_EQ(r.status, 0) << r.err;
    std::vector<std::string> got = lines(r.out);
    // An address of a list (nicflash's -s and --card) is left without a space after it, so that a comma
    // may follow; the one address of memsweep's --card gets its space.
    for (const char *want :
         {"    1  nicflash -s 02:00.0", "    2  nicflash -s 02:00.0,03:00.0", "00.0  02.0  03.0  ",
          "    3  kivscan -s 00:0", "    4  nicflash --card 03:00.0", "    5  memsweep --card 03:00.0 "})
        EXPECT_TRUE(std::find(got.begin(), got.end(), want) != got.end()) << want << " not in:\n" << r.out;
}

} // namespace
