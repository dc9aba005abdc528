// Configuration-space dumps of this machine's bus through the kernel's files: `kivscan -m sysfs -xxxx`
// against `lspci -nxxxx`, side by side. System calls are counted with strace -f -c; wall time is the
// median of several runs of each. Read-only; skips itself where the bus, lspci or strace is missing.
//
//   bench_sysfs_dump [runs]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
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

double median_time(const std::vector<std::string> &args, int runs) {
    std::vector<double> t;
    for (int i = 0; i < runs; i++) {
        double s = run(args);
        if (s < 0) return -1;
        t.push_back(s);
    }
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
    double kt = median_time(kiv, runs), lt = median_time(lspci, runs);
    if (kc < 0 || lc < 0 || kt < 0 || lt < 0) {
        printf("failed: a run did not complete (kivscan %ld calls, lspci %ld calls)\n", kc, lc);
        return 1;
    }
    printf("%-22s %10s %12s\n", "dump of the whole bus", "syscalls", "ms (median)");
    printf("%-22s %10ld %12.2f\n", "kivscan -m sysfs -xxxx", kc, 1e3 * kt);
    printf("%-22s %10ld %12.2f\n", "lspci -nxxxx", lc, 1e3 * lt);
    printf("ratio kivscan/lspci: syscalls %.2f (goal at most 1.5), time %.2f (goal at most 1.0)\n",
           (double)kc / (double)lc, kt / lt);
    return 0;
}
