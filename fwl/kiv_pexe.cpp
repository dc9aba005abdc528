// Firmware files: raw images, and executables of the card's processor converted by the object-copy tool.
//
// The tool is started directly (no command interpreter), so no character of a file name is interpreted,
// with PATH extended by the tool directory for that process only, and writes into a private temporary
// directory rather than a predictable name in /tmp.
#include "kiv_fwl.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <spawn.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "xcalls.h"

extern char **environ;

namespace {

// Report lines of this unit, fixed so that scripts and users can rely on them.
enum : int {
    LINE_NULL_NAME = 35,
    LINE_EXE_PARAM = 49,
    LINE_SYSTEM = 50,
    LINE_RAW_PARAM = 57,
};

std::string search_path() {
    const char *p = getenv("PATH");
    std::string path;
    if (p) {
        path = p;
    } else {
        size_t n = confstr(_CS_PATH, nullptr, 0);
        std::string def(n, '\0');
        if (n) confstr(_CS_PATH, def.data(), n);
        path = def.c_str();
    }
    return path + ":" + KIV_PELIX_TOOLS_DIR;
}

// The first executable file named name along path, as the shell's search finds it (an empty element
// is the current directory); empty when there is none.
std::string find_in_path(const std::string &path, const char *name) {
    size_t start = 0;
    for (;;) {
        size_t colon = path.find(':', start);
        std::string dir = path.substr(start, colon == std::string::npos ? std::string::npos : colon - start);
        std::string cand = (dir.empty() ? std::string(".") : dir) + "/" + name;
        struct stat st;
        if (stat(cand.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(cand.c_str(), X_OK) == 0)
            return cand;
        if (colon == std::string::npos) return {};
        start = colon + 1;
    }
}

// An argument as a reader would type it at a shell prompt (used only in the report).
std::string shell_word(const std::string &s) {
    bool plain = !s.empty();
    for (char c : s)
        if (!(isalnum((unsigned char)c) || strchr("@%+=:,./_-", c))) plain = false;
    if (plain) return s;
    std::string q = "'";
    for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
}

// Runs argv with PATH set to path; returns the exit status (128 + signal for a killed process, 127 when
// the program is not found and 126 when it cannot be started, as a shell would).
int run_tool(const std::vector<std::string> &argv, const std::string &path) {
    std::string exe = find_in_path(path, argv[0].c_str());
    if (exe.empty()) return 127;

    std::vector<std::string> env_store;
    for (char **e = environ; *e; e++)
        if (strncmp(*e, "PATH=", 5) != 0) env_store.emplace_back(*e);
    env_store.push_back("PATH=" + path);
    std::vector<char *> envp, args;
    for (auto &e : env_store) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::vector<std::string> argv_store = argv;
    for (auto &a : argv_store) args.push_back(a.data());
    args.push_back(nullptr);

    fflush(nullptr);
    pid_t pid;
    int rc = posix_spawn(&pid, exe.c_str(), nullptr, nullptr, args.data(), envp.data());
    if (rc != 0) return rc == ENOENT ? 127 : 126;
    int ws;
    while (waitpid(pid, &ws, 0) < 0)
        if (errno != EINTR) return -1;
    if (WIFEXITED(ws)) return WEXITSTATUS(ws);
    if (WIFSIGNALED(ws)) return 128 + WTERMSIG(ws);
    return ws;
}

} // namespace

int kiv_read_raw_file(const char *filename, uint8_t **bytes, uint32_t *sizep, kiv_err_t *err) {
    kiv_err_clear(err);
    int fd = kiv_open_file(filename, O_RDONLY | KIV_O_BINARY, 0, err);
    if (fd < 0) return -1;
    struct stat st;
    if (fstat(fd, &st) != 0) {
        int e = errno;
        close(fd);
        return kiv_err(err, "fstat(%s):%s", kiv_escaped(filename).c_str(), strerror(e));
    }
    if (st.st_size > (off_t)UINT32_MAX) {
        close(fd);
        return kiv_err(err, "%s: file too large (%lld bytes)", kiv_escaped(filename).c_str(),
                       (long long)st.st_size);
    }
    uint32_t size = (uint32_t)st.st_size;
    uint8_t *buf = static_cast<uint8_t *>(xmalloc(size));
    int rc = kiv_fullread(fd, buf, size, err);
    close(fd);
    if (rc != 0) {
        free(buf);
        return -1;
    }
    *bytes = buf;
    *sizep = size;
    return 0;
}

void kiv_read_raw_file(const char *filename, uint8_t **bytes, uint32_t *sizep) {
    kiv_err_t err;
    if (kiv_read_raw_file(filename, bytes, sizep, &err) != 0) kiv_report(&err);
}

void kiv_get_fwl(char *const argv[], int raw, uint8_t **bytes, uint32_t *sizep) {
    kiv_err_t err;
    if (kiv_get_fwl(argv, raw, bytes, sizep, nullptr, nullptr, &err) != 0) kiv_report(&err);
}

int kiv_get_fwl(char *const argv[], int raw, uint8_t **bytes, uint32_t *sizep, kiv_file_check check,
                void *ctx, kiv_err_t *err) {
    kiv_err_clear(err);
    if (argv[0] == nullptr) return kiv_err_set(err, __FILE__, LINE_NULL_NAME, "kiv_get_fwl:NULL filename!");
    if (raw) {
        uint8_t *buf;
        uint32_t size;
        if (kiv_read_raw_file(argv[0], &buf, &size, err) != 0) return -1;
        if (argv[1] != nullptr) {
            free(buf);
            return kiv_err_set(err, __FILE__, LINE_RAW_PARAM, "Cannot pass param to raw fwl image");
        }
        if (check) check(buf, size, ctx);
        *bytes = buf;
        *sizep = size;
        return 0;
    }
    if (argv[1] != nullptr)
        return kiv_err_set(err, __FILE__, LINE_EXE_PARAM, "No pcoff support: cannot pass params fwl");

    // Checked bytes are read once: the tool converts a private copy of them, not the file again.
    uint8_t *exe = nullptr;
    uint32_t exe_size = 0;
    if (check) {
        if (kiv_read_raw_file(argv[0], &exe, &exe_size, err) != 0) return -1;
        check(exe, exe_size, ctx);
    }

    const char *tmp = getenv("TMPDIR");
    std::string dir =
        std::string(tmp && *tmp ? tmp : "/tmp") + "/get_fwl." + std::to_string(getpid()) + ".XXXXXX";
    if (!mkdtemp(dir.data())) {
        int e = errno;
        free(exe);
        return kiv_err(err, "mkdtemp(%s):%s", dir.c_str(), strerror(e));
    }
    std::string out = dir + "/fwl.bin";
    // A name that starts with "-" would read as an option of the tool.
    std::string in = argv[0][0] == '-' ? std::string("./") + argv[0] : std::string(argv[0]);
    if (check) {
        in = dir + "/input";
        int fd = open(in.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        size_t done = 0;
        while (fd >= 0 && done < exe_size) {
            ssize_t n = write(fd, exe + done, exe_size - done);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            done += (size_t)n;
        }
        bool ok = fd >= 0 && done == exe_size;
        int e = errno;
        if (fd >= 0) close(fd);
        free(exe);
        if (!ok) {
            unlink(in.c_str());
            rmdir(dir.c_str());
            return kiv_err(err, "%s: %s", in.c_str(), strerror(e));
        }
    }

    std::vector<std::string> cmd = {KIV_PELIX_OBJCOPY, "-O", "binary", in, out};
    int status = run_tool(cmd, search_path());
    if (check) unlink(in.c_str());
    if (status != 0) {
        unlink(out.c_str());
        rmdir(dir.c_str());
        std::string text;
        for (auto &a : cmd) text += (text.empty() ? "" : " ") + shell_word(a);
        // 127 is also what the tool itself may return: the advice only when it is not there.
        std::string advice;
        if (status == 127 && find_in_path(search_path(), KIV_PELIX_OBJCOPY).empty())
            advice = std::string("\n" KIV_PELIX_OBJCOPY " was not found on PATH nor in " KIV_PELIX_TOOLS_DIR
                                 ": install the pelix tools there or put " KIV_PELIX_OBJCOPY
                                 " on PATH; a raw memory image is flashed with -M -M -M -r");
        return kiv_err_set(err, __FILE__, LINE_SYSTEM, "system(%s):%d%s", text.c_str(), status,
                           advice.c_str());
    }
    int rc = kiv_read_raw_file(out.c_str(), bytes, sizep, err);
    unlink(out.c_str());
    rmdir(dir.c_str());
    return rc;
}
