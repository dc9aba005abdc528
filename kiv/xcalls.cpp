// Error reporting and error-checking system-call wrappers.
#include "xcalls.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// Size of the address text buffers of bind and connect reports.
constexpr size_t kAddrTextSize = 50;
// Size of the directory and command buffers of kiv_xxsystemp.
constexpr size_t kSystempBufSize = 256;

void (*fatal_hook)(const char *message) = nullptr;
kiv_log_fn log_fn = nullptr;

// The privilege sentences noted and not yet written, and those written (one bit per kind).
unsigned privilege_pending = 0, privilege_said = 0;

void write_privilege_notes() {
    for (int k = KIV_PRIV_PORTS; k < KIV_PRIV_COUNT; k++) {
        if (!(privilege_pending & (1u << k))) continue;
        privilege_pending &= ~(1u << k);
        privilege_said |= 1u << k;
        fprintf(stderr, "%s\n", kiv_privilege_text((kiv_privilege)k));
    }
}

void write_report(const kiv_err_t *err) {
    flockfile(stderr);
    if (err->plain) {
        fputs(err->text, stderr);
    } else {
        fputs("ERROR:", stderr);
        if (err->file) {
            const char *base = strrchr(err->file, '/');
            fprintf(stderr, "%s:%d:", base ? base + 1 : err->file, err->line);
        }
        fputs(err->text, stderr);
        fputc('\n', stderr);
    }
    write_privilege_notes();
    funlockfile(stderr);
}

[[gnu::format(printf, 4, 0)]] void vset(kiv_err_t *err, const char *file, int line, const char *fmt,
                                        va_list ap) {
    err->file = file;
    err->line = line;
    err->plain = 0;
    err->code = 0;
    vsnprintf(err->text, sizeof err->text, fmt, ap);
}

[[noreturn, gnu::format(printf, 3, 0)]] void report_and_exit(const char *file, int line, const char *fmt,
                                                             va_list ap) {
    kiv_err_t err;
    vset(&err, file, line, fmt, ap);
    kiv_report(&err);
}

} // namespace

void kiv_err_clear(kiv_err_t *err) {
    err->file = nullptr;
    err->line = 0;
    err->plain = 0;
    err->code = 0;
    err->text[0] = 0;
}

int kiv_err_set(kiv_err_t *err, const char *file, int line, const char *fmt, ...) {
    if (!err) return -1;
    va_list ap;
    va_start(ap, fmt);
    vset(err, file, line, fmt, ap);
    va_end(ap);
    return -1;
}

int kiv_err_plain(kiv_err_t *err, const char *fmt, ...) {
    if (!err) return -1;
    va_list ap;
    va_start(ap, fmt);
    vset(err, nullptr, 0, fmt, ap);
    va_end(ap);
    err->plain = 1;
    return -1;
}

void kiv_err_print(const kiv_err_t *err) {
    write_report(err);
}

void kiv_report(const kiv_err_t *err) {
    if (fatal_hook && !err->plain) {
        void (*hook)(const char *) = fatal_hook;
        fatal_hook = nullptr; // a fatal error inside the hook reports plainly
        hook(err->text);
    }
    write_report(err);
    exit(1);
}

// The lockdown that the KIV_PRIV_LOCKED_ sentences name.
static char lockdown_mode[32] = "integrity";
static int lockdown_iommu = 0;

static const char *locked_text(const char *what) {
    static char text[512];
    if (lockdown_iommu)
        snprintf(text, sizeof text,
                 "kiv: %s was refused: the kernel is locked down (%s); the vfio method reaches the cards "
                 "through the IOMMU (KIV_PCI=vfio, or leave KIV_PCI unset)",
                 what, lockdown_mode);
    else
        snprintf(text, sizeof text,
                 "kiv: %s was refused: the kernel is locked down (%s), and without an IOMMU no method "
                 "reaches the cards: enable the IOMMU (intel_iommu=on, or amd_iommu=on on AMD hosts, and "
                 "VT-d or AMD-Vi in the firmware) or turn Secure Boot off",
                 what, lockdown_mode);
    return text;
}

