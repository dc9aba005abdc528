// nicflash: The run of the selected cards: in this process or in children, interrupts, and the JSON document.
#include "nicflash.h"

#include "kiv_lock.h"

#include <sys/prctl.h>

// ---------------------------------------------------------------------------------------------------------
// One card's work in a child process

// The child's end of the result pipe; -1 when the card's work runs in this process.
static int g_resfd = -1;

static void write_all(int fd, const char *p, size_t n) {
    while (n) {
        ssize_t w = write(fd, p, n);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return;
        p += w;
        n -= (size_t)w;
    }
}

// One field of the card's result (a JSON value). Names starting with "_" are the run's own: "_result"
// (the card's result word), "_stage" ("writing" once the first erase has started), "_message" (why a card
// that did not fail was left alone; plain text).
static void inproc_field(const char *key, const Json &value);
void result_field(const char *key, const Json &value) {
    history_field(key, value);
    if (g_resfd < 0) return inproc_field(key, value);
    std::string text = key[0] == '_' && value.is_string() ? value.get<std::string>() : json_text(value);
    std::string line = std::string(key) + "\t" + text + "\n";
    write_all(g_resfd, line.data(), line.size());
}

struct Child {
    std::string addr; // the card's address, "" when not known
    std::string name; // the card as messages name it ("02:00.0"); "" for work that is not a card's
    pid_t pid = -1;
    int errfd = -1, resfd = -1;
    bool prefix = false;  // each line of the child's standard error starts with the card's address
    bool quiet = false;   // the child's standard error is shown only when it fails
    bool stopped = false; // ended by this process at a second interrupt
    std::string partial, held, res;
    int status = -1;
    int signal = 0; // the signal that ended it, 0 when it exited
};

// ---------------------------------------------------------------------------------------------------------
// Interrupts
//
// The first SIGINT, SIGTERM or SIGHUP of a run lets every card in progress finish its whole sequence
// (erase, program, read back) and starts no further card; a second one stops at once. Either way the run
// then lists every card's state (and prints its JSON document) and exits with 128 + the first signal's
// number. The children that handle cards ignore these signals, as a terminal sends them to the whole
// process group: only this process decides, and it stops them with SIGKILL at the second signal.

volatile sig_atomic_t g_signal;  // the first signal of the run, 0 while none came
volatile sig_atomic_t g_signals; // how many came
static int g_wake[2] = {-1, -1}; // a byte per signal, so that a wait for the children wakes up
int g_signals_seen;              // the signals the wait for the children has acted on

// The card handled in this process, without a child (the plain upgrade): the handler itself says what
// happens, from texts prepared before the card started, and ends the process at the second signal.
volatile sig_atomic_t g_inproc;         // the run handles its cards in this process
volatile sig_atomic_t g_inproc_card;    // a card is in progress: the texts below are its own
volatile sig_atomic_t g_inproc_writing; // its first erase has started
volatile sig_atomic_t g_err_tty;        // standard error is a terminal
static std::string g_text_finishing;    // "finishing 02:00.0; ..."
static std::string g_text_states[2];    // every card's state if stopped now: [writing]

static const char *signal_name(int sig) {
    switch (sig) {
    case SIGINT: return "SIGINT";
    case SIGTERM: return "SIGTERM";
    case SIGHUP: return "SIGHUP";
    default: return "a signal";
    }
}

static void write_text(const char *s) {
    size_t n = strlen(s);
    while (n) {
        ssize_t w = write(2, s, n);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return;
        s += w;
        n -= (size_t)w;
    }
}

// The heading above the list of every card's state after an interrupt.
static std::string interrupted_heading(int sig) {
    return "Run interrupted by signal " + std::to_string(sig) + " (" + signal_name(sig) + "):\n";
}

