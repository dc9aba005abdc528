// Test fixtures: simulated machines in temporary directories, and running the built programs.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "sim.h"

// A returning library call made fatal as a program makes it at its edge: the call with an error record
// added as its last argument, and on a failure (a negative result) the report and exit status 1
// (kiv_report). The call's result otherwise.
#define KIV_OR_EXIT(fn, ...)                                                                                 \
    ([&] {                                                                                                   \
        kiv_err_t or_exit_err_;                                                                              \
        auto or_exit_rc_ = fn(__VA_ARGS__, &or_exit_err_);                                                   \
        if (or_exit_rc_ < 0) kiv_report(&or_exit_err_);                                                      \
        return or_exit_rc_;                                                                                  \
    }())

// The faults a machine recorded (accesses that no register accepts: state/faults, one line each), taken:
// the file is removed. A test that provokes a fault on purpose takes it and checks it.
std::string take_faults(const std::string &machine_dir);
// Called with the faults a machine still holds when its fixture ends: the test program fails the test
// (the benchmarks, which have no test, print them).
extern void (*faults_left_hook)(const std::string &machine_dir, const std::string &faults);

// A simulated machine described inline, made the process's machine for its lifetime. The library's
// process-wide state is forgotten on entry and on exit.
class SimMachine {
  public:
    explicit SimMachine(const std::string &toml);
    ~SimMachine();
    SimMachine(const SimMachine &) = delete;
    SimMachine &operator=(const SimMachine &) = delete;
    const std::string &dir() const { return dir_; }
    // The machine as the library's port layer loaded it (loads it when not yet loaded).
    kivsim::Machine &machine();
    // The faults recorded so far, taken (see take_faults); any left at the end fail the test.
    std::string faults() const { return take_faults(dir_); }

  private:
    std::string dir_;
};

// Where the tests' temporary directories go: $KIV_TEST_TMPDIR, else /dev/shm, else $TMPDIR, else /tmp.
std::string temp_base();
// A fresh directory "<base>/<prefix>.XXXXXX"; removing a tree never fails a test.
std::string make_temp_dir(const char *prefix);
void remove_tree(const std::string &dir);

// A file's digest line: its path, its size and the CRC-32 of its bytes from skip on. Equal digests show
// that no byte was written with another value, without holding a card's window in memory.
std::string file_digest(const std::string &path, size_t skip = 0);
// The digest lines of every file under dir, in name order, each skipping skip(path) bytes.
std::string tree_digest(const std::string &dir, const std::function<size_t(const std::string &)> &skip = {});

// A fresh temporary directory, removed with its contents at destruction.
class TempDir {
  public:
    TempDir();
    // In base instead of temp_base(): for files that must be executable where /dev/shm is mounted noexec.
    explicit TempDir(const std::string &base);
    ~TempDir();
    const std::string &path() const { return path_; }
    std::string file(const std::string &name) const { return path_ + "/" + name; }
    // Writes data to the file name in the directory; its path.
    std::string file(const std::string &name, const std::vector<uint8_t> &data) const;

  private:
    std::string path_;
};

struct RunResult {
    int status; // exit status, or 128 + signal
    std::string out, err;
};

// Runs a built program (looked up in the build's bin directory unless the name holds a "/") with the
// given environment additions, which replace inherited variables of the same name; KIV_* variables of the
// test process are not passed on.
RunResult run_program(const std::vector<std::string> &argv,
                      const std::map<std::string, std::string> &env = {}, const std::string &stdin_text = "");

// The environment of a program started by a test: this process's, less its KIV_* variables, with env's
// variables replacing those of the same name.
std::vector<std::string> child_environment(const std::map<std::string, std::string> &env);

// The path of a built program (a name without a slash), or the path given. In the unit tests' program
// (programs_refused) a built program's name throws, naming it: tests that start programs are end-to-end
// tests and live in tests/e2e/.
std::string bin_path(const std::string &name);
extern bool programs_refused;
std::string preset_toml(const std::string &name);
void write_file(const std::string &path, const std::string &text);
std::string read_file(const std::string &path);

// n bytes of a file from offset at (fewer at its end): a window of a card without reading all 16 MiB.
std::vector<uint8_t> slurp(const std::string &path, uint64_t at, size_t n);
// The whole file (empty when it cannot be read).
std::vector<uint8_t> slurp(const std::string &path);

// The host bridge of the machines that the tests describe inline: an MCH whose memory-mapped configuration
// window is at 0xE0000000.
inline constexpr char kHost[] = R"([chipset]
mmconfig_base = 0xE0000000

[[function]]
address = "00:00.0"
device = 0x3590
class = 0x060000
config = [ { at = 0xCE, u16 = 0xE000 } ]
)";

// A card of a machine description: its address ("02:00.0"), its type ("tq") and more keys.
inline std::string card(const char *addr, const char *type, const std::string &extra = "") {
    return std::string("\n[[card]]\naddress = \"") + addr + "\"\ntype = \"" + type + "\"\n" + extra;
}

// A machine in a directory of its own, created from a description, for the built programs to run on.
struct Machine {
    TempDir t;
    std::string dir;
    explicit Machine(const std::string &toml);
    // Fails the test when the machine recorded faults that the test did not take.
    ~Machine();
    // The faults recorded so far, taken (see take_faults).
    std::string faults() const { return take_faults(dir); }
    // A state file of a card ("02-00.0", "eeprom").
    std::string state(const std::string &card, const std::string &what) const {
        return dir + "/state/card-" + card + "-" + what + ".bin";
    }
    // The card's EEPROM as it is now.
    std::vector<uint8_t> eeprom(const std::string &card = "02-00.0") const {
        return slurp(state(card, "eeprom"));
    }
    // A file beside the machine's directory, for images, backups and outputs.
    std::string file(const std::string &name) const { return t.file(name); }
    // Runs a built program on the machine.
    RunResult run(const std::vector<std::string> &argv, std::map<std::string, std::string> env = {}) const;
    // A digest of every state file's bytes, to show that a run wrote nothing to an EEPROM, a register or a
    // memory. The address latch at 0xCF8 in the configuration file's header changes with any port-I/O
    // access, reads included, so the header is left out.
    std::string digest() const;
    // n bytes of the first card's BAR0 from off, as the machine keeps them.
    std::vector<uint8_t> bar0(uint64_t off, size_t n) const;
};