const char *kiv_privilege_text(kiv_privilege what) {
    switch (what) {
    case KIV_PRIV_LOCKED_PORTS: return locked_text("port I/O");
    case KIV_PRIV_LOCKED_MEMORY: return locked_text("mapping physical memory");
    case KIV_PRIV_LOCKED_CONFIG_WRITE: return locked_text("a configuration write through sysfs");
    case KIV_PRIV_COUNT: break;
    case KIV_PRIV_PORTS: return "kiv: port I/O was refused: run as root, or give the program CAP_SYS_RAWIO";
    case KIV_PRIV_MEMORY: return "kiv: mapping physical memory was refused: run as root";
    case KIV_PRIV_CONFIG:
        return "kiv: configuration space past its first 64 bytes is readable only by root: run as root";
    case KIV_PRIV_LOCKS: return "kiv: the card lock directory is writable only by root: run as root";
    }
    return "kiv: access refused: run as root";
}

void kiv_privilege_note(kiv_privilege what) {
    static bool at_exit = false;
    if (privilege_said & (1u << what)) return;
    privilege_pending |= 1u << what;
    if (!at_exit) {
        at_exit = true;
        atexit([] { write_privilege_notes(); });
    }
}

void kiv_lockdown_note(kiv_privilege what, const char *mode, int iommu) {
    snprintf(lockdown_mode, sizeof lockdown_mode, "%s", mode);
    lockdown_iommu = iommu;
    kiv_privilege_note(what);
}

void kiv_set_log(kiv_log_fn fn) {
    log_fn = fn;
}

void kiv_log(kiv_log_level level, const char *fmt, ...) {
    char text[1024];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(text, sizeof text, fmt, ap);
    va_end(ap);
    if (log_fn)
        log_fn(level, text);
    else
        fputs(text, stderr);
}

void kiv_set_fatal_hook(void (*hook)(const char *message)) {
    fatal_hook = hook;
}

void handle_error_func(int has_error, const char *file, int line, const char *fmt, ...) {
    if (!has_error) return;
    va_list ap;
    va_start(ap, fmt);
    report_and_exit(file, line, fmt, ap);
}

void fatal_error_func(const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    report_and_exit(nullptr, 0, fmt, ap);
}

// A zero-length request asks for one byte so that a valid (freeable) block is returned and a null
// result always means the allocator failed.
void *xmalloc(size_t len) {
    void *p = malloc(len ? len : 1);
    if (!p) {
        int e = errno;
        handle_error_func(1, nullptr, 0, "malloc:malloc(%ld):out-of-mem:%s", (long)len, strerror(e));
    }
    return p;
}

void *xrealloc(void *oldptr, size_t newlen) {
    void *p = realloc(oldptr, newlen ? newlen : 1);
    if (!p) {
        int e = errno;
        handle_error_func(1, nullptr, 0, "realloc:realloc(%ld):out-of-mem:%s", (long)newlen, strerror(e));
    }
    return p;
}

int kiv_xsocket(int family, int type, int proto) {
    int s = socket(family, type, proto);
    if (s < 0) {
        int e = errno;
        handle_error_func(1, nullptr, 0, "socket:socket(%d,%d,%d):%d:%s", family, type, proto, s,
                          strerror(e));
    }
    return s;
}

void kiv_xlisten(int s, int backlog) {
    if (listen(s, backlog) < 0) {
        int e = errno;
        handle_error_func(1, nullptr, 0, "listen:listen(%d,%d):%s", s, backlog, strerror(e));
    }
}

ssize_t kiv_xrecv(int s, void *addr, size_t len, int flags) {
    ssize_t r = recv(s, addr, len, flags);
    if (r == -1) {
        int e = errno;
        handle_error_func(1, nullptr, 0, "recv:recv(len=%u):%s", (unsigned)len, strerror(e));
    }
    return r;
}

// MSG_NOSIGNAL: a peer that has gone away is reported like any other failure instead of killing the
// process with SIGPIPE. errno is cleared first so that a short send does not show a stale error text.
void kiv_xsend(int s, const void *addr, size_t len, int flags) {
    errno = 0;
    ssize_t r = send(s, addr, len, flags | MSG_NOSIGNAL);
    if (r < 0 || (size_t)r != len) {
        int e = errno;
        handle_error_func(1, nullptr, 0, "send:send(len=%u)=%d:%s", (unsigned)len, (int)r, strerror(e));
    }
}

