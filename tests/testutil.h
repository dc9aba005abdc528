// Test fixtures: simulated machines in temporary directories, and running the built programs.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "sim.h"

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
    ~TempDir();
    const std::string &path() const { return path_; }
    std::string file(const std::string &name) const { return path_ + "/" + name; }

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

std::string bin_path(const std::string &name);
std::string preset_toml(const std::string &name);
void write_file(const std::string &path, const std::string &text);
std::string read_file(const std::string &path);
