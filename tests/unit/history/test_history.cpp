// The history of writes (kiv/history/kiv_history.h), driven directly: its rows from start to end, the
// selection by address, the last row of a card and each card's last completed one; its database in WAL mode
// with a busy timeout, so that a writer waits for another's lock and a reader never blocks it; and every
// database it must refuse (a planted link, a companion file that is a link, another user's file, a file
// with a second name, a directory, a corrupt file, a newer schema) and every directory it must refuse when
// checked, each left exactly as it was.
#include <gtest/gtest.h>

#include "kiv_history.h"
#include "testutil.h"

#include <chrono>
#include <fcntl.h>
#include <sqlite3.h>
#include <csignal>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {

kiv_history_row sample(const std::string &address, const std::string &version = "6.0.0") {
    kiv_history_row r;
    r.operation = "upgrade";
    r.address = address;
    r.model = "XB-CARD-K1";
    r.sn = "K102000";
    r.mac = "00:0d:4f:02:00:10";
    r.version_before = "5.0.2";
    r.version_new = version;
    r.file = "/srv/fw/v6.bin";
    r.sha256 = std::string(64, 'a');
    r.options = "--backup /b v6.bin";
    r.backup = "/b/" + address + ".eeprom";
    return r;
}

struct Db {
    sqlite3 *db = nullptr;
    explicit Db(const std::string &path) { EXPECT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK); }
    ~Db() { sqlite3_close(db); }
    std::string text(const char *sql) {
        sqlite3_stmt *st = nullptr;
        std::string v;
        if (sqlite3_prepare_v2(db, sql, -1, &st, nullptr) == SQLITE_OK && sqlite3_step(st) == SQLITE_ROW &&
            sqlite3_column_text(st, 0))
            v = (const char *)sqlite3_column_text(st, 0);
        sqlite3_finalize(st);
        return v;
    }
    int exec(const char *sql) { return sqlite3_exec(db, sql, nullptr, nullptr, nullptr); }
};

kiv_history *open_ok(const std::string &dir) {
    std::string why;
    kiv_history *h = kiv_history_open_in(dir.c_str(), false, true, &why);
    EXPECT_NE(h, nullptr) << why;
    return h;
}

TEST(History, RowFromStartToEnd) {
    TempDir t;
    kiv_history *h = open_ok(t.path());
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(kiv_history_path(h), t.path() + "/history.db");
    kiv_history_row r = sample("0000:02:00.0");
    std::string why;
    ASSERT_EQ(kiv_history_begin(h, &r, &why), 0) << why;
    EXPECT_GT(r.id, 0);

    // Written as started, before the end: another connection sees it at once.
    {
        Db raw(t.file("history.db"));
        EXPECT_EQ(raw.text("SELECT state FROM writes"), "started");
        EXPECT_EQ(raw.text("SELECT ended IS NULL AND result IS NULL FROM writes"), "1");
        EXPECT_EQ(raw.text("SELECT pid FROM writes"), std::to_string(getpid()));
    }
    kiv_history_row got;
    ASSERT_EQ(kiv_history_last(h, "0000:02:00.0", &got, &why), 1) << why;
    EXPECT_EQ(got.state, "started");
    EXPECT_EQ(got.backup, "/b/0000:02:00.0.eeprom");
    EXPECT_EQ(got.started.size(), 20u) << got.started; // 2027-01-04T05:26:08Z
    EXPECT_EQ(got.started.back(), 'Z');

    kiv_history_row end;
    end.id = r.id;
    end.result = "programmed";
    end.version_after = "6.0.0";
    ASSERT_EQ(kiv_history_end(h, &end, &why), 0) << why;
    ASSERT_EQ(kiv_history_last(h, "0000:02:00.0", &got, &why), 1);
    EXPECT_EQ(got.state, "ended");
    EXPECT_EQ(got.result, "programmed");
    EXPECT_EQ(got.version_after, "6.0.0");
    EXPECT_FALSE(got.ended.empty());
    // What the end did not know stays as the start wrote it.
    EXPECT_EQ(got.model, "XB-CARD-K1");
    EXPECT_EQ(got.file, "/srv/fw/v6.bin");
    EXPECT_EQ(got.sha256, std::string(64, 'a'));
    EXPECT_EQ(got.options, "--backup /b v6.bin");
    EXPECT_EQ(got.message, "");

    // A row that does not exist is not completed silently.
    end.id = r.id + 100;
    EXPECT_NE(kiv_history_end(h, &end, &why), 0);
    kiv_history_close(h);
}

