// nicflash on a terminal, as an operator sees it: the --progress bar across a card's erase, program and
// read-back, and Ctrl-C typed on the keyboard (the terminal's line discipline sends SIGINT to the
// foreground process group, as it does for a person).
#include <gtest/gtest.h>

#include "test_nicflash_util.h"
#include "testutil.h"

#include <cerrno>
#include <poll.h>
#include <pty.h>
#include <regex>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using namespace nftest;

// A built program on a terminal of its own (its controlling terminal, the program in the foreground).
class Terminal {
  public:
    Terminal(const std::vector<std::string> &argv, const std::map<std::string, std::string> &env,
             unsigned short rows = 24, unsigned short cols = 132) {
        std::string path = bin_path(argv[0]);
        std::vector<std::string> envs = child_environment(env);
        std::vector<char *> args, envp;
        for (auto &a : argv) args.push_back(const_cast<char *>(a.c_str()));
        args.push_back(nullptr);
        for (auto &e : envs) envp.push_back(const_cast<char *>(e.c_str()));
        envp.push_back(nullptr);
        struct winsize ws = {rows, cols, 0, 0};
        pid_ = forkpty(&fd_, nullptr, nullptr, &ws);
        if (pid_ == 0) {
            execve(path.c_str(), args.data(), envp.data());
            _exit(127);
        }
    }
    ~Terminal() {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        if (fd_ >= 0) close(fd_);
    }
    bool started() const { return pid_ > 0; }
    // Reads what the program writes until text appears; false when it ended or a minute passed first.
    bool wait_for(const std::string &text) {
        for (int waited = 0; screen_.find(text) == std::string::npos; waited++)
            if (waited > 600 || !read_some(100)) return false;
        return true;
    }
    // Keys typed on the terminal's keyboard.
    void type(const std::string &keys) {
        ASSERT_EQ(write(fd_, keys.data(), keys.size()), (ssize_t)keys.size());
    }
    // Reads to the end and returns the exit status (128 + the signal that ended it).
    int finish() {
        while (read_some(60000)) {
        }
        int st = 0;
        waitpid(pid_, &st, 0);
        pid_ = -1;
        return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    }
    // Everything written to the terminal so far, with its line ends as the program wrote them (the
    // terminal turns "\n" into "\r\n").
    std::string screen() const {
        std::string s = screen_;
        for (size_t at; (at = s.find("\r\n")) != std::string::npos;) s.replace(at, 2, "\n");
        return s;
    }

  private:
    // False at the end of the program's output.
    bool read_some(int timeout_ms) {
        struct pollfd p = {fd_, POLLIN, 0};
        int n = poll(&p, 1, timeout_ms);
        if (n < 0 && errno == EINTR) return true;
        if (n <= 0) return n == 0;
        char b[4096];
        ssize_t got = read(fd_, b, sizeof b);
        if (got <= 0) return false; // EIO once the program and its children closed the terminal
        screen_.append(b, (size_t)got);
        return true;
    }

    pid_t pid_ = -1;
    int fd_ = -1;
    std::string screen_;
};

// A card whose bundle takes two sectors, and the bundle file.
struct TwoSectors {
    Machine m;
    Bytes fw = firmware(0, kVersion, 0x18000);
    Bytes e = eeprom_bundle(fw, {}, 0);
    std::string path = m.file("vorn.bin");
    explicit TwoSectors(const std::string &keys = "") : m(tq1(keys)) {
        Bundle b;
        b.fwl[0] = fw;
        spill(path, b.file());
    }
};

// One bar for the card, redrawn in place: each phase named, the sector it is at counted among those
// written; the classic per-sector lines and dots are not printed. Without --progress the terminal shows
// the classic lines.
TEST(NicflashTerminal, ProgressBarAcrossThePhases) {
    TwoSectors t;
    Terminal term({"nicflash", "--progress", t.path}, {{"KIV_SIM", t.m.dir}});
    ASSERT_TRUE(term.started());
    EXPECT_EQ(term.finish(), 0) << term.screen();
    std::string s = term.screen();
    for (const char *part : {"% erase   sector 1 of 2", "% erase   sector 2 of 2", "% program sector 1 of 2",
                             "% program sector 2 of 2", "% verify", "] 100% done"})
        EXPECT_NE(s.find(part), std::string::npos) << part << " in:\n" << s;
    EXPECT_EQ(s.find("erasing sector at addr"), std::string::npos) << s;
    EXPECT_EQ(s.find(".."), std::string::npos) << s;
    EXPECT_NE(s.find("done   \x1b[K\nProgramming finished for 02:00.0\n"), std::string::npos) << s;
    EXPECT_EQ(s.find("Erased sector"), std::string::npos) << s;
    expect_fwl2(t.m.eeprom(), t.e);

    TwoSectors plain;
    Terminal classic({"nicflash", plain.path}, {{"KIV_SIM", plain.m.dir}});
    EXPECT_EQ(classic.finish(), 0);
    EXPECT_NE(classic.screen().find("erasing sector at addr 0x110000\n"), std::string::npos)
        << classic.screen();
    EXPECT_EQ(classic.screen().find("\x1b[K"), std::string::npos);
}

