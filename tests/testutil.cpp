/*
 * Creates temporary directories, sets up simulated machines in them, starts programs against those
 * machines and reads back what they left. SimMachine points the test process itself at a machine
 * through the KIV_SIM variable, while Machine hands that variable only to the programs it runs. A
 * run goes through child_environment and bin_path, then a spawn whose output lands in files that
 * are read back as a RunResult. Both fixtures check for recorded faults before their directory is
 * deleted. The process environment and the list of live directories are shared state.
 */
#include "testutil.h"

#include "kiv_internal.h"
#include "port/port_sim.h"
#include "card.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <malloc.h>
#include <spawn.h>
#include <stdexcept>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

extern char **environ;

namespace {
// The tests read megabytes of card state again and again: freed memory stays with the process for the next
// read, instead of going back to the system and coming in again a page fault at a time.
[[maybe_unused]] const bool malloc_kept =
    (mallopt(M_MMAP_THRESHOLD, 64 << 20), mallopt(M_TRIM_THRESHOLD, 256 << 20), true);
} // namespace

std::string temp_base() {
    // Chosen once, at the first call: changing the environment variables afterwards has no effect
    // in this process.
    static const std::string base = [] {
        // Memory-backed when the host has it: machines are mapped state files, and a disk file system
        // makes every page a test touches a disk page to write back.
        for (const char *d :
             {(const char *)getenv("KIV_TEST_TMPDIR"), "/dev/shm", (const char *)getenv("TMPDIR")}) {
            struct stat st {};
            // A variable that is unset or empty falls through to the next candidate. Creating
            // entries in a directory needs both write and search permission on it.
            if (d && *d && stat(d, &st) == 0 && S_ISDIR(st.st_mode) && access(d, W_OK | X_OK) == 0)
                return std::string(d);
        }
        return std::string("/tmp");
    }();
    return base;
}

std::string make_temp_dir(const char *prefix) {
    // mkdtemp overwrites the X's in place, so the template must be a writable string, and
    // afterwards it holds the real name.
    std::string tmpl = temp_base() + "/" + prefix + ".XXXXXX";
    if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp in " + temp_base() + " failed");
    return tmpl;
}

void remove_tree(const std::string &dir) {
    // With an error code remove_all reports file system errors instead of throwing them, which
    // matters because destructors call this.
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
}

TempDir::TempDir() : path_(make_temp_dir("kivtest")) {}

TempDir::TempDir(const std::string &base) {
    std::string tmpl = base + "/kivtest.XXXXXX";
    if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp in " + base + " failed");
    path_ = tmpl;
}

TempDir::~TempDir() {
    remove_tree(path_);
}

namespace {

// Directories of machines still alive in this process: a death test's child ends with exit() and never
// runs the destructors, so whatever it created is removed at exit instead.
struct LiveDir {
    std::string path;
    // A forked child inherits a copy of the list, so the process id tells its own directories from
    // its parent's.
    pid_t owner;
};

std::vector<LiveDir> &live_dirs() {
    static std::vector<LiveDir> dirs;
    return dirs;
}

// Only what this very process created: a child must not remove its parent's machines.
void remove_live_dirs() {
    for (auto &d : live_dirs())
        if (d.owner == getpid()) remove_tree(d.path);
    live_dirs().clear();
}

} // namespace

// Without a faults file the result is empty: read_file gives an empty string when the open fails,
// and the failed unlink is ignored.
std::string take_faults(const std::string &machine_dir) {
    std::string path = machine_dir + "/state/faults";
    std::string text = read_file(path);
    unlink(path.c_str());
    return text;
}

namespace {

void print_faults(const std::string &dir, const std::string &faults) {
    fprintf(stderr, "the simulated machine %s recorded faults:\n%s", dir.c_str(), faults.c_str());
}

// Runs from the destructors of both fixtures, which must not throw, so a hook has to report the
// faults without throwing. The faults file is already gone when the hook is called.
void check_faults(const std::string &dir) {
    std::string faults = take_faults(dir);
    if (!faults.empty()) (faults_left_hook ? faults_left_hook : print_faults)(dir, faults);
}

} // namespace

// Null selects print_faults.
void (*faults_left_hook)(const std::string &, const std::string &) = nullptr;

