// Card locks as the programs take them: every program that writes a card is refused while another
// holds it, a lock file that is planted, unusable or a link is refused with its reason and never truncated,
// the waits for a lock are bounded, and a backup run hands each card's lock to its worker.
#include "test_nicflash_util.h"

#include <atomic>
#include <chrono>
#include <fcntl.h>
#include <functional>
#include <poll.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "kiv.h"
#include "kiv_internal.h"
#include "kiv_lock.h"
#include "port/port.h"
#include "xcalls.h"

namespace {

using namespace nftest;

constexpr uint32_t kFwl2 = 0x100000;

// Holds a lock file as another process would, with that process's id in it.
struct Holder {
    int fd;
    Holder(const std::string &path, const std::string &pid) {
        fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
        EXPECT_GE(fd, 0) << path;
        EXPECT_EQ(flock(fd, LOCK_EX | LOCK_NB), 0);
        EXPECT_EQ(write(fd, pid.data(), pid.size()), (ssize_t)pid.size());
    }
    ~Holder() { close(fd); }
};

// Every program that writes a card is refused at once while another process holds the card's lock; the
// card stays as it was. linkfix -d locks the bridge it would write, its dump the E7520 it writes.
TEST(ProgramLocks, EveryWriterIsRefused) {
    struct Case {
        std::vector<std::string> argv;
        const char *preset, *locked;
    } cases[] = {
        {{"nicflash", "FILE"}, "tq", "0000:02:00.0"},
        {{"memsweep"}, "tq", "0000:02:00.0"},
        {{"ramcheck"}, "tq", "0000:02:00.0"},
        {{"nicdbgd", "-p", "0"}, "tq", "0000:02:00.0"},
        {{"linkfix", "-d"}, "linkdown", "0000:00:02.0"},
        {{"linkfix"}, "e7520-tq", "0000:00:00.0"}, // the dump shows the E7520's hidden function
        {{"mmiorate", "-N", "1", "-l", "8"}, "tq", "0000:02:00.0"},
    };
    for (auto &c : cases) {
        Machine m(fast(preset_toml(c.preset)));
        Bundle b;
        b.fwl[0] = firmware(0, "5.0.2");
        spill(m.file("vorn.bin"), b.file());
        for (auto &a : c.argv)
            if (a == "FILE") a = m.file("vorn.bin");
        // The registers of every function (past the state file's header, which holds the port latch).
        auto registers = [&] { return read_file(m.dir + "/state/config.bin").substr(64); };
        std::string config = registers();
        Bytes before = m.eeprom();
        Holder h(m.dir + "/kiv-card-" + c.locked + ".lock", "4242\n");
        RunResult r = run_program(c.argv, {{"KIV_SIM", m.dir}});
        // The holder as the kernel knows it: this process, whatever the file says.
        std::string line = std::string("ERROR:card ") + c.locked + " is in use by process " +
                           std::to_string(getpid()) + "\n";
        // nicflash goes on with the card's state and what to do next.
        if (c.argv[0] == "nicflash")
            line += std::string("Programming stopped after a failure:\n\t") + c.locked +
                    ": refused: " + line.substr(6, line.size() - 7) + "\n";
        EXPECT_TRUE(c.argv[0] == "nicflash" ? r.err.find(line) != std::string::npos : r.err.ends_with(line))
            << c.argv[0] << ": " << r.err;
        EXPECT_EQ(r.status, 1) << c.argv[0];
        EXPECT_TRUE(registers() == config) << c.argv[0];
        EXPECT_TRUE(m.eeprom() == before) << c.argv[0];
    }
}

// A lock that cannot be taken for another reason than a holder: the reason, and the card is not touched.
TEST(ProgramLocks, UnusableLockFileIsRefusedWithItsReason) {
    Machine m(tq1());
    std::string lock = m.dir + "/kiv-card-0000:02:00.0.lock";
    ASSERT_EQ(mkdir(lock.c_str(), 0755), 0);
    RunResult r = run_program({"ramcheck"}, {{"KIV_SIM", m.dir}});
    EXPECT_EQ(r.err, "ERROR:card 0000:02:00.0: cannot open its lock file " + lock + ": Is a directory\n");
    EXPECT_EQ(r.status, 1);
}

// Files planted where a lock file goes are refused with the reason, and never written: a link to a file
// the run's user may write (the victim), a link to nothing, a FIFO, a second name of the victim, a file of
// another user.
TEST(ProgramLocks, PlantedLockFilesAreRefused) {
    struct Case {
        const char *name;
        std::function<void(const std::string &lock, const std::string &victim)> plant;
        const char *reason;
    } cases[] = {
        {"link to a file", [](auto &l, auto &v) { ASSERT_EQ(symlink(v.c_str(), l.c_str()), 0); },
         "it is a symbolic link"},
        {"link to nothing", [](auto &l, auto &v) { ASSERT_EQ(symlink((v + ".new").c_str(), l.c_str()), 0); },
         "it is a symbolic link"},
        {"fifo", [](auto &l, auto &) { ASSERT_EQ(mkfifo(l.c_str(), 0600), 0); }, "it is not a regular file"},
        {"second name", [](auto &l, auto &v) { ASSERT_EQ(link(v.c_str(), l.c_str()), 0); },
         "it has other names (hard links)"},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        Machine m(tq1());
        std::string lock = m.dir + "/kiv-card-0000:02:00.0.lock", victim = m.file("victim");
        write_file(victim, "secret\n");
        c.plant(lock, victim);
        RunResult r = run_program({"ramcheck"}, {{"KIV_SIM", m.dir}});
        EXPECT_EQ(r.err,
                  "ERROR:card 0000:02:00.0: cannot open its lock file " + lock + ": " + c.reason + "\n");
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(read_file(victim), "secret\n");
        EXPECT_NE(access((victim + ".new").c_str(), F_OK), 0);
    }
    if (geteuid() != 0) GTEST_SKIP() << "a file of another user needs root to plant";
    Machine m(tq1());
    std::string lock = m.dir + "/kiv-card-0000:02:00.0.lock";
    write_file(lock, "1\n");
    ASSERT_EQ(chown(lock.c_str(), 65534, 65534), 0);
    RunResult r = run_program({"ramcheck"}, {{"KIV_SIM", m.dir}});
    EXPECT_EQ(r.err, "ERROR:card 0000:02:00.0: cannot open its lock file " + lock +
                         ": it is owned by uid 65534, not by this program's user (uid 0)\n");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(read_file(lock), "1\n");
}

// A lock file that is there already is used as it is, never truncated; a new one is made for this user
// alone and holds the holder's id.
TEST(ProgramLocks, LockFilesAreNeverTruncated) {
    Machine m(tq1());
    std::string lock = m.dir + "/kiv-card-0000:02:00.0.lock";
    RunResult r = run_program({"ramcheck"}, {{"KIV_SIM", m.dir}});
    ASSERT_EQ(r.status, 0) << r.err;
    struct stat st;
    ASSERT_EQ(stat(lock.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    std::string text = read_file(lock);
    EXPECT_TRUE(text.size() >= 2 && text.back() == '\n' && atol(text.c_str()) > 0) << text;

    std::string old(100, 'x');
    write_file(lock, old);
    r = run_program({"ramcheck"}, {{"KIV_SIM", m.dir}});
    ASSERT_EQ(r.status, 0) << r.err;
    text = read_file(lock);
    ASSERT_EQ(text.size(), old.size());
    // The id on the first line, the older text covered up to a line's worth and kept after it.
    EXPECT_GT(atol(text.c_str()), 0);
    EXPECT_EQ(text.find('\n'), 23u) << text;
    EXPECT_EQ(text.substr(24), old.substr(24));
}

// No wait for the port lock is unbounded: after KIV_LOCK_TIMEOUT seconds the program gives up, naming the
// holder as the kernel knows it (whatever the file says); a setting that is no number is refused at once.
TEST(ProgramLocks, PortLockWaitIsBounded) {
    Machine m(tq1());
    Holder h(m.dir + "/kiv-iocf8.lock", "1\n");
    // Bounded by timeout(1) as well, so that a wait without end fails this test instead of hanging it.
    std::vector<std::string> argv = {"/usr/bin/timeout", "60", bin_path("kivscan")};
    RunResult r = run_program(argv, {{"KIV_SIM", m.dir}, {"KIV_PCI", "iocf8"}, {"KIV_LOCK_TIMEOUT", "0.3"}});
    EXPECT_EQ(r.err, "ERROR:the configuration ports are in use by process " + std::to_string(getpid()) +
                         ": " + m.dir + "/kiv-iocf8.lock still held after 0.3 seconds (KIV_LOCK_TIMEOUT)\n");
    EXPECT_EQ(r.status, 1);
    r = run_program(argv, {{"KIV_SIM", m.dir}, {"KIV_PCI", "iocf8"}, {"KIV_LOCK_TIMEOUT", "10s"}});
    EXPECT_EQ(r.err, "ERROR:KIV_LOCK_TIMEOUT must be a number of seconds from 0 to 1000000, not \"10s\"\n");
    EXPECT_EQ(r.status, 1);
}

// KIV_LOCK_TIMEOUT takes seconds from 0 to 1000000, both ends included: at 1000000 the program waits (here
// until timeout(1) ends it after a second), one past it and a negative one are refused at once.
TEST(ProgramLocks, LockTimeoutFromZeroToAMillionSeconds) {
    Machine m(tq1());
    Holder h(m.dir + "/kiv-iocf8.lock", "1\n");
    struct Case {
        const char *value;
        bool waits;
    } cases[] = {{"1000000", true},  {"1e6", true}, {"1000000.5", false},
                 {"1000001", false}, {"-1", false}, {"-0.1", false}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.value);
        std::vector<std::string> argv = {"/usr/bin/timeout", "1", bin_path("kivscan")};
        RunResult r =
            run_program(argv, {{"KIV_SIM", m.dir}, {"KIV_PCI", "iocf8"}, {"KIV_LOCK_TIMEOUT", c.value}});
        if (c.waits) {
            EXPECT_EQ(r.err, "");
            EXPECT_EQ(r.status, 124); // still waiting when timeout(1) ended it
        } else {
            EXPECT_EQ(r.err,
                      std::string("ERROR:KIV_LOCK_TIMEOUT must be a number of seconds from 0 to 1000000, "
                                  "not \"") +
                          c.value + "\"\n");
            EXPECT_EQ(r.status, 1);
        }
    }
    // 0: no wait at all, the holder is named at once.
    RunResult r = run_program({bin_path("kivscan")},
                              {{"KIV_SIM", m.dir}, {"KIV_PCI", "iocf8"}, {"KIV_LOCK_TIMEOUT", "0"}});
    EXPECT_EQ(r.err, "ERROR:the configuration ports are in use by process " + std::to_string(getpid()) +
                         ": " + m.dir + "/kiv-iocf8.lock still held after 0 seconds (KIV_LOCK_TIMEOUT)\n");
    EXPECT_EQ(r.status, 1);
}

// --backup with --jobs: every card is saved (in this process, holding each card) before any is programmed,
// and each worker keeps the card's lock from then on.
TEST(ProgramLocks, BackupThenParallelWorkers) {
    Machine m(tq2());
    Bundle b;
    b.fwl[0] = firmware(0, kVersion);
    b.fwl[1] = firmware(1, kVersion);
    std::string path = m.file("vorn.bin"), dir = m.file("backups");
    spill(path, b.file());
    RunResult r = nicflash(m, {"--jobs", "2", "--backup", dir, "--json", path});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("\"programmed\":2"), std::string::npos) << r.out;
    EXPECT_EQ(r.err.find("in use by process"), std::string::npos) << r.err;
    EXPECT_FALSE(slurp(dir + "/0000:02:00.0.eeprom").empty());
    EXPECT_FALSE(slurp(dir + "/0000:03:00.0.eeprom").empty());
    expect_fwl2(m.eeprom("02-00.0"), eeprom_bundle(b.fwl[0], {}, 0));
    expect_fwl2(m.eeprom("03-00.0"), eeprom_bundle(b.fwl[1], {}, 1));
}

// Two upgrades of one machine at once, again and again: each pair ends with the second run refused before
// it touches a card, or with the two runs one after the other; the EEPROMs always hold the bundle and
// nothing below their FWL2 areas changes.
TEST(ProgramLocks, ConcurrentUpgrades) {
    Machine m(tq2());
    Bytes k1 = firmware(0, "5.0.2", 0x3000, 1), k2 = firmware(1, "5.0.2", 0x2800, 2);
    Bundle b;
    b.fwl[0] = k1;
    b.fwl[1] = k2;
    std::string path = m.file("vorn.bin");
    spill(path, b.file());
    Bytes before[2] = {m.eeprom("02-00.0"), m.eeprom("03-00.0")};
    Bytes want[2] = {eeprom_bundle(k1, {}, 0), eeprom_bundle(k2, {}, 1)};

    int refused = 0, pairs = 0;
    auto start = std::chrono::steady_clock::now();
    auto elapsed = [&] { return std::chrono::steady_clock::now() - start; };
    // A few seconds, longer only while no refusal has been seen yet.
    while (elapsed() < std::chrono::seconds(3) || (refused == 0 && elapsed() < std::chrono::seconds(30))) {
        RunResult r[2];
        std::thread t([&] { r[1] = run_program({"nicflash", path}, {{"KIV_SIM", m.dir}}); });
        r[0] = run_program({"nicflash", path}, {{"KIV_SIM", m.dir}});
        t.join();
        pairs++;
        int ok = 0;
        for (auto &x : r) {
            if (x.status == 0) {
                ok++;
                EXPECT_NE(x.err.find("Finished programming 2 devices SUCCESSFULLY\n"), std::string::npos);
                continue;
            }
            refused++;
            EXPECT_EQ(x.status, 1);
            EXPECT_EQ(x.out, "2 Quorbel devices found\n");
            // Refused at its first card, before any access: nothing of the card was printed, only the
            // cards' states after the refusal.
            std::string head = "ERROR:card 0000:02:00.0 is in use by process ";
            EXPECT_EQ(x.err.substr(0, head.size()), head) << x.err;
            size_t nl = x.err.find('\n');
            EXPECT_EQ(x.err.substr(nl + 1, 37), "Programming stopped after a failure:\n") << x.err;
            EXPECT_NE(x.err.find("\t0000:03:00.0: not_started: "), std::string::npos) << x.err;
        }
        EXPECT_GE(ok, 1);
        const char *cards[2] = {"02-00.0", "03-00.0"};
        for (int c = 0; c < 2; c++) {
            Bytes ee = m.eeprom(cards[c]);
            ASSERT_EQ(ee.size(), before[c].size());
            EXPECT_TRUE(std::equal(before[c].begin(), before[c].begin() + kFwl2, ee.begin())) << cards[c];
            EXPECT_TRUE(std::equal(want[c].begin(), want[c].end(), ee.begin() + kFwl2)) << cards[c];
        }
        if (HasFailure()) break;
    }
    EXPECT_GE(refused, 1) << pairs << " pairs";
}

} // namespace
