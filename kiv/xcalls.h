// Error reporting and error-checking system-call wrappers.
//
// A wrapper either returns the call's result or writes one report line on standard error
// ("ERROR:" [file ":" line ":"] message "\n") and ends the process with exit status 1.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <sys/types.h>
#include <sys/socket.h>
#include <netdb.h>

// Windows runtime open flags kept by the library's callers; mapped onto the native flags here.
#define KIV_O_BINARY 0x8000
#define KIV_O_CREAT_WIN 0x100

[[gnu::format(printf, 4, 5)]] void handle_error_func(int has_error, const char *file, int line,
                                                     const char *fmt, ...);
[[noreturn, gnu::format(printf, 1, 2)]] void fatal_error_func(const char *fmt, ...);
// Called with the message (without "ERROR:" and location) before a fatal report ends the process, for a
// program that must still complete its own output (a JSON document); null removes it.
void kiv_set_fatal_hook(void (*hook)(const char *message));

// ---------------------------------------------------------------------------------------------------------
// Failures
//
// Every library function that can fail takes a kiv_err_t * as its last argument and returns 0 (or what it
// found: an offset, a count) on success, -1 with the record filled on a failure; the name is the same as
// that of its fatal form, where one is kept (the overload without the record, a thin wrapper that reports
// with kiv_report and ends the process). The record keeps the text and where the failure arose, so that
// the report is the same line the fatal form has always written. The library ends no process by itself
// otherwise: whether a failure ends the program is the program's choice, at its edge.
struct kiv_err_t {
    const char *file; // source file of the failure; null for a report without a location
    int line;
    int plain;       // the text is the whole report, written as it is (no "ERROR:", no location, no hook)
    int code;        // the kind of failure, where a function names kinds its callers answer apart; else 0
    char text[4352]; // the report's message; "" while nothing failed
};
// Empties the record (no failure).
void kiv_err_clear(kiv_err_t *err);
// Fills the record (err may be null) and returns -1, so that a returning form can end with
// `return kiv_err(err, ...)`.
[[gnu::format(printf, 4, 5)]] int kiv_err_set(kiv_err_t *err, const char *file, int line, const char *fmt,
                                              ...);
[[gnu::format(printf, 2, 3)]] int kiv_err_plain(kiv_err_t *err, const char *fmt, ...);
#define kiv_err(err, ...) kiv_err_set(err, __FILE__, __LINE__, __VA_ARGS__)
// The one report routine: writes the record's report on standard error and ends the process with status 1.
// A report with "ERROR:" first calls the fatal hook (kiv_set_fatal_hook) with the message.
[[noreturn]] void kiv_report(const kiv_err_t *err);
// Writes the record's report on standard error (as kiv_report, without the hook) and goes on.
void kiv_err_print(const kiv_err_t *err);

// ---------------------------------------------------------------------------------------------------------
// The library's own messages
//
// Warnings and progress lines that are no failure (a card that opens, but not as it should; the steps of a
// handoff; one line per erased sector) are not written by the library: they are handed to one log callback,
// which the program may set, as the text to write (its line end included, when it has one). Without one,
// or after kiv_set_log(nullptr), the text goes to standard error as it is. Failures are not messages: they
// are returned in an error record, and the program reports them.
enum kiv_log_level {
    KIV_LOG_WARNING,  // the library goes on, but something is not as it should be
    KIV_LOG_INFO,     // a step of a long operation
    KIV_LOG_PROGRESS, // the erase lines and program dots of an EEPROM write, which a progress bar replaces
    KIV_LOG_DEBUG,    // what only a verbose run shows (the choice of the configuration-access method)
};
typedef void (*kiv_log_fn)(kiv_log_level level, const char *text);
void kiv_set_log(kiv_log_fn fn);
[[gnu::format(printf, 2, 3)]] void kiv_log(kiv_log_level level, const char *fmt, ...);

// ---------------------------------------------------------------------------------------------------------
// Texts from outside
//
// A text that the program did not write itself (a version string of a firmware file, a card's identity
// strings, a name read from a file or a directory) as the text output shows it: control characters
// escaped ("\x1b", "\r", "\n", "\t"; the C1 controls U+0080 to U+009F, and bytes that are not UTF-8,
// as "\xNN" per byte), so that no such text can move the cursor, clear the screen or start a line of
// its own. Everything else, UTF-8 included, stays as it is. JSON output escapes for itself.
std::string kiv_escaped(const char *text, size_t len);
std::string kiv_escaped(const std::string &text);