static void on_signal(int sig) {
    int saved = errno;
    if (!g_signal) g_signal = sig;
    g_signals = g_signals + 1;
    if (g_wake[1] >= 0) (void)!write(g_wake[1], "s", 1);
    if (g_inproc && g_inproc_card) {
        // On a terminal the text starts on a line of its own: after the "^C" that the terminal echoed,
        // or after a progress bar.
        if (g_err_tty) {
            write_text("\n");
            g_bar_drawn = 0;
        }
        if (g_signals == 1) {
            write_text(g_text_finishing.c_str());
        } else {
            char num[16];
            int n = 0;
            for (int v = g_signal; n == 0 || v; v /= 10) num[n++] = (char)('0' + v % 10);
            char head[64] = "Run interrupted by signal ";
            size_t at = strlen(head);
            while (n) head[at++] = num[--n];
            head[at] = 0;
            write_text(head);
            write_text(" (");
            write_text(signal_name(g_signal));
            write_text("):\n");
            write_text(g_text_states[g_inproc_writing ? 1 : 0].c_str());
            kiv_vfio_give_back_all();
            _exit(128 + g_signal);
        }
    }
    errno = saved;
}

// From here on the run's interrupts are handled as above.
void catch_interrupts() {
    g_err_tty = isatty(2);
    if (g_wake[0] < 0 && pipe2(g_wake, O_CLOEXEC | O_NONBLOCK) != 0) g_wake[0] = g_wake[1] = -1;
    struct sigaction sa {};
    sa.sa_handler = on_signal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) sigaction(sig, &sa, nullptr);
}

// A child whose parent has ended (killed, say, with SIGKILL) is told at once by the kernel: nobody would
// report what it does, and nobody would wait for it. It finishes the erase, program and read-back it is
// in, as at a first interrupt, starts nothing further (no erase, no handoff) and exits.
volatile sig_atomic_t g_parent_gone;

static void on_parent_gone(int) {
    g_parent_gone = 1;
}

static void child_watches_parent(pid_t parent) {
    struct sigaction sa {};
    sa.sa_handler = on_parent_gone;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    sigaction(SIGUSR1, &sa, nullptr);
    prctl(PR_SET_PDEATHSIG, SIGUSR1);
    // The parent may have ended before the request above took effect.
    if (getppid() != parent) g_parent_gone = 1;
}

int parent_gone_e(const char *before, kiv_err_t *err) {
    if (!g_parent_gone) return 0;
    return kiv_err(err, "the nicflash process of this run has ended: this card's work stops before %s\n",
                   before);
}

// A child handles one card to its end whatever the terminal sends, and goes on when the reader of its
// output is gone.
static void child_ignores_interrupts() {
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGPIPE}) signal(sig, SIG_IGN);
    if (g_wake[0] >= 0) {
        close(g_wake[0]);
        close(g_wake[1]);
        g_wake[0] = g_wake[1] = -1;
    }
    g_inproc = 0;
}

static void child_output(Child &c, const char *p, size_t n) {
    if (c.quiet) {
        c.held.append(p, n);
        return;
    }
    if (!c.prefix) {
        write_all(2, p, n);
        return;
    }
    c.partial.append(p, n);
    for (size_t nl; (nl = c.partial.find('\n')) != std::string::npos;) {
        std::string line = "[" + c.addr + "] " + c.partial.substr(0, nl + 1);
        write_all(2, line.data(), line.size());
        c.partial.erase(0, nl + 1);
    }
}

static void child_ended(Child &c) {
    if (c.prefix && !c.partial.empty()) {
        std::string line = "[" + c.addr + "] " + c.partial + "\n";
        write_all(2, line.data(), line.size());
    }
    if (c.quiet && c.status != 0) write_all(2, c.held.data(), c.held.size());
}

// A child inherits neither the port permissions that ioperm gave (iopl's are inherited) nor anything
// else that needs doing again.
static void child_setup() {
#if defined(__x86_64__) || defined(__i386__)
    if (!kiv_port_simulated() && pci_alloc()->method == KIV_PCI_METHOD_IOCF8) (void)!ioperm(0, 0x10000, 1);
#endif
}

static void child_fatal_hook(const char *message);