// Ctrl-C typed while the first card is being erased: the message at once, on a line of its own also when
// the bar is drawn; that card finishes (erase, program, read back) and the next is not started; every
// card's state is listed and the status is 130. A second Ctrl-C stops at once.
TEST(NicflashTerminal, CtrlCAsAPersonTypesIt) {
    const std::string finishing = "finishing 02:00.0; press Ctrl-C again to stop now\n";
    for (bool progress : {false, true}) {
        for (int presses : {1, 2}) {
            SCOPED_TRACE(std::string(progress ? "--progress, " : "") + std::to_string(presses));
            Machine m(tq2("eeprom_erase_ms = 1000\n"));
            Bundle b;
            b.fwl[0] = firmware(0, kVersion);
            b.fwl[1] = firmware(1, kVersion);
            std::string path = m.file("vorn.bin");
            spill(path, b.file());
            Bytes before1 = m.eeprom("02-00.0"), before2 = m.eeprom("03-00.0");
            std::vector<std::string> argv = {"nicflash", path};
            if (progress) argv.insert(argv.begin() + 1, "--progress");
            Terminal term(argv, {{"KIV_SIM", m.dir}});
            ASSERT_TRUE(term.wait_for(progress ? "erase   sector 1 of 1" : "erasing sector at addr"))
                << term.screen();
            term.type("\x03");
            ASSERT_TRUE(term.wait_for("press Ctrl-C again")) << term.screen();
            if (presses == 2) term.type("\x03");
            EXPECT_EQ(term.finish(), 130);
            std::string s = term.screen();
            EXPECT_NE(s.find("\n" + finishing), std::string::npos) << s;
            std::string states = presses == 1
                                     ? "\t0000:02:00.0: programmed\n"
                                     : "\t0000:02:00.0: failed: stopped while writing: the FWL2 area "
                                       "is erased or partly written; run nicflash again\n";
            EXPECT_NE(s.find("Run interrupted by signal 2 (SIGINT):\n" + states +
                             "\t0000:03:00.0: not_started: the run was interrupted before this card\n"),
                      std::string::npos)
                << s;
            if (presses == 1) {
                EXPECT_NE(m.eeprom("02-00.0"), before1);
                EXPECT_NE(s.find("Programming finished for 02:00.0\n"), std::string::npos) << s;
            }
            EXPECT_TRUE(m.eeprom("03-00.0") == before2);
        }
    }
}