// ---------------------------------------------------------------------------------------------------------
// Lack of privilege
//
// A refusal or a cut-short read for lack of privilege is said once per kind, in a sentence of its own
// after the report it caused (or, when none follows, as the process ends), naming what would allow it.
enum kiv_privilege {
    KIV_PRIV_PORTS,  // port I/O (ioperm/iopl): root or CAP_SYS_RAWIO
    KIV_PRIV_MEMORY, // physical memory (/dev/mem, a BAR's resource file)
    KIV_PRIV_CONFIG, // configuration space past its first 64 bytes (the kernel's config files)
    KIV_PRIV_LOCKS,  // the directory of the card locks
    // Refused to root as well, by a kernel that is locked down (UEFI Secure Boot):
    KIV_PRIV_LOCKED_PORTS,        // port I/O
    KIV_PRIV_LOCKED_MEMORY,       // physical memory: /dev/mem, a BAR's resource file
    KIV_PRIV_LOCKED_CONFIG_WRITE, // a configuration write through the kernel's config files
    KIV_PRIV_COUNT
};
// The sentence, as it is written.
const char *kiv_privilege_text(kiv_privilege what);
// Notes that an access of this kind was refused or cut short for lack of privilege.
void kiv_privilege_note(kiv_privilege what);
// Notes that an access of a KIV_PRIV_LOCKED_ kind was refused by a kernel locked down in mode ("integrity"
// or "confidentiality"); iommu tells whether the machine has an IOMMU, through which the vfio method
// reaches the cards. The sentence names the mode and the method that works, or else the remedy.
void kiv_lockdown_note(kiv_privilege what, const char *mode, int iommu);

// Report at the caller's position when cond is true.
#define kiv_error_if(cond, ...) handle_error_func((cond) ? 1 : 0, __FILE__, __LINE__, __VA_ARGS__)
#define kiv_fatal(...) handle_error_func(1, __FILE__, __LINE__, __VA_ARGS__)

void *xmalloc(size_t len);
void *xrealloc(void *oldptr, size_t newlen);

int kiv_xsocket(int family, int type, int proto);
void kiv_xlisten(int s, int backlog);
ssize_t kiv_xrecv(int s, void *addr, size_t len, int flags);
void kiv_xsend(int s, const void *addr, size_t len, int flags);
struct hostent *kiv_xgethostbyname(const char *host);
int kiv_xxbind(const char *file, int line, int fd, const struct sockaddr *addr, socklen_t addrlen);
void kiv_xconnect(int s, const struct sockaddr *addr, socklen_t addrlen);
int kiv_xaccept(int s, struct sockaddr *addr, socklen_t *addrlen);
// flags are the native open flags; mode is used only with O_CREAT.
int kiv_xopen(const char *path, int flags, ...);
ssize_t kiv_xread(int fd, void *addr, size_t len);
ssize_t kiv_xxwrite(const char *file, int line, int fd, const void *buf, size_t n);
ssize_t kiv_xpartwrite(int fd, const void *buf, size_t n);
void kiv_xxsystem(const char *file, int line, const char *command);
void kiv_xxsystemp(const char *file, int line, const char *argv0, const char *command);
ssize_t kiv_xxpwrite(const char *file, int line, int fd, const void *buf, size_t n, long offset);
ssize_t kiv_xxfullpread(const char *file, int line, int fd, void *buf, size_t nbytes, long offset);
ssize_t kiv_xxpread(const char *file, int line, int fd, void *buf, size_t nbytes, long offset);
// The returning forms of the positioned transfers: the count, or -1 with the report in err.
ssize_t kiv_pwrite(const char *file, int line, int fd, const void *buf, size_t n, long offset,
                   kiv_err_t *err);
ssize_t kiv_fullpread(const char *file, int line, int fd, void *buf, size_t nbytes, long offset,
                      kiv_err_t *err);

void kiv_xfullrecv(int fd, void *buf, size_t len, int flags);
void kiv_xfullread(int fd, void *buf, size_t len);
// Writes "inet:a.b.c.d:port" for IPv4, else "family=N:???", into buf (at most 32 bytes with the NUL).
char *straddr(const struct sockaddr *addr, int addrlen, char *buf);

uint64_t kiv_xget_usecs();

#define kiv_xbind(fd, addr, len) kiv_xxbind(__FILE__, __LINE__, fd, addr, len)
#define kiv_xwrite(fd, buf, n) kiv_xxwrite(__FILE__, __LINE__, fd, buf, n)
#define kiv_xsystem(cmd) kiv_xxsystem(__FILE__, __LINE__, cmd)
#define kiv_xsystemp(argv0, cmd) kiv_xxsystemp(__FILE__, __LINE__, argv0, cmd)
#define kiv_xpwrite(fd, buf, n, off) kiv_xxpwrite(__FILE__, __LINE__, fd, buf, n, off)
#define kiv_xfullpread(fd, buf, n, off) kiv_xxfullpread(__FILE__, __LINE__, fd, buf, n, off)
#define kiv_xpread(fd, buf, n, off) kiv_xxpread(__FILE__, __LINE__, fd, buf, n, off)
