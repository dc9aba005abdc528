// kivsim qemu around a stand-in for QEMU: one proxy per card, QEMU's status, the timeout and refusals, the
// locks of the cards it serves, and a card server that dies.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include "testutil.h"

namespace {

// kivsim qemu around a stand-in for QEMU that prints its arguments and which descriptors it holds.
TEST(KivsimQemu, AppendsOneProxyPerCardAndReturnsQemusStatus) {
    TempDir t;
    std::string dir = t.file("m"), err;
    ASSERT_EQ(kivsim::Machine::create(dir, preset_toml("tq2"), &err), 0) << err;
    const std::string script = "for a; do echo \"$a\"; done; "
                               "for a; do case $a in *fd=*) f=${a##*fd=}; [ -e /proc/self/fd/$f ] && "
                               "echo open $f;; esac; done; exit 3";
    RunResult r = run_program({"kivsim", "qemu", dir, "--", "/bin/sh", "-c", script, "sh", "-M", "q35"});
    EXPECT_EQ(r.status, 3) << r.err;
    EXPECT_EQ(r.err, "");
    std::vector<std::string> lines;
    for (size_t at = 0, e; (e = r.out.find('\n', at)) != std::string::npos; at = e + 1)
        lines.push_back(r.out.substr(at, e - at));
    ASSERT_EQ(lines.size(), 8u) << r.out;
    EXPECT_EQ(lines[0], "-M");
    EXPECT_EQ(lines[1], "q35");
    EXPECT_EQ(lines[2], "-device");
    EXPECT_EQ(lines[3].rfind("x-pci-proxy-dev,id=kivcard0,fd=", 0), 0u) << lines[3];
    EXPECT_EQ(lines[5].rfind("x-pci-proxy-dev,id=kivcard1,fd=", 0), 0u) << lines[5];
    EXPECT_EQ(lines[6].rfind("open ", 0), 0u);
    EXPECT_EQ(lines[7].rfind("open ", 0), 0u);

    // One card by its machine address.
    r = run_program({"kivsim", "qemu", dir, "--card", "03:00.0", "--", "/bin/sh", "-c", "echo $#", "sh"});
    EXPECT_EQ(r.out, "2\n");
    EXPECT_EQ(r.status, 0);
    // A card named twice, and a partial address that names one card: each card is served once.
    for (std::vector<std::string> cards : std::vector<std::vector<std::string>>{
             {"--card", "03:00.0", "--card", "3:0.0"}, {"--card", "03:"}, {"--card", "0000:03:00"}}) {
        std::vector<std::string> argv = {"kivsim", "qemu", dir};
        argv.insert(argv.end(), cards.begin(), cards.end());
        argv.insert(argv.end(), {"--", "/bin/sh", "-c", "echo $#", "sh"});
        r = run_program(argv);
        EXPECT_EQ(r.out, "2\n") << cards.back();
        EXPECT_EQ(r.status, 0) << r.err;
    }
}

TEST(KivsimQemu, TimeoutAndRefusals) {
    TempDir t;
    std::string dir = t.file("m"), err;
    ASSERT_EQ(kivsim::Machine::create(dir, preset_toml("tq2"), &err), 0) << err;
    RunResult r =
        run_program({"kivsim", "qemu", dir, "--timeout", "1", "--", "/bin/sh", "-c", "sleep 30", "sh"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "kivsim qemu: QEMU ran longer than 1 seconds; stopping it\n");
    struct Case {
        std::vector<std::string> args;
        std::string first_line;
    } cases[] = {
        {{"--card", "05:00.0", "--", "true"}, "kivsim qemu: no Quorbel card at 0000:05:00.0"},
        {{"--card", "zz", "--", "true"},
         "kivsim qemu: \"zz\" is not a PCI address ([dddd:]bb:dd.f, or a part of it)"},
        // A partial address names one card, or the cards it names are refused.
        {{"--card", "00.0", "--", "true"},
         "kivsim qemu: 0000:*:00.0 matches 2 Quorbel cards: 0000:02:00.0, 0000:03:00.0; give the whole "
         "address of one"},
        {{"--timeout", "0", "--", "true"},
         "kivsim qemu: bad value \"0\" for --timeout (seconds, 1 to 604800)"},
        {{
             "--",
         },
         "kivsim qemu: no QEMU command after --"},
        {{"--fast", "--", "true"}, "kivsim qemu: bad option --fast"},
        {{"--", "/nonexistent/qemu"}, "kivsim qemu: cannot run /nonexistent/qemu: No such file or directory"},
    };
    for (auto &c : cases) {
        std::vector<std::string> argv = {"kivsim", "qemu", dir};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        r = run_program(argv);
        EXPECT_EQ(r.err.substr(0, r.err.find('\n')), c.first_line);
        EXPECT_NE(r.status, 0);
    }
}

// kivsim qemu holds the locks of the cards it serves, as a kiv program does, for as long as it serves them:
// a host program's backup taken meanwhile is refused, naming kivsim, and writes nothing; a card that a
// program holds is not served, and QEMU not started; once kivsim has ended the cards are free.
TEST(KivsimQemu, HoldsTheCardsItServes) {
    TempDir t;
    std::string dir = t.file("m"), err;
    ASSERT_EQ(kivsim::Machine::create(dir, preset_toml("tq2"), &err), 0) << err;
    const std::string backups = t.file("backups");
    // The stand-in for QEMU: a backup of one served card on the host, then its own parent, kivsim.
    const std::string script = "KIV_SIM=" + dir + " " + bin_path("nicflash") + " --backup " + backups +
                               " -s $1 2>&1; echo \"status $?\"; echo \"kivsim $PPID\"";
    struct Case {
        const char *card;   // the one served
        const char *backup; // the one saved
        bool refused;
    };
    const Case cases[] = {
        {"02:00.0", "02:00.0", true},
        {"03:00.0", "03:00.0", true},
        {"03:00.0", "02:00.0", false}, // a card not served is the host's
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.card) + " served, " + c.backup + " saved");
        RunResult r = run_program(
            {"kivsim", "qemu", dir, "--card", c.card, "--", "/bin/sh", "-c", script, "sh", c.backup});
        EXPECT_EQ(r.status, 0) << r.err;
        size_t at = r.out.rfind("kivsim ");
        ASSERT_NE(at, std::string::npos) << r.out;
        std::string kivsim = r.out.substr(at + 7, r.out.size() - at - 8);
        std::string file = backups + "/0000:" + c.backup + ".eeprom";
        if (c.refused) {
            EXPECT_NE(r.out.find("ERROR:card 0000:" + std::string(c.backup) + " is in use by process " +
                                 kivsim + "\n"),
                      std::string::npos)
                << r.out;
            EXPECT_NE(r.out.find("status 1\n"), std::string::npos) << r.out;
            EXPECT_NE(access(file.c_str(), F_OK), 0) << "saved while served";
        } else {
            EXPECT_NE(r.out.find("status 0\n"), std::string::npos) << r.out;
            EXPECT_EQ(access(file.c_str(), F_OK), 0);
            unlink(file.c_str());
        }
    }
    // Served no longer: the host's.
    RunResult r = run_program({"nicflash", "--query"}, {{"KIV_SIM", dir}});
    EXPECT_EQ(r.status, 0) << r.err;