// --progress on the maintenance runs, one card: on a terminal the bar of what each does (the restore's
// erase, program and read-back; the backup's, the verification's and the query's read), ending full on a line
// of its own before the run's next line; off a terminal the output is that of the run without --progress.
TEST(NicflashTerminal, ProgressOfMaintenanceRuns) {
    struct Case {
        const char *name;
        std::vector<std::string> args;  // BACKUPS, OTHER (another backup directory) and FILE replaced
        std::vector<std::string> shown; // on the terminal, in this order
    } cases[] = {
        {"--restore",
         {"--restore", "BACKUPS", "--progress"},
         {"\nRestoring FWL2 area of 02:00.0 from BACKUPS/0000:02:00.0.eeprom\n\r[", "% erase   sector 1 of 2",
          "% program sector 2 of 2", "% verify",
          "] 100% done   \x1b[K\nRestored 02:00.0: 2 sectors written, 14 already equal\n"}},
        {"--backup",
         {"--backup", "OTHER", "--progress"},
         {"Saving EEPROM of 02:00.0 (2097152 bytes)\n\r[", "% read",
          "] 100% done   \x1b[K\nSaved EEPROM of 02:00.0 to OTHER/0000:02:00.0.eeprom (crc32=0x"}},
        {"--query",
         {"--query", "--progress"},
         {"\r[", "% read", "] 100% done   \x1b[K\n", "0000:02:00.0 TQ XB-CARD-K1\n"}},
        {"--verify",
         {"--progress", "--verify", "FILE"},
         {"Bundle sz=", "\r[", "% read", "] 100% done   \x1b[K\n0000:02:00.0: FWL2 equals the bundle (len="}},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        TwoSectors t;
        std::string backups = t.m.file("backups"), other = t.m.file("other");
        ASSERT_EQ(nicflash(t.m, {"--backup", backups}).status, 0);
        ASSERT_EQ(nicflash(t.m, {t.path}).status, 0);
        auto args = [&](bool progress, const std::string &other_dir) {
            std::vector<std::string> a;
            for (auto w : c.args) {
                if (w == "--progress" && !progress) continue;
                a.push_back(w == "BACKUPS" ? backups : w == "OTHER" ? other_dir : w == "FILE" ? t.path : w);
            }
            return a;
        };
        auto replaced = [&](std::string s) {
            for (auto [from, to] :
                 {std::pair<std::string, std::string>{"BACKUPS", backups}, {"OTHER", other}})
                for (size_t at; (at = s.find(from)) != std::string::npos;) s.replace(at, from.size(), to);
            return s;
        };
        // Off a terminal: as without --progress.
        RunResult plain = nicflash(t.m, args(false, other + "-plain"));
        auto upgrade_again = [&] {
            if (c.args[0] == "--restore") {
                ASSERT_EQ(nicflash(t.m, {t.path}).status, 0);
            }
        };
        upgrade_again();
        RunResult with = nicflash(t.m, args(true, other + "-with"));
        EXPECT_EQ(plain.status, 0) << plain.err;
        EXPECT_EQ(with.out, plain.out);
        std::string e = with.err;
        for (size_t at; (at = e.find(other + "-with")) != std::string::npos;)
            e.replace(at, other.size() + 5, other + "-plain");
        EXPECT_EQ(normalized(e), normalized(plain.err));
        EXPECT_EQ(with.status, 0);
        // On a terminal: the bar.
        upgrade_again();
        std::vector<std::string> argv = {"nicflash"};
        for (auto &w : args(true, other)) argv.push_back(w);
        Terminal term(argv, {{"KIV_SIM", t.m.dir}});
        ASSERT_TRUE(term.started());
        EXPECT_EQ(term.finish(), 0) << term.screen();
        std::string s = term.screen();
        size_t at = 0;
        for (auto &part : c.shown) {
            size_t p = s.find(replaced(part), at);
            EXPECT_NE(p, std::string::npos) << replaced(part) << " after " << at << " in:\n" << s;
            if (p != std::string::npos) at = p + 1;
        }
        for (const char *never : {"erasing sector at addr", "Erased sector", ".."})
            EXPECT_EQ(s.find(never), std::string::npos) << never << " in:\n" << s;
    }
}

// What a terminal shows after the program's output: the text written, "\n" and "\r", and the escapes the
// bars use (cursor up and down, erase to the end of the line, erase to the end of the screen). Any other
// escape is reported.
struct Screen {
    std::vector<std::string> lines{""};
    size_t row = 0, col = 0;
    std::string unknown;
    explicit Screen(const std::string &s) {
        for (size_t i = 0; i < s.size(); i++) {
            char ch = s[i];
            if (ch == '\n') {
                row++;
                col = 0;
                if (row == lines.size()) lines.emplace_back();
            } else if (ch == '\r') {
                col = 0;
            } else if (ch == '\x1b' && i + 1 < s.size() && s[i + 1] == '[') {
                size_t j = i + 2, n = 0;
                while (j < s.size() && isdigit((unsigned char)s[j])) n = n * 10 + (size_t)(s[j++] - '0');
                char op = j < s.size() ? s[j] : 0;
                if (op == 'A')
                    row -= std::min(row, n ? n : 1);
                else if (op == 'B')
                    row = std::min(row + (n ? n : 1), lines.size() - 1);
                else if (op == 'K')
                    lines[row].resize(std::min(lines[row].size(), col));
                else if (op == 'J') {
                    lines[row].resize(std::min(lines[row].size(), col));
                    lines.resize(row + 1);
                } else
                    unknown += s.substr(i, j + 1 - i);
                i = j;
            } else {
                std::string &l = lines[row];
                if (l.size() < col + 1) l.resize(col + 1, ' ');
                l[col++] = ch;
            }
        }
        if (lines.back().empty()) lines.pop_back();
    }
};

