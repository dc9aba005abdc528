// Card locks and the machine-wide lock of the port-I/O configuration mechanism.
//
// The lock files live in a directory that only root can write (/run/kiv on hardware), or in the machine
// directory of a simulated machine. A lock file is never reached through a symbolic link, never written
// unless it is a regular file of this program's user with no other name, and never truncated: a planted
// link or file cannot make a root run overwrite anything. Each process holds its own open file
// description of each lock file (flock belongs to the description, so a forked child that used its
// parent's would share its parent's lock instead of being excluded by it), and no wait for a lock is
// unbounded.
#include "kiv.h"
#include "kiv_lock.h"
#include "kiv_internal.h"
#include "port/port.h"

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <map>
#include <pthread.h>
#include <csignal>
#include <string>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

namespace {

std::string format(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
std::string format(const char *fmt, ...) {
    char buf[4400];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    return buf;
}

// Creates a missing directory and its missing parents with mode 0755 (exactly: the umask does not narrow
// it). 0 when the directory exists afterwards.
int make_dirs(const std::string &dir) {
    for (size_t at = 1; at <= dir.size(); at++) {
        if (at < dir.size() && dir[at] != '/') continue;
        std::string part = dir.substr(0, at);
        if (mkdir(part.c_str(), 0755) == 0) {
            if (chmod(part.c_str(), 0755) != 0) return -1;
        } else if (errno != EEXIST) {
            return -1;
        }
    }
    return 0;
}

} // namespace

namespace {

// Opens dir, never through a symbolic link, and checks it: owned by uid owner (or root, with or_root),
// writable by neither group nor others. -1 with the reason in why, and with errno that of the open when
// the open failed (else 0).
int open_owned_dir(const char *dir, const char *what, unsigned owner, bool or_root, std::string *why) {
    // O_NOFOLLOW and lstat look at the last component only when no slash ends the name: "link/" names the
    // directory the link points to. The name is opened without its trailing slashes ("/" stays "/").
    std::string name = dir;
    while (name.size() > 1 && name.back() == '/') name.pop_back();
    int fd = open(name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) {
        int e = errno;
        struct stat st;
        if (lstat(name.c_str(), &st) == 0 && S_ISLNK(st.st_mode))
            *why = format("the %s %s is a symbolic link: refused", what, dir);
        else
            *why = format("cannot open the %s %s: %s", what, dir, strerror(e));
        errno = e;
        return -1;
    }
    struct stat st;
    std::string owners = owner == 0 ? std::string("root")
                         : or_root  ? format("root or this program's user (uid %u)", owner)
                                    : format("uid %u", owner);
    if (fstat(fd, &st) != 0) {
        *why = format("cannot examine the %s %s: %s", what, dir, strerror(errno));
    } else if (st.st_uid != owner && !(or_root && st.st_uid == 0)) {
        *why = format("the %s %s is owned by uid %u, not by %s: refused", what, dir, (unsigned)st.st_uid,
                      owners.c_str());
    } else if (st.st_mode & 022) {
        *why = format("the %s %s is writable by group or others (mode %04o): refused", what, dir,
                      (unsigned)(st.st_mode & 07777));
    } else {
        return fd;
    }
    close(fd);
    errno = 0;
    return -1;
}

} // namespace

int kiv_owned_dir_open(const char *dir, const char *what, unsigned owner, std::string *why) {
    return open_owned_dir(dir, what, owner, true, why);
}

namespace {

// The lock directory's rules for a directory named what: checked, or (a simulated machine's directory) only
// opened. A refusal for lack of privilege is noted for the locks when locks is set.
int program_dir_open(const char *dir, const char *what, int checked, unsigned owner, bool locks,
                     std::string *why) {
    if (!checked) {
        int fd = open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd >= 0) return fd;
        int e = errno;
        *why = format("cannot open the %s %s: %s", what, dir, strerror(e));
        if (locks && kiv_privilege_refused(e)) kiv_privilege_note(KIV_PRIV_LOCKS);
        errno = e;
        return -1;
    }
    int fd = open_owned_dir(dir, what, owner, false, why);
    if (fd < 0 && errno == ENOENT) {
        if (make_dirs(dir) != 0) {
            int e = errno;
            if (locks && kiv_privilege_refused(e)) kiv_privilege_note(KIV_PRIV_LOCKS);
            *why = format("cannot create the %s %s: %s", what, dir, strerror(e));
            errno = e;
            return -1;
        }
        fd = open_owned_dir(dir, what, owner, false, why);
    }
    if (locks && fd < 0 && errno && kiv_privilege_refused(errno)) kiv_privilege_note(KIV_PRIV_LOCKS);
    return fd;
}

} // namespace

