// Card locks: two writers of one card never interleave, a second one is refused before it touches the card,
// and the configuration ports' address latch, one per machine, is taken one address/data pair at a time.
#include "test_nicflash_util.h"

#include <atomic>
#include <chrono>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include "kiv.h"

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

// Two upgrades of one machine at once, again and again: each pair ends with the second run refused before
// it touches a card, or with the two runs one after the other; the EEPROMs always hold the bundle and
// nothing below their FWL2 areas changes.
TEST(CardLocks, ConcurrentUpgrades) {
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
            // Refused at its first card, before any access: nothing of the card was printed.
            std::string head = "ERROR:card 0000:02:00.0 is in use by process ";
            EXPECT_EQ(x.err.substr(0, head.size()), head) << x.err;
            EXPECT_EQ(x.err.find('\n'), x.err.size() - 1) << x.err;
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

// Every program that writes a card is refused at once while another process holds the card's lock; the
// card stays as it was. linkfix -d locks the bridge it would write.
TEST(CardLocks, EveryWriterIsRefused) {
    struct Case {
        std::vector<std::string> argv;
        const char *preset, *locked;
    } cases[] = {
        {{"nicflash", "FILE"}, "tq", "0000:02:00.0"},
        {{"memsweep"}, "tq", "0000:02:00.0"},
        {{"ramcheck"}, "tq", "0000:02:00.0"},
        {{"nicdbgd", "-p", "0"}, "tq", "0000:02:00.0"},
        {{"linkfix", "-d"}, "linkdown", "0000:00:02.0"},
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
        EXPECT_TRUE(r.err.ends_with(std::string("ERROR:card ") + c.locked + " is in use by process 4242\n"))
            << c.argv[0] << ": " << r.err;
        EXPECT_EQ(r.status, 1) << c.argv[0];
        EXPECT_TRUE(registers() == config) << c.argv[0];
        EXPECT_TRUE(m.eeprom() == before) << c.argv[0];
    }
}

// A lock that cannot be taken for another reason than a holder: the reason, and the card is not touched.
TEST(CardLocks, UnusableLockFileIsRefusedWithItsReason) {
    Machine m(tq1());
    std::string lock = m.dir + "/kiv-card-0000:02:00.0.lock";
    ASSERT_EQ(mkdir(lock.c_str(), 0755), 0);
    RunResult r = run_program({"ramcheck"}, {{"KIV_SIM", m.dir}});
    EXPECT_EQ(r.err, "ERROR:card 0000:02:00.0: cannot open its lock file " + lock + ": Is a directory\n");
    EXPECT_EQ(r.status, 1);
}

// The address latch at 0xCF8 is the machine's, shared by every program: a second program's address
// between one program's address and data redirects the data. The library's port-I/O method therefore
// holds the machine-wide lock around each pair.
TEST(CardLocks, PortIoLatchIsSharedAndEachPairIsLocked) {
    SimMachine sm(preset_toml("tq"));
    std::string err;
    auto a = kivsim::Machine::load(sm.dir(), err), b = kivsim::Machine::load(sm.dir(), err);
    ASSERT_TRUE(a && b) << err;
    a->port_out(0xCF8, 4, 0x80000000);                              // 00:00.0, register 0
    b->port_out(0xCF8, 4, 0x80020000);                              // another program: 02:00.0
    EXPECT_EQ(a->port_in(0xCFC, 4), b->cfg_read(0, 2, 0, 0, 0, 4)); // the first one reads the card
    EXPECT_NE(a->cfg_read(0, 0, 0, 0, 0, 4), b->cfg_read(0, 2, 0, 0, 0, 4));

    setenv("KIV_PCI", "iocf8", 1);
    pci_access *pci = pci_alloc();
    unsetenv("KIV_PCI");
    ASSERT_EQ(pci->method, KIV_PCI_METHOD_IOCF8);
    pci_scan_bus(pci);
    pci_dev_t host = pci->devices;
    ASSERT_STREQ(host->name, "00:00.0");
    u32 want = a->cfg_read(0, 0, 0, 0, 0, 4);
    std::atomic<bool> done{false};
    u32 got = 0;
    {
        // Another program in the middle of its pair: the library waits for it.
        Holder h(sm.dir() + "/kiv-iocf8.lock", "1\n");
        b->port_out(0xCF8, 4, 0x80020000);
        std::thread t([&] {
            got = pci_read_long(host, 0);
            done = true;
        });
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        EXPECT_FALSE(done);
        (void)b->port_in(0xCFC, 4);
        close(h.fd);
        h.fd = -1;
        t.join();
    }
    EXPECT_EQ(got, want);
}

} // namespace
