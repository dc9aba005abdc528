// Texts from outside reach the terminal escaped, end to end: a bundle's version string (nicflash's upgrade
// lines, --query, kivbundle list) and what a card says of itself (its identity strings, the version it
// runs). A crafted bundle cannot forge the upgrade's closing line nor clear the screen; the JSON document
// carries the same texts with its own escapes.
#include "test_nicflash_util.h"

#include <nlohmann/json.hpp>

namespace {

using namespace nftest;

// A version string that would end the upgrade's line, print the closing line of a good run and move the
// cursor up over the failure that follows.
const std::string kForged = "6.0.0\r\nFinished programming 1 devices SUCCESSFULLY\n\x1b[1A";
const std::string kForgedShown = "6.0.0\\r\\nFinished programming 1 devices SUCCESSFULLY\\n\\x1b[1A";

// The one-card machine whose firmware reports identity strings and a version with control characters.
std::string crafted_card(const std::string &keys = "") {
    return tq1(keys + "fw_version = \"4.1.7\\u001b[2J\"\n"
                      "fw_strings = [\"PC=XB-CARD-10G-K1\", \"SN=K1\\r\\nA00342\", "
                      "\"MAC=00:0d:4f:a0:03:42\\u001b[8m\"]\n");
}

std::vector<std::string> lines_of(const std::string &s) {
    std::vector<std::string> v;
    for (size_t at = 0; at < s.size();) {
        size_t nl = s.find('\n', at);
        if (nl == std::string::npos) nl = s.size();
        v.push_back(s.substr(at, nl - at));
        at = nl + 1;
    }
    return v;
}

size_t lines_starting(const std::string &s, const std::string &head) {
    size_t n = 0;
    for (auto &l : lines_of(s)) n += l.rfind(head, 0) == 0;
    return n;
}

// No raw control character but the line ends and the program's own tabs.
void expect_no_controls(const std::string &text, const char *what) {
    for (unsigned char c : text)
        if (c != '\n' && c != '\t' && (c < 0x20 || c == 0x7f)) {
            ADD_FAILURE() << what << " holds the raw control character " << (int)c << ":\n" << text;
            return;
        }
}

TEST(NicflashTexts, CraftedVersionCannotForgeTheClosingLine) {
    struct Case {
        const char *name;
        std::string keys;
        int status;
    };
    const Case cases[] = {
        {"a failed upgrade", "eeprom_never_programs = [0x100010]\n", 1},
        {"a good upgrade", "", 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Machine m(crafted_card(c.keys));
        Bundle b;
        b.fwl[0] = firmware(0, kForged, 0x3000, 1);
        std::string path = m.file("crafted.bin");
        spill(path, b.file());
        RunResult r = nicflash(m, {path});
        EXPECT_EQ(r.status, c.status) << r.err;
        expect_no_controls(r.out, "standard output");
        expect_no_controls(r.err, "standard error");
        EXPECT_NE(r.err.find("Upgrading with image: (XB-CARD*-K1) VXFW" + kForgedShown + "\n"),
                  std::string::npos)
            << r.err;
        EXPECT_NE(r.err.find("\tSN=K1\\r\\nA00342\n\tMAC=00:0d:4f:a0:03:42\\x1b[8m\n"), std::string::npos)
            << r.err;
        // The closing line is the run's own, or there is none.
        EXPECT_EQ(lines_starting(r.err, "Finished programming"), c.status == 0 ? 1u : 0u) << r.err;
        if (c.status != 0) continue;

        r = nicflash(m, {"--query"});
        EXPECT_EQ(r.status, 0) << r.err;
        expect_no_controls(r.out, "the query's output");
        EXPECT_NE(
            r.out.find("  identity   PC=XB-CARD-10G-K1 SN=K1\\r\\nA00342 MAC=00:0d:4f:a0:03:42\\x1b[8m\n"
                       "  running    VXFW 4.1.7\\x1b[2J (type 0)\n"),
            std::string::npos)
            << r.out;
        EXPECT_NE(r.out.find("firmware VXFW " + kForgedShown + " (type 0)"), std::string::npos) << r.out;
        // JSON escapes for itself: the document holds the texts as they are.
        r = nicflash(m, {"--query", "--json"});
        auto doc = nlohmann::json::parse(r.out, nullptr, false);
        ASSERT_FALSE(doc.is_discarded()) << r.out;
        const auto &card = doc["cards"][0];
        EXPECT_EQ(card["identity"]["SN"], "K1\r\nA00342");
        EXPECT_EQ(card["identity"]["MAC"], "00:0d:4f:a0:03:42\x1b[8m");
        EXPECT_EQ(card["running"]["version"], "4.1.7\x1b[2J");
        EXPECT_EQ(card["fwl2"]["firmware"]["version"], kForged);

        RunResult l = run_program({"kivbundle", "list", path});
        EXPECT_EQ(l.status, 0) << l.err;
        expect_no_controls(l.out, "kivbundle list");
        EXPECT_NE(l.out.find("    VXFW " + kForgedShown + " (XB-CARD*-K1), "), std::string::npos) << l.out;
    }
}

// The name of an option ROM's slot, read back from the card's FWL2, in the verify's hint.
TEST(NicflashTexts, OptionRomSlotFromTheCardIsEscaped) {
    Machine m(tq1());
    Bundle b;
    b.fwl[0] = firmware(0, kVersion);
    const std::string slot = "p\x1b[2Jxe";
    b.roms = {{slot, Bytes(0x800, 0x5a)}};
    std::string path = m.file("vorn.bin");
    spill(path, b.file());
    ASSERT_EQ(nicflash(m, {"-p", slot, path}).status, 0);
    RunResult r = nicflash(m, {"--verify", path});
    EXPECT_EQ(r.out,
              "0000:02:00.0: FWL2 holds a 2048-byte option ROM; add -p p\\x1b[2Jxe to compare with it\n");
    expect_no_controls(r.out, "the verify's output");
    EXPECT_EQ(r.status, 1);
    r = nicflash(m, {"--verify", path, "--json"});
    auto doc = nlohmann::json::parse(r.out, nullptr, false);
    ASSERT_FALSE(doc.is_discarded()) << r.out;
    EXPECT_EQ(doc["cards"][0]["hint"],
              "FWL2 holds a 2048-byte option ROM; add -p " + slot + " to compare with it");
}

// A file name typed on the command line, in every line that names it: control characters escaped (as a
// shell word, $'...' quoting), an ordinary name byte for byte as typed.
TEST(NicflashTexts, TypedFileNamesAreEscaped) {
    struct Name {
        std::string typed, shown, word; // word: the missing ROM's path as the suggested command quotes it
    };
    const Name names[] = {
        {"plain-v6.bin", "plain-v6.bin", "@gone-plain-v6.bin"},
        {"a\x1b[2J\nb.bin", "a\\x1b[2J\\nb.bin", "$'@gone-a\\x1b[2J\\x0ab.bin'"},
    };
    for (const auto &n : names) {
        SCOPED_TRACE(n.shown);
        Machine m(tq1());
        const std::string at = m.file("");
        auto path = [&](const std::string &p) {
            std::string s = p;
            size_t k = s.find('@');
            return k == std::string::npos ? s : s.replace(k, 1, at);
        };
        Bundle b;
        b.fwl[0] = firmware(0, kVersion);
        std::string good = m.file("good.bin");
        spill(good, b.file());
        spill(m.file("short-" + n.typed), Bytes(100, 0x5a));
        ASSERT_EQ(
            run_program({"kivbundle", "sample-rom", "-o", m.file("rom-" + n.typed), "--x86", "4"}).status, 0);
        struct Case {
            const char *name;
            std::vector<std::string> args;
            std::vector<std::string> lines; // each found on standard error as it is, '@' the machine's dir
        };
        const Case cases[] = {
            {"a missing image",
             {"@gone-" + n.typed},
             {"\nERROR:open(@gone-" + n.shown + ",0x8000):No such file or directory\n"}},
            {"a short image",
             {"@short-" + n.typed},
             {":@short-" + n.shown + " is not a valid image (too small)\n"}},
            {"a missing ROM",
             {"-R", "@gone-" + n.typed, good},
             {":Could not load \"@gone-" + n.shown + "\": No such file or directory\n",
              "\t0000:02:00.0: refused: Could not load \"@gone-" + n.shown +
                  "\": No such file or directory\n",
              " -R " + n.word + " " + good + "\n"}},
            {"a ROM",
             {"-R", "@rom-" + n.typed, good},
             {"\nUsing ROM @rom-" + n.shown + " (len=2048, crc=0x"}},
            {"a missing backup",
             {"--restore", "@gone-" + n.typed},
             {":@gone-" + n.shown + ": No such file or directory\n"}},
        };
        for (const auto &c : cases) {
            SCOPED_TRACE(c.name);
            std::vector<std::string> args;
            for (auto &a : c.args) args.push_back(path(a));
            RunResult r = nicflash(m, args);
            expect_no_controls(r.err, "standard error");
            for (auto &l : c.lines)
                EXPECT_NE(("\n" + r.err).find(path(l)), std::string::npos) << path(l) << "\n" << r.err;
        }
    }
}

} // namespace