// Selection by address: every row in order, the first card's, the last card's, both, a card with none;
// the last row of each card; each card's last ended row, not a later started one.
TEST(History, RowsByAddress) {
    TempDir t;
    kiv_history *h = open_ok(t.path());
    ASSERT_NE(h, nullptr);
    std::string why;
    const char *a = "0000:02:00.0", *b = "0000:03:00.0";
    std::vector<int64_t> ids;
    struct Step {
        const char *addr;
        const char *result; // null: left started
        const char *version;
    };
    const Step steps[] = {{a, "programmed", "6.0.0"},
                          {b, "failed", "6.0.0"},
                          {a, "skipped", "6.0.1"},
                          {b, "refused", "6.0.2"},
                          {a, nullptr, "7.0.0"}};
    for (auto &s : steps) {
        kiv_history_row r = sample(s.addr, s.version);
        if (s.result && std::string(s.result) == "refused") {
            r.result = s.result;
            ASSERT_EQ(kiv_history_add_ended(h, &r, &why), 0) << why;
        } else {
            ASSERT_EQ(kiv_history_begin(h, &r, &why), 0) << why;
            if (s.result) {
                r.result = s.result;
                ASSERT_EQ(kiv_history_end(h, &r, &why), 0) << why;
            }
        }
        ids.push_back(r.id);
    }
    struct Case {
        std::vector<std::string> addrs;
        std::vector<size_t> want; // indexes of steps
    };
    const Case cases[] = {{{}, {0, 1, 2, 3, 4}},     {{a}, {0, 2, 4}},       {{b}, {1, 3}},
                          {{b, a}, {0, 1, 2, 3, 4}}, {{"0000:04:00.0"}, {}}, {{"0000:02:00.1"}, {}}};
    for (auto &c : cases) {
        std::vector<kiv_history_row> rows;
        ASSERT_EQ(kiv_history_rows(h, c.addrs, &rows, &why), 0) << why;
        ASSERT_EQ(rows.size(), c.want.size()) << c.addrs.size();
        for (size_t i = 0; i < rows.size(); i++) {
            EXPECT_EQ(rows[i].id, ids[c.want[i]]);
            EXPECT_EQ(rows[i].address, steps[c.want[i]].addr);
            EXPECT_EQ(rows[i].result, steps[c.want[i]].result ? steps[c.want[i]].result : "");
            EXPECT_EQ(rows[i].state, steps[c.want[i]].result ? "ended" : "started");
        }
    }
    // The last write of a card: its last row whose erase started (a refusal erased nothing).
    kiv_history_row last;
    ASSERT_EQ(kiv_history_last(h, a, &last, &why), 1);
    EXPECT_EQ(last.id, ids[4]);
    EXPECT_EQ(last.state, "started");
    EXPECT_TRUE(last.erase_started);
    ASSERT_EQ(kiv_history_last(h, b, &last, &why), 1);
    EXPECT_EQ(last.id, ids[1]);
    EXPECT_EQ(last.result, "failed");
    EXPECT_EQ(kiv_history_last(h, "0000:04:00.0", &last, &why), 0);
    std::vector<kiv_history_row> all;
    ASSERT_EQ(kiv_history_rows(h, {b}, &all, &why), 0);
    ASSERT_EQ(all.size(), 2u);
    EXPECT_TRUE(all[0].erase_started);
    EXPECT_FALSE(all[1].erase_started);

    std::vector<kiv_history_row> done;
    ASSERT_EQ(kiv_history_last_ended(h, &done, &why), 0) << why;
    ASSERT_EQ(done.size(), 2u);
    EXPECT_EQ(done[0].address, a);
    EXPECT_EQ(done[0].id, ids[2]);
    EXPECT_EQ(done[0].version_new, "6.0.1");
    EXPECT_EQ(done[1].address, b);
    EXPECT_EQ(done[1].id, ids[1]);
    kiv_history_close(h);
}

