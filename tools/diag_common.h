// What the diagnostic programs (memsweep, ramcheck, mmiorate, linkfix, kivscan) share beyond the library:
// long options matched in full, taken out of the argument list before the short options are parsed, and
// the documents --json prints.
#pragma once

#include "kiv.h"
#include "kiv_cli.h"
#include "kiv_gen.h"
#include "xcalls.h"

#include <cctype>
#include <cerrno>
#include <cmath>
#include <cinttypes>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <csignal>
#include <fcntl.h>
#include <string>
#include <unistd.h>
#include <vector>

#include <nlohmann/json.hpp>

namespace diag {

// The long options of one program. Each named option is taken out of argv (up to a "--"), so that the
// short options are parsed as before; arguments of short options that take a value are skipped, so
// "-b --json" still gives -b the value "--json". Names are matched in full: "--jso" is left for the short
// option parser, which refuses it as it always has.
class LongOptions {
  public:
    // shortopts: the program's getopt string, to know which short options take a value.
    LongOptions(int &argc, char **argv, const char *shortopts)
        : argc_(argc), argv_(argv), shortopts_(shortopts) {}

    // Whether --name was given (every occurrence is taken out).
    bool flag(const char *name) {
        bool seen = false;
        walk([&](int i) {
            if (strcmp(argv_[i] + 2, name) != 0) return 0;
            seen = true;
            return 1;
        });
        return seen;
    }

    // The value of --name VALUE or --name=VALUE (the last one given), or null when absent. A missing value
    // sets missing() to the option's name.
    const char *value(const char *name) {
        const char *v = nullptr;
        size_t n = strlen(name);
        walk([&](int i) {
            const char *a = argv_[i] + 2;
            if (strncmp(a, name, n) != 0) return 0;
            if (a[n] == '=') {
                v = a + n + 1;
                return 1;
            }
            if (a[n] != 0) return 0;
            if (i + 1 >= argc_) {
                missing_ = name;
                return 1;
            }
            v = argv_[i + 1];
            return 2;
        });
        return v;
    }

    // The name of an option given without its value, or null.
    const char *missing() const { return missing_; }

    // After the program's options were taken out: the line that names the first argument left that looks
    // like a long option ("memsweep: unrecognized option '--js'\n"), which the short-option parser could
    // only call an invalid "-"; "" when there is none. While there is one, the short-option parser says
    // nothing itself (opterr), as the program's own line and this one say it.
    // The line is kept for the program's usage error (unknown_option()).
    void note_unknown(const char *program);

  private:
    // Calls f(i) for each argument that looks like a long option; f returns how many arguments to take
    // out from i (0: keep it).
    template <class F> void walk(F f) {
        for (int i = 1; i < argc_;) {
            const char *a = argv_[i];
            if (strcmp(a, "--") == 0) return;
            if (a[0] == '-' && a[1] == '-') {
                int take = f(i);
                if (take) {
                    for (int j = i; j + take <= argc_; j++) argv_[j] = argv_[j + take];
                    argc_ -= take;
                    continue;
                }
                i++;
                continue;
            }
            i++;
            if (a[0] != '-' || a[1] == 0) continue;
            // A cluster of short options: the first that takes a value takes the rest, or the next argument.
            for (const char *c = a + 1; *c; c++) {
                const char *o = strchr(shortopts_, *c);
                if (o && o[1] == ':') {
                    if (c[1] == 0) i++;
                    break;
                }
            }
        }
    }