int kiv_lock_dir_open(const char *dir, int checked, unsigned owner, std::string *why) {
    return program_dir_open(dir, "lock directory", checked, owner, true, why);
}

int kiv_root_dir_open(const char *dir, const char *what, int checked, std::string *why) {
    return program_dir_open(dir, what, checked, 0, false, why);
}

namespace {

// The directory of the process's lock files, opened: checked on hardware, as it is under the simulator.
int lock_dir_fd(std::string *why) {
    return kiv_lock_dir_open(kiv_port_lock_dir(), !kiv_port_simulated(), 0, why);
}

// A lock file, opened for reading and writing (created, mode 0600, when missing); -1 with the reason on
// failure. *created tells whether this open made the file.
int open_lock_file(int dirfd, const char *name, bool *created, std::string *why) {
    *created = false;
    int fd = -1;
    for (int tries = 0; fd < 0; tries++) {
        fd = openat(dirfd, name, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd >= 0) {
            *created = true;
            break;
        }
        if (errno == EEXIST)
            fd = openat(dirfd, name, O_RDWR | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
        if (fd >= 0) break;
        // Removed between the two opens: try again, a few times.
        if (errno == ENOENT && tries < 8) continue;
        if (errno == ELOOP) {
            *why = "it is a symbolic link";
        } else {
            if (kiv_privilege_refused(errno)) kiv_privilege_note(KIV_PRIV_LOCKS);
            *why = strerror(errno);
        }
        return -1;
    }
    struct stat st;
    if (fstat(fd, &st) != 0) {
        *why = strerror(errno);
    } else if (!S_ISREG(st.st_mode)) {
        *why = "it is not a regular file";
    } else if (st.st_uid != geteuid()) {
        *why = format("it is owned by uid %u, not by this program's user (uid %u)", (unsigned)st.st_uid,
                      (unsigned)geteuid());
    } else if (st.st_nlink != 1) {
        *why = "it has other names (hard links)";
    } else {
        // Nobody else opens a lock file: that is what would let another user hold it.
        if (st.st_mode & 077) (void)!fchmod(fd, 0600);
        return fd;
    }
    close(fd);
    return -1;
}

// The holder of an flock on the file, as the kernel lists it in /proc/locks; 0 when not listed.
long kernel_holder(int fd) {
    struct stat st;
    if (fstat(fd, &st) != 0) return 0;
    FILE *f = fopen("/proc/locks", "re");
    if (!f) return 0;
    char line[256];
    long pid = 0;
    while (!pid && fgets(line, sizeof line, f)) {
        // "1: FLOCK  ADVISORY  WRITE 4242 08:02:1234 0 EOF"; waiters have "->" before their type.
        char type[16], mode[16], rw[16];
        long p;
        unsigned maj, min;
        unsigned long ino;
        if (sscanf(line, "%*d: %15s %15s %15s %ld %x:%x:%lu", type, mode, rw, &p, &maj, &min, &ino) != 7)
            continue;
        if (strcmp(type, "FLOCK") == 0 && maj == major(st.st_dev) && min == minor(st.st_dev) &&
            ino == st.st_ino && p > 0)
            pid = p;
    }
    fclose(f);
    return pid;
}

// The process id the holder wrote on the first line of the file; 0 when there is none.
long written_holder(int fd) {
    char buf[32] = {};
    ssize_t n = pread(fd, buf, sizeof buf - 1, 0);
    if (n <= 0) return 0;
    char *end;
    long pid = strtol(buf, &end, 10);
    while (*end == ' ') end++;
    return pid > 0 && (*end == '\n' || *end == 0) ? pid : 0;
}

bool alive(long pid) {
    return pid > 0 && (kill((pid_t)pid, 0) == 0 || errno == EPERM);
}

// The process to name as the lock's holder. The kernel lists the process that took the lock, which may
// have ended while a child it handed the lock to holds it still: the child then wrote its own id.
long holder_pid(int fd) {
    long listed = kernel_holder(fd), written = written_holder(fd);
    if (alive(listed)) return listed;
    if (alive(written)) return written;
    return listed ? listed : written;
}

// Writes this process's id on the file's first line, in place: a longer older text is covered by spaces
// (up to a line's worth), never cut off.
void write_pid(int fd) {
    struct stat st;
    if (fstat(fd, &st) != 0) return;
    std::string text = std::to_string((long)getpid());
    long cover = std::min<long>((long)st.st_size, 24) - 1;
    if ((long)text.size() < cover) text.append((size_t)(cover - (long)text.size()), ' ');
    text += '\n';
    (void)!pwrite(fd, text.data(), text.size(), 0);
}

// Seconds a lock wait may last: KIV_LOCK_TIMEOUT, default 10. 0, or -1 with the report in err.
int lock_timeout(double *seconds, kiv_err_t *err) {
    const char *s = getenv("KIV_LOCK_TIMEOUT");
    *seconds = 10;
    if (!s || !*s) return 0;
    char *end;
    errno = 0;
    double t = strtod(s, &end);
    if (end == s || *end || errno || !std::isfinite(t) || t < 0 || t > 1e6)
        return kiv_err_set(err, nullptr, 0,
                           "KIV_LOCK_TIMEOUT must be a number of seconds from 0 to 1000000, not \"%s\"", s);
    *seconds = t;
    return 0;
}

double monotonic() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (double)ts.tv_sec + (double)ts.tv_nsec * 1e-9;
}

// flock(LOCK_EX), giving up after timeout seconds: 0, or -1 with errno (EWOULDBLOCK: still held).
int lock_bounded(int fd, double timeout) {
    int r;
    while ((r = flock(fd, LOCK_EX | LOCK_NB)) != 0 && errno == EINTR) {
    }
    if (r == 0 || errno != EWOULDBLOCK) return r;
    double deadline = monotonic() + timeout;
    long ns = 20000; // polls from 20 us, doubling up to 2 ms: a holder's pair takes microseconds
    for (;;) {
        if (flock(fd, LOCK_EX | LOCK_NB) == 0) return 0;
        if (errno != EWOULDBLOCK && errno != EINTR) return -1;
        if (monotonic() >= deadline) {
            errno = EWOULDBLOCK;
            return -1;
        }
        struct timespec ts = {0, ns};
        nanosleep(&ts, nullptr);
        ns = std::min(ns * 2, 2000000L);
    }
}

void card_name(pci_dev_t dev, char *buf, size_t len) {
    snprintf(buf, len, "%04x:%02x:%02x.%x", dev->domain, dev->bus, dev->dev, dev->func);
}

// Card locks this process holds, by lock-file path. The descriptors stay open (and the locks held) until
// the process ends. A forked child starts with none: the descriptors it inherited are its parent's.
struct Held {
    pid_t owner = 0;
    std::map<std::string, int> fds;
    // In a forked child, the parent's: copies of its open files, until the child takes one over
    // (kiv_lock_card_inherited) or takes a lock of its own.
    std::map<std::string, int> inherited;
};
// Closing a copy leaves the parent's lock alone (an unlock through it would not).
void close_inherited(Held &h) {
    for (auto &p : h.inherited) close(p.second);
    h.inherited.clear();
}
Held &held() {
    static Held h;
    if (h.owner != getpid()) {
        close_inherited(h);
        h.inherited = std::move(h.fds);
        h.fds.clear();
        h.owner = getpid();
    }
    return h;
}

} // namespace

