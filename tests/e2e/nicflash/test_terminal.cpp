// nicflash on a terminal, as an operator sees it: the --progress bar across a card's erase, program and
// read-back, and Ctrl-C typed on the keyboard (the terminal's line discipline sends SIGINT to the
// foreground process group, as it does for a person).
#include <gtest/gtest.h>

#include "test_nicflash_util.h"
#include "testutil.h"

#include <cerrno>
#include <poll.h>
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using namespace nftest;

// A built program on a terminal of its own (its controlling terminal, the program in the foreground).
class Terminal {
  public:
    Terminal(const std::vector<std::string> &argv, const std::map<std::string, std::string> &env) {
        std::string path = bin_path(argv[0]);
        std::vector<std::string> envs = child_environment(env);
        std::vector<char *> args, envp;
        for (auto &a : argv) args.push_back(const_cast<char *>(a.c_str()));
        args.push_back(nullptr);
        for (auto &e : envs) envp.push_back(const_cast<char *>(e.c_str()));
        envp.push_back(nullptr);
        struct winsize ws = {24, 132, 0, 0};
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

} // namespace