    int &argc_;
    char **argv_;
    const char *shortopts_;
    const char *missing_ = nullptr;
};

// The line LongOptions::note_unknown found, or "".
inline std::string &unknown_option() {
    static std::string line;
    return line;
}
inline void LongOptions::note_unknown(const char *program) {
    std::string &line = unknown_option();
    line.clear();
    walk([&](int i) {
        if (line.empty()) line = std::string(program) + ": unrecognized option '" + argv_[i] + "'\n";
        return 0;
    });
    if (!line.empty()) opterr = 0;
}

// A document: nlohmann's JSON with the fields kept in the order they were set.
using Json = nlohmann::ordered_json;

// The head every document starts with: {"program": ..., "version": ..., "schema": 1, and what follows.
inline Json document(const char *program) {
    Json j = Json::object();
    j["program"] = program;
    j["version"] = kiv_version_string();
    j["schema"] = 1;
    return j;
}

// A document's text: compact, on one line, ASCII only (other characters as \u escapes); bytes of a message
// or a file name that are not UTF-8 become U+FFFD instead of ending the program.
inline std::string text(const Json &j) {
    return j.dump(-1, ' ', true, Json::error_handler_t::replace);
}

// v rounded to that many decimals: a JSON number prints as the shortest text of its double, so a
// measurement rounded here shows no more digits than it has.
inline double rounded(double v, int decimals) {
    double scale = std::pow(10.0, decimals);
    return std::round(v * scale) / scale;
}

// With --json, a fatal error still ends with one complete document on standard output:
// {"program", "version", "schema", "result": "failed", "message"} (the report line stays on standard
// error). json_on_fatal arms that for the program: through the library's fatal hook with the report's
// message, and at exit, for a failure reported another way, with a message that points at standard error.
inline const char *&json_program() {
    static const char *p = nullptr;
    return p;
}
inline bool &json_done() {
    static bool done = false;
    return done;
}
// Where the document goes: standard output, or where standard output was while a mode's lines are sent
// nowhere (linkfix).
inline int &doc_fd() {
    static int fd = 1;
    return fd;
}
inline void write_document(const Json &j) {
    fflush(stdout);
    std::string t = text(j) + "\n";
    for (size_t at = 0; at < t.size();) {
        ssize_t n = write(doc_fd(), t.data() + at, t.size() - at);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        at += (size_t)n;
    }
    json_done() = true;
}
// Without --json (json_on_fatal not called) it does nothing.
inline void json_failed(const char *message) {
    if (json_done() || !json_program()) return;
    std::string m = message;
    while (!m.empty() && (m.back() == '\n' || m.back() == ' ')) m.pop_back();
    Json j = document(json_program());
    j["result"] = "failed";
    j["message"] = m;
    write_document(j);
}
inline void json_at_exit() {
    json_failed("the run ended before its results (the reason is on standard error)");
}
// Takes the card's lock before the first write to it, or ends the program with the refusal.
inline void lock_card(pci_dev_t dev) {
    kiv_err_t err;
    kiv_cli_fatal(kiv_try_lock_card(dev, &err), &err);
}
inline void json_on_fatal(const char *program) {
    json_program() = program;
    kiv_set_fatal_hook(json_failed);
    atexit(json_at_exit);
}

// Ends the program (status 1) with a refusal: the message on standard error and, with --json, in the
// document.
[[noreturn, gnu::format(printf, 1, 2)]] inline void refuse(const char *fmt, ...) {
    char b[4096];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(b, sizeof b, fmt, ap);
    va_end(ap);
    fprintf(stderr, "%s\n", b);
    json_failed(b);
    exit(1);
}

// Ends the program after a usage error (status 1): what was wrong (its own lines, or ""), the program's
// usage line, and "Try 'PROGRAM --help' for more information."; with --json also a document that carries
// what was wrong.
[[noreturn, gnu::format(printf, 3, 0)]] inline void vusage_error(const char *program, const char *usage_line,
                                                                 const char *fmt, va_list ap) {
    char b[1024];
    vsnprintf(b, sizeof b, fmt, ap);
    fprintf(stderr, "%s%s", b, usage_line);
    kiv_cli_try_help(program);
    json_failed(*b ? b : "invalid command line");
    exit(1);
}
[[noreturn, gnu::format(printf, 3, 4)]] inline void usage_error(const char *program, const char *usage_line,
                                                                const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    vusage_error(program, usage_line, fmt, ap);
}

// SIGINT, SIGTERM and SIGHUP ask a long run to stop: it finishes cleanly with what it has measured and
// exits with 128 + the signal's number. A second one ends it at once.
inline volatile sig_atomic_t &stop_signal() {
    static volatile sig_atomic_t sig = 0;
    return sig;
}
inline void on_stop_signal(int sig) {
    if (stop_signal()) {
        signal(sig, SIG_DFL);
        raise(sig);
        return;
    }
    stop_signal() = sig;
}
inline void catch_stop_signals() {
    struct sigaction sa {};
    sa.sa_handler = on_stop_signal;
    sigemptyset(&sa.sa_mask);
    for (int s : {SIGINT, SIGTERM, SIGHUP}) sigaction(s, &sa, nullptr);
}
inline const char *signal_name(int sig) {
    return sig == SIGINT ? "SIGINT" : sig == SIGTERM ? "SIGTERM" : sig == SIGHUP ? "SIGHUP" : "a signal";
}

// The failure kiv_open would report for this card number and mask (a read-only scan), or "" when the card
// is there: with --json it is reported in the document as well.
inline std::string missing_card(int unit, int mask) {
    pci_dev_t dev;
    kiv_err_t err;
    if (kiv_select_unit(unit, mask, &dev, &err) == 0) return "";
    if (err.code != KIV_SELECT_NO_UNIT) kiv_report(&err); // the scan failed
    std::string m = err.text;
    if (m.rfind("ERROR:", 0) == 0) m.erase(0, 6);
    while (!m.empty() && m.back() == '\n') m.pop_back();
    return m;
}

// With --json the lines of a plain run are not printed (the document carries what they say): out() is
// printf on standard output unless quiet() is set.
inline bool &quiet() {
    static bool q = false;
    return q;
}
[[gnu::format(printf, 1, 2)]] inline void out(const char *fmt, ...) {
    if (quiet()) return;
    va_list ap;
    va_start(ap, fmt);
    vprintf(fmt, ap);
    va_end(ap);
}

// Prints a finished document on standard output.
inline void print(const Json &j) {
    write_document(j);
}

// A card's address as documents give it: "0000:02:00.0".
inline std::string address(pci_dev_t d) {
    char b[32];
    snprintf(b, sizeof b, "%04x:%02x:%02x.%x", (unsigned)d->domain, (unsigned)d->bus, (unsigned)d->dev,
             (unsigned)d->func);
    return b;
}

} // namespace diag