static void start_child(Child &c, const std::function<int()> &fn, bool after_setup = true) {
    int ep[2], rp[2];
    if (pipe(ep) != 0 || pipe(rp) != 0) kiv_fatal("pipe:%s", strerror(errno));
    fflush(nullptr);
    pid_t parent = getpid();
    pid_t pid = fork();
    if (pid < 0) kiv_fatal("fork:%s", strerror(errno));
    if (pid == 0) {
        child_watches_parent(parent);
        close(ep[0]);
        close(rp[0]);
        dup2(ep[1], 2);
        close(ep[1]);
        g_resfd = rp[1];
        child_ignores_interrupts();
        kiv_set_fatal_hook(child_fatal_hook);
        g_json_wanted = false;
        if (after_setup) child_setup();
        int rc = fn();
        fflush(nullptr);
        kiv_vfio_give_back_all();
        _exit(rc);
    }
    close(ep[1]);
    close(rp[1]);
    c.pid = pid;
    c.errfd = ep[0];
    c.resfd = rp[0];
}

// What the children are told when signals came since the last look: at the first, they finish (and the
// operator is told so); from the second on, they are stopped at once.
static void act_on_signals(const std::vector<Child *> &running) {
    int n = g_signals;
    if (n == g_signals_seen) return;
    if (g_err_tty) write_all(2, "\n", 1); // after the "^C" that the terminal echoed
    if (g_signals_seen == 0) {
        std::string names;
        for (auto *c : running)
            if (!c->name.empty()) names += (names.empty() ? "" : ", ") + c->name;
        if (!names.empty() && n == 1) {
            std::string m = "finishing " + names + "; press Ctrl-C again to stop now\n";
            write_all(2, m.data(), m.size());
        }
    }
    if (n >= 2)
        for (auto *c : running)
            if (!c->stopped) {
                c->stopped = true;
                kill(c->pid, SIGKILL);
            }
    g_signals_seen = n;
}

// Passes on what the running children write until one of them has ended; returns that one (taken out
// of running).
static Child *wait_any(std::vector<Child *> &running) {
    for (;;) {
        for (size_t i = 0; i < running.size(); i++) {
            Child *c = running[i];
            if (c->errfd >= 0 || c->resfd >= 0) continue;
            int st = 0;
            while (waitpid(c->pid, &st, 0) < 0 && errno == EINTR) {
            }
            c->status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
            c->signal = WIFSIGNALED(st) ? WTERMSIG(st) : 0;
            child_ended(*c);
            running.erase(running.begin() + (long)i);
            return c;
        }
        act_on_signals(running);
        std::vector<pollfd> fds;
        std::vector<std::pair<Child *, bool>> who; // bool: the result pipe
        if (g_wake[0] >= 0) {
            fds.push_back({g_wake[0], POLLIN, 0});
            who.emplace_back(nullptr, false);
        }
        for (auto *c : running) {
            if (c->errfd >= 0) {
                fds.push_back({c->errfd, POLLIN, 0});
                who.emplace_back(c, false);
            }
            if (c->resfd >= 0) {
                fds.push_back({c->resfd, POLLIN, 0});
                who.emplace_back(c, true);
            }
        }
        if (poll(fds.data(), fds.size(), -1) < 0) {
            if (errno == EINTR) continue;
            kiv_fatal("poll:%s", strerror(errno));
        }
        for (size_t k = 0; k < fds.size(); k++) {
            if (!fds[k].revents) continue;
            char buf[4096];
            ssize_t n = read(fds[k].fd, buf, sizeof buf);
            Child *c = who[k].first;
            if (!c) continue; // the signals are acted on at the top of the loop
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                close(fds[k].fd);
                (who[k].second ? c->resfd : c->errfd) = -1;
            } else if (who[k].second) {
                c->res.append(buf, (size_t)n);
            } else {
                child_output(*c, buf, (size_t)n);
            }
        }
    }
}

// The error a child reported (a usage error, a card's or the setup's failure), else how it ended.
static std::string failure_message(const Child &c) {
    for (const char *key : {"_message\t", "_error\t"}) {
        size_t said = c.res.rfind(key);
        if (said == std::string::npos || (said != 0 && c.res[said - 1] != '\n')) continue;
        size_t end = c.res.find('\n', said);
        size_t k = strlen(key);
        if (end != std::string::npos) return c.res.substr(said + k, end - said - k);
    }
    return "ended with status " + std::to_string(c.status) + " without a report";
}

// A card's state as the lists after a failure or an interrupt show it.
std::string state_line(const Outcome &o) {
    return "\t" + (o.addr.empty() ? std::string("(no card)") : o.addr) + ": " + o.result +
           (o.message.empty() ? "" : ": " + o.message) + "\n";
}