SimMachine::SimMachine(const std::string &toml) {
    dir_ = make_temp_dir("kivsim");
    // The list exists before the handler is registered, so it is destroyed after the handler ran.
    static bool registered = (live_dirs(), atexit(remove_live_dirs), true);
    (void)registered;
    // Listed before the machine is created: if creation throws, the destructor does not run and
    // the exit handler still removes the directory.
    live_dirs().push_back({dir_, getpid()});
    std::string err;
    if (kivsim::Machine::create(dir_, toml, &err) != 0) throw std::runtime_error(err);
    setenv("KIV_SIM", dir_.c_str(), 1);
    kiv_pci_reset_all();
}

SimMachine::~SimMachine() {
    kiv_pci_reset_all();
    // The faults file is inside the directory, so it has to be read before remove_tree.
    check_faults(dir_);
    // The variable is removed, not put back to an earlier value, so the lifetimes of two
    // SimMachine objects must not overlap.
    unsetenv("KIV_SIM");
    remove_tree(dir_);
    auto &dirs = live_dirs();
    dirs.erase(std::remove_if(dirs.begin(), dirs.end(), [&](const LiveDir &d) { return d.path == dir_; }),
               dirs.end());
}

kivsim::Machine &SimMachine::machine() {
    return *kiv_port_sim_machine();
}

bool programs_refused = false;

std::string bin_path(const std::string &name) {
    // A path is returned before the refusal check, so "/bin/sh" is accepted even when
    // programs_refused is set.
    if (name.find('/') != std::string::npos) return name;
    if (programs_refused)
        throw std::runtime_error("a unit test starts the program " + name + ": move the test to tests/e2e/");
    return std::string(KIV_BIN_DIR) + "/" + name;
}

std::string preset_toml(const std::string &name) {
    for (auto &p : kivsim::presets())
        if (name == p.name) return p.toml;
    throw std::runtime_error("no preset " + name);
}

void write_file(const std::string &path, const std::string &text) {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f << text;
}

std::string read_file(const std::string &path) {
    std::string s;
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return s;
    struct stat st {};
    // The size only saves reallocations; the loop reads to the end of the file whatever fstat
    // said.
    if (fstat(fd, &st) == 0 && st.st_size > 0) s.reserve((size_t)st.st_size);
    char buf[65536];
    for (ssize_t n; (n = read(fd, buf, sizeof buf)) != 0;) {
        if (n < 0) {
            if (errno == EINTR) continue;
            break;
        }
        s.append(buf, (size_t)n);
    }
    close(fd);
    return s;
}

std::string TempDir::file(const std::string &name, const std::vector<uint8_t> &data) const {
    std::string p = file(name);
    write_file(p, std::string(data.begin(), data.end()));
    return p;
}

std::vector<uint8_t> slurp(const std::string &path, uint64_t at, size_t n) {
    // Sized for the full request, then cut to what arrived: 16 bytes asked at offset 8 of a
    // 20-byte file give 12, as the next pread returns 0.
    std::vector<uint8_t> b(n);
    size_t got = 0;
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    while (fd >= 0 && got < n) {
        ssize_t r = pread(fd, b.data() + got, n - got, (off_t)(at + got));
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) break;
        got += (size_t)r;
    }
    if (fd >= 0) close(fd);
    b.resize(got);
    return b;
}

std::vector<uint8_t> slurp(const std::string &path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0 ? slurp(path, 0, (size_t)st.st_size) : std::vector<uint8_t>();
}

Machine::Machine(const std::string &toml) : dir(t.file("m")) {
    std::string err;
    if (kivsim::Machine::create(dir, toml, &err) != 0)
        throw std::runtime_error("machine description: " + err);
}

Machine::~Machine() {
    // The body runs before the member t is destroyed, so the state directory still exists here.
    check_faults(dir);
}

RunResult Machine::run(const std::vector<std::string> &argv, std::map<std::string, std::string> env) const {
    // Set in the by-value copy, so it overrides a KIV_SIM given by the caller without touching the
    // caller's map.
    env["KIV_SIM"] = dir;
    return run_program(argv, env);
}

std::string Machine::digest() const {
    return tree_digest(dir + "/state", [](const std::string &p) -> size_t {
        // The length test comes first because a shorter path would make the start position wrap
        // around. The slash in the suffix limits the match to files named exactly config.bin.
        return p.size() >= 11 && p.compare(p.size() - 11, 11, "/config.bin") == 0 ? 64 : 0;
    });
}