    // A card that a program holds is not served.
    int fd = open((dir + "/kiv-card-0000:03:00.0.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(flock(fd, LOCK_EX | LOCK_NB), 0);
    r = run_program({"kivsim", "qemu", dir, "--", "/bin/sh", "-c", "echo started", "sh"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err,
              "kivsim qemu: card 0000:03:00.0 is in use by process " + std::to_string(getpid()) + "\n");
    close(fd);
    r = run_program({"kivsim", "qemu", dir, "--", "/bin/sh", "-c", "echo started", "sh"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "started\n");
}

// A card server that dies, or a card's connection that breaks, ends QEMU at once with a message and
// status 1, rather than leave the guest with a card that no longer answers. The stand-in for QEMU kills
// its sibling, the server, or sends a header without framing on the first card's socket, then waits.
TEST(KivsimQemu, AServerThatDiesEndsQemu) {
    TempDir t;
    std::string dir = t.file("m"), err;
    ASSERT_EQ(kivsim::Machine::create(dir, preset_toml("tq2"), &err), 0) << err;
    // Shell builtins only, quiet about processes that end while it looks: nothing of the stand-in but the
    // sleep is left when QEMU is stopped, and it writes nothing.
    const std::string kill_server =
        "{ for p in /proc/[0-9]*; do read -r s < $p/stat || continue; "
        "set -- ${s##*) }; if [ \"$2\" = \"$PPID\" ] && [ \"${p#/proc/}\" != $$ ]; "
        "then kill -KILL ${p#/proc/}; break; fi; done; } 2>/dev/null; exec sleep 30";
    // PCI_CFGREAD announcing 4096 bytes of payload.
    const std::string break_socket = "for a; do case $a in *kivcard0,fd=*) f=${a##*fd=};; esac; done; "
                                     "eval \"printf '\\003\\0\\0\\0\\0\\0\\0\\0\\0\\020\\0\\0\\0\\0\\0\\0' "
                                     ">&$f\"; exec sleep 30";
    struct Case {
        std::string script, err;
    } cases[] = {
        {kill_server, "kivsim qemu: the card server ended (signal Killed); stopping QEMU\n"},
        {break_socket, "card 02:00.0: PCI_CFGREAD announces 4096 bytes of payload (at most 192); closing the "
                       "connection\n"
                       "kivsim qemu: the connection of card 02:00.0 is lost\n"
                       "kivsim qemu: the card server ended (exit status 1); stopping QEMU\n"},
    };
    for (auto &c : cases) {
        auto start = std::chrono::steady_clock::now();
        RunResult r = run_program({"kivsim", "qemu", dir, "--", "/bin/sh", "-c", c.script, "sh"});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, c.err);
        // QEMU was stopped, not waited for.
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
    }
}

} // namespace
