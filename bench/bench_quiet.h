// Running nicflash inside a benchmark's process without its output on the benchmark's report.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

// Standard output (and standard error, unless told otherwise) go to /dev/null while it lives.
class Silenced {
  public:
    explicit Silenced(bool err = true) : err_(err) {
        fflush(stdout);
        fflush(stderr);
        out_ = dup(1);
        errfd_ = err ? dup(2) : -1;
        null_ = open("/dev/null", O_WRONLY);
        dup2(null_, 1);
        if (err) dup2(null_, 2);
    }
    ~Silenced() {
        fflush(stdout);
        fflush(stderr);
        dup2(out_, 1);
        close(out_);
        if (err_) {
            dup2(errfd_, 2);
            close(errfd_);
        }
        close(null_);
    }
    Silenced(const Silenced &) = delete;
    Silenced &operator=(const Silenced &) = delete;

  private:
    bool err_;
    int out_, errfd_, null_;
};

int nicflash_main(int argc, char **argv);

// Runs nicflash in this process with these arguments (args[0] is the program name), its output discarded;
// its status.
inline int nicflash_quiet(std::vector<std::string> args) {
    std::vector<char *> argv;
    for (auto &a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    Silenced quiet;
    return nicflash_main((int)args.size(), argv.data());
}
