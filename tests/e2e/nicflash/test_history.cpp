// nicflash's history of writes, end to end on simulated machines: the rows of an upgrade, a refusal and a
// restore, and none for runs that only read; the listing of --history (its JSON fields and their kinds, -s
// with the first card, the last, both, and a card without rows); a run killed with SIGKILL in the middle of
// an erase, whose row stays "started" and which --query then names with the backup to restore; the workers
// of a --jobs run whose parent was killed, which complete their own rows; two runs at once on two cards
// with a listing between them; and a history that cannot be written (another user's file, a directory, a
// corrupt file, a planted link), which is a warning while the upgrade goes on and nothing is followed.
#include "test_nicflash_util.h"

#include <csignal>
#include <dirent.h>
#include <nlohmann/json.hpp>
#include <set>
#include <spawn.h>
#include <sys/wait.h>
#include <thread>

namespace {

using namespace nftest;
using json = nlohmann::ordered_json;

bool runs(pid_t pid) {
    std::string st = read_file("/proc/" + std::to_string(pid) + "/stat");
    size_t paren = st.rfind(')');
    return paren != std::string::npos && paren + 2 < st.size() && st[paren + 2] != 'Z';
}
bool until_none(const std::vector<pid_t> &pids) {
    for (int i = 0; i < 6000; i++) {
        bool any = false;
        for (pid_t p : pids) any = any || runs(p);
        if (!any) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

// The tq2 machine, each card's erase taking ms (0: at once); cards with a 5.0.2 bundle in FWL2, and a
// 6.0.0 bundle file.
struct Fixture {
    Machine m;
    Bytes k1 = firmware(0, "6.0.0", 0x3000, 1), k2 = firmware(1, "6.0.0", 0x2800, 2);
    Bytes e1 = eeprom_bundle(k1, {}, 0), e2 = eeprom_bundle(k2, {}, 1);
    std::string path = m.file("v6.bin"), db = m.dir + "/history.db";
    Bytes before1, before2;
    static std::string toml(unsigned ms02, unsigned ms03) {
        std::string t = tq2();
        const std::string key = "type = \"tq\"\n";
        size_t first = t.find(key), second = t.find(key, first + key.size());
        if (ms03) t.insert(second + key.size(), "eeprom_erase_ms = " + std::to_string(ms03) + "\n");
        if (ms02) t.insert(first + key.size(), "eeprom_erase_ms = " + std::to_string(ms02) + "\n");
        return t;
    }
    explicit Fixture(unsigned ms02 = 0, unsigned ms03 = 0, bool k2_too = true) : m(toml(ms02, ms03)) {
        patch(m.state("02-00.0", "eeprom"), kFwl2, eeprom_bundle(firmware(0, "5.0.2", 0x3000, 7), {}, 0));
        patch(m.state("03-00.0", "eeprom"), kFwl2, eeprom_bundle(firmware(1, "5.0.2", 0x2800, 8), {}, 1));
        Bundle b;
        b.fwl[0] = k1;
        if (k2_too) b.fwl[1] = k2;
        spill(path, b.file());
        before1 = m.eeprom("02-00.0");
        before2 = m.eeprom("03-00.0");
    }
    static bool holds(const Bytes &ee, const Bytes &before, const Bytes &e) {
        Bytes want = before;
        std::copy(e.begin(), e.end(), want.begin() + kFwl2);
        return ee == want;
    }
    // The rows of --history --json (with -s when given).
    json rows(const std::vector<std::string> &more = {}) const {
        std::vector<std::string> args = {"--history", "--json"};
        args.insert(args.end(), more.begin(), more.end());
        RunResult r = nicflash(m, args);
        EXPECT_EQ(r.status, 0) << r.err;
        json d = json::parse(r.out, nullptr, false);
        EXPECT_TRUE(d.is_object()) << r.out;
        return d.is_object() ? d["writes"] : json::array();
    }
};

std::string sha256_of(const std::string &path) {
    RunResult r = run_program({"/usr/bin/sha256sum", path});
    return r.out.substr(0, 64);
}

// An upgrade with --backup: one row per card, in the cards' order, with every field; the listing with -s.
TEST(NicflashHistory, UpgradeRowsAndTheirListing) {
    Fixture f;
    std::string backups = f.m.file("backups");
    RunResult r = nicflash(f.m, {"--backup", backups, f.path});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err.find("warning"), std::string::npos) << r.err;
    json rows = f.rows();
    ASSERT_EQ(rows.size(), 2u) << rows.dump();
    // The kinds of the fields, in order.
    const std::vector<std::pair<const char *, json::value_t>> kinds = {
        {"id", json::value_t::number_integer},
        {"started", json::value_t::string},
        {"ended", json::value_t::string},
        {"state", json::value_t::string},
        {"operation", json::value_t::string},
        {"address", json::value_t::string},
        {"model", json::value_t::string},
        {"sn", json::value_t::string},
        {"mac", json::value_t::string},
        {"version_before", json::value_t::string},
        {"version_new", json::value_t::string},
        {"version_after", json::value_t::string},
        {"file", json::value_t::string},
        {"sha256", json::value_t::string},
        {"options", json::value_t::string},
        {"backup", json::value_t::string},
        {"result", json::value_t::string},
        {"message", json::value_t::null},
        {"erase_started", json::value_t::boolean},
        {"pid", json::value_t::number_integer}};
    std::string sha = sha256_of(f.path);
    ASSERT_EQ(sha.size(), 64u);
    struct Want {
        const char *addr, *model, *sn, *mac;
    };
    const Want want[] = {{"0000:02:00.0", "XB-CARD-K1", "K1A00342", "00:0d:4f:a0:03:42"},
                         {"0000:03:00.0", "XB-CARD-K2", "K2B00117", "00:0d:4f:b0:01:17"}};
    std::vector<int64_t> pids;
    for (size_t i = 0; i < 2; i++) {
        SCOPED_TRACE(want[i].addr);
        const json &w = rows[i];
        ASSERT_EQ(w.size(), kinds.size()) << w.dump();
        size_t k = 0;
        for (auto &it : w.items()) {
            EXPECT_EQ(it.key(), kinds[k].first);
            bool integer = kinds[k].second == json::value_t::number_integer;
            EXPECT_TRUE(integer ? it.value().is_number_integer() : it.value().type() == kinds[k].second)
                << it.key() << " " << it.value().dump();
            k++;
        }
        EXPECT_EQ(w["state"], "ended");
        EXPECT_EQ(w["operation"], "upgrade");
        EXPECT_EQ(w["address"], want[i].addr);
        EXPECT_EQ(w["model"], want[i].model);
        EXPECT_EQ(w["sn"], want[i].sn);
        EXPECT_EQ(w["mac"], want[i].mac);
        EXPECT_EQ(w["version_before"], "4.1.7 (factory, 2009-03-02)");
        EXPECT_EQ(w["version_new"], "6.0.0");
        EXPECT_EQ(w["version_after"], "6.0.0");
        EXPECT_EQ(w["file"], f.path);
        EXPECT_EQ(w["sha256"], sha);
        EXPECT_EQ(w["options"], "--backup " + backups + " " + f.path);
        EXPECT_EQ(w["backup"], backups + "/" + want[i].addr + ".eeprom");
        EXPECT_EQ(w["result"], "programmed");
        EXPECT_EQ(w["erase_started"], true);
        EXPECT_LE(w["started"].get<std::string>(), w["ended"].get<std::string>());
        pids.push_back(w["pid"].get<int64_t>());
    }
    EXPECT_LT(rows[0]["id"].get<int64_t>(), rows[1]["id"].get<int64_t>());
    // Both by the run's own process (its workers write their own: WorkersOfAKilledParentCompleteTheirRows).
    EXPECT_EQ(pids[0], pids[1]);

    // -s: the first card, the last, both (in the order of the rows), a card with no rows, partial addresses.
    struct Case {
        std::string s;
        std::vector<size_t> want;
    };
    const Case cases[] = {{"02:00.0", {0}},
                          {"03:00.0", {1}},
                          {"03:00.0,02:00.0", {0, 1}},
                          {"04:00.0", {}},
                          {"0000:02:00.1", {}},
                          // Partial addresses, as the query takes them: every card they match.
                          {"02:", {0}},
                          {"0000:03:00", {1}},
                          {"00.0", {0, 1}},
                          {"02:00.0,02:", {0}}};
    for (auto &c : cases) {
        SCOPED_TRACE(c.s);
        json got = f.rows({"-s", c.s});
        ASSERT_EQ(got.size(), c.want.size());
        for (size_t i = 0; i < got.size(); i++) EXPECT_EQ(got[i], rows[c.want[i]]);
    }

    // The text listing: a block per row.
    RunResult l = nicflash(f.m, {"--history", "-s", "03:00.0"});
    EXPECT_EQ(l.status, 0) << l.err;
    EXPECT_EQ(l.err, "");
    EXPECT_EQ(l.out.rfind("0000:03:00.0 upgrade: programmed\n  write      #", 0), 0u) << l.out;
    for (std::string line : std::vector<std::string>{
             "  card       XB-CARD-K2, SN K2B00117, MAC 00:0d:4f:b0:01:17\n",
             "  firmware   4.1.7 (factory, 2009-03-02) before, 6.0.0 written, 6.0.0 after\n",
             "  file       " + f.path + " (sha256 " + sha + ")\n",
             "  backup     " + backups + "/0000:03:00.0.eeprom\n"})
        EXPECT_NE(l.out.find(line), std::string::npos) << line << "in:\n" << l.out;
    EXPECT_EQ(l.out.find("0000:02:00.0"), std::string::npos) << l.out;

    // Runs that only read add no row; the history's document says where it is.
    for (std::vector<std::string> args : {std::vector<std::string>{"--query"},
                                          {"--verify", f.path},
                                          {"--dry-run", f.path},
                                          {"--backup", backups}}) {
        SCOPED_TRACE(args[0]);
        RunResult q = nicflash(f.m, args);
        EXPECT_EQ(q.status, 0) << q.err;
    }
    EXPECT_EQ(f.rows().size(), 2u);
    RunResult d = nicflash(f.m, {"--history", "--json", "-s", "04:00.0"});
    json doc = json::parse(d.out, nullptr, false);
    EXPECT_EQ(doc["operation"], "history");
    EXPECT_EQ(doc["history"], f.db);
    EXPECT_EQ(doc["writes"], json::array());
    EXPECT_EQ(doc["result"], "ok");
}

// A card refused before its first erase has its row all the same (written whole at its end); a restore's
// row names the backup it wrote from.
TEST(NicflashHistory, RefusedCardAndRestore) {
    Fixture f(0, 0, false); // the bundle has no firmware for the K2 card
    std::string backups = f.m.file("backups");
    RunResult r = nicflash(f.m, {"--backup", backups, f.path});
    EXPECT_EQ(r.status, 1) << r.err;
    json rows = f.rows();
    ASSERT_EQ(rows.size(), 2u) << rows.dump();
    EXPECT_EQ(rows[0]["result"], "programmed");
    EXPECT_EQ(rows[1]["address"], "0000:03:00.0");
    EXPECT_EQ(rows[1]["state"], "ended");
    EXPECT_EQ(rows[1]["result"], "refused");
    EXPECT_TRUE(rows[1]["message"].is_string() && !rows[1]["message"].get<std::string>().empty()) << rows[1];
    EXPECT_EQ(rows[1]["version_after"], rows[1]["version_before"]);
    EXPECT_EQ(rows[1]["erase_started"], false);
    EXPECT_TRUE(f.m.eeprom("03-00.0") == f.before2);

    // The restore of 02:00.0 from its backup, its dry run first (no row).
    RunResult d = nicflash(f.m, {"--restore", backups, "--dry-run", "-s", "02:00.0"});
    EXPECT_EQ(d.status, 0) << d.err;
    EXPECT_EQ(f.rows().size(), 2u);
    RunResult x = nicflash(f.m, {"--restore", backups, "-s", "02:00.0"});
    ASSERT_EQ(x.status, 0) << x.err;
    EXPECT_TRUE(f.m.eeprom("02-00.0") == f.before1);
    rows = f.rows({"-s", "02:00.0"});
    ASSERT_EQ(rows.size(), 2u);
    const json &w = rows[1];
    std::string bk = backups + "/0000:02:00.0.eeprom";
    EXPECT_EQ(w["operation"], "restore");
    EXPECT_EQ(w["result"], "restored");
    EXPECT_EQ(w["file"], bk);
    EXPECT_EQ(w["sha256"], sha256_of(bk));
    EXPECT_EQ(w["sn"], "K1A00342");
    EXPECT_EQ(w["version_new"], "5.0.2");
    EXPECT_EQ(w["version_after"], "5.0.2");
    EXPECT_EQ(w["options"], "--restore " + backups + " -s 02:00.0");
}

// Firmware-file mode (-M -M -M) and --skip-equal write rows too: the file is the firmware file named.
TEST(NicflashHistory, FirmwareFileAndSkipEqualRows) {
    Fixture f;
    std::string raw = f.m.file("k1 6.0.0.raw");
    spill(raw, f.k1);
    RunResult r = nicflash(f.m, {"-MMM", "-r", "-s", "02:00.0", raw});
    ASSERT_EQ(r.status, 0) << r.err;
    RunResult e = nicflash(f.m, {"--skip-equal", f.path});
    ASSERT_EQ(e.status, 0) << e.err;
    json rows = f.rows();
    ASSERT_EQ(rows.size(), 3u) << rows.dump();
    EXPECT_EQ(rows[0]["file"], raw);
    EXPECT_EQ(rows[0]["sha256"], sha256_of(raw));
    EXPECT_EQ(rows[0]["options"], "-MMM -r -s 02:00.0 '" + raw + "'");
    EXPECT_EQ(rows[0]["result"], "programmed");
    EXPECT_EQ(rows[0]["version_new"], "6.0.0");
    // 02:00.0 already holds the bundle's firmware: nothing to erase; 03:00.0 is written.
    EXPECT_EQ(rows[1]["address"], "0000:02:00.0");
    EXPECT_EQ(rows[1]["result"], "skipped");
    EXPECT_EQ(rows[1]["erase_started"], false);
    EXPECT_EQ(rows[1]["version_after"], "6.0.0");
    EXPECT_EQ(rows[2]["address"], "0000:03:00.0");
    EXPECT_EQ(rows[2]["result"], "programmed");
    EXPECT_EQ(rows[2]["erase_started"], true);
    EXPECT_EQ(rows[2]["options"], "--skip-equal " + f.path);
}

// kill -9 in the middle of an erase: the row stays "started", and --query names the write, when it
// started, from which file, and the backup to restore, after its own lines. Once the card is written
// again, --query says nothing more of it.
TEST(NicflashHistory, RunKilledMidEraseIsNamedByQuery) {
    struct Case {
        const char *name;
        bool backup;
    };
    for (const Case c : {Case{"with a backup", true}, Case{"without a backup", false}}) {
        SCOPED_TRACE(c.name);
        Fixture f(1500, 0);
        std::string backups = f.m.file("backups");
        std::vector<std::string> args = {"-s", "02:00.0"};
        if (c.backup) args.insert(args.end(), {"--backup", backups});
        args.push_back(f.path);
        pid_t pid;
        {
            Running run(f.m.dir, args);
            pid = run.pid();
            ASSERT_TRUE(run.wait_for("erasing sector at addr 0x100000"));
            run.kill_program(SIGKILL);
            EXPECT_EQ(run.finish().status, 128 + SIGKILL);
        }
        json rows = f.rows();
        ASSERT_EQ(rows.size(), 1u) << rows.dump();
        EXPECT_EQ(rows[0]["state"], "started");
        EXPECT_EQ(rows[0]["ended"], nullptr);
        EXPECT_EQ(rows[0]["result"], nullptr);
        EXPECT_EQ(rows[0]["pid"], pid);
        std::string bk = backups + "/0000:02:00.0.eeprom";
        EXPECT_EQ(rows[0]["backup"], c.backup ? json(bk) : json(nullptr));
        std::string started = rows[0]["started"];

        std::string advice =
            c.backup ? "restore the backup taken before it: nicflash -s 0000:02:00.0 --restore " + bk
                     : "no backup was taken before it: run the upgrade again: nicflash -s "
                       "0000:02:00.0 " +
                           f.path;
        std::string lines = "  history    last write never finished: upgrade started " + started +
                            " by process " + std::to_string(pid) + ", from " + f.path + "\n             " +
                            advice + "\n";
        RunResult q = nicflash(f.m, {"--query"});
        // The card's own lines come first (the query's; whatever it found), then the history's.
        size_t at = q.out.find(lines);
        ASSERT_NE(at, std::string::npos) << q.out << q.err;
        size_t head = at;
        while (head > 0 && !(q.out[head - 1] == '\n' && q.out.compare(head, 5, "0000:") == 0)) head--;
        EXPECT_EQ(q.out.compare(head, 13, "0000:02:00.0 "), 0) << q.out;
        EXPECT_EQ(q.out.find("  history  "), at) << "03:00.0 has no unfinished write";

        RunResult j = nicflash(f.m, {"--query", "--json"});
        json doc = json::parse(j.out, nullptr, false);
        ASSERT_TRUE(doc.is_object()) << j.out;
        const json &u = doc["cards"][0]["unfinished_write"];
        EXPECT_EQ(u["started"], started);
        EXPECT_EQ(u["operation"], "upgrade");
        EXPECT_EQ(u["file"], f.path);
        EXPECT_EQ(u["sha256"], sha256_of(f.path));
        EXPECT_EQ(u["backup"], c.backup ? json(bk) : json(nullptr));
        EXPECT_EQ(u["pid"], pid);
        EXPECT_EQ(u["advice"], advice);
        EXPECT_FALSE(doc["cards"][1].contains("unfinished_write"));

        // The chip stays busy until the host is power-cycled: an upgrade is refused before any erase, and
        // the query still names the write that never finished.
        RunResult refused = nicflash(f.m, {"-s", "02:00.0", f.path});
        EXPECT_EQ(refused.status, 1) << refused.err;
        EXPECT_NE(nicflash(f.m, {"--query"}).out.find(lines), std::string::npos);
        // Power-cycled and written again: the card's last write finished.
        RunResult p = run_program({bin_path("kivsim"), "power", f.m.dir});
        EXPECT_EQ(p.status, 0) << p.err;
        RunResult again = nicflash(f.m, {"-s", "02:00.0", f.path});
        EXPECT_EQ(again.status, 0) << again.err;
        EXPECT_TRUE(Fixture::holds(f.m.eeprom("02-00.0"), f.before1, f.e1));
        RunResult q2 = nicflash(f.m, {"--query"});
        EXPECT_EQ(q2.status, 0) << q2.err;
        EXPECT_EQ(q2.out.find("never finished"), std::string::npos) << q2.out;
        rows = f.rows();
        ASSERT_EQ(rows.size(), 3u);
        EXPECT_EQ(rows[0]["state"], "started");
        EXPECT_EQ(rows[1]["result"], "refused");
        EXPECT_EQ(rows[2]["result"], "programmed");
    }
}

// kill -9 of a --jobs run's own process: each worker finishes its card and completes its own row.
TEST(NicflashHistory, WorkersOfAKilledParentCompleteTheirRows) {
    Fixture f(300, 1500);
    Running run(f.m.dir, {"--jobs", "2", "--backup", f.m.file("backups"), f.path});
    ASSERT_TRUE(run.wait_for("[0000:02:00.0] erasing sector at addr"));
    ASSERT_TRUE(run.wait_for("[0000:03:00.0] erasing sector at addr"));
    std::vector<pid_t> workers = run.children();
    ASSERT_EQ(workers.size(), 2u);
    pid_t parent = run.pid();
    run.kill_program(SIGKILL);
    EXPECT_EQ(run.finish().status, 128 + SIGKILL);
    EXPECT_TRUE(until_none(workers));
    for (pid_t w : workers) kill(w, SIGKILL);
    json rows = f.rows();
    ASSERT_EQ(rows.size(), 2u) << rows.dump();
    for (auto &w : rows) {
        SCOPED_TRACE(w["address"].get<std::string>());
        EXPECT_EQ(w["state"], "ended");
        EXPECT_EQ(w["result"], "programmed");
        EXPECT_NE(w["pid"], parent);
        EXPECT_NE(std::find(workers.begin(), workers.end(), (pid_t)w["pid"].get<int64_t>()), workers.end());
    }
    EXPECT_TRUE(Fixture::holds(f.m.eeprom("02-00.0"), f.before1, f.e1));
    EXPECT_TRUE(Fixture::holds(f.m.eeprom("03-00.0"), f.before2, f.e2));
}

// Two runs at once, one per card, on a history that neither has made yet, with listings while they write:
// no run fails or warns on a lock, and each card has its row.
TEST(NicflashHistory, TwoRunsAtOnce) {
    Fixture f(400, 400);
    Running a(f.m.dir, {"-s", "02:00.0", f.path}), b(f.m.dir, {"-s", "03:00.0", f.path});
    ASSERT_TRUE(a.wait_for("erasing sector at addr"));
    ASSERT_TRUE(b.wait_for("erasing sector at addr"));
    json during = f.rows();
    EXPECT_EQ(during.size(), 2u) << during.dump(); // both rows were written before the erases
    for (auto &w : during) EXPECT_EQ(w["state"], "started");
    RunResult ra = a.finish(), rb = b.finish();
    EXPECT_EQ(ra.status, 0) << ra.err;
    EXPECT_EQ(rb.status, 0) << rb.err;
    EXPECT_EQ(ra.err.find("warning"), std::string::npos) << ra.err;
    EXPECT_EQ(rb.err.find("warning"), std::string::npos) << rb.err;
    json rows = f.rows();
    ASSERT_EQ(rows.size(), 2u);
    std::set<std::string> addrs;
    for (auto &w : rows) {
        EXPECT_EQ(w["result"], "programmed");
        addrs.insert(w["address"].get<std::string>());
    }
    EXPECT_EQ(addrs, (std::set<std::string>{"0000:02:00.0", "0000:03:00.0"}));
}

// A history that cannot be written: the warning names why, the upgrade goes on and programs every card,
// the file planted stays as it was, and no link is followed. --history says it cannot read it.
TEST(NicflashHistory, UnusableHistoryIsAWarning) {
    struct Case {
        const char *name;
        std::function<void(const Fixture &, const std::string &victim)> plant;
        std::string reason;
    };
    const Case cases[] = {
        {"another user's file",
         [](const Fixture &f, const std::string &) {
             write_file(f.db, "");
             ASSERT_EQ(chown(f.db.c_str(), 65534, 65534), 0);
         },
         "is owned by uid 65534, not by this program's user (uid 0): refused"},
        {"a directory",
         [](const Fixture &f, const std::string &) { ASSERT_EQ(mkdir(f.db.c_str(), 0700), 0); },
         "cannot open DB: Is a directory"},
        {"corrupt", [](const Fixture &f, const std::string &) { write_file(f.db, std::string(4096, 'Z')); },
         "file is not a database"},
        {"a link to another file",
         [](const Fixture &f, const std::string &victim) {
             ASSERT_EQ(symlink(victim.c_str(), f.db.c_str()), 0);
         },
         "DB is a symbolic link: refused"},
        {"a link to nothing",
         [](const Fixture &f, const std::string &victim) {
             ASSERT_EQ(symlink((victim + ".new").c_str(), f.db.c_str()), 0);
         },
         "DB is a symbolic link: refused"},
        {"its log a link",
         [](const Fixture &f, const std::string &victim) {
             ASSERT_EQ(symlink(victim.c_str(), (f.db + "-wal").c_str()), 0);
         },
         "DB-wal is a symbolic link: refused"},
    };
    if (geteuid() != 0) GTEST_SKIP() << "another user's file needs root";
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        Fixture f;
        TempDir elsewhere;
        std::string victim = elsewhere.file("victim");
        write_file(victim, "precious");
        c.plant(f, victim);
        std::string reason = c.reason;
        for (size_t at; (at = reason.find("DB")) != std::string::npos;) reason.replace(at, 2, f.db);
        struct stat before;
        ASSERT_EQ(lstat(f.db.c_str(), &before) == 0 || lstat((f.db + "-wal").c_str(), &before) == 0, true);
        std::string planted = S_ISREG(before.st_mode) ? read_file(f.db) : "";
        for (std::vector<std::string> args : {std::vector<std::string>{f.path}, {"--jobs", "2", f.path}}) {
            SCOPED_TRACE(args.size());
            RunResult r = nicflash(f.m, args);
            EXPECT_EQ(r.status, 0) << r.err;
            EXPECT_NE(r.err.find("nicflash: warning: the history of writes is not kept: "), std::string::npos)
                << r.err;
            EXPECT_NE(r.err.find(reason + "; the run goes on\n"), std::string::npos) << r.err;
            EXPECT_NE(r.err.find("Finished programming 2 devices SUCCESSFULLY"), std::string::npos) << r.err;
            EXPECT_TRUE(Fixture::holds(f.m.eeprom("02-00.0"), f.before1, f.e1));
            EXPECT_TRUE(Fixture::holds(f.m.eeprom("03-00.0"), f.before2, f.e2));
        }
        EXPECT_EQ(read_file(victim), "precious");
        struct stat st;
        EXPECT_NE(lstat((victim + ".new").c_str(), &st), 0) << "the link was followed";
        struct stat after;
        ASSERT_EQ(lstat(f.db.c_str(), &after) == 0 || lstat((f.db + "-wal").c_str(), &after) == 0, true);
        EXPECT_EQ(after.st_ino, before.st_ino);
        EXPECT_EQ(after.st_mode, before.st_mode);
        if (S_ISREG(before.st_mode)) {
            EXPECT_EQ(read_file(f.db), planted);
        }

        RunResult l = nicflash(f.m, {"--history"});
        EXPECT_EQ(l.status, 1) << l.out << l.err;
        EXPECT_EQ(l.err.rfind("nicflash: the history of writes cannot be read: ", 0), 0u) << l.err;
        EXPECT_NE(l.err.find(reason), std::string::npos) << l.err;
        EXPECT_EQ(l.out, "");
    }
}

// --history goes only with --json and -s; an empty history is said so.
TEST(NicflashHistory, UsageAndEmptyHistory) {
    Fixture f;
    const std::vector<std::vector<std::string>> refused = {{"--history", f.path},
                                                           {"--history", "--query"},
                                                           {"--history", "-b", "0"},
                                                           {"--history", "--jobs", "2"},
                                                           {"--history", "--backup", f.m.file("b")},
                                                           {"--history", "--restore", f.m.file("b")},
                                                           {"--history", "--dry-run"}};
    for (auto &args : refused) {
        SCOPED_TRACE(args[1]);
        RunResult r = nicflash(f.m, args);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err,
                  "nicflash: --history lists the history of writes: it goes only with --json and -s\n" +
                      std::string(kUsage));
    }
    RunResult e = nicflash(f.m, {"--history"});
    EXPECT_EQ(e.status, 0);
    EXPECT_EQ(e.out, "");
    EXPECT_EQ(e.err, "nicflash: no writes recorded in " + f.db + "\n");
    struct stat st;
    EXPECT_NE(lstat(f.db.c_str(), &st), 0) << "listing made the history";
}

} // namespace