struct hostent *kiv_xgethostbyname(const char *host) {
    struct hostent *h = gethostbyname(host);
    handle_error_func(h == nullptr, nullptr, 0, "gethostbyname:gethostbyname(%s):host not found", host);
    return h;
}

int kiv_xxbind(const char *file, int line, int fd, const struct sockaddr *addr, socklen_t addrlen) {
    if (bind(fd, addr, addrlen) != 0) {
        int e = errno;
        char text[kAddrTextSize];
        handle_error_func(1, file, line, "bind(%d,%s):%s", fd, straddr(addr, (int)addrlen, text),
                          strerror(e));
    }
    return 0;
}

void kiv_xconnect(int s, const struct sockaddr *addr, socklen_t addrlen) {
    if (connect(s, addr, addrlen) < 0) {
        int e = errno;
        char text[kAddrTextSize];
        handle_error_func(1, __FILE__, __LINE__, "connect(%d,%s):%s", s, straddr(addr, (int)addrlen, text),
                          strerror(e));
    }
}

int kiv_xaccept(int s, struct sockaddr *addr, socklen_t *addrlen) {
    int r = accept(s, addr, addrlen);
    if (r < 0) {
        int e = errno;
        handle_error_func(1, nullptr, 0, "accept:accept(%d):%s", s, strerror(e));
    }
    return r;
}

// Linux has no binary mode: the flags go to open() as they are; the report shows them with the binary
// flag or-ed in, as callers on every platform expect to see.
int kiv_xopen(const char *path, int flags, ...) {
    mode_t mode = 0;
    if (flags & O_CREAT) {
        va_list ap;
        va_start(ap, flags);
        mode = (mode_t)(unsigned short)va_arg(ap, int);
        va_end(ap);
    }
    kiv_err_t err;
    int fd = kiv_open_file(path, flags, (int)mode, &err);
    if (fd < 0) kiv_report(&err);
    return fd;
}

int kiv_open_file(const char *path, int flags, int mode, kiv_err_t *err) {
    int fd = open(path, flags, (mode_t)mode);
    if (fd < 0) {
        int e = errno;
        return kiv_err_set(err, nullptr, 0, "open(%s,0x%x):%s", kiv_escaped(path).c_str(),
                           (unsigned)flags | KIV_O_BINARY, strerror(e));
    }
    return fd;
}

ssize_t kiv_xread(int fd, void *addr, size_t len) {
    ssize_t r = read(fd, addr, len);
    if (r == -1) {
        int e = errno;
        handle_error_func(1, nullptr, 0, "read:read(len=%u):%s", (unsigned)len, strerror(e));
    }
    return r;
}

ssize_t kiv_xxwrite(const char *file, int line, int fd, const void *buf, size_t n) {
    errno = 0;
    ssize_t r = write(fd, buf, n);
    if (r < 0 || (size_t)r != n) {
        int e = errno;
        handle_error_func(1, file, line, "write(%d,%p,%ld)=%d:%s", fd, buf, (long)n, (int)r, strerror(e));
    }
    return r;
}

// A zero-length request that writes nothing has succeeded; only a failure or no progress on a
// non-empty request is reported.
ssize_t kiv_xpartwrite(int fd, const void *buf, size_t n) {
    errno = 0;
    ssize_t r = write(fd, buf, n);
    if (r < 0 || (r == 0 && n != 0)) {
        int e = errno;
        handle_error_func(1, __FILE__, __LINE__, "partwrite(len=%ld)=%d:%s", (long)n, (int)r, strerror(e));
    }
    return r;
}

// The reported status is the command's exit status; a shell killed by a signal shows 128 + the signal
// number (as shells do), and a shell that could not be started shows -1.
void kiv_xxsystem(const char *file, int line, const char *command) {
    int raw = system(command);
    int status;
    if (raw == -1)
        status = -1;
    else if (WIFEXITED(raw))
        status = WEXITSTATUS(raw);
    else if (WIFSIGNALED(raw))
        status = 128 + WTERMSIG(raw);
    else
        status = raw;
    handle_error_func(status != 0, file, line, "system(%s):%d", command, status);
}

