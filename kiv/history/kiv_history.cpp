// The history of writes in SQLite: opening it under the lock directory's rules, its schema, its rows.
#include "kiv_history.h"

#include "kiv_lock.h"
#include "port/port.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <openssl/evp.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

struct kiv_history {
    sqlite3 *db = nullptr;
    std::string path;
};

namespace {

// The schema, as the manual page documents it.
const char kSchema[] = "CREATE TABLE IF NOT EXISTS writes ("
                       " id INTEGER PRIMARY KEY AUTOINCREMENT,"
                       " started TEXT NOT NULL,"
                       " ended TEXT,"
                       " state TEXT NOT NULL CHECK (state IN ('started', 'ended')),"
                       " operation TEXT NOT NULL,"
                       " address TEXT NOT NULL,"
                       " model TEXT, sn TEXT, mac TEXT,"
                       " version_before TEXT, version_new TEXT, version_after TEXT,"
                       " file TEXT, sha256 TEXT, options TEXT, backup TEXT,"
                       " result TEXT, message TEXT,"
                       " erase_started INTEGER NOT NULL CHECK (erase_started IN (0, 1)),"
                       " pid INTEGER NOT NULL);"
                       "CREATE INDEX IF NOT EXISTS writes_by_address ON writes (address, id);";

const char kColumns[] =
    "id, started, ended, state, operation, address, model, sn, mac, version_before, "
    "version_new, version_after, file, sha256, options, backup, result, message, erase_started, pid";

// A wait on the host's clock (a simulated machine's clock does not pass for another process's lock).
void kiv_sleep_real_ms(unsigned ms) {
    struct timespec ts = {0, (long)ms * 1000000L};
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

std::string db_error(sqlite3 *db, const char *doing) {
    return std::string(doing) + ": " + (db ? sqlite3_errmsg(db) : "out of memory");
}

int exec(sqlite3 *db, const char *sql, const char *doing, std::string *why) {
    char *msg = nullptr;
    if (sqlite3_exec(db, sql, nullptr, nullptr, &msg) == SQLITE_OK) return 0;
    *why = std::string(doing) + ": " + (msg ? msg : sqlite3_errmsg(db));
    sqlite3_free(msg);
    return -1;
}

// One integer or text that a statement returns.
int64_t pragma_int(sqlite3 *db, const char *sql, int64_t otherwise) {
    sqlite3_stmt *st = nullptr;
    int64_t v = otherwise;
    if (sqlite3_prepare_v2(db, sql, -1, &st, nullptr) == SQLITE_OK && sqlite3_step(st) == SQLITE_ROW)
        v = sqlite3_column_int64(st, 0);
    sqlite3_finalize(st);
    return v;
}
std::string pragma_text(sqlite3 *db, const char *sql, std::string *why) {
    sqlite3_stmt *st = nullptr;
    std::string v;
    int rc = sqlite3_prepare_v2(db, sql, -1, &st, nullptr);
    if (rc == SQLITE_OK) rc = sqlite3_step(st);
    if (rc == SQLITE_ROW) {
        const unsigned char *t = sqlite3_column_text(st, 0);
        v = t ? (const char *)t : "";
    } else {
        *why = db_error(db, sql);
    }
    sqlite3_finalize(st);
    return v;
}

// A file beside the database that SQLite opens by name: absent, or a regular file of this user with no
// other name. The database itself is checked on the descriptor opened here.
bool companion_ok(int dfd, const std::string &dir, const std::string &name, std::string *why) {
    struct stat st;
    if (fstatat(dfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT) return true;
        *why = "cannot examine " + dir + "/" + name + ": " + strerror(errno);
        return false;
    }
    std::string path = dir + "/" + name;
    if (S_ISLNK(st.st_mode))
        *why = path + " is a symbolic link: refused";
    else if (!S_ISREG(st.st_mode))
        *why = path + " is not a regular file: refused";
    else if (st.st_uid != geteuid())
        *why = path + " is owned by uid " + std::to_string(st.st_uid) + ", not by this program's user (uid " +
               std::to_string(geteuid()) + "): refused";
    else if (st.st_nlink != 1)
        *why = path + " has " + std::to_string(st.st_nlink) + " names: refused";
    else
        return true;
    return false;
}

// Opens (or creates) the database file itself through the checked directory, never through a link, and
// checks it; its descriptor, or -1 (why empty: missing and not to be created).
int open_db_file(int dfd, const std::string &dir, bool create, std::string *why) {
    std::string path = dir + "/" KIV_HISTORY_FILE;
    int fd = openat(dfd, KIV_HISTORY_FILE,
                    O_RDWR | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY | (create ? O_CREAT : 0), 0600);
    if (fd < 0) {
        int e = errno;
        struct stat st;
        if (e == ENOENT && !create)
            why->clear();
        else if (fstatat(dfd, KIV_HISTORY_FILE, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode))
            *why = path + " is a symbolic link: refused";
        else
            *why = "cannot open " + path + ": " + strerror(e);
        return -1;
    }
    struct stat st;
    if (fstat(fd, &st) != 0) {
        *why = "cannot examine " + path + ": " + strerror(errno);
    } else if (!S_ISREG(st.st_mode)) {
        *why = path + " is not a regular file: refused";
    } else if (st.st_uid != geteuid()) {
        *why = path + " is owned by uid " + std::to_string(st.st_uid) + ", not by this program's user (uid " +
               std::to_string(geteuid()) + "): refused";
    } else if (st.st_nlink != 1) {
        *why = path + " has " + std::to_string(st.st_nlink) + " names: refused";
    } else {
        return fd;
    }
    close(fd);
    return -1;
}

// Milliseconds on the host's monotonic clock.
int64_t real_now_ms() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (int64_t)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

// The schema in a database just opened: made when missing, refused when a later program made it. Every
// wait for another connection's lock ends by deadline (the host's monotonic clock), however many tries
// that takes: a history that another process holds is given up after that time.
int prepare_schema(sqlite3 *db, int64_t deadline, std::string *why) {
    // Each statement waits at most for what is left of the time.
    auto left = [&] {
        int64_t n = deadline - real_now_ms();
        return n > 0 ? (int)n : 0;
    };
    // WAL: a reader never blocks a writer, nor a writer a reader; the mode stays with the file.
    // A new database is switched by the first connection that gets it alone; the others wait for it
    // (the switch does not call the busy handler when another connection holds the file).
    std::string mode;
    for (;;) {
        why->clear();
        sqlite3_busy_timeout(db, left());
        mode = pragma_text(db, "PRAGMA journal_mode=WAL", why);
        int e = sqlite3_errcode(db);
        if (!mode.empty() || (e != SQLITE_BUSY && e != SQLITE_LOCKED) || left() == 0) break;
        kiv_sleep_real_ms((unsigned)std::min(10, left()));
    }
    if (mode.empty()) return -1;
    if (mode != "wal") {
        *why = "the history cannot use write-ahead logging (journal mode " + mode + ")";
        return -1;
    }
    // Each commit reaches the disk before it returns: the started row precedes the first erase.
    if (exec(db, "PRAGMA synchronous=FULL", "setting the history's synchronous mode", why) != 0) return -1;
    sqlite3_busy_timeout(db, left());
    int64_t version = pragma_int(db, "PRAGMA user_version", -1);
    if (version < 0) return *why = db_error(db, "reading the history's schema version"), -1;
    if (version > KIV_HISTORY_SCHEMA) {
        *why = "the history has schema version " + std::to_string(version) + ", newer than this program's " +
               std::to_string(KIV_HISTORY_SCHEMA) + ": left alone";
        return -1;
    }
    if (version == KIV_HISTORY_SCHEMA) return 0;
    sqlite3_busy_timeout(db, left());
    if (exec(db, "BEGIN IMMEDIATE", "creating the history's schema", why) != 0) return -1;
    std::string sql =
        std::string(kSchema) + "PRAGMA user_version=" + std::to_string(KIV_HISTORY_SCHEMA) + ";";
    if (exec(db, sql.c_str(), "creating the history's schema", why) != 0 ||
        exec(db, "COMMIT", "creating the history's schema", why) != 0) {
        sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
        return -1;
    }
    return 0;
}

void bind_text(sqlite3_stmt *st, int i, const std::string &v) {
    if (v.empty())
        sqlite3_bind_null(st, i);
    else
        sqlite3_bind_text(st, i, v.data(), (int)v.size(), SQLITE_TRANSIENT);
}

std::string column_text(sqlite3_stmt *st, int i) {
    const unsigned char *t = sqlite3_column_text(st, i);
    return t ? std::string((const char *)t, (size_t)sqlite3_column_bytes(st, i)) : std::string();
}

kiv_history_row read_row(sqlite3_stmt *st) {
    kiv_history_row r;
    r.id = sqlite3_column_int64(st, 0);
    std::string *text[] = {&r.started,       &r.ended,  &r.state,  &r.operation,      &r.address,
                           &r.model,         &r.sn,     &r.mac,    &r.version_before, &r.version_new,
                           &r.version_after, &r.file,   &r.sha256, &r.options,        &r.backup,
                           &r.result,        &r.message};
    for (int i = 0; i < 17; i++) *text[i] = column_text(st, i + 1);
    r.erase_started = sqlite3_column_int64(st, 18) != 0;
    r.pid = sqlite3_column_int64(st, 19);
    return r;
}

// Inserts row with its every field; its id in row->id.
int insert_row(kiv_history *h, kiv_history_row *row, std::string *why) {
    std::string sql = std::string("INSERT INTO writes (") + (kColumns + 4) +
                      ") VALUES (?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?)";
    sqlite3_stmt *st = nullptr;
    if (sqlite3_prepare_v2(h->db, sql.c_str(), -1, &st, nullptr) != SQLITE_OK)
        return *why = db_error(h->db, "writing the history"), -1;
    const std::string *text[] = {
        &row->started,       &row->ended,  &row->state,  &row->operation,      &row->address,
        &row->model,         &row->sn,     &row->mac,    &row->version_before, &row->version_new,
        &row->version_after, &row->file,   &row->sha256, &row->options,        &row->backup,
        &row->result,        &row->message};
    for (int i = 0; i < 17; i++) bind_text(st, i + 1, *text[i]);
    sqlite3_bind_int(st, 18, row->erase_started ? 1 : 0);
    sqlite3_bind_int64(st, 19, row->pid);
    int rc = sqlite3_step(st);
    sqlite3_finalize(st);
    if (rc != SQLITE_DONE) return *why = db_error(h->db, "writing the history"), -1;
    row->id = sqlite3_last_insert_rowid(h->db);
    return 0;
}

} // namespace

std::string kiv_history_dir() {
    return kiv_port_state_dir();
}

kiv_history *kiv_history_open_in(const char *dir, bool checked, bool create, std::string *why,
                                 unsigned busy_ms) {
    why->clear();
    int64_t deadline = real_now_ms() + busy_ms;
    int dfd = kiv_root_dir_open(dir, "history directory", checked ? 1 : 0, why);
    if (dfd < 0) return nullptr;
    std::string d = dir;
    bool ok = true;
    for (const char *tail : {"-wal", "-shm", "-journal"})
        ok = ok && companion_ok(dfd, d, KIV_HISTORY_FILE + std::string(tail), why);
    int fd = ok ? open_db_file(dfd, d, create, why) : -1;
    ok = ok && fd >= 0;
    close(dfd);
    if (!ok) {
        if (fd >= 0) close(fd);
        return nullptr;
    }
    auto *h = new kiv_history;
    h->path = d + "/" KIV_HISTORY_FILE;
    int rc = sqlite3_open_v2(h->path.c_str(), &h->db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOFOLLOW, nullptr);
    // The file SQLite opened is the one checked above.
    struct stat mine, theirs;
    if (rc == SQLITE_OK && (fstat(fd, &mine) != 0 || lstat(h->path.c_str(), &theirs) != 0 ||
                            mine.st_dev != theirs.st_dev || mine.st_ino != theirs.st_ino)) {
        *why = h->path + " changed while it was opened: refused";
        rc = SQLITE_CANTOPEN;
    } else if (rc != SQLITE_OK) {
        *why = db_error(h->db, ("cannot open " + h->path).c_str());
    }
    close(fd);
    if (rc != SQLITE_OK || prepare_schema(h->db, deadline, why) != 0) {
        if (why->find(h->path) == std::string::npos) *why = h->path + ": " + *why;
        kiv_history_close(h);
        return nullptr;
    }
    sqlite3_busy_timeout(h->db, (int)busy_ms);
    return h;
}

kiv_history *kiv_history_open(bool create, std::string *why) {
    return kiv_history_open_in(kiv_history_dir().c_str(), !kiv_port_simulated(), create, why);
}

void kiv_history_close(kiv_history *h) {
    if (!h) return;
    sqlite3_close(h->db);
    delete h;
}

std::string kiv_history_path(const kiv_history *h) {
    return h->path;
}

std::string kiv_history_now() {
    time_t t = time(nullptr);
    struct tm tm;
    gmtime_r(&t, &tm);
    char b[32];
    strftime(b, sizeof b, "%Y-%m-%dT%H:%M:%SZ", &tm);
    return b;
}

int kiv_history_begin(kiv_history *h, kiv_history_row *row, std::string *why) {
    row->started = kiv_history_now();
    row->ended.clear();
    row->state = "started";
    row->erase_started = true;
    row->result.clear();
    row->pid = getpid();
    return insert_row(h, row, why);
}

int kiv_history_add_ended(kiv_history *h, kiv_history_row *row, std::string *why) {
    row->started = row->ended = kiv_history_now();
    row->state = "ended";
    row->erase_started = false;
    row->pid = getpid();
    return insert_row(h, row, why);
}

int kiv_history_end(kiv_history *h, kiv_history_row *row, std::string *why) {
    row->ended = kiv_history_now();
    row->state = "ended";
    // Only what is known: a field left empty keeps what the started row holds.
    const char *sql =
        "UPDATE writes SET ended = ?1, state = 'ended', result = ?2,"
        " message = coalesce(?3, message), version_after = ?4,"
        " model = coalesce(?5, model), sn = coalesce(?6, sn), mac = coalesce(?7, mac),"
        " version_before = coalesce(?8, version_before), version_new = coalesce(?9, version_new),"
        " backup = coalesce(?10, backup), file = coalesce(?11, file)"
        " WHERE id = ?12";
    sqlite3_stmt *st = nullptr;
    if (sqlite3_prepare_v2(h->db, sql, -1, &st, nullptr) != SQLITE_OK)
        return *why = db_error(h->db, "completing the history's row"), -1;
    const std::string *text[] = {&row->ended,       &row->result, &row->message, &row->version_after,
                                 &row->model,       &row->sn,     &row->mac,     &row->version_before,
                                 &row->version_new, &row->backup, &row->file};
    for (int i = 0; i < 11; i++) bind_text(st, i + 1, *text[i]);
    sqlite3_bind_int64(st, 12, row->id);
    int rc = sqlite3_step(st);
    sqlite3_finalize(st);
    if (rc != SQLITE_DONE) return *why = db_error(h->db, "completing the history's row"), -1;
    if (sqlite3_changes(h->db) != 1) return *why = "the history has no row " + std::to_string(row->id), -1;
    return 0;
}

namespace {

int select_rows(kiv_history *h, const std::string &where, const std::vector<std::string> &binds,
                std::vector<kiv_history_row> *rows, std::string *why) {
    std::string sql = std::string("SELECT ") + kColumns + " FROM writes " + where;
    sqlite3_stmt *st = nullptr;
    if (sqlite3_prepare_v2(h->db, sql.c_str(), -1, &st, nullptr) != SQLITE_OK)
        return *why = db_error(h->db, "reading the history"), -1;
    for (size_t i = 0; i < binds.size(); i++) bind_text(st, (int)i + 1, binds[i]);
    int rc;
    while ((rc = sqlite3_step(st)) == SQLITE_ROW) rows->push_back(read_row(st));
    sqlite3_finalize(st);
    if (rc != SQLITE_DONE) return *why = db_error(h->db, "reading the history"), -1;
    return 0;
}

} // namespace

int kiv_history_rows(kiv_history *h, const std::vector<std::string> &addresses,
                     std::vector<kiv_history_row> *rows, std::string *why) {
    std::string where;
    for (size_t i = 0; i < addresses.size(); i++) where += (i ? ", ?" : "WHERE address IN (?");
    if (!addresses.empty()) where += ")";
    return select_rows(h, where + " ORDER BY id", addresses, rows, why);
}

int kiv_history_last(kiv_history *h, const std::string &address, kiv_history_row *row, std::string *why) {
    std::vector<kiv_history_row> v;
    if (select_rows(h, "WHERE address = ?1 AND erase_started = 1 ORDER BY id DESC LIMIT 1", {address}, &v,
                    why) != 0)
        return -1;
    if (v.empty()) return 0;
    *row = v[0];
    return 1;
}

int kiv_history_last_ended(kiv_history *h, std::vector<kiv_history_row> *rows, std::string *why) {
    return select_rows(h,
                       "WHERE id IN (SELECT max(id) FROM writes WHERE state = 'ended' AND erase_started = 1"
                       " GROUP BY address)"
                       " ORDER BY address",
                       {}, rows, why);
}

std::string kiv_history_sha256(const void *bytes, size_t len) {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    if (EVP_Digest(bytes, len, md, &n, EVP_sha256(), nullptr) != 1 || n != 32) return "";
    char hex[65];
    for (unsigned i = 0; i < 32; i++) snprintf(hex + 2 * i, 3, "%02x", md[i]);
    return hex;
}

std::string kiv_history_file_sha256(const char *path) {
    int fd = open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) return "";
    EVP_MD_CTX *ctx = EVP_MD_CTX_new();
    bool ok = ctx && EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr) == 1;
    char buf[65536];
    for (;;) {
        if (!ok) break;
        ssize_t n = read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) ok = false;
        if (n <= 0) break;
        ok = EVP_DigestUpdate(ctx, buf, (size_t)n) == 1;
    }
    close(fd);
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    ok = ok && EVP_DigestFinal_ex(ctx, md, &n) == 1 && n == 32;
    EVP_MD_CTX_free(ctx);
    if (!ok) return "";
    char hex[65];
    for (unsigned i = 0; i < 32; i++) snprintf(hex + 2 * i, 3, "%02x", md[i]);
    return hex;
}