// The database runs in WAL mode, with its schema's version, and waits for another connection's lock.
TEST(History, WalModeAndBusyTimeout) {
    TempDir t;
    kiv_history *h = open_ok(t.path());
    ASSERT_NE(h, nullptr);
    Db other(t.file("history.db"));
    EXPECT_EQ(other.text("PRAGMA journal_mode"), "wal");
    EXPECT_EQ(other.text("PRAGMA user_version"), "1");

    // A reader in the middle of its transaction does not hold a writer up.
    ASSERT_EQ(other.exec("BEGIN"), SQLITE_OK);
    other.text("SELECT count(*) FROM writes");
    std::string why;
    kiv_history_row r = sample("0000:02:00.0");
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(kiv_history_begin(h, &r, &why), 0) << why;
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
    ASSERT_EQ(other.exec("COMMIT"), SQLITE_OK);

    // Another writer holds the lock for 400 ms: the write waits for it instead of failing.
    ASSERT_EQ(other.exec("BEGIN IMMEDIATE"), SQLITE_OK);
    ASSERT_EQ(other.exec("INSERT INTO writes (started, state, operation, address, erase_started, pid) "
                         "VALUES ('x', 'ended', 'upgrade', '0000:09:00.0', 0, 1)"),
              SQLITE_OK);
    std::thread release([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(400));
        other.exec("COMMIT");
    });
    kiv_history_row r2 = sample("0000:03:00.0");
    t0 = std::chrono::steady_clock::now();
    int rc = kiv_history_begin(h, &r2, &why);
    auto waited = std::chrono::steady_clock::now() - t0;
    release.join();
    EXPECT_EQ(rc, 0) << why;
    EXPECT_GE(waited, std::chrono::milliseconds(300));
    std::vector<kiv_history_row> rows;
    ASSERT_EQ(kiv_history_rows(h, {}, &rows, &why), 0);
    EXPECT_EQ(rows.size(), 3u);
    kiv_history_close(h);

    // A second process opening the same history while the first holds it open.
    kiv_history *h2 = open_ok(t.path());
    EXPECT_NE(h2, nullptr);
    kiv_history_close(h2);
}

// A database that another connection holds while the first run switches it to WAL: the switch waits for
// it instead of failing (two workers of one run make a new history at once).
TEST(History, NewDatabaseHeldByAnotherConnection) {
    TempDir t;
    Db other(t.file("history.db"));
    ASSERT_EQ(other.exec("CREATE TABLE other (x)"), SQLITE_OK);
    // The other connection is in the middle of a write of its own.
    ASSERT_EQ(other.exec("BEGIN IMMEDIATE"), SQLITE_OK);
    ASSERT_EQ(other.exec("INSERT INTO other VALUES (1)"), SQLITE_OK);
    std::thread release([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(400));
        other.exec("COMMIT");
    });
    std::string why;
    kiv_history *h = kiv_history_open_in(t.path().c_str(), false, true, &why);
    release.join();
    EXPECT_NE(h, nullptr) << why;
    kiv_history_row r = sample("0000:02:00.0");
    if (h) {
        EXPECT_EQ(kiv_history_begin(h, &r, &why), 0) << why;
    }
    kiv_history_close(h);
    Db fresh(t.file("history.db"));
    EXPECT_EQ(fresh.text("PRAGMA journal_mode"), "wal");
}