// Runs command with the directory of argv0 searched first. The directory reaches the shell single-quoted
// (so no character of it is interpreted) and $PATH is quoted; the search path gets no empty element, so
// the current directory is never searched by accident. When argv0 has no directory part the program was
// found through PATH already and the command runs unchanged.
void kiv_xxsystemp(const char *file, int line, const char *argv0, const char *command) {
    char dir[kSystempBufSize];
    const char *slash = strrchr(argv0, '/');
    size_t dirlen = slash ? (size_t)(slash - argv0) : 0;
    handle_error_func(dirlen >= sizeof dir, file, line, "systemp:dirname(%s):too long", argv0);
    memcpy(dir, argv0, dirlen);
    dir[dirlen] = 0;
    if (slash && dirlen == 0) strcpy(dir, "/");

    char cmd[kSystempBufSize];
    if (!dir[0]) {
        handle_error_func(strlen(command) >= sizeof cmd, file, line, "systemp:command(%s):too long", command);
        strcpy(cmd, command);
    } else {
        size_t pos = 0;
        bool fits = true;
        auto put = [&](const char *s) {
            size_t n = strlen(s);
            if (pos + n >= sizeof cmd) {
                fits = false;
                return;
            }
            memcpy(cmd + pos, s, n);
            pos += n;
        };
        put("env PATH='");
        for (const char *p = dir; *p && fits; p++) {
            char c[2] = {*p, 0};
            put(*p == '\'' ? "'\\''" : c);
        }
        put("':\"$PATH\" ");
        put(command);
        handle_error_func(!fits, file, line, "systemp:command(%s):too long", command);
        cmd[pos] = 0;
    }
    kiv_xxsystem(file, line, cmd);
}

// Linux has native positioned transfers that leave the file position alone; a descriptor that cannot
// seek gives -1 with ESPIPE.
ssize_t kiv_pwrite(const char *file, int line, int fd, const void *buf, size_t n, long offset,
                   kiv_err_t *err) {
    errno = 0;
    ssize_t r = pwrite(fd, buf, n, (off_t)offset);
    if (r < 0 || (size_t)r != n) {
        int e = errno;
        kiv_err_set(err, file, line, "pwrite:(%d,%p,%ld, %ld)=%d:%s", fd, buf, (long)n, offset, (int)r,
                    strerror(e));
        return -1;
    }
    return r;
}

ssize_t kiv_xxpwrite(const char *file, int line, int fd, const void *buf, size_t n, long offset) {
    kiv_err_t err;
    ssize_t r = kiv_pwrite(file, line, fd, buf, n, offset, &err);
    if (r < 0) kiv_report(&err);
    return r;
}

ssize_t kiv_fullpread(const char *file, int line, int fd, void *buf, size_t nbytes, long offset,
                      kiv_err_t *err) {
    errno = 0;
    ssize_t r = pread(fd, buf, nbytes, (off_t)offset);
    if (r < 0 || (size_t)r != nbytes) {
        int e = errno;
        kiv_err_set(err, file, line, "fullpread(%lu, %lu)=%d:%s", (unsigned long)nbytes,
                    (unsigned long)offset, (int)r, strerror(e));
        return -1;
    }
    return r;
}

ssize_t kiv_xxfullpread(const char *file, int line, int fd, void *buf, size_t nbytes, long offset) {
    kiv_err_t err;
    ssize_t r = kiv_fullpread(file, line, fd, buf, nbytes, offset, &err);
    if (r < 0) kiv_report(&err);
    return r;
}

ssize_t kiv_xxpread(const char *file, int line, int fd, void *buf, size_t nbytes, long offset) {
    ssize_t r = pread(fd, buf, nbytes, (off_t)offset);
    if (r == -1) {
        int e = errno;
        handle_error_func(1, file, line, "pread:(%lu, %lu):%s", (unsigned long)nbytes, (unsigned long)offset,
                          strerror(e));
    }
    return r;
}