// --restore --jobs 4 --progress on a terminal: one bar per card below the run's other lines, each redrawn
// in place (the cursor moved up to its line and back down), the board lifted and drawn again below each
// other line; no per-sector lines, no dots, no line every 10 percent. At the end each card's bar is full.
// Serially, the one bar of the card in progress, as for an upgrade. A card that fails shows its result
// where its bar stopped.
TEST(NicflashTerminal, OneBarPerCardWithJobs) {
    struct Case {
        const char *name;
        std::vector<std::string> args; // after the operation's own
        int failing;                   // the card that never erases, -1 for none
    } cases[] = {
        {"--restore --jobs 4", {"--jobs", "4"}, -1},
        {"--restore --jobs 2, the third card failing", {"--jobs", "2"}, 2},
        {"--restore --jobs 4, the first card failing", {"--jobs", "4"}, 0},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::string toml = tq_cards(4);
        if (c.failing >= 0) {
            // The failing card's description is the one that follows its address.
            std::string at =
                "address = \"" + hex((uint32_t)c.failing + 2, "%02x") + ":00.0\"\ntype = \"tq\"\n";
            size_t p = toml.find(at);
            ASSERT_NE(p, std::string::npos);
            toml.insert(p + at.size(), "eeprom_never_erases = [0x100000]\n");
        }
        Machine m(toml);
        std::string backups = m.file("backups"), path = m.file("vorn.bin");
        ASSERT_EQ(nicflash(m, {"--backup", backups}).status, 0);
        Bundle b;
        b.fwl[0] = firmware(0, kVersion, 0x18000);
        spill(path, b.file());
        for (int i = 0; i < 4; i++)
            if (i != c.failing) {
                ASSERT_EQ(nicflash(m, {"-s", hex((uint32_t)i + 2, "%02x:00.0"), path}).status, 0);
            }
        if (c.failing >= 0) {
            // Its area holds a bundle too, laid down as the simulated machine keeps it.
            Bytes e = m.eeprom(c.failing == 0 ? "03-00.0" : "02-00.0");
            patch(m.state(hex((uint32_t)c.failing + 2, "%02x-00.0"), "eeprom"), kFwl2,
                  Bytes(e.begin() + kFwl2, e.begin() + kFwl2 + 0x20000));
        }
        std::vector<std::string> argv = {"nicflash", "--restore", backups, "--progress"};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        Terminal term(argv, {{"KIV_SIM", m.dir}});
        ASSERT_TRUE(term.started());
        int st = term.finish();
        std::string raw = term.screen();
        EXPECT_EQ(st, c.failing >= 0 ? 1 : 0) << raw;
        Screen scr(raw);
        EXPECT_EQ(scr.unknown, "");
        std::vector<std::string> want;
        const std::string full = "[####################] 100% done   ";
        for (int i = 0; i < 4; i++) {
            std::string a = hex((uint32_t)i + 2, "[0000:%02x:00.0] ");
            want.push_back(a + (i == c.failing ? "[                    ]   0% failed " : full));
        }
        // The board: the last four lines of a run that went well, the four before the cards' states of
        // one that failed.
        size_t at = c.failing >= 0 ? scr.lines.size() - 4 - 5 : scr.lines.size() - 4;
        ASSERT_GE(scr.lines.size(), 9u) << raw;
        std::vector<std::string> board(scr.lines.begin() + (long)at, scr.lines.begin() + (long)at + 4);
        EXPECT_EQ(board, want) << raw;
        if (c.failing >= 0) {
            EXPECT_EQ(scr.lines[at + 4],
                      "\t0000:02:00.0: " +
                          std::string(
                              c.failing
                                  ? "restored"
                                  : "failed: Cannot erase sector at addr 0x100000, reread=0x0, retries=500"))
                << raw;
        }
        // Every escape is one of the board's: a card's line redrawn in place, the board lifted from its
        // first line, or the end of a line of it.
        std::regex redraw(
            R"(\x1b\[([1-4])A\r\[0000:0([2-5]):00\.0\] (waiting|\[[# ]{20}\] +\d+% [a-z_]+ *( sector \d+ of \d+)?)\x1b\[K\x1b\[([1-4])B\r)");
        std::string rest = raw;
        int redraws[4] = {0, 0, 0, 0};
        for (std::smatch mt; std::regex_search(rest, mt, redraw);) {
            EXPECT_EQ(mt[1], mt[5]);
            EXPECT_EQ(std::stoi(mt[1]) + std::stoi(mt[2]) - 2, 4) << mt[0];
            redraws[std::stoi(mt[2]) - 2]++;
            rest = mt.prefix().str() + mt.suffix().str();
        }
        for (size_t p = 0; (p = rest.find("\x1b[4A\r\x1b[J", p)) != std::string::npos;) rest.erase(p, 8);
        for (size_t p = 0; (p = rest.find("\x1b[K\n", p)) != std::string::npos;) rest.erase(p, 3);
        EXPECT_EQ(rest.find('\x1b'), std::string::npos) << rest;
        for (int i = 0; i < 4; i++)
            EXPECT_GE(redraws[i], i == c.failing ? 1 : 4) << "card " << i << ":\n" << raw;
        for (const char *never : {"erasing sector at addr", "Erased sector", "..", "programmed 10%"})
            EXPECT_EQ(raw.find(never), std::string::npos) << never << " in:\n" << raw;
        for (int i = 0; i < 4; i++)
            if (i != c.failing) {
                EXPECT_NE(raw.find("[0000:" + hex((uint32_t)i + 2, "%02x") + ":00.0] Restored " +
                                   hex((uint32_t)i + 2, "%02x") + ":00.0: 2 sectors written"),
                          std::string::npos)
                    << raw;
            }
    }
}