void kiv_card_lock_path(pci_dev_t dev, char *buf, size_t len) {
    char name[32];
    card_name(dev, name, sizeof name);
    snprintf(buf, len, "%s/kiv-card-%s.lock", kiv_port_lock_dir(), name);
}

int kiv_try_lock_card(pci_dev_t dev, kiv_err_t *err) {
    kiv_err_clear(err);
    if (kiv_port_select(err) != 0) return -1; // the lock directory is the backend's
    char path[4096], name[32];
    kiv_card_lock_path(dev, path, sizeof path);
    card_name(dev, name, sizeof name);
    Held &h = held();
    close_inherited(h);
    if (h.fds.count(path)) return 0;
    std::string why;
    int dirfd = lock_dir_fd(&why);
    if (dirfd < 0) return kiv_err_set(err, nullptr, 0, "card %s: %s", name, why.c_str());
    std::string file = std::string("kiv-card-") + name + ".lock";
    bool created;
    int fd = open_lock_file(dirfd, file.c_str(), &created, &why);
    close(dirfd);
    if (fd < 0)
        return kiv_err_set(err, nullptr, 0, "card %s: cannot open its lock file %s: %s", name, path,
                           why.c_str());
    int r;
    while ((r = flock(fd, LOCK_EX | LOCK_NB)) != 0 && errno == EINTR) {
    }
    if (r != 0) {
        int e = errno;
        if (e == EWOULDBLOCK) {
            long pid = holder_pid(fd);
            // A holder that has just taken it may not have written its id yet: give it a moment.
            for (int i = 0; i < 50 && !pid; i++) {
                struct timespec ts = {0, 2000000};
                nanosleep(&ts, nullptr);
                pid = holder_pid(fd);
            }
            if (pid)
                kiv_err_set(err, nullptr, 0, "card %s is in use by process %ld", name, pid);
            else
                kiv_err_set(err, nullptr, 0, "card %s is in use by another process", name);
        } else {
            kiv_err_set(err, nullptr, 0, "card %s: cannot lock %s: %s", name, path, strerror(e));
        }
        close(fd);
        return -1;
    }
    // Who holds it, for an operator who looks (the kernel's list of locks is what the refusals name).
    write_pid(fd);
    h.fds[path] = fd;
    return 0;
}