std::vector<uint8_t> Machine::bar0(uint64_t off, size_t n) const {
    std::string err;
    auto m = kivsim::Machine::load(dir, &err);
    if (!m || m->cards().empty()) throw std::runtime_error("machine " + dir + " has no card: " + err);
    // The caller must keep off and n inside the BAR. The bytes are copied out while m still holds
    // the machine.
    const uint8_t *p = m->cards()[0]->bar0 + off;
    return std::vector<uint8_t>(p, p + n);
}

std::string file_digest(const std::string &path, size_t skip) {
    // One buffer serves all calls, so digests must not be computed on two threads at once.
    static std::vector<unsigned char> buf(1 << 18);
    uLong crc = crc32(0, nullptr, 0);
    uint64_t size = 0;
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    for (ssize_t r; fd >= 0 && (r = read(fd, buf.data(), buf.size())) != 0;) {
        if (r < 0) {
            if (errno == EINTR) continue;
            break;
        }
        // With skip 64, a first read of 262144 bytes starts the CRC at byte 64 and later reads
        // start at 0. A 40-byte file gives min(64, 40) = 40, so nothing enters the CRC, but the
        // size still counts all 40 bytes.
        size_t at = size >= skip ? 0 : std::min<size_t>((size_t)(skip - size), (size_t)r);
        crc = crc32(crc, buf.data() + at, (uInt)((size_t)r - at));
        size += (uint64_t)r;
    }
    if (fd >= 0) close(fd);
    char line[64];
    snprintf(line, sizeof line, " %llu %08lx\n", (unsigned long long)size, crc);
    return path + line;
}

std::string tree_digest(const std::string &dir, const std::function<size_t(const std::string &)> &skip) {
    std::vector<std::string> names;
    if (DIR *h = opendir(dir.c_str())) {
        while (dirent *e = readdir(h))
            if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) names.push_back(e->d_name);
        closedir(h);
    }
    // readdir promises no order; sorting makes digests of the same tree comparable.
    std::sort(names.begin(), names.end());
    std::string out;
    for (auto &n : names) {
        std::string p = dir + "/" + n;
        struct stat st {};
        // An empty directory adds no line, so its appearance or removal does not change the
        // digest.
        if (stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
            out += tree_digest(p, skip);
        else
            out += file_digest(p, skip ? skip(p) : 0);
    }
    return out;
}

std::vector<std::string> child_environment(const std::map<std::string, std::string> &env) {
    std::vector<std::string> envs;
    // The given variables replace inherited ones of the same name.
    for (char **e = environ; *e; e++) {
        std::string var = *e;
        std::string name = var.substr(0, var.find('='));
        if (name.rfind("KIV_", 0) != 0 && !env.count(name)) envs.push_back(var);
    }
    // Added after the filter, so KIV_ variables given explicitly, such as KIV_SIM from
    // Machine::run, do reach the child.
    for (auto &[k, v] : env) envs.push_back(k + "=" + v);
    return envs;
}

RunResult run_program(const std::vector<std::string> &argv, const std::map<std::string, std::string> &env,
                      const std::string &stdin_text) {
    // Files instead of pipes: a child with much output cannot block on a full pipe while this
    // process sits in waitpid. They vanish with t on return, after being read.
    TempDir t;
    std::string out = t.file("out"), err = t.file("err"), in = t.file("in");
    write_file(in, stdin_text);
    std::vector<std::string> envs = child_environment(env);
    std::vector<char *> envp, args;
    // These pointers refer into the strings of envs, as args does into a, so neither vector may
    // change until the spawn is done.
    for (auto &e : envs) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::vector<std::string> a = argv;
    // argv needs at least one element. The resolved path is also what the child sees as its own
    // argv[0].
    a[0] = bin_path(a[0]);
    for (auto &s : a) args.push_back(s.data());
    args.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, in.c_str(), O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&fa, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    pid_t pid;
    // posix_spawn does not search PATH, and it returns the error number directly, which is why
    // strerror gets rc and not errno.
    int rc = posix_spawn(&pid, args[0], &fa, nullptr, args.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) throw std::runtime_error("cannot start " + a[0] + ": " + strerror(rc));
    int st = 0;
    waitpid(pid, &st, 0);
    RunResult r;
    // A child killed by signal 11 gives 128 + 11 = 139, as a shell would report it.
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    r.out = read_file(out);
    r.err = read_file(err);
    return r;
}
