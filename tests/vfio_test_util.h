// Fixtures of the end-to-end tests of the vfio path: machines whose kernel is locked down, the driver that
// holds a function, the record a binding leaves, a bundle for both models, and a program started in a
// process group of its own.
#pragma once

#include "test_nicflash_util.h"

#include <csignal>
#include <spawn.h>
#include <sys/wait.h>
#include <thread>

namespace vfiotest {

using namespace nftest;

// The description as a locked-down host's kernel sees it: its lockdown mode, and for each TQ card an IOMMU
// group of its own (from 5 on) and the keys in card_keys.
inline std::string locked(std::string toml, const std::string &mode = "integrity",
                          const std::string &card_keys = "", bool groups = true) {
    const std::string key = "type = \"tq\"\n";
    int group = 5;
    for (size_t at = 0; (at = toml.find(key, at)) != std::string::npos; at += key.size()) {
        std::string more = (groups ? "iommu_group = " + std::to_string(group++) + "\n" : "") + card_keys;
        toml.insert(at + key.size(), more);
        at += more.size();
    }
    return toml + "\n[kernel]\nlockdown = \"" + mode + "\"\n";
}

// The driver that holds a function now, as the machine keeps it.
inline std::string driver_of(const Machine &m, const std::string &fn = "0000:02:00.0") {
    auto machine = kivsim::Machine::load(m.dir, nullptr);
    if (!machine) return "?";
    int d, b, s, f;
    kivsim::parse_address(fn, d, b, s, f);
    kivsim::Function *x = machine->find(d, b, s, f);
    return x ? machine->driver((size_t)(x - machine->functions().data())) : "?";
}

inline bool exists(const std::string &path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

inline std::string record(const Machine &m, const std::string &fn = "0000:02:00.0") {
    return m.dir + "/kiv-vfio-" + fn + ".record";
}

// One bundle of new firmware for both models.
struct Image {
    TempDir t;
    std::string file = t.file("b.bin");
    Bytes fw0 = firmware(0, kVersion, 0x3000, 7), fw1 = firmware(1, kVersion, 0x2800, 8), pxe = rom(0x1000);
    static Bytes rom(size_t n) {
        Bytes b(n);
        for (size_t i = 0; i < n; i++) b[i] = (uint8_t)(i * 7 + 3);
        return b;
    }
    Image() {
        Bundle b;
        b.fwl[0] = fw0;
        b.fwl[1] = fw1;
        b.roms = {{"pxe", pxe}};
        spill(file, b.file());
    }
};

// A program in a process group of its own, its output in files: started, then signalled.
struct Started {
    pid_t pid = -1;
    std::string out, err;
    Started(const Machine &m, const std::vector<std::string> &argv,
            std::map<std::string, std::string> env = {}) {
        out = m.file("out." + argv[0]);
        err = m.file("err." + argv[0]);
        env["KIV_SIM"] = m.dir;
        std::vector<std::string> envs = child_environment(env);
        std::vector<char *> ev, av;
        for (auto &e : envs) ev.push_back(e.data());
        ev.push_back(nullptr);
        std::vector<std::string> args = argv;
        args[0] = bin_path(argv[0]);
        for (auto &a : args) av.push_back(a.data());
        av.push_back(nullptr);
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawn_file_actions_addopen(&fa, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawnattr_t at;
        posix_spawnattr_init(&at);
        posix_spawnattr_setflags(&at, POSIX_SPAWN_SETPGROUP);
        posix_spawn(&pid, av[0], &fa, &at, av.data(), ev.data());
        posix_spawn_file_actions_destroy(&fa);
        posix_spawnattr_destroy(&at);
    }
    // Waits until the file holds text (at most 10 s).
    bool wait_for(const std::string &file, const std::string &text) {
        for (int i = 0; i < 1000; i++) {
            if (read_file(file).find(text) != std::string::npos) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }
    int finish(int sig) {
        kill(pid, sig);
        int st = 0;
        waitpid(pid, &st, 0);
        pid = -1;
        return WIFSIGNALED(st) ? 128 + WTERMSIG(st) : WEXITSTATUS(st);
    }
    ~Started() {
        if (pid > 0) finish(SIGKILL);
    }
};

} // namespace vfiotest
