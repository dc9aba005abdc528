// Configuration-space dumps of this machine's bus through the kernel's files: `kivscan -m sysfs -xxxx`
// against `lspci -nxxxx`, side by side. System calls are counted with strace -f -c, and the reads of the
// functions' config files (how many, how many bytes, whether a byte is read twice) with strace -y; wall
// time is the median of runs of the two taken in turn, so that a slower moment of the machine weighs on
// both alike. Read-only; skips itself where the bus, lspci or strace is missing.
//
//   bench_sysfs_dump [runs]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <map>
#include <spawn.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char **environ;

namespace {

bool have(const char *cmd) {
    std::string c = std::string("command -v ") + cmd + " >/dev/null 2>&1";
    return system(c.c_str()) == 0;
}

// Runs argv with its output to /dev/null; wall seconds, or -1 when it failed.
double run(const std::vector<std::string> &args) {
    std::vector<char *> argv;
    for (auto &a : args) argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    auto t0 = std::chrono::steady_clock::now();
    pid_t pid;
    int rc = posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) return -1;
    int st;
    waitpid(pid, &st, 0);
    double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    return WIFEXITED(st) && WEXITSTATUS(st) == 0 ? s : -1;
}

// Total system calls of one run, from strace's summary.
long syscalls(std::vector<std::string> args) {
    char path[] = "/tmp/kivbench-strace.XXXXXX";
    int fd = mkstemp(path);
    if (fd < 0) return -1;
    close(fd);
    args.insert(args.begin(), {"strace", "-f", "-c", "-o", path});
    long total = -1;
    if (run(args) >= 0) {
        FILE *f = fopen(path, "r");
        char line[256];
        while (f && fgets(line, sizeof line, f)) {
            double pct, secs;
            long usecs, calls;
            char name[64];
            if (sscanf(line, "%lf %lf %ld %ld %*s %63s", &pct, &secs, &usecs, &calls, name) >= 4 &&
                std::string(line).find("total") != std::string::npos)
                total = calls;
        }
        if (f) fclose(f);
    }
    unlink(path);
    return total;
}

// The reads of the functions' config files in one run: how many, how many bytes, and the bytes read more
// than once.
struct Reads {
    long calls = -1, bytes = 0, again = 0;
};

Reads config_reads(std::vector<std::string> args) {
    char path[] = "/tmp/kivbench-strace.XXXXXX";
    int fd = mkstemp(path);
    Reads r;
    if (fd < 0) return r;
    close(fd);
    args.insert(args.begin(), {"strace", "-f", "-y", "-e", "trace=pread64", "-o", path});
    if (run(args) >= 0) {
        r.calls = 0;
        std::map<std::string, std::vector<int>> seen;
        FILE *f = fopen(path, "r");
        char line[4096];
        while (f && fgets(line, sizeof line, f)) {
            // pread64(3</sys/devices/pci0000:00/0000:00:02.0/config>, "..."..., 4032, 64) = 4032
            std::string l = line;
            size_t c = l.find("/config>");
            size_t open = l.find('<');
            size_t last = l.rfind(", ");
            size_t len_at =
                last == std::string::npos || last == 0 ? std::string::npos : l.rfind(", ", last - 1);
            if (c == std::string::npos || open == std::string::npos || len_at == std::string::npos) continue;
            unsigned len, pos;
            long got;
            if (sscanf(l.c_str() + len_at, ", %u, %u) = %ld", &len, &pos, &got) != 3) continue;
            r.calls++;
            if (got <= 0) continue;
            r.bytes += got;
            auto &v = seen[l.substr(open + 1, c - open)];
            if (v.size() < pos + (size_t)got) v.resize(pos + (size_t)got);
            for (long i = 0; i < got; i++)
                if (v[pos + (size_t)i]++) r.again++;
        }
        if (f) fclose(f);
    }
    unlink(path);
    return r;
}

double median(std::vector<double> t) {
    std::sort(t.begin(), t.end());
    return t[t.size() / 2];
}

} // namespace

int main(int argc, char **argv) {
    int runs = argc > 1 ? atoi(argv[1]) : 21;
    struct stat st;
    if (stat("/sys/bus/pci/devices", &st) != 0 || !have("lspci") || !have("strace")) {
        printf("skipped: needs /sys/bus/pci/devices, lspci and strace\n");
        return 0;
    }
    std::vector<std::string> kiv = {std::string(KIV_BIN_DIR) + "/kivscan", "-m", "sysfs", "-xxxx"};
    std::vector<std::string> lspci = {"lspci", "-nxxxx"};
    long kc = syscalls(kiv), lc = syscalls(lspci);
    Reads kr = config_reads(kiv), lr = config_reads(lspci);
    std::vector<double> kt, lt;
    for (int i = 0; i < runs; i++) {
        kt.push_back(run(kiv));
        lt.push_back(run(lspci));
        if (kt.back() < 0 || lt.back() < 0) break;
    }
    if (kc < 0 || lc < 0 || kr.calls < 0 || lr.calls < 0 || kt.back() < 0 || lt.back() < 0) {
        printf("failed: a run did not complete (kivscan %ld calls, lspci %ld calls)\n", kc, lc);
        return 1;
    }
    double km = median(kt), lm = median(lt);
    printf("%-22s %10s %12s %12s %12s %12s\n", "dump of the whole bus", "syscalls", "config reads",
           "bytes read", "read twice", "ms (median)");
    printf("%-22s %10ld %12ld %12ld %12ld %12.2f\n", "kivscan -m sysfs -xxxx", kc, kr.calls, kr.bytes,
           kr.again, 1e3 * km);
    printf("%-22s %10ld %12ld %12ld %12ld %12.2f\n", "lspci -nxxxx", lc, lr.calls, lr.bytes, lr.again,
           1e3 * lm);
    printf("ratio kivscan/lspci: syscalls %.2f (goal at most 1.5), bytes read %.2f (goal 1.00, none twice), "
           "time %.2f (goal at most 1.02; %d runs of each, in turn)\n",
           (double)kc / (double)lc, lr.bytes ? (double)kr.bytes / (double)lr.bytes : 0.0, km / lm, runs);
    return 0;
}