void kiv_xfullrecv(int fd, void *buf, size_t len, int flags) {
    size_t got = 0;
    while (got < len) {
        ssize_t r = kiv_xrecv(fd, (char *)buf + got, len - got, flags);
        handle_error_func(r <= 0, __FILE__, __LINE__, "recv(len=%ld),got=%d:premature end of data", (long)len,
                          (int)got);
        got += (size_t)r;
    }
}

// errno is cleared before each read so that an end of data shows no stale error text.
int kiv_fullread(int fd, void *buf, size_t len, kiv_err_t *err) {
    size_t got = 0;
    while (got < len) {
        errno = 0;
        ssize_t r = read(fd, (char *)buf + got, len - got);
        if (r == -1) {
            int e = errno;
            return kiv_err_set(err, nullptr, 0, "read:read(len=%u):%s", (unsigned)(len - got), strerror(e));
        }
        if (r == 0)
            return kiv_err(err, "read(len=%ld),got=%d,cc=%d:premature end of data:%s", (long)len, (int)got,
                           (int)r, strerror(0));
        got += (size_t)r;
    }
    return 0;
}

void kiv_xfullread(int fd, void *buf, size_t len) {
    kiv_err_t err;
    if (kiv_fullread(fd, buf, len, &err) != 0) kiv_report(&err);
}

char *straddr(const struct sockaddr *addr, int addrlen, char *buf) {
    (void)addrlen;
    if (addr->sa_family == AF_INET) {
        struct sockaddr_in in;
        memcpy(&in, addr, sizeof in);
        char dotted[INET_ADDRSTRLEN];
        inet_ntop(AF_INET, &in.sin_addr, dotted, sizeof dotted);
        snprintf(buf, kAddrTextSize, "inet:%s:%d", dotted, (int)ntohs(in.sin_port));
    } else {
        snprintf(buf, kAddrTextSize, "family=%d:???", (int)addr->sa_family);
    }
    return buf;
}

uint64_t kiv_xget_usecs() {
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    return (uint64_t)ts.tv_sec * 1000000u + (uint64_t)ts.tv_nsec / 1000u;
}

namespace {

// The length of the UTF-8 sequence at p (at most n bytes) that encodes one code point, other than a C1
// control; 0 when there is none.
size_t utf8_printable(const unsigned char *p, size_t n) {
    unsigned c = p[0];
    size_t len = c >= 0xF0 ? (c <= 0xF4 ? 4 : 0) : c >= 0xE0 ? 3 : c >= 0xC2 ? 2 : 0;
    if (len == 0 || len > n) return 0;
    for (size_t i = 1; i < len; i++)
        if ((p[i] & 0xC0) != 0x80) return 0;
    uint32_t cp = len == 2 ? (c & 0x1F) : len == 3 ? (c & 0x0F) : (c & 0x07);
    for (size_t i = 1; i < len; i++) cp = cp << 6 | (p[i] & 0x3F);
    // The C1 controls, overlong forms, surrogates and what lies past U+10FFFF.
    if (len == 2 && cp < 0xA0) return 0;
    if (len == 3 && (cp < 0x800 || (cp >= 0xD800 && cp < 0xE000))) return 0;
    if (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)) return 0;
    return len;
}

} // namespace

std::string kiv_escaped(const char *text, size_t len) {
    static const char hex[] = "0123456789abcdef";
    const auto *p = reinterpret_cast<const unsigned char *>(text);
    std::string out;
    out.reserve(len);
    for (size_t i = 0; i < len;) {
        unsigned c = p[i];
        if (c >= 0x20 && c < 0x7F) {
            out += (char)c;
            i++;
            continue;
        }
        if (c >= 0x80) {
            if (size_t n = utf8_printable(p + i, len - i)) {
                out.append(text + i, n);
                i += n;
                continue;
            }
        }
        switch (c) {
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
            out += "\\x";
            out += hex[c >> 4];
            out += hex[c & 15];
        }
        i++;
    }
    return out;
}

std::string kiv_escaped(const std::string &text) {
    return kiv_escaped(text.data(), text.size());
}