void report_states(const std::vector<Outcome> &out);

static bool failed(const Outcome &o) {
    return o.result == "failed" || o.result == "refused" || o.result == "unreadable";
}

// The states of the cards that an interrupt left: not started, or stopped at the second signal before or
// after the first erase.
#define NICFLASH_NOT_STARTED "the run was interrupted before this card"
#define NICFLASH_STOPPED_BEFORE "stopped before anything was written: the EEPROM is as it was"
#define NICFLASH_STOPPED_WRITING                                                                             \
    "stopped while writing: the FWL2 area is erased or partly written; run nicflash again"

static void take_outcome(const Child &c, Outcome &o, const char *fail_result) {
    o.result.clear();
    size_t at = 0;
    while (at < c.res.size()) {
        size_t nl = c.res.find('\n', at);
        if (nl == std::string::npos) break;
        std::string line = c.res.substr(at, nl - at);
        at = nl + 1;
        size_t tab = line.find('\t');
        if (tab == std::string::npos) continue;
        std::string k = line.substr(0, tab), v = line.substr(tab + 1);
        if (k == "_result")
            o.result = v;
        else if (k == "_stage")
            o.writing = v == "writing";
        else if (k == "_message" || k == "_error")
            o.message = v;
        else if (k[0] != '_')
            o.fields[k] = Json::parse(v, nullptr, false);
    }
    if (c.stopped && c.signal) {
        // Ended by this process at a second interrupt, whatever it had reported.
        o.result = o.writing ? "failed" : "not_started";
        o.message = o.writing ? NICFLASH_STOPPED_WRITING : NICFLASH_STOPPED_BEFORE;
    } else if (c.signal) {
        // Killed from outside: its last line tells nothing of why.
        o.result = "failed";
        o.message = "killed by signal " + std::to_string(c.signal);
    } else if (c.status != 0 || o.result.empty()) {
        if (o.result.empty()) o.result = o.writing ? "failed" : fail_result;
        o.message = failure_message(c);
    }
}

// The document that --json prints: the program, the operation, its cards and totals. A result word
// outside the operation's usual ones (a card left unstarted by an interrupt, an unreadable EEPROM) is
// counted after them.
void print_document(const char *operation, const char *file, const std::vector<Outcome> &cards,
                    std::vector<const char *> kinds, const std::string &message) {
    if (!kinds.empty())
        for (auto &c : cards) {
            bool known = false;
            for (auto *k : kinds) known = known || c.result == k;
            if (!known) kinds.push_back(c.result.c_str());
        }
    g_doc_printed = true;
    Json doc = {
        {"program", "nicflash"}, {"version", kiv_version_string()}, {"schema", 1}, {"operation", operation}};
    if (file) doc["file"] = file;
    bool ok = message.empty();
    Json list = Json::array(), totals = {{"cards", cards.size()}};
    for (auto *k : kinds) totals[k] = 0;
    for (auto &c : cards) {
        list.push_back(c.json());
        for (auto *k : kinds)
            if (c.result == k) totals[k] = totals[k].get<size_t>() + 1;
        if (failed(c) || c.result == "not_started" || c.result == "different") ok = false;
    }
    doc["cards"] = list;
    doc["totals"] = totals;
    doc["result"] = ok ? "ok" : "failed";
    if (!message.empty()) doc["message"] = message;
    printf("%s\n", json_text(doc).c_str());
    fflush(stdout);
}

// What the document of this run names, known once the command line is: its operation and file. Until
// then a usage error's document names the operation that the options seen so far give.
const char *g_doc_op = "upgrade";
const char *g_doc_file;

void usage_document(const Options &o) {
    if (!g_json_wanted || g_doc_printed) return;
    if (!g_doc_file) {
        g_doc_op = o.query     ? "query"
                   : o.verify  ? "verify"
                   : o.restore ? "restore"
                   : o.dry_run ? "dry-run"
                               : "upgrade";
        g_doc_file = o.verify ? o.verify : o.restore;
    }
    fflush(stdout);
    print_document(g_doc_op, g_doc_file, {}, {},
                   g_usage_message.empty() ? "invalid command line (the usage is on standard error)"
                                           : "invalid command line: " + g_usage_message);
}

