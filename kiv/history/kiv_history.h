// The history of writes: one row per card for every run that may write a card's EEPROM, kept in an SQLite
// database on the host (history.db in the port layer's state directory: /var/lib/kiv on hardware, the
// machine directory under the simulator).
//
// A row is written with the state "started" before the card's first erase and completed ("ended", with
// its result) when the card's work ends, by the process that does the card's work. A row left "started"
// is a write that never finished: the process died (SIGKILL, a power cut) between the two. The database
// runs in WAL mode with a busy timeout, so that parallel writers and a reader never fail on a lock, and
// every commit is synchronous: the "started" row is on disk before the erase begins.
//
// The directory is checked as the lock directory is (on hardware: root's, writable by nobody else, no
// link); the database and its companion files (-wal, -shm, -journal) are never reached through a link,
// and must be regular files of this program's user with no other name. A history that cannot be opened
// or written is the caller's warning, never a reason to stop.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// The database's file name in its directory.
#define KIV_HISTORY_FILE "history.db"
// The version of the schema (PRAGMA user_version).
#define KIV_HISTORY_SCHEMA 1
// How long a statement waits for another connection's lock before it fails, and how long an open waits for
// the locks it needs in all.
#define KIV_HISTORY_BUSY_MS 30000

// One write of one card. Text fields are "" when not known (stored as NULL).
struct kiv_history_row {
    int64_t id = 0;
    std::string started;   // UTC, "YYYY-MM-DDTHH:MM:SSZ": when the row was written
    std::string ended;     // the same, "" while the state is "started"
    std::string state;     // "started" or "ended"
    std::string operation; // "upgrade" or "restore"
    std::string address;   // the card's PCI address, DDDD:BB:DD.F
    std::string model, sn, mac;
    std::string version_before; // the firmware the card ran before the run
    std::string version_new;    // the firmware the run writes
    std::string version_after;  // what the card holds once the run ended ("" when unknown)
    std::string file;           // the image or backup file written from
    std::string sha256;         // of that file's bytes, lower-case hexadecimal
    std::string options;        // the command line, after the program's name
    std::string backup;         // the file that holds the card's bytes before the run
    std::string result;         // the card's result word ("programmed", "failed", ...), "" while started
    std::string message;        // the card's message
    bool erase_started = false; // the card's first erase began (the row was written as "started")
    int64_t pid = 0;            // the process that did the card's work
};

struct kiv_history; // an open history

// The directory the history lives in (the port layer's state directory) and whether it is checked (on
// hardware).
std::string kiv_history_dir();
// Opens the history in dir (create: made with its schema when missing). checked: dir follows the lock
// directory's rules (kiv_root_dir_open). Null with the reason in why; with create unset, a missing
// database is null with why empty. busy_ms: how long the open waits for other connections' locks in all,
// and each later statement for one.
kiv_history *kiv_history_open_in(const char *dir, bool checked, bool create, std::string *why,
                                 unsigned busy_ms = KIV_HISTORY_BUSY_MS);
// The same in kiv_history_dir(), checked on hardware.
kiv_history *kiv_history_open(bool create, std::string *why);
void kiv_history_close(kiv_history *h);
// The database's path.
std::string kiv_history_path(const kiv_history *h);

// Writes row as "started" (its started time, pid and state set here); its id in row->id. 0, or -1 with
// the reason.
int kiv_history_begin(kiv_history *h, kiv_history_row *row, std::string *why);
// Completes the row row->id: state "ended", the ended time, and every field of row that is not empty.
int kiv_history_end(kiv_history *h, kiv_history_row *row, std::string *why);
// Writes a row that is complete at once (a card left alone before its first erase).
int kiv_history_add_ended(kiv_history *h, kiv_history_row *row, std::string *why);

// The rows, oldest first: every one, or those of the given addresses.
int kiv_history_rows(kiv_history *h, const std::vector<std::string> &addresses,
                     std::vector<kiv_history_row> *rows, std::string *why);
// The last write of a card (its last row whose erase started); 1 when there is one, 0 when none, -1 on
// failure.
int kiv_history_last(kiv_history *h, const std::string &address, kiv_history_row *row, std::string *why);
// Each card's last completed write (its last ended row whose erase started), by address.
int kiv_history_last_ended(kiv_history *h, std::vector<kiv_history_row> *rows, std::string *why);

// The time now as the rows give it.
std::string kiv_history_now();
// The SHA-256 of a file's bytes (lower-case hexadecimal), "" when it cannot be read.
std::string kiv_history_file_sha256(const char *path);
// The SHA-256 of bytes.
std::string kiv_history_sha256(const void *bytes, size_t len);
