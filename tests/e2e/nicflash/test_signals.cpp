// nicflash when a run is cut short, end to end on simulated machines: an interrupt sent to the whole
// process group (as a terminal sends Ctrl-C) while a card is being erased, once and twice, with the cards
// handled in the program's own process and with --jobs; a child killed from outside; an EEPROM header that
// reads as all zeros while an erase that never completed keeps the chip busy; a header that claims a larger
// chip than the card has; and a --json run that fails before its first card. The cards start with another
// bundle in their FWL2 area, so that what was written shows against a snapshot taken before.
#include "test_nicflash_util.h"

#include <csignal>
#include <dirent.h>
#include <spawn.h>
#include <sys/wait.h>
#include <thread>

namespace {

using namespace nftest;

constexpr uint32_t kFwl2 = 0x100000;
// How long each erase takes: long enough that a signal sent on seeing the erase start lands inside it.
const std::string kSlowErase = "eeprom_erase_ms = 1000\n";

// The JSON document with its version field replaced by "X" (it carries the build's revision).
std::string doc(const std::string &out) {
    std::string s = out;
    size_t at = s.find("\"version\":\"");
    if (at != std::string::npos) s.replace(at + 11, s.find('"', at + 11) - at - 11, "X");
    return s;
}
const std::string kHead = "{\"program\":\"nicflash\",\"version\":\"X\",\"schema\":1,";

// The tq2 machine with slow erases whose cards hold a 5.0.2 bundle in FWL2, and a 6.0.0 bundle file.
struct Programmed {
    Machine m;
    Bytes k1 = firmware(0, "6.0.0", 0x3000, 1), k2 = firmware(1, "6.0.0", 0x2800, 2);
    Bytes e1 = eeprom_bundle(k1, {}, 0), e2 = eeprom_bundle(k2, {}, 1);
    std::string path = m.file("v6.bin");
    Bytes before1, before2;
    explicit Programmed(const std::string &toml = tq2(kSlowErase)) : m(toml) {
        patch(m.state("02-00.0", "eeprom"), kFwl2, eeprom_bundle(firmware(0, "5.0.2", 0x3000, 7), {}, 0));
        patch(m.state("03-00.0", "eeprom"), kFwl2, eeprom_bundle(firmware(1, "5.0.2", 0x2800, 8), {}, 1));
        Bundle b;
        b.fwl[0] = k1;
        b.fwl[1] = k2;
        spill(path, b.file());
        before1 = m.eeprom("02-00.0");
        before2 = m.eeprom("03-00.0");
    }
    // Whether a card's EEPROM is its snapshot with the FWL2 area holding bundle e.
    static bool holds(const Bytes &ee, const Bytes &before, const Bytes &e) {
        Bytes want = before;
        std::copy(e.begin(), e.end(), want.begin() + kFwl2);
        return ee == want;
    }
};

std::string card_json(const char *addr, int type, const Bytes &e, const std::string &tail) {
    return std::string("{\"address\":\"") + addr + "\",\"model\":\"XB-CARD-K" + (type ? "2" : "1") +
           "\",\"old_version\":\"4.1.7 (factory, 2009-03-02)\",\"new_version\":\"6.0.0\",\"bundle_length\":" +
           std::to_string(e.size()) + ",\"crc\":" + std::to_string(be32(&e[e.size() - 4])) + tail + "}";
}

const std::string kFinishing = "finishing 02:00.0; press Ctrl-C again to stop now\n";
const std::string kStoppedWriting =
    "failed: stopped while writing: the FWL2 area is erased or partly written; run nicflash again";
const std::string kNotStarted = "not_started: the run was interrupted before this card";

// The plain upgrade handles its cards in its own process. The first Ctrl-C lets the card being erased
// finish (erase, program, read back) and starts no other; the second stops at once. Either way every
// card's state is listed and the status is 128 + 2.
TEST(NicflashSignals, InterruptDuringAnUpgrade) {
    for (int signals : {1, 2}) {
        SCOPED_TRACE(signals);
        Programmed p;
        Running r(p.m.dir, {p.path});
        ASSERT_TRUE(r.wait_for("erasing sector at addr"));
        r.signal_group(SIGINT);
        if (signals == 2) {
            ASSERT_TRUE(r.wait_for("press Ctrl-C again"));
            r.signal_group(SIGINT);
        }
        RunResult res = r.finish();
        const std::string head = card_head("02:00.0", kK1Strings) + upgrading(0, "6.0.0") +
                                 bundle_lines(p.e1) + "erasing sector at addr 0x100000\n" + kFinishing;
        const std::string chunk(32, '.');
        EXPECT_EQ(res.out, "2 Quorbel devices found\n");
        EXPECT_EQ(res.status, 130);
        if (signals == 1) {
            EXPECT_EQ(normalized(res.err),
                      head + "Erased sector 0x100000 in Nms\n" + std::string(32, '.') +
                          "\nProgramming finished for 02:00.0\n\nRun interrupted by "
                          "signal 2 (SIGINT):\n\t0000:02:00.0: programmed\n\t0000:03:00.0: " +
                          kNotStarted + "\n");
            EXPECT_TRUE(Programmed::holds(p.m.eeprom("02-00.0"), p.before1, p.e1));
        } else {
            EXPECT_EQ(res.err, head + "Run interrupted by signal 2 (SIGINT):\n\t0000:02:00.0: " +
                                   kStoppedWriting + "\n\t0000:03:00.0: " + kNotStarted + "\n");
        }
        EXPECT_TRUE(p.m.eeprom("03-00.0") == p.before2);
    }
}

// With --jobs the children ignore the terminal's signals: at SIGTERM both cards in progress finish and
// the parent prints their states and the document (status 143); at a second signal the parent stops both.
TEST(NicflashSignals, InterruptDuringParallelUpgrades) {
    for (int signals : {1, 2}) {
        SCOPED_TRACE(signals);
        Programmed p;
        Running r(p.m.dir, {"--jobs", "2", "--json", p.path});
        ASSERT_TRUE(r.wait_for("[0000:02:00.0] erasing sector at addr"));
        ASSERT_TRUE(r.wait_for("[0000:03:00.0] erasing sector at addr"));
        r.signal_group(SIGTERM);
        ASSERT_TRUE(r.wait_for("finishing 02:00.0, 03:00.0; press Ctrl-C again to stop now\n"));
        if (signals == 2) r.signal_group(SIGTERM);
        RunResult res = r.finish();
        EXPECT_EQ(res.status, 143);
        std::string tail = "\nRun interrupted by signal 15 (SIGTERM):\n";
        std::string cards;
        if (signals == 1) {
            tail += "\t0000:02:00.0: programmed\n\t0000:03:00.0: programmed\n";
            cards = card_json("0000:02:00.0", 0, p.e1, ",\"sectors_erased\":1,\"result\":\"programmed\"") +
                    "," +
                    card_json("0000:03:00.0", 1, p.e2, ",\"sectors_erased\":1,\"result\":\"programmed\"");
            EXPECT_TRUE(Programmed::holds(p.m.eeprom("02-00.0"), p.before1, p.e1));
            EXPECT_TRUE(Programmed::holds(p.m.eeprom("03-00.0"), p.before2, p.e2));
        } else {
            tail += "\t0000:02:00.0: " + kStoppedWriting + "\n\t0000:03:00.0: " + kStoppedWriting + "\n";
            const std::string stopped =
                ",\"result\":\"failed\",\"message\":\"" + kStoppedWriting.substr(8) + "\"";
            cards = card_json("0000:02:00.0", 0, p.e1, stopped) + "," +
                    card_json("0000:03:00.0", 1, p.e2, stopped);
        }
        EXPECT_EQ(res.err.substr(res.err.rfind("\n", res.err.find("Run interrupted"))), tail);
        EXPECT_EQ(doc(res.out), kHead + "\"operation\":\"upgrade\",\"file\":\"" + p.path + "\",\"cards\":[" +
                                    cards +
                                    "],\"totals\":{\"cards\":2,\"programmed\":" + (signals == 1 ? "2" : "0") +
                                    ",\"skipped\":0,\"refused\":0,\"failed\":" + (signals == 1 ? "0" : "2") +
                                    ",\"not_started\":0},\"result\":\"failed\",\"message\":\"interrupted by "
                                    "signal 15 (SIGTERM)\"}\n");
    }
}

// A child killed from outside is reported as such, not with the last line it wrote.
TEST(NicflashSignals, KilledChild) {
    Programmed p;
    Running r(p.m.dir, {"--jobs", "2", "--json", p.path});
    ASSERT_TRUE(r.wait_for("[0000:02:00.0] erasing sector at addr"));
    ASSERT_TRUE(r.wait_for("[0000:03:00.0] erasing sector at addr"));
    for (pid_t c : r.children()) kill(c, SIGKILL);
    RunResult res = r.finish();
    EXPECT_EQ(res.status, 1);
    const std::string killed = ",\"result\":\"failed\",\"message\":\"killed by signal 9\"";
    EXPECT_EQ(doc(res.out), kHead + "\"operation\":\"upgrade\",\"file\":\"" + p.path + "\",\"cards\":[" +
                                card_json("0000:02:00.0", 0, p.e1, killed) + "," +
                                card_json("0000:03:00.0", 1, p.e2, killed) +
                                "],\"totals\":{\"cards\":2,\"programmed\":0,\"skipped\":0,\"refused\":0,"
                                "\"failed\":2,\"not_started\":0},\"result\":\"failed\"}\n");
}

// An erase that never completes leaves the chip busy: every read, the header's too, answers 0 until the
// host is power-cycled. The query reports the card unreadable; a backup and an upgrade refuse it, and
// nothing is written.
TEST(NicflashSignals, HeaderOfABusyChip) {
    Machine m(tq1("eeprom_never_erases = [0x100000]\n"));
    std::string path = m.file("v6.bin");
    Bundle b;
    b.fwl[0] = firmware(0, "6.0.0", 0x3000, 1);
    spill(path, b.file());
    ASSERT_EQ(nicflash(m, {path}).status, 1); // the erase that never completes
    Bytes before = m.eeprom();
    const std::string why =
        "EEPROM header of 0000:02:00.0 reads as all zeros: the chip is busy with an erase "
        "that did not complete; power-cycle the host, then run nicflash again";

    RunResult r = nicflash(m, {"--query"});
    EXPECT_EQ(r.out, "0000:02:00.0 unreadable: " + why + "\n");
    EXPECT_EQ(normalized(r.err), "ERROR:nicflash_query.cpp:N:" + why + "\n\n");
    EXPECT_EQ(r.status, 1);
    r = nicflash(m, {"--query", "--json"});
    EXPECT_EQ(
        doc(r.out),
        kHead +
            "\"operation\":\"query\",\"cards\":[{\"address\":\"0000:02:00.0\",\"generation\":\"TQ\","
            "\"model\":\"XB-CARD-K1\",\"identity\":{\"PC\":\"XB-CARD-K1\",\"SN\":\"K102000\",\"MAC\":"
            "\"00:0d:4f:02:00:10\"},\"running\":{\"type\":\"VXFW\",\"version\":\"4.0.0 factory\","
            "\"image_type\":0},\"result\":\"unreadable\",\"message\":\"" +
            why +
            "\"}],\"totals\":{\"cards\":1,\"ok\":0,\"failed\":0,\"unreadable\":1},\"result\":\"failed\"}\n");
    EXPECT_EQ(r.status, 1);

    std::string dir = m.file("saved");
    r = nicflash(m, {"--backup", dir, "--json"});
    EXPECT_EQ(doc(r.out),
              kHead + "\"operation\":\"backup\",\"file\":\"" + dir +
                  "\",\"cards\":[{\"address\":\"0000:02:00.0\",\"result\":\"refused\",\"message\":\"" + why +
                  "\"}],\"totals\":{\"cards\":1,\"saved\":0,\"failed\":0,\"refused\":1},"
                  "\"result\":\"failed\"}\n");
    EXPECT_EQ(r.status, 1);

    // The upgrade keeps the header check's own line, then says what it means.
    r = nicflash(m, {path});
    EXPECT_EQ(
        normalized(r.err),
        card_head("02:00.0", kTq1Strings) + upgrading(0, "6.0.0") +
            bundle_lines(eeprom_bundle(b.fwl[0], {}, 0)) +
            "ERROR:kiv_upgrade.cpp:N:EEprom version 0x0 not supported\n\nERROR:nicflash_upgrade.cpp:N:" +
            why + "\n\n" + stopped_one("0000:02:00.0", "refused", why, {path}, true));
    EXPECT_EQ(r.status, 1);
    r = nicflash(m, {"--json", path});
    EXPECT_NE(r.out.find("\"result\":\"refused\",\"message\":\"" + why + "\""), std::string::npos) << r.out;
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(m.eeprom() == before) << "the EEPROM changed";
}

// A header that claims a 16 MiB chip with the FWL2 area at 8 MiB, on a chip of 2 MiB: the FWL2 addresses
// wrap onto the header and the first firmware area. The dry run and the upgrade refuse the card before
// the first erase; the query says why it cannot tell what the FWL2 area holds.
TEST(NicflashSignals, HeaderClaimsALargerChip) {
    Machine m(tq1("eeprom_header = { eeprom_len = 0x1000000, fwl2_offset = 0x800000 }\n"));
    std::string path = m.file("v6.bin");
    Bundle b;
    b.fwl[0] = firmware(0, "6.0.0", 0x3000, 1);
    spill(path, b.file());
    Bytes before = m.eeprom();
    const std::string why =
        "EEPROM of 0000:02:00.0 holds 0x200000 bytes, not the 0x1000000 its header claims: "
        "from 0x200000 on it answers with its header again, so the addresses the header "
        "gives wrap onto the header and the first firmware area";
    const std::string head = card_head("02:00.0", kTq1Strings) + upgrading(0, "6.0.0") +
                             bundle_lines(eeprom_bundle(b.fwl[0], {}, 0));
    RunResult r = nicflash(m, {path});
    EXPECT_EQ(normalized(r.err), head + "ERROR:nicflash_upgrade.cpp:N:" + why + "\n\n" +
                                     stopped_one("0000:02:00.0", "refused", why, {path}));
    EXPECT_EQ(r.status, 1);
    r = nicflash(m, {"--dry-run", path});
    const std::string dry_head = card_head("02:00.0", kTq1Strings) + upgrading(0, "6.0.0") +
                                 bundle_lines(eeprom_bundle(b.fwl[0], {}, 0), true);
    EXPECT_EQ(normalized(r.err),
              dry_head + "ERROR:nicflash_upgrade.cpp:N:" + why +
                  "\n\nDry run: 1 of 1 devices refused; nothing was erased\n\t0000:02:00.0: " + why + "\n");
    EXPECT_EQ(r.status, 1);
    r = nicflash(m, {"--query"});
    EXPECT_NE(r.out.find("  fwl2       unknown: " + why + "\n"), std::string::npos) << r.out;
    EXPECT_TRUE(m.eeprom() == before) << "the EEPROM changed";
}

// A --json run ends with its document whatever ends it: a backup directory that cannot be made, a usage
// error.
TEST(NicflashSignals, JsonDocumentOfAnEarlyEnd) {
    Machine m(tq1());
    std::string path = m.file("v6.bin"), nope = m.file("nope/y");
    Bundle b;
    b.fwl[0] = firmware(0, "6.0.0", 0x3000, 1);
    spill(path, b.file());
    Bytes before = m.eeprom();
    RunResult r = nicflash(m, {"--json", "--backup", nope, path});
    EXPECT_EQ(doc(r.out),
              kHead + "\"operation\":\"upgrade\",\"file\":\"" + path +
                  "\",\"cards\":[],\"totals\":{\"cards\":0},\"result\":\"failed\",\"message\":\"mkdir(" +
                  nope + "):No such file or directory\"}\n");
    EXPECT_EQ(r.status, 1);
    r = nicflash(m, {"--json", "--jobs", "0", path});
    EXPECT_EQ(doc(r.out), kHead +
                              "\"operation\":\"upgrade\",\"cards\":[],\"totals\":{\"cards\":0},\"result\":"
                              "\"failed\",\"message\":\"invalid command line: invalid count \\\"0\\\" for "
                              "--jobs: 1 to 64\"}\n");
    EXPECT_EQ(r.err, std::string("nicflash: invalid count \"0\" for --jobs: 1 to 64\n") + kUsage);
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(m.eeprom() == before);
}

// Whether a process runs (a process that ended, even one nobody has reaped, does not).
bool runs(pid_t pid) {
    std::string st = read_file("/proc/" + std::to_string(pid) + "/stat");
    size_t paren = st.rfind(')');
    return paren != std::string::npos && paren + 2 < st.size() && st[paren + 2] != 'Z';
}
// Waits up to a minute until at most n of the processes run; true when they do.
bool until_at_most(const std::vector<pid_t> &pids, size_t n) {
    for (int i = 0; i < 6000; i++) {
        size_t live = 0;
        for (pid_t p : pids) live += runs(p);
        if (live <= n) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

// The tq2 machine with an erase time for each card: 02:00.0's, then 03:00.0's (and more keys for both).
std::string tq2_erasing(unsigned ms02, unsigned ms03, const std::string &keys = "") {
    std::string toml = tq2(keys);
    const std::string key = "type = \"tq\"\n";
    size_t first = toml.find(key), second = toml.find(key, first + key.size());
    toml.insert(second + key.size(), "eeprom_erase_ms = " + std::to_string(ms03) + "\n");
    toml.insert(first + key.size(), "eeprom_erase_ms = " + std::to_string(ms02) + "\n");
    return toml;
}

// kill -9 of the run's own process while its workers are busy: each worker learns of it at once. One that
// is writing finishes its card's erase, program and read-back, one that has not erased yet (here: in the
// handoff of -l) erases nothing; either way it exits when its card's work is done. Meanwhile each worker
// holds its own card only (the backup took every card's lock in the run's process, and handed each to its
// worker): the card of a worker that has ended is free while the other still writes, and the refusal of
// a card being written names its worker, which runs, not the run's process, which is gone.
TEST(NicflashSignals, WorkersOfAKilledRun) {
    struct Case {
        const char *name;
        std::vector<std::string> args;
        const char *seen; // the line that each card's worker has printed when the run is killed
        bool written;     // the cards end holding the new bundle, else as they were
        std::string keys; // of both cards
    };
    const Case cases[] = {
        {"while erasing", {"--backup", "BACKUPS"}, "erasing sector at addr", true, ""},
        // The host's second of waiting for the new firmware is real with a start-up time.
        {"in the handoff, before the first erase",
         {"-l"},
         "Loading fwl first",
         false,
         "fw_startup_ms = 200\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Programmed p(tq2_erasing(300, 2500, c.keys));
        std::vector<std::string> args = {"--jobs", "2"};
        for (auto &a : c.args) args.push_back(a == "BACKUPS" ? p.m.file("backups") : a);
        args.push_back(p.path);
        Running r(p.m.dir, args);
        ASSERT_TRUE(r.wait_for(std::string("[0000:02:00.0] ") + c.seen));
        ASSERT_TRUE(r.wait_for(std::string("[0000:03:00.0] ") + c.seen));
        std::vector<pid_t> workers = r.children();
        ASSERT_EQ(workers.size(), 2u);
        r.kill_program(SIGKILL);
        EXPECT_EQ(r.finish().status, 128 + SIGKILL);
        if (c.written) {
            // 03:00.0 erases for 2.5 s: its worker still writes, and holds it.
            RunResult q = nicflash(p.m, {"--query", "-s", "03:00.0"});
            EXPECT_EQ(q.status, 1);
            const std::string head = "card 0000:03:00.0 is in use by process ";
            size_t at = q.err.find(head);
            ASSERT_NE(at, std::string::npos) << q.err;
            pid_t named = atoi(q.err.c_str() + at + head.size());
            EXPECT_TRUE(std::find(workers.begin(), workers.end(), named) != workers.end()) << q.err;
            EXPECT_TRUE(runs(named)) << q.err;
            // 02:00.0's worker ends first; its card is then free though 03:00.0's worker runs on.
            ASSERT_TRUE(until_at_most(workers, 1));
            q = nicflash(p.m, {"--query", "-s", "02:00.0"});
            EXPECT_EQ(q.status, 0) << q.err;
            EXPECT_TRUE(runs(named)) << "03:00.0 ended before the check of 02:00.0; the check shows nothing";
        }
        EXPECT_TRUE(until_at_most(workers, 0)) << "a worker outlived its card";
        for (pid_t w : workers) kill(w, SIGKILL); // whatever failed above, nothing stays behind
        if (c.written) {
            EXPECT_TRUE(Programmed::holds(p.m.eeprom("02-00.0"), p.before1, p.e1));
            EXPECT_TRUE(Programmed::holds(p.m.eeprom("03-00.0"), p.before2, p.e2));
        } else {
            EXPECT_TRUE(p.m.eeprom("02-00.0") == p.before1) << "02:00.0 was written";
            EXPECT_TRUE(p.m.eeprom("03-00.0") == p.before2) << "03:00.0 was written";
        }
        RunResult q = nicflash(p.m, {"--query"});
        EXPECT_EQ(q.status, 0) << q.err;
    }
}

} // namespace