// A fatal error of this process (not of a card's child, which reports through it) still ends the run with
// its document.
void json_fatal_hook(const char *message) {
    if (g_doc_printed) return;
    std::string m = message;
    while (!m.empty() && (m.back() == '\n' || m.back() == ' ')) m.pop_back();
    fflush(stdout);
    print_document(g_doc_op, g_doc_file, {}, {}, m);
}

// The message of a document that an interrupt ended.
static std::string interrupted_message(int sig) {
    return "interrupted by signal " + std::to_string(sig) + " (" + signal_name(sig) + ")";
}

// With --json, the setup that may end the process (the image, the bus, the selection) is tried first in
// a child whose output is shown only when it fails; a failure is then a complete document.
void json_precheck(const Options &o, const char *operation, const char *file,
                   const std::function<void()> &setup) {
    if (!o.json) return;
    Child c;
    c.quiet = true;
    start_child(
        c,
        [&setup] {
            setup();
            return 0;
        },
        false);
    std::vector<Child *> running = {&c};
    wait_any(running);
    if (g_signal) {
        print_document(operation, file, {}, {}, interrupted_message(g_signal));
        exit(128 + g_signal);
    }
    if (c.status == 0) return;
    print_document(operation, file, {}, {}, failure_message(c));
    exit(1);
}

// The end of a run that an interrupt cut short: every card's state on standard error, the document with
// --json, and 128 + the first signal's number as the status.
int end_interrupted(const Options &o, const char *operation, const char *file, std::vector<Outcome> &out,
                    const std::vector<const char *> &kinds) {
    for (auto &o : out)
        if (o.result == "not_started" && o.message.empty()) o.message = NICFLASH_NOT_STARTED;
    std::string head = interrupted_heading(g_signal);
    fflush(stdout);
    fputs(head.c_str(), stderr);
    report_states(out);
    if (o.json) print_document(operation, file, out, kinds, interrupted_message(g_signal));
    fflush(nullptr);
    return 128 + g_signal;
}

// The card of the plain upgrade, handled in this process: its result as the children report theirs, and
// the texts that the signal handler shows while it is in progress.
static Outcome *g_inproc_out;

void inproc_field(const char *key, const Json &value) {
    if (!g_inproc_out) return;
    std::string text = value.is_string() ? value.get<std::string>() : "";
    if (strcmp(key, "_stage") == 0) {
        g_inproc_out->writing = text == "writing";
        g_inproc_writing = g_inproc_out->writing ? 1 : 0;
    } else if (strcmp(key, "_result") == 0) {
        g_inproc_out->result = text;
    } else if (strcmp(key, "_message") == 0) {
        g_inproc_out->message = text;
    } else if (key[0] != '_') {
        g_inproc_out->fields[key] = value;
    }
}

// Card i of out starts in this process: what an interrupt says while it is in progress.
static void inproc_card_starts(std::vector<Outcome> &out, size_t i, const std::string &name) {
    g_inproc_card = 0;
    std::atomic_signal_fence(std::memory_order_seq_cst);
    g_text_finishing = "finishing " + name + "; press Ctrl-C again to stop now\n";
    for (int writing = 0; writing < 2; writing++) {
        std::string t;
        for (size_t k = 0; k < out.size(); k++) {
            Outcome o = out[k];
            if (k == i) {
                o.result = writing ? "failed" : "not_started";
                o.message = writing ? NICFLASH_STOPPED_WRITING : NICFLASH_STOPPED_BEFORE;
            } else if (k > i) {
                o.message = NICFLASH_NOT_STARTED;
            }
            t += state_line(o);
        }
        g_text_states[writing] = t;
    }
    g_inproc_out = &out[i];
    g_inproc_writing = 0;
    std::atomic_signal_fence(std::memory_order_seq_cst);
    g_inproc_card = 1;
}

static void inproc_card_ends() {
    g_inproc_card = 0;
    std::atomic_signal_fence(std::memory_order_seq_cst);
    g_inproc_out = nullptr;
}

static int child_card(const CardWork &fn, const CardSel &sel);