// A history that another process holds for longer than the open may wait: the open gives up after that
// time, with the reason, however many tries it made, and the run goes on without it. The open runs in a
// child with an alarm, so that an open that does not give up fails the test instead of hanging it.
TEST(History, HeldElsewhereGivesUpInTime) {
    TempDir t;
    const unsigned bound_ms = 1000;
    struct Case {
        const char *name;
        bool wal; // the held database is already in WAL mode
    };
    for (Case c : {Case{"new database", false}, Case{"WAL database", true}}) {
        SCOPED_TRACE(c.name);
        std::string path = t.file("history.db");
        unlink(path.c_str());
        int ready[2], release[2], result[2];
        ASSERT_EQ(pipe(ready), 0);
        ASSERT_EQ(pipe(release), 0);
        ASSERT_EQ(pipe(result), 0);
        pid_t holder = fork();
        ASSERT_GE(holder, 0);
        if (holder == 0) {
            alarm(30);
            for (int fd : {ready[0], release[1], result[0], result[1]}) close(fd);
            sqlite3 *db = nullptr;
            bool ok = sqlite3_open(path.c_str(), &db) == SQLITE_OK;
            if (c.wal) ok = ok && sqlite3_exec(db, "PRAGMA journal_mode=WAL", nullptr, nullptr, nullptr) == 0;
            ok = ok &&
                 sqlite3_exec(db, "CREATE TABLE other (x); BEGIN EXCLUSIVE; INSERT INTO other VALUES (1)",
                              nullptr, nullptr, nullptr) == SQLITE_OK;
            char b = ok ? 'y' : 'n';
            if (write(ready[1], &b, 1) != 1) _exit(2);
            while (read(release[0], &b, 1) < 0 && errno == EINTR) {
            }
            _exit(0);
        }
        close(ready[1]);
        close(release[0]);
        char held = 0;
        ASSERT_EQ(read(ready[0], &held, 1), 1);
        ASSERT_EQ(held, 'y');

        auto t0 = std::chrono::steady_clock::now();
        pid_t opener = fork();
        ASSERT_GE(opener, 0);
        if (opener == 0) {
            alarm(3 * bound_ms / 1000);
            std::string why;
            kiv_history *h = kiv_history_open_in(t.path().c_str(), false, true, &why, bound_ms);
            kiv_history_row r = sample("0000:02:00.0");
            if (h && kiv_history_begin(h, &r, &why) == 0) why = "begun";
            std::string out = (h ? "opened: " : "refused: ") + why;
            if (write(result[1], out.data(), out.size()) < 0) _exit(2);
            _exit(0);
        }
        close(result[1]);
        int status = 0;
        ASSERT_EQ(waitpid(opener, &status, 0), opener);
        auto waited = std::chrono::steady_clock::now() - t0;
        std::string out;
        char b[512];
        for (ssize_t n; (n = read(result[0], b, sizeof b)) > 0;) out.append(b, (size_t)n);
        close(result[0]);
        close(ready[0]);
        close(release[1]);
        int hstatus = 0;
        waitpid(holder, &hstatus, 0);

        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
            << "the open did not give up within " << 3 * bound_ms << " ms";
        EXPECT_LT(waited, std::chrono::milliseconds(3 * bound_ms));
        EXPECT_GE(waited, std::chrono::milliseconds(bound_ms / 2));
        EXPECT_NE(out.find("database is locked"), std::string::npos) << out;
        EXPECT_EQ(out.find("begun"), std::string::npos) << out;
        EXPECT_TRUE(WIFEXITED(hstatus) && WEXITSTATUS(hstatus) == 0);
    }
}

// A history that is not opened with create: a missing one is no error and is not made.
TEST(History, MissingWithoutCreate) {
    TempDir t;
    std::string why = "x";
    EXPECT_EQ(kiv_history_open_in(t.path().c_str(), false, false, &why), nullptr);
    EXPECT_EQ(why, "");
    struct stat st;
    EXPECT_NE(lstat(t.file("history.db").c_str(), &st), 0);
}

// Databases that are refused, each left as it was: the reason names the file, and nothing the planted
// name points at is made or changed.
TEST(History, RefusedDatabases) {
    struct Case {
        const char *name;
        std::function<void(const TempDir &, const std::string &target)> plant;
        const char *reason;
    };
    const Case cases[] = {
        {"a symbolic link",
         [](const TempDir &t, const std::string &target) {
             ASSERT_EQ(symlink(target.c_str(), t.file("history.db").c_str()), 0);
         },
         "history.db is a symbolic link: refused"},
        {"a dangling symbolic link",
         [](const TempDir &t, const std::string &target) {
             ASSERT_EQ(symlink((target + ".none").c_str(), t.file("history.db").c_str()), 0);
         },
         "history.db is a symbolic link: refused"},
        {"its write-ahead log a link",
         [](const TempDir &t, const std::string &target) {
             ASSERT_EQ(symlink(target.c_str(), t.file("history.db-wal").c_str()), 0);
         },
         "history.db-wal is a symbolic link: refused"},
        {"its shared memory a link",
         [](const TempDir &t, const std::string &target) {
             ASSERT_EQ(symlink(target.c_str(), t.file("history.db-shm").c_str()), 0);
         },
         "history.db-shm is a symbolic link: refused"},
        {"a second name of another file",
         [](const TempDir &t, const std::string &target) {
             ASSERT_EQ(link(target.c_str(), t.file("history.db").c_str()), 0);
         },
         "history.db has 2 names: refused"},
        {"another user's file",
         [](const TempDir &t, const std::string &) {
             write_file(t.file("history.db"), "");
             ASSERT_EQ(chown(t.file("history.db").c_str(), 65534, 65534), 0);
         },
         "history.db is owned by uid 65534"},
        {"a directory",
         [](const TempDir &t, const std::string &) {
             ASSERT_EQ(mkdir(t.file("history.db").c_str(), 0700), 0);
         },
         "history.db"},
        {"a named pipe",
         [](const TempDir &t, const std::string &) {
             ASSERT_EQ(mkfifo(t.file("history.db").c_str(), 0600), 0);
         },
         "history.db is not a regular file: refused"},
        {"corrupt",
         [](const TempDir &t, const std::string &) {
             write_file(t.file("history.db"), std::string(8192, 'Z'));
         },
         "file is not a database"},
        {"of a newer schema",
         [](const TempDir &t, const std::string &) {
             Db raw(t.file("history.db"));
             raw.exec("PRAGMA journal_mode=WAL; CREATE TABLE writes (x); PRAGMA user_version=2;");
         },
         "schema version 2, newer than this program's 1: left alone"},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        TempDir t, elsewhere;
        std::string target = elsewhere.file("victim");
        write_file(target, "do not touch");
        c.plant(t, target);
        // (A named pipe is not read: nobody writes into it.)
        bool pipe = std::string(c.name) == "a named pipe";
        std::string before = pipe ? "" : tree_digest(t.path()), victim = read_file(target);
        std::string why;
        kiv_history *h = kiv_history_open_in(t.path().c_str(), false, true, &why);
        EXPECT_EQ(h, nullptr);
        kiv_history_close(h);
        EXPECT_NE(why.find(c.reason), std::string::npos) << why;
        EXPECT_NE(why.find(t.path()), std::string::npos) << why;
        EXPECT_EQ(read_file(target), victim);
        struct stat st;
        EXPECT_NE(lstat((target + ".none").c_str(), &st), 0) << "the link's target was made";
        if (std::string(c.name) != "of a newer schema" && !pipe) {
            EXPECT_EQ(tree_digest(t.path()), before);
        }
        // Not with create either.
        h = kiv_history_open_in(t.path().c_str(), false, false, &why);
        EXPECT_EQ(h, nullptr);
        kiv_history_close(h);
    }
}