namespace {

// A backup keeps a new copy only when the card's bytes differ from its newest backup; each row of the
// upgrade names the file that holds the card's bytes as they were before it, copied or not.
TEST(NicflashHistory, BackupRowNamesTheFileThatHoldsTheBytes) {
    struct Case {
        const char *name;
        int earlier;     // backups taken before the upgrade's own
        bool change_02;  // 02:00.0 changes between them and the upgrade
        size_t files_02; // 02:00.0's backup files afterwards
    };
    for (const Case c : {Case{"identical", 1, false, 1}, Case{"two identical before it", 2, false, 1},
                         Case{"differing", 1, true, 2}}) {
        SCOPED_TRACE(c.name);
        Fixture f;
        std::string backups = f.m.file("backups");
        for (int i = 0; i < c.earlier; i++) {
            RunResult r = nicflash(f.m, {"--backup", backups});
            ASSERT_EQ(r.status, 0) << r.err;
            EXPECT_EQ(r.err.find("no new copy kept") != std::string::npos, i > 0) << r.err;
        }
        // Bytes near the end of the EEPROM, outside the FWL2 bundle: both backups stay restorable.
        std::string first[2] = {read_file(backups + "/0000:02:00.0.eeprom"),
                                read_file(backups + "/0000:03:00.0.eeprom")};
        if (c.change_02) patch(f.m.state("02-00.0", "eeprom"), 0x1f0000, Bytes(4, 0x5a));
        RunResult r = nicflash(f.m, {"--backup", backups, f.path});
        ASSERT_EQ(r.status, 0) << r.err;
        const std::string addrs[2] = {"0000:02:00.0", "0000:03:00.0"};
        EXPECT_EQ(r.err.find("EEPROM of 02:00.0 equals its backup " + backups + "/" + addrs[0] +
                             ".eeprom (crc32=") != std::string::npos,
                  !c.change_02)
            << r.err;
        EXPECT_NE(r.err.find("EEPROM of 03:00.0 equals its backup " + backups + "/" + addrs[1] + ".eeprom"),
                  std::string::npos)
            << r.err;
        size_t files[2] = {0, 0};
        for (auto &e : std::filesystem::directory_iterator(backups))
            for (int i = 0; i < 2; i++) files[i] += e.path().filename().string().rfind(addrs[i], 0) == 0;
        EXPECT_EQ(files[0], c.files_02);
        EXPECT_EQ(files[1], 1u);
        json w = f.rows();
        ASSERT_EQ(w.size(), 2u) << w.dump();
        for (int i = 0; i < 2; i++) {
            std::string named = w[i]["backup"].is_string() ? w[i]["backup"].get<std::string>() : "";
            EXPECT_EQ(named, backups + "/" + addrs[i] + ".eeprom") << w.dump();
            // The file named is the newest backup: the first one's bytes, unless the card changed since.
            std::string held = read_file(named);
            EXPECT_EQ(held == first[i], !(i == 0 && c.change_02)) << named;
            if (i == 0 && c.change_02) {
                // The earlier copy stays beside it, as it was.
                bool kept = false;
                for (auto &e : std::filesystem::directory_iterator(backups))
                    kept = kept || (e.path().string() != named &&
                                    e.path().filename().string().rfind(addrs[0], 0) == 0 &&
                                    read_file(e.path().string()) == first[0]);
                EXPECT_TRUE(kept);
            }
        }
    }
}

} // namespace