// Ctrl-C typed during an upgrade with --jobs 2 --progress on four cards: the message is printed on a line
// of its own above the board, the two cards in progress finish and their lines end full, the two others stay
// "waiting", and the cards' states follow the board; status 130.
TEST(NicflashTerminal, CtrlCWithTheBoard) {
    std::string toml = tq_cards(4);
    const std::string key = "eeprom_erase_polls = 0\n", slow = "eeprom_erase_ms = 1000\n";
    for (size_t at = 0; (at = toml.find(key, at)) != std::string::npos; at += slow.size() + key.size())
        toml.insert(at, slow);
    Machine m(toml);
    Bundle b;
    b.fwl[0] = firmware(0, kVersion);
    std::string path = m.file("vorn.bin");
    spill(path, b.file());
    Bytes before = m.eeprom("04-00.0");
    Terminal term({"nicflash", "--progress", "--jobs", "2", path}, {{"KIV_SIM", m.dir}});
    ASSERT_TRUE(term.wait_for("erase   sector 1 of 1")) << term.screen();
    term.type("\x03");
    ASSERT_TRUE(term.wait_for("press Ctrl-C again")) << term.screen();
    EXPECT_EQ(term.finish(), 130);
    std::string raw = term.screen();
    Screen scr(raw);
    EXPECT_EQ(scr.unknown, "");
    const std::string full = "[####################] 100% done   ";
    std::vector<std::string> want = {
        "[0000:02:00.0] " + full,
        "[0000:03:00.0] " + full,
        "[0000:04:00.0] waiting",
        "[0000:05:00.0] waiting",
        "Run interrupted by signal 2 (SIGINT):",
        "\t0000:02:00.0: programmed",
        "\t0000:03:00.0: programmed",
        "\t0000:04:00.0: not_started: the run was interrupted before this card",
        "\t0000:05:00.0: not_started: the run was interrupted before this card",
    };
    ASSERT_GE(scr.lines.size(), want.size()) << raw;
    std::vector<std::string> tail(scr.lines.end() - (long)want.size(), scr.lines.end());
    EXPECT_EQ(tail, want) << raw;
    // The message, on a line of its own above the board.
    EXPECT_NE(std::find(scr.lines.begin(), scr.lines.end() - (long)want.size(),
                        "finishing 02:00.0, 03:00.0; press Ctrl-C again to stop now"),
              scr.lines.end() - (long)want.size())
        << raw;
    EXPECT_TRUE(m.eeprom("04-00.0") == before);
}

// A board that does not fit the terminal (as many cards as it has rows, or fewer than 80 columns) is not
// drawn: the workers' lines come as without --progress, with the erase lines and dots, and no escapes.
TEST(NicflashTerminal, NoBoardWhereItDoesNotFit) {
    struct Case {
        unsigned short rows, cols;
    } cases[] = {{4, 132}, {24, 79}};
    for (auto &c : cases) {
        SCOPED_TRACE(std::to_string(c.rows) + "x" + std::to_string(c.cols));
        Machine m(tq_cards(4));
        Bundle b;
        b.fwl[0] = firmware(0, kVersion);
        std::string path = m.file("vorn.bin");
        spill(path, b.file());
        Terminal term({"nicflash", "--progress", "--jobs", "4", path}, {{"KIV_SIM", m.dir}}, c.rows, c.cols);
        ASSERT_TRUE(term.started());
        EXPECT_EQ(term.finish(), 0) << term.screen();
        std::string s = term.screen();
        EXPECT_EQ(s.find('\x1b'), std::string::npos) << s;
        for (int i = 0; i < 4; i++)
            EXPECT_NE(s.find("[0000:0" + std::to_string(i + 2) + ":00.0] erasing sector at addr 0x100000\n"),
                      std::string::npos)
                << s;
        EXPECT_NE(s.find("Finished programming 4 devices SUCCESSFULLY\n"), std::string::npos) << s;
    }
}

} // namespace