int kiv_lock_card_inherited(pci_dev_t dev) {
    char path[4096];
    kiv_card_lock_path(dev, path, sizeof path);
    Held &h = held();
    auto it = h.inherited.find(path);
    if (it == h.inherited.end()) return -1;
    int fd = it->second;
    h.fds[path] = fd;
    h.inherited.erase(it);
    // The other cards are not this process's: their copies would keep them locked after the parent ends.
    close_inherited(h);
    // Named as the holder once the parent that took the lock has ended.
    write_pid(fd);
    return 0;
}

void kiv_lock_drop_inherited(void) {
    close_inherited(held());
}

// ---------------------------------------------------------------------------------------------------------
// The port-I/O method's address latch

namespace {

struct PortLock {
    int fd = -1;
    std::string dir; // the lock directory the descriptor belongs to
    int depth = 0;   // how many kiv_iocf8_lock() calls are not yet undone
};
PortLock the_port_lock;

// A forked child: the descriptor is its parent's (close, never unlock, the copy), and so is the depth.
// Done at the fork rather than by comparing process ids at every call: a dump through the ports locks and
// unlocks for each of its thousands of accesses, and getpid is a system call each time.
void forget_parents_port_lock() {
    if (the_port_lock.fd >= 0) close(the_port_lock.fd);
    the_port_lock.fd = -1;
    the_port_lock.depth = 0;
}

// Null when forks of this process cannot be watched (the lock would then be shared with a child unseen).
PortLock *port_lock(kiv_err_t *err) {
    static const bool watched = pthread_atfork(nullptr, nullptr, forget_parents_port_lock) == 0;
    if (!watched) {
        kiv_err_set(err, nullptr, 0, "configuration ports: cannot watch for forks of this process");
        return nullptr;
    }
    return &the_port_lock;
}

} // namespace

int kiv_iocf8_lock(kiv_err_t *err) {
    if (kiv_port_select(err) != 0) return -1; // the lock directory is the backend's
    PortLock *lp = port_lock(err);
    if (!lp) return -1;
    PortLock &l = *lp;
    if (l.depth > 0) {
        l.depth++;
        return 0;
    }
    const char *dir = kiv_port_lock_dir();
    std::string path = std::string(dir) + "/kiv-iocf8.lock";
    double timeout;
    if (l.fd < 0 || l.dir != dir) {
        // A setting that cannot be used is reported at once, not at the first wait.
        if (lock_timeout(&timeout, err) != 0) return -1;
        if (l.fd >= 0) close(l.fd);
        l.fd = -1;
        l.dir = dir;
        std::string why;
        int dirfd = lock_dir_fd(&why);
        if (dirfd < 0) return kiv_err_set(err, nullptr, 0, "configuration ports: %s", why.c_str());
        bool created;
        l.fd = open_lock_file(dirfd, "kiv-iocf8.lock", &created, &why);
        close(dirfd);
        if (l.fd < 0)
            return kiv_err_set(err, nullptr, 0, "cannot open the configuration-port lock file %s: %s",
                               path.c_str(), why.c_str());
    }
    if (lock_timeout(&timeout, err) != 0) return -1;
    if (lock_bounded(l.fd, timeout) != 0) {
        if (errno != EWOULDBLOCK)
            return kiv_err_set(err, nullptr, 0, "cannot lock %s: %s", path.c_str(), strerror(errno));
        long pid = kernel_holder(l.fd);
        std::string who = pid ? format("process %ld", pid) : std::string("another process");
        return kiv_err_set(err, nullptr, 0,
                           "the configuration ports are in use by %s: %s still held after %g seconds "
                           "(KIV_LOCK_TIMEOUT)",
                           who.c_str(), path.c_str(), timeout);
    }
    l.depth = 1;
    return 0;
}

void kiv_iocf8_lock() {
    kiv_err_t err;
    if (kiv_iocf8_lock(&err) != 0) kiv_report(&err);
}

void kiv_iocf8_unlock() {
    // A depth above 0 means a lock was taken, so forks are watched: no need to ask again.
    PortLock &l = the_port_lock;
    if (l.depth == 0 || --l.depth > 0) return;
    if (l.fd >= 0) flock(l.fd, LOCK_UN);
}
