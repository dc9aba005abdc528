// Card locks and the machine-wide lock of the port-I/O configuration mechanism.
#include "kiv.h"
#include "port/port.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <map>
#include <string>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Locks this process holds, by lock-file path. The descriptors stay open (and the locks held) until the
// process ends.
std::map<std::string, int> &held() {
    static std::map<std::string, int> m;
    return m;
}

// Opens (creating the directory and the file where missing) a lock file; -1 with errno set on failure.
int open_lock_file(const std::string &path) {
    int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0 && errno == ENOENT) {
        // The directory and any missing parent (a minimal system may have no /run at all).
        std::string dir = path.substr(0, path.rfind('/'));
        for (size_t at = 1; at <= dir.size(); at++) {
            if (at < dir.size() && dir[at] != '/') continue;
            if (mkdir(dir.substr(0, at).c_str(), 0755) != 0 && errno != EEXIST) return -1;
        }
        fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    }
    // A lock file that another user created may be readable only; flock works on it all the same.
    if (fd < 0 && errno == EACCES) fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    return fd;
}

// The holder's process id as it wrote it into the lock file; 0 when it cannot be read.
long holder_pid(int fd) {
    char buf[32] = {};
    ssize_t n = pread(fd, buf, sizeof buf - 1, 0);
    if (n <= 0) return 0;
    char *end;
    long pid = strtol(buf, &end, 10);
    return pid > 0 && (*end == '\n' || *end == 0) ? pid : 0;
}

void card_name(pci_dev_t dev, char *buf, size_t len) {
    snprintf(buf, len, "%04x:%02x:%02x.%x", dev->domain, dev->bus, dev->dev, dev->func);
}

} // namespace

void kiv_card_lock_path(pci_dev_t dev, char *buf, size_t len) {
    char name[32];
    card_name(dev, name, sizeof name);
    snprintf(buf, len, "%s/kiv-card-%s.lock", kiv_port_lock_dir(), name);
}

int kiv_try_lock_card(pci_dev_t dev, char *err, size_t errlen) {
    if (errlen) err[0] = 0;
    char path[4096], name[32];
    kiv_card_lock_path(dev, path, sizeof path);
    card_name(dev, name, sizeof name);
    if (held().count(path)) return 0;
    int fd = open_lock_file(path);
    if (fd < 0) {
        snprintf(err, errlen, "card %s: cannot open its lock file %s: %s", name, path, strerror(errno));
        return -1;
    }
    int r;
    while ((r = flock(fd, LOCK_EX | LOCK_NB)) != 0 && errno == EINTR) {
    }
    if (r != 0) {
        int e = errno;
        if (e == EWOULDBLOCK) {
            // The holder writes its id right after it took the lock: give it a moment.
            long pid = holder_pid(fd);
            for (int i = 0; i < 50 && !pid; i++) {
                struct timespec ts = {0, 2000000};
                nanosleep(&ts, nullptr);
                pid = holder_pid(fd);
            }
            if (pid)
                snprintf(err, errlen, "card %s is in use by process %ld", name, pid);
            else
                snprintf(err, errlen, "card %s is in use by another process", name);
        } else {
            snprintf(err, errlen, "card %s: cannot lock %s: %s", name, path, strerror(e));
        }
        close(fd);
        return e == EWOULDBLOCK ? 1 : -1;
    }
    // Who holds it, for the message of the next one that tries (best effort: a read-only file keeps none).
    char pid[24];
    int n = snprintf(pid, sizeof pid, "%ld\n", (long)getpid());
    if (ftruncate(fd, 0) == 0) (void)!pwrite(fd, pid, (size_t)n, 0);
    held()[path] = fd;
    return 0;
}

void kiv_lock_card(pci_dev_t dev) {
    char err[4200];
    if (kiv_try_lock_card(dev, err, sizeof err) != 0) fatal_error_func("%s", err);
}

// ---------------------------------------------------------------------------------------------------------
// The port-I/O method's address latch

namespace {

int iocf8_fd = -1;
std::string iocf8_dir; // the lock directory the descriptor belongs to
int iocf8_depth;       // how many kiv_iocf8_lock() calls are not yet undone

} // namespace

void kiv_iocf8_lock() {
    if (iocf8_depth > 0) {
        iocf8_depth++;
        return;
    }
    const char *dir = kiv_port_lock_dir();
    if (iocf8_fd < 0 || iocf8_dir != dir) {
        if (iocf8_fd >= 0) close(iocf8_fd);
        iocf8_dir = dir;
        std::string path = iocf8_dir + "/kiv-iocf8.lock";
        iocf8_fd = open_lock_file(path);
        if (iocf8_fd < 0)
            fatal_error_func("cannot open the configuration-port lock file %s: %s", path.c_str(),
                             strerror(errno));
    }
    while (flock(iocf8_fd, LOCK_EX) != 0)
        if (errno != EINTR)
            fatal_error_func("cannot lock %s/kiv-iocf8.lock: %s", iocf8_dir.c_str(), strerror(errno));
    iocf8_depth = 1;
}

void kiv_iocf8_unlock() {
    if (iocf8_depth == 0 || --iocf8_depth > 0) return;
    if (iocf8_fd >= 0) flock(iocf8_fd, LOCK_UN);
}