// The cards in child processes, up to jobs at a time.
static void run_children(const std::vector<CardSel> &cards, const CardWork &fn, const char *fail_result,
                         bool stop_on_failure, int jobs, std::vector<Outcome> &out) {
    std::vector<Child> kids(cards.size());
    std::vector<Child *> running;
    size_t next = 0;
    bool stop = false;
    while ((next < cards.size() && !stop) || !running.empty()) {
        if (g_signal) stop = true;
        while (next < cards.size() && !stop && (int)running.size() < jobs) {
            Child &c = kids[next];
            c.addr = cards[next].addr.empty() ? "unit " + std::to_string(cards[next].unit) : cards[next].addr;
            c.name = cards[next].dev ? std::string(cards[next].dev->name) : c.addr;
            c.prefix = jobs > 1;
            const CardSel &sel = cards[next];
            start_child(c, [&fn, &sel] { return child_card(fn, sel); });
            running.push_back(&c);
            next++;
        }
        if (running.empty()) break;
        Child *done = wait_any(running);
        size_t i = (size_t)(done - kids.data());
        take_outcome(*done, out[i], fail_result);
        if (failed(out[i]) && stop_on_failure) stop = true;
    }
}

// The message of a report: its text without the line end.
static std::string report_text(const char *text) {
    std::string m = text;
    while (!m.empty() && (m.back() == '\n' || m.back() == ' ')) m.pop_back();
    return m;
}

// A fatal report in a card's child (from a part of the library that ends its process) is the card's
// error all the same.
void child_fatal_hook(const char *message) {
    result_field("_error", report_text(message));
}

// A card's work in a child: the report of a failure goes to standard error as the fatal form writes it,
// and its text to the parent as the card's error.
int child_card(const CardWork &fn, const CardSel &sel) {
    kiv_set_fatal_hook(child_fatal_hook);
    // This card's lock, when the run took it (a backup first), is now this process's; the other cards'
    // stay the parent's alone.
    if (!sel.dev || kiv_lock_card_inherited(sel.dev) != 0) kiv_lock_drop_inherited();
    kiv_err_t err;
    kiv_err_clear(&err);
    if (fn(sel, &err) == 0) return 0;
    kiv_err_print(&err);
    result_field("_error", report_text(err.text));
    return 1;
}

// The same in this process.
static void inproc_card(const CardWork &fn, const CardSel &sel, std::vector<Outcome> &out, size_t i,
                        const char *fail_result) {
    inproc_card_starts(out, i, sel.dev ? std::string(sel.dev->name) : "unit " + std::to_string(sel.unit));
    Outcome &o = out[i];
    o.result.clear();
    kiv_err_t err;
    kiv_err_clear(&err);
    int rc = fn(sel, &err);
    inproc_card_ends();
    if (rc != 0) {
        kiv_err_print(&err);
        o.message = report_text(err.text);
        if (o.result.empty()) o.result = o.writing ? "failed" : fail_result;
    } else if (o.result.empty()) {
        o.result = fail_result;
        o.message = "ended without a result";
    }
}

// Runs fn for each card: one after the other in this process (jobs 1), or each in a child process, up
// to jobs at a time; after a card fails, no further card is started when stop_on_failure is set (the
// running ones finish). fail_result names the result of a card that failed before anything was written.
std::vector<Outcome> run_cards(const std::vector<CardSel> &cards, const CardWork &fn, const char *fail_result,
                               bool stop_on_failure, int jobs) {
    std::vector<Outcome> out(cards.size());
    for (size_t i = 0; i < cards.size(); i++) out[i].addr = cards[i].addr;
    if (jobs <= 1) {
        g_inproc = 1;
        for (size_t i = 0; i < cards.size() && !g_signal; i++) {
            inproc_card(fn, cards[i], out, i, fail_result);
            if (failed(out[i]) && stop_on_failure) break;
        }
        g_inproc = 0;
    } else {
        run_children(cards, fn, fail_result, stop_on_failure, jobs, out);
    }
    if (g_signal)
        for (auto &o : out)
            if (o.result == "not_started" && o.message.empty()) o.message = NICFLASH_NOT_STARTED;
    return out;
}

// The cards' states after a run that did not end well, on standard error.
void report_states(const std::vector<Outcome> &out) {
    for (auto &o : out) fputs(state_line(o).c_str(), stderr);
}