// A checked directory (on hardware) follows the lock directory's rules.
TEST(History, CheckedDirectory) {
    struct Case {
        const char *name;
        std::function<std::string(const TempDir &)> make; // the directory to open
        const char *reason;                               // "" when it opens
    };
    const Case cases[] = {
        {"root's, mode 0755", [](const TempDir &t) { return t.path(); }, ""},
        {"missing: made with mode 0755", [](const TempDir &t) { return t.file("var/lib/kiv"); }, ""},
        {"writable by others",
         [](const TempDir &t) {
             std::string d = t.file("open");
             mkdir(d.c_str(), 0777);
             chmod(d.c_str(), 0777);
             return d;
         },
         "is writable by group or others (mode 0777): refused"},
        {"another user's",
         [](const TempDir &t) {
             std::string d = t.file("theirs");
             mkdir(d.c_str(), 0755);
             EXPECT_EQ(chown(d.c_str(), 65534, 65534), 0);
             return d;
         },
         "is owned by uid 65534, not by root: refused"},
        {"a link",
         [](const TempDir &t) {
             std::string d = t.file("real");
             mkdir(d.c_str(), 0755);
             EXPECT_EQ(symlink(d.c_str(), t.file("link").c_str()), 0);
             return t.file("link");
         },
         "is a symbolic link: refused"},
    };
    if (geteuid() != 0) GTEST_SKIP() << "the checked directory must be root's";
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        TempDir t;
        chmod(t.path().c_str(), 0755);
        std::string dir = c.make(t), why;
        kiv_history *h = kiv_history_open_in(dir.c_str(), true, true, &why);
        if (!*c.reason) {
            EXPECT_NE(h, nullptr) << why;
            struct stat st;
            ASSERT_EQ(stat(dir.c_str(), &st), 0);
            EXPECT_EQ(st.st_mode & 07777, 0755u);
            ASSERT_EQ(lstat((dir + "/history.db").c_str(), &st), 0);
            EXPECT_EQ(st.st_mode & 07777, 0600u);
        } else {
            EXPECT_EQ(h, nullptr);
            EXPECT_NE(why.find("history directory"), std::string::npos) << why;
            EXPECT_NE(why.find(c.reason), std::string::npos) << why;
            struct stat st;
            EXPECT_NE(lstat((dir + "/history.db").c_str(), &st), 0) << "made in a refused directory";
        }
        kiv_history_close(h);
    }
}

TEST(History, Sha256) {
    TempDir t;
    write_file(t.file("abc"), "abc");
    const std::string want = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
    EXPECT_EQ(kiv_history_file_sha256(t.file("abc").c_str()), want);
    EXPECT_EQ(kiv_history_sha256("abc", 3), want);
    EXPECT_EQ(kiv_history_file_sha256(t.file("none").c_str()), "");
}

} // namespace
