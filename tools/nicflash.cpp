// nicflash: upgrades the second firmware area (FWL2) of the EEPROM of every selected Vorn card of the
// current generation with a firmware bundle, optionally running the new firmware on the card first, and
// verifies what it wrote.
//
// The image comes from a bundle file or a legacy image file (recognised by the trailer at their end),
// from a bundle appended to this program's own file when no file is named, or (-M given three times) from
// a firmware file, raw (-r) or converted from an executable by the object-copy tool. The image is loaded
// and checked once; every card then gets the firmware built for its model.
//
// Progress and card messages go to standard error; standard output carries only the two card-count
// lines. Exit status 0 when every selected card was programmed and verified, else 1.
//
// Beyond the upgrade, long options list the cards (--query), save and restore their EEPROMs (--backup,
// --restore), compare them with a bundle (--verify), check an upgrade without erasing (--dry-run), leave
// cards that already hold the bundle alone (--skip-current), program several cards at once (--jobs) and
// report per-card results as one JSON document (--json). Work whose failure on one card must not end the
// run (a result per card, a dry run over every card, parallel cards) runs in one child process per card:
// the library ends its process on a fatal error, and the child's standard error passes through this
// process unchanged, so its lines and their order are those of a run in one process.
#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <functional>
#include <getopt.h>
#include <poll.h>
#include <csignal>
#include <string>
#include <strings.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utility>
#include <vector>
#include <zlib.h>
#if defined(__x86_64__) || defined(__i386__)
#include <sys/io.h>
#endif

#include "kiv.h"
#include "kiv_cli.h"
#include "kiv_fwl.h"
#include "kiv_upgrade.h"
#include "pci_rom/pci_rom.h"

// ---------------------------------------------------------------------------------------------------------
// Option state, set once by the command line

static int opt_load_first;
static const char *opt_pcirom;
static const char *opt_pcirom_file;
static int opt_legacy;
static int opt_handoff_cheat;
static int opt_no_prefetch;
static int opt_msix_32;
static int opt_mps128;
static int opt_verbose;

// The long options.
static int opt_query;
static int opt_json;
static int opt_no_crc;
static int opt_skip_current;
static int opt_skip_equal;
static int opt_dry_run;
static int opt_force;
static int opt_progress;
static int opt_jobs; // 0: not given
static const char *opt_verify;
static const char *opt_backup;
static const char *opt_restore;

// The JSON document: whether this process prints one (--json is on the command line; a card's child
// never does), and whether it did: one per run, whatever ends it.
static bool g_json_wanted;
static bool g_doc_printed;
// What a usage error was, for the document.
static std::string g_usage_message;

// How programming progress is shown: the Part's dots, a bar redrawn in place (a terminal, one card at a
// time) or a line every 10 percent (a terminal, several cards at once).
enum class Progress { Dots, Bar, Lines };
static Progress g_progress = Progress::Dots;

// Where the upgrade program reads its own file when it was started through the command search path.
#define NICFLASH_SELF_EXE "/proc/self/exe"
// Image size bound when identifying the firmware running on a card.
#define NICFLASH_RUNNING_BOUND 0x100000
// Largest EEPROM that the capability's 24-bit addresses reach: the bound on a backup.
#define NICFLASH_EEPROM_MAX 0x1000000u
// Most cards programmed at once.
#define NICFLASH_MAX_JOBS 64
// First line of a backup file.
#define NICFLASH_BACKUP_MAGIC "KIV-EEPROM-BACKUP 1"
#define NICFLASH_BACKUP_SUFFIX ".eeprom"

// With --json on the command line, a usage error is a document too.
static void usage_document();

static void result_field(const char *key, const std::string &json);

[[noreturn]] static void usage() {
    usage_document();
    result_field("_message", g_usage_message.empty() ? "invalid command line" : g_usage_message);
    fprintf(stderr, " usage: nicflash [ -b<num>] [ -p <pci_rom> ] <vorn-eeprom-file>\n"
                    "\t\tThat program upgrades the eeprom of Vorn XB-CARD* NICs\n"
                    "\tOptions:\n"
                    "\t  -b <id>           : only program given vorn-device (default all)\n"
                    "\t                        <id> is rank if decimal, a pci_bus if hexa\n"
                    "\t  -R <rom-img-file> : define PCI-ROM contents (comma delimited)\n"
                    "\t  -l                : load/handoff to firmware first\n"
                    "\t  -S                : disable handoff to vornexd firmware\n"
                    "\t  -B                : makes BAR0 non-prefetchable\n"
                    "\t  -x                : set MSI-X table to 32 entries\n"
                    "\t  -P                : set Max Payload Size Cap to 128\n"
                    "\t  -p <pci_rom_type> : use predefined PCI-ROM (default is none)\n"
                    "\t\t<pci_rom_type> can be:\n"
                    "\t\t\t  pxe : PXE etherboot PCI-ROM for x86/x64 machines\n"
                    "\t\t\t  efi : EFI PCI-ROM for x86/x64 machines\n"
                    "\t\t\t  efi-64 : EFI PCI-ROM for ia64 (Itanium) machines\n");
    exit(1);
}

static const char kHelp[] =
    "Usage: nicflash [options] [<vorn-eeprom-file>]\n"
    "       nicflash --query [--no-crc] [--json] [selection]\n"
    "       nicflash --verify <file> [selection] [feature and ROM options]\n"
    "       nicflash --backup <dir> [selection]\n"
    "       nicflash --restore <dir-or-file> [--dry-run] [--force] [selection]\n"
    "\n"
    "Upgrades the second firmware area (FWL2) of the EEPROM of Vorn XB-CARD* NICs with a firmware\n"
    "bundle and verifies what it wrote; lists, saves, compares and restores what the cards hold.\n"
    "Without a file the bundle appended to this program's own file is used.\n"
    "\n"
    "Card selection (default: every card, in scan order):\n"
    "  -b <id>             only one card: decimal digits are its rank; 0x and hexadecimal digits its\n"
    "                      PCI bus (0x0 is rank 0, 0X3 is rank 3); anything else is refused\n"
    "  -a                  every card again after -b: as many cards as were found, from that rank on\n"
    "  -s <addr>[,<addr>]  only the cards at these PCI addresses, [DOMAIN:]BUS:DEV.FN in hexadecimal\n"
    "                      as lspci and kivscan show them; not together with -b or -a\n"
    "\n"
    "Upgrade:\n"
    "  -p <pci_rom_type>   burn that option-ROM slot of the bundle (pxe, efi, efi-64)\n"
    "  -R <rom-img-file>   burn the option ROM built from these files (comma delimited)\n"
    "  -l                  load the new firmware into the card and hand off to it first\n"
    "  -S                  set feature bit 0x2: disable handoff to vornexd firmware\n"
    "  -B                  set feature bit 0x4: make BAR0 non-prefetchable\n"
    "  -x                  set feature bit 0x8: set the MSI-X table to 32 entries\n"
    "  -P                  set feature bit 0x10: set the Max Payload Size capability to 128\n"
    "  -2                  reach each card's configuration space through its memory mirror from the\n"
    "                      start (with the port-I/O method, no handoff is then forced)\n"
    "  -v                  on a failed read-back, list every differing byte\n"
    "  -M -M -M            the file is a firmware file: an executable of the card's processor,\n"
    "                      converted with pelix-objcopy\n"
    "  -r                  with -M -M -M: the firmware file is a raw image\n"
    "  --skip-current      leave a card whose FWL2 area already holds exactly this bundle untouched\n"
    "  --skip-equal        erase and program only the sectors whose bytes differ from what the upgrade\n"
    "                      leaves there (the rest of a last sector erased); a card whose every sector\n"
    "                      is equal is left untouched, as with --skip-current\n"
    "  --dry-run           make every check of the upgrade for every selected card, report every\n"
    "                      refusal, and stop before the first erase\n"
    "  --backup <dir>      save each selected card's whole EEPROM in <dir> before anything is erased;\n"
    "                      without an image file, only save; an earlier backup is kept, renamed with\n"
    "                      the time (it keeps its name when it holds a valid or erased FWL2 area\n"
    "                      and the new one does not)\n"
    "  --jobs <n>          program up to n cards at once, one process per card (1 to 64; default 1);\n"
    "                      progress lines then start with the card's address\n"
    "  --progress          a percentage bar instead of the dots, when standard error is a terminal\n"
    "\n"
    "Inventory and maintenance (these never program, erase or hand over, unless --restore):\n"
    "  --query             list each card: address, model, identity, running firmware, EEPROM header\n"
    "                      and the FWL2 bundle, whose CRC is checked by reading it whole\n"
    "  --no-crc            with --query: do not read the FWL2 bundle to check its CRC\n"
    "  --verify <file>     compare each card's FWL2 area with the bundle an upgrade with <file> (and\n"
    "                      -p, -R, -S, -B, -x, -P) would write; status 0 only when all are equal\n"
    "  --restore <path>    write the FWL2 area of each card's backup (a directory of backups or one\n"
    "                      backup file) back to the card it came from; sectors that already equal\n"
    "                      the backup are skipped; the whole area is read back and compared. A\n"
    "                      card's backup is the one of its model with its SN and MAC when these\n"
    "                      are not zeros and exactly one backup has them, else the one recorded\n"
    "                      with its address and model; none, or two or more, refuse the card. A\n"
    "                      backup of another model is never written. One backup file restores\n"
    "                      only its own card and leaves the others alone\n"
    "  --restore <path> --dry-run\n"
    "                      make the same choice and checks, tell what would be written, write\n"
    "                      nothing; status 1 when any card is refused\n"
    "  --force             with --restore: also write a backup recorded with the card's address\n"
    "                      but another card's SN and MAC, or whose FWL2 area is neither a valid\n"
    "                      bundle nor erased; one backup file goes onto every card of its model\n"
    "\n"
    "Output:\n"
    "  --json              one JSON document on standard output with a result per card (instead of\n"
    "                      the card-count lines and listings); progress stays on standard error\n"
    "  --help              this text\n"
    "  --version           the program's version and the source revision it was built from\n"
    "\n"
    "Long options are matched in full (no abbreviations).\n"
    "\n"
    "Interrupts: the first SIGINT (Ctrl-C), SIGTERM or SIGHUP lets each card in progress finish its\n"
    "erase, program and read-back and starts no further card; a second one stops at once. Every card's\n"
    "state is then listed on standard error (and the JSON document printed), and the exit status is\n"
    "128 + the first signal's number.\n"
    "\n"
    "Exit status: 0 when every selected card was handled (programmed, skipped, checked, equal, listed,\n"
    "saved or restored), 1 otherwise (also for a card whose EEPROM header reads as all zeros, which an\n"
    "erase that did not complete leaves until the host is power-cycled), 128 + N after signal N.\n";

// The usage text after one line that names what was wrong.
[[noreturn, gnu::format(printf, 1, 2)]] static void bad_usage(const char *fmt, ...) {
    char m[512];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(m, sizeof m, fmt, ap);
    va_end(ap);
    g_usage_message = m;
    fprintf(stderr, "nicflash: %s\n", m);
    usage();
}

// ---------------------------------------------------------------------------------------------------------
// JSON text

static std::string jstr(const std::string &s) {
    std::string o = "\"";
    for (unsigned char ch : s) {
        if (ch == '"' || ch == '\\') {
            o += '\\';
            o += (char)ch;
        } else if (ch < 0x20 || ch >= 0x7F) {
            char b[8];
            snprintf(b, sizeof b, "\\u%04x", ch);
            o += b;
        } else {
            o += (char)ch;
        }
    }
    return o + "\"";
}
static std::string jnum(uint64_t v) {
    return std::to_string(v);
}
static std::string jbool(bool v) {
    return v ? "true" : "false";
}

// An object built field by field; a field set twice keeps its first place and its last value.
struct JObj {
    std::vector<std::pair<std::string, std::string>> f;
    JObj &set(const std::string &k, const std::string &json) {
        for (auto &p : f)
            if (p.first == k) {
                p.second = json;
                return *this;
            }
        f.emplace_back(k, json);
        return *this;
    }
    std::string str() const {
        std::string s = "{";
        for (size_t i = 0; i < f.size(); i++) s += (i ? "," : "") + jstr(f[i].first) + ":" + f[i].second;
        return s + "}";
    }
};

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
static void inproc_field(const char *key, const std::string &json);
static void result_field(const char *key, const std::string &json) {
    if (g_resfd < 0) return inproc_field(key, json);
    std::string line = std::string(key) + "\t" + json + "\n";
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

static volatile sig_atomic_t g_signal;  // the first signal of the run, 0 while none came
static volatile sig_atomic_t g_signals; // how many came
static int g_wake[2] = {-1, -1};        // a byte per signal, so that a wait for the children wakes up
static int g_signals_seen;              // the signals the wait for the children has acted on

// The card handled in this process, without a child (the plain upgrade): the handler itself says what
// happens, from texts prepared before the card started, and ends the process at the second signal.
static volatile sig_atomic_t g_inproc;         // the run handles its cards in this process
static volatile sig_atomic_t g_inproc_card;    // a card is in progress: the texts below are its own
static volatile sig_atomic_t g_inproc_writing; // its first erase has started
static std::string g_text_finishing;           // "finishing 02:00.0; ..."
static std::string g_text_states[2];           // every card's state if stopped now: [writing]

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
            _exit(128 + g_signal);
        }
    }
    errno = saved;
}

// From here on the run's interrupts are handled as above.
static void catch_interrupts() {
    if (g_wake[0] < 0 && pipe2(g_wake, O_CLOEXEC | O_NONBLOCK) != 0) g_wake[0] = g_wake[1] = -1;
    struct sigaction sa {};
    sa.sa_handler = on_signal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) sigaction(sig, &sa, nullptr);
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
    pid_t pid = fork();
    if (pid < 0) kiv_fatal("fork:%s", strerror(errno));
    if (pid == 0) {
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

// A selected card: the unit that opens it and, when the scan found it, its record and address.
struct CardSel {
    int unit;
    pci_dev_t dev;
    std::string addr;
};

struct Outcome {
    std::string addr;
    std::string result = "not_started";
    std::string message;
    bool writing = false;
    JObj fields;
    JObj json() const {
        JObj o;
        o.set("address", addr.empty() ? "null" : jstr(addr));
        for (auto &p : fields.f) o.set(p.first, p.second);
        o.set("result", jstr(result));
        if (!message.empty()) o.set("message", jstr(message));
        return o;
    }
};

// A card's state as the lists after a failure or an interrupt show it.
static std::string state_line(const Outcome &o) {
    return "\t" + (o.addr.empty() ? std::string("(no card)") : o.addr) + ": " + o.result +
           (o.message.empty() ? "" : ": " + o.message) + "\n";
}

static void report_states(const std::vector<Outcome> &out);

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
            o.fields.set(k, v);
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
static void print_document(const char *operation, const char *file, const std::vector<Outcome> &cards,
                           std::vector<const char *> kinds, const std::string &message = "") {
    if (!kinds.empty())
        for (auto &c : cards) {
            bool known = false;
            for (auto *k : kinds) known = known || c.result == k;
            if (!known) kinds.push_back(c.result.c_str());
        }
    g_doc_printed = true;
    JObj doc;
    doc.set("program", jstr("nicflash"));
    doc.set("version", jstr(kiv_version_string()));
    doc.set("schema", "1");
    doc.set("operation", jstr(operation));
    if (file) doc.set("file", jstr(file));
    std::string list = "[";
    bool ok = message.empty();
    JObj totals;
    totals.set("cards", jnum(cards.size()));
    for (auto *k : kinds) totals.set(k, "0");
    std::vector<size_t> counts(kinds.size(), 0);
    for (size_t i = 0; i < cards.size(); i++) {
        list += (i ? "," : "") + cards[i].json().str();
        for (size_t k = 0; k < kinds.size(); k++)
            if (cards[i].result == kinds[k]) counts[k]++;
        if (failed(cards[i]) || cards[i].result == "not_started" || cards[i].result == "different")
            ok = false;
    }
    for (size_t k = 0; k < kinds.size(); k++) totals.set(kinds[k], jnum(counts[k]));
    doc.set("cards", list + "]");
    doc.set("totals", totals.str());
    doc.set("result", jstr(ok ? "ok" : "failed"));
    if (!message.empty()) doc.set("message", jstr(message));
    printf("%s\n", doc.str().c_str());
    fflush(stdout);
}

// What the document of this run names, known once the command line is: its operation and file. Until
// then a usage error's document names the operation that the options seen so far give.
static const char *g_doc_op = "upgrade";
static const char *g_doc_file;

static void usage_document() {
    if (!g_json_wanted || g_doc_printed) return;
    if (!g_doc_file) {
        g_doc_op = opt_query     ? "query"
                   : opt_verify  ? "verify"
                   : opt_restore ? "restore"
                   : opt_dry_run ? "dry-run"
                                 : "upgrade";
        g_doc_file = opt_verify ? opt_verify : opt_restore;
    }
    fflush(stdout);
    print_document(g_doc_op, g_doc_file, {}, {},
                   g_usage_message.empty() ? "invalid command line (the usage is on standard error)"
                                           : "invalid command line: " + g_usage_message);
}

// A fatal error of this process (not of a card's child, which reports through it) still ends the run with
// its document.
static void json_fatal_hook(const char *message) {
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
static void json_precheck(const char *operation, const char *file, const std::function<void()> &setup) {
    if (!opt_json) return;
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
static int end_interrupted(const char *operation, const char *file, std::vector<Outcome> &out,
                           const std::vector<const char *> &kinds) {
    for (auto &o : out)
        if (o.result == "not_started" && o.message.empty()) o.message = NICFLASH_NOT_STARTED;
    std::string head = interrupted_heading(g_signal);
    fflush(stdout);
    fputs(head.c_str(), stderr);
    report_states(out);
    if (opt_json) print_document(operation, file, out, kinds, interrupted_message(g_signal));
    fflush(nullptr);
    return 128 + g_signal;
}

// The card of the plain upgrade, handled in this process: its result as the children report theirs, and
// the texts that the signal handler shows while it is in progress.
static Outcome *g_inproc_out;

static void inproc_field(const char *key, const std::string &json) {
    if (!g_inproc_out) return;
    if (strcmp(key, "_stage") == 0) {
        g_inproc_out->writing = json == "writing";
        g_inproc_writing = g_inproc_out->writing ? 1 : 0;
    } else if (strcmp(key, "_result") == 0) {
        g_inproc_out->result = json;
    } else if (strcmp(key, "_message") == 0) {
        g_inproc_out->message = json;
    } else if (key[0] != '_') {
        g_inproc_out->fields.set(key, json);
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

// One card's work: 0, or -1 with its report in err.
using CardWork = std::function<int(const CardSel &, kiv_err_t *)>;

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
static void child_fatal_hook(const char *message) {
    result_field("_error", report_text(message));
}

// A card's work in a child: the report of a failure goes to standard error as the fatal form writes it,
// and its text to the parent as the card's error.
static int child_card(const CardWork &fn, const CardSel &sel) {
    kiv_set_fatal_hook(child_fatal_hook);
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
static std::vector<Outcome> run_cards(const std::vector<CardSel> &cards, const CardWork &fn,
                                      const char *fail_result, bool stop_on_failure, int jobs) {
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

// ---------------------------------------------------------------------------------------------------------
// Per card

static std::string addr_of(pci_dev_t d) {
    char b[32];
    snprintf(b, sizeof b, "%04x:%02x:%02x.%d", d->domain, d->bus, d->dev, d->func);
    return b;
}

// The one place where this program claims a card: every use of a card's vendor capability (programming,
// and the reads of --query, --backup, --verify, --dry-run and --restore) goes through here first and
// holds the card for the rest of the process.
static int claim_card(pci_dev_t dev, kiv_err_t *err) {
    char why[4200];
    if (kiv_try_lock_card(dev, why, sizeof why) != 0) return kiv_err_set(err, nullptr, 0, "%s", why);
    return 0;
}

// The scan's list of cards of the current generation, in scan order, kept for the whole run.
static pci_dev_t *g_devs;
static int g_ndevs;

static void scan_cards() {
    if (g_devs) return;
    kiv_criteria_t criteria;
    criteria.mask = KIV_TQ;
    kiv_select(PCI_SELECT_VORN_GENERATION, criteria, &g_devs, &g_ndevs);
}

// The card that kiv_open would open for a unit (a rank, or a negative PCI bus), or null.
static pci_dev_t dev_for_unit(int unit) {
    scan_cards();
    if (unit >= 0) return unit < g_ndevs ? g_devs[unit] : nullptr;
    for (int i = 0; i < g_ndevs; i++)
        if (g_devs[i]->bus == -(long long)unit) return g_devs[i];
    return nullptr;
}

// Opens a selected card as the upgrade does: its lock, the memory-space bit when its windows are used,
// the vendor capability validated.
static kiv_nic *open_card(int unit, pci_dev_t dev, int mmio, int bar_cfg, kiv_err_t *err) {
    if (dev && claim_card(dev, err) != 0) return nullptr;
    kiv_nic *nic = kiv_open_err(unit, KIV_TQ, mmio ? bar_cfg : KIV_BAR_SKIP, err);
    if (!nic) return nullptr;
    if (!dev && claim_card(nic->dev, err) != 0) return nullptr;
    u16 cmd = kiv_cfg_read16(nic, 0x04);
    if (mmio && !(cmd & 0x2)) {
        fprintf(stderr, "Enabling PCI Command Memory bit\n");
        kiv_cfg_write16(nic, 0x04, (u16)(cmd | 0x2));
    }
    tq_find_vs_cap(nic);
    return nic;
}

static void print_spec(const char *s, void *) {
    fprintf(stderr, "\t%s\n", s);
}

// The identity strings (PC=, SN=, MAC=) of the firmware running on the card.
static int fwl_print_string_specs(lram_t *sram, const fwl_gen_header_t *hdr_fwl, kiv_err_t *err) {
    char ss[FWL_STRING_SPECS_READ];
    if (lram_memcpy_read_e(sram, ss, ntohl(hdr_fwl->string_specs), sizeof ss, err) != 0) return -1;
    fwl_string_specs_walk(ss, print_spec, nullptr);
    return 0;
}

static void collect_spec(const char *s, void *ctx) {
    static_cast<std::vector<std::string> *>(ctx)->push_back(s);
}
static int string_specs(lram_t *sram, const fwl_gen_header_t *hdr_fwl, std::vector<std::string> &v,
                        kiv_err_t *err) {
    char ss[FWL_STRING_SPECS_READ];
    if (lram_memcpy_read_e(sram, ss, ntohl(hdr_fwl->string_specs), sizeof ss, err) != 0) return -1;
    fwl_string_specs_walk(ss, collect_spec, &v);
    return 0;
}
// The value of "KEY=" among the identity strings, "" when absent.
static std::string spec_value(const std::vector<std::string> &v, const char *key) {
    size_t n = strlen(key);
    for (auto &s : v)
        if (s.compare(0, n, key) == 0) return s.substr(n);
    return "";
}

// The header shown from its type: the four type characters run straight into the version text.
static const char *shown(const fwl_gen_header_t *hdr) {
    return (const char *)&hdr->fwl_type;
}
static std::string type_text(const fwl_gen_header_t *hdr) {
    const char *t = (const char *)&hdr->fwl_type;
    return std::string(t, strnlen(t, 4));
}
static std::string version_text(const fwl_gen_header_t *hdr) {
    return std::string(hdr->version, strnlen(hdr->version, sizeof hdr->version));
}

// Programs with a percentage instead of the dots of tq_eeprom_program_region.
static int program_with_progress(kiv_nic *nic, uint32_t addr, const uint8_t *src, uint32_t len,
                                 kiv_err_t *err) {
    uint32_t chunk = len / 100 + 1;
    int shown_pct = -1;
    for (uint32_t done = 0; done < len;) {
        uint32_t n = std::min(chunk, len - done);
        if (tq_eeprom_program_e(nic, addr + done, src + done, n, err) != 0) return -1;
        done += n;
        int pct = (int)((uint64_t)done * 100 / len);
        if (g_progress == Progress::Bar) {
            char bar[41];
            memset(bar, ' ', 40);
            memset(bar, '#', (size_t)pct * 40 / 100);
            bar[40] = 0;
            fprintf(stderr, "\r[%s] %3d%%", bar, pct);
        } else if (pct / 10 != shown_pct / 10) {
            fprintf(stderr, "programmed %d%%\n", pct);
        }
        shown_pct = pct;
    }
    if (g_progress == Progress::Bar) fputc('\n', stderr);
    return 0;
}

// A written area that did not read back as it must: with -v every differing byte, then the report.
static int verification_failed(const uint8_t *want, const uint8_t *got, uint32_t len, kiv_err_t *err) {
    if (opt_verbose >= 1)
        for (uint32_t i = 0; i < len; i++)
            if (want[i] != got[i])
                fprintf(stderr, "cmd failed at off %d:expect=0x%02x,got=0x%02x\n", (int)i, want[i], got[i]);
    return kiv_err_plain(err, "Verification failed\n");
}

// ---------------------------------------------------------------------------------------------------------
// What the EEPROM header can be taken at its word for

static std::string unreadable_message(const std::string &addr) {
    return "EEPROM header of " + addr +
           " reads as all zeros: the chip is busy with an erase that did not complete; power-cycle the "
           "host, then run nicflash again";
}

static std::string wrap_message(const std::string &addr, uint32_t size, uint32_t claimed) {
    char b[320];
    snprintf(b, sizeof b,
             "EEPROM of %s holds 0x%x bytes, not the 0x%x its header claims: from 0x%x on it answers with "
             "its header again, so the addresses the header gives wrap onto the header and the first "
             "firmware area",
             addr.c_str(), size, claimed, size);
    return b;
}

enum class Job { Upgrade, DryRun, Verify };

// What the upgrade of one card tells the run while it writes (the hooks of the write loop).
struct WriteCtx {
    kiv_nic *nic;
    kiv_upgrade_plan *plan;
    bool handoff; // hand the card over once it is known to need writing
};

static int before_write(void *ctx, uint32_t to_write, uint32_t equal, kiv_err_t *err) {
    auto *w = static_cast<WriteCtx *>(ctx);
    if (to_write == 0) return 0;
    if (w->handoff && kiv_handoff_run_e(w->nic, w->plan->fwl, w->plan->fwl_size, &w->plan->image,
                                        w->plan->nic_type, err) != 0)
        return -1;
    if (opt_skip_equal)
        fprintf(stderr, "%u of %u sectors already hold the bundle's bytes: left alone\n", equal,
                equal + to_write);
    result_field("_stage", "writing");
    return 0;
}

static void erasing(void *, uint32_t addr) {
    fprintf(stderr, "erasing sector at addr 0x%x\n", addr);
}

static void erased(void *, uint32_t n) {
    result_field("sectors_erased", jnum(n));
}

static int program_part(void *, kiv_nic *nic, uint32_t addr, const uint8_t *src, uint32_t len,
                        kiv_err_t *err) {
    if (g_progress == Progress::Dots) return tq_eeprom_program_region_e(nic, addr, src, len, err);
    return program_with_progress(nic, addr, src, len, err);
}

// The steps before the EEPROM: the card's type and firmware, the image for it, its option ROM, its
// bundle; the handoff of -l comes between the ROM and the bundle's lines.
static int plan_image(kiv_nic *nic, kiv_upgrade_plan &p, const kiv_fwl2_burn_info2 &burn, uint8_t *tar_img,
                      size_t tar_size, const char *filename, Job job, kiv_err_t *err) {
    if (kiv_upgrade_identify(nic, &p, err) != 0) return -1;
    const char *dev_name = nic->dev->name;
    fprintf(stderr, "\nVorn device at %s:\n", dev_name);
    if (fwl_print_string_specs(&p.sram, &p.running, err) != 0) return -1;
    result_field("model", jstr(kiv_fwl_model_name(p.nic_type)));
    result_field("old_version", jstr(version_text(&p.running)));
    uint32_t bits = kiv_features_requested(opt_handoff_cheat, opt_no_prefetch, opt_msix_32, opt_mps128);
    if (kiv_upgrade_choose_image(&p, &burn, tar_img, tar_size, filename, dev_name, bits, err) != 0) return -1;
    result_field("new_version", jstr(version_text(&p.image)));
    if (kiv_upgrade_choose_rom(&p, &burn, tar_img, filename, opt_pcirom, opt_pcirom_file, err) != 0)
        return -1;
    if (opt_pcirom) fprintf(stderr, "rom_sz=%d\n", (int)p.rom_sz);
    fprintf(stderr, "%s with image: (%s) %.132s\n", job == Job::Verify ? "Comparing" : "Upgrading",
            kiv_fwl_model_pattern(p.nic_type), shown(&p.image));
    if (p.rom_sz)
        fprintf(stderr, "Using ROM %s (len=%d, crc=0x%8x)\n", opt_pcirom ? opt_pcirom : opt_pcirom_file,
                (int)p.rom_sz, kiv_crc32(p.rom, p.rom_sz, 1));
    if (kiv_upgrade_build(&p, opt_legacy, err) != 0) return -1;
    // With --skip-current or --skip-equal the handoff waits until the card is known to need the bundle.
    if (opt_load_first && job == Job::Upgrade && !opt_skip_current && !opt_skip_equal &&
        kiv_handoff_run_e(nic, p.fwl, p.fwl_size, &p.image, p.nic_type, err) != 0)
        return -1;
    fprintf(stderr, "Bundle sz=%ld, crc32=0x%08x\n", (long)p.layout.blen, p.crc);
    if (job != Job::Verify) fprintf(stderr, "Writing Bundle (len=%ld)\n", (long)p.layout.size);
    result_field("bundle_length", jnum(p.layout.size));
    result_field("crc", jnum(p.crc));
    return 0;
}

// The EEPROM header's checks; a refusal of the card is the run's refusal word (a verification's is
// "failed").
static int plan_eeprom(kiv_nic *nic, kiv_upgrade_plan &p, const char *refusal, kiv_err_t *err) {
    uint32_t wrap = 0;
    int rc = kiv_upgrade_check_eeprom(nic, &p, &wrap, err);
    std::string addr = addr_of(nic->dev);
    if (rc == KIV_UPGRADE_HEADER_UNREADABLE) {
        kiv_err_print(err);
        result_field("_result", refusal);
        return kiv_err(err, "%s\n", unreadable_message(addr).c_str());
    }
    if (rc == KIV_UPGRADE_HEADER_WRAPS) {
        result_field("_result", refusal);
        return kiv_err(err, "%s\n", wrap_message(addr, wrap, p.ee.eeprom_len).c_str());
    }
    return rc;
}

// Compares the FWL2 area with the bundle (--verify, --skip-current): the differing bytes, the first few
// of them as text and as a JSON list.
struct Diff {
    uint32_t count = 0;
    std::string first, first_json;
};

static int compare_bundle(kiv_nic *nic, const kiv_upgrade_plan &p, Diff &d, kiv_err_t *err) {
    std::vector<uint8_t> cur(p.layout.size);
    if (vorn_pci_eeprom_read_e(nic, p.ee.fwl2_offset, cur.data(), p.layout.size, err) != 0) return -1;
    for (uint32_t i = 0; i < p.layout.size; i++) {
        if (p.bundle[i] == cur[i]) continue;
        if (d.count < 8) {
            char o[16];
            snprintf(o, sizeof o, "0x%x", i);
            d.first += std::string(d.count ? ", " : "") + o;
            d.first_json += (d.count ? "," : "") + jnum(i);
        }
        d.count++;
    }
    return 0;
}

static int verify_card(kiv_nic *nic, const kiv_upgrade_plan &p, kiv_err_t *err) {
    Diff d;
    if (compare_bundle(nic, p, d, err) != 0) return -1;
    std::string addr = addr_of(nic->dev);
    if (!opt_json && d.count == 0)
        printf("%s: FWL2 equals the bundle (len=%u, crc32=0x%08x)\n", addr.c_str(), p.layout.size, p.crc);
    else if (!opt_json)
        printf("%s: FWL2 differs from the bundle in %u of %u bytes, first at bundle offsets %s%s\n",
               addr.c_str(), d.count, p.layout.size, d.first.c_str(), d.count > 8 ? ", ..." : "");
    fflush(stdout);
    result_field("differing_bytes", jnum(d.count));
    result_field("first_differences", "[" + d.first_json + "]");
    result_field("_result", d.count ? "different" : "equal");
    return 0;
}

static int dry_run_card(kiv_nic *nic, const kiv_upgrade_plan &p, kiv_err_t *err) {
    const char *dev_name = nic->dev->name;
    if (!opt_skip_equal) {
        fprintf(stderr, "Dry run: %s passed every check; %u sectors from 0x%x would be erased\n\n", dev_name,
                p.sectors, p.ee.fwl2_offset);
        result_field("sectors_to_erase", jnum(p.sectors));
    } else {
        kiv_area a = kiv_upgrade_area(&p);
        std::vector<uint32_t> differ;
        uint32_t equal = 0;
        if (kiv_area_compare(nic, &a, &differ, &equal, err) != 0) return -1;
        fprintf(stderr,
                "Dry run: %s passed every check; %zu of %u sectors would be erased, %u already hold the "
                "bundle's bytes\n\n",
                dev_name, differ.size(), p.sectors, equal);
        result_field("sectors_to_erase", jnum(differ.size()));
        result_field("sectors_equal", jnum(equal));
    }
    result_field("_result", "checked");
    return 0;
}

static void skipped(const char *dev_name) {
    fprintf(stderr, "FWL2 of %s already holds this bundle: skipped\n\n", dev_name);
    result_field("sectors_erased", "0");
    result_field("_result", "skipped");
}

// The write: every sector of the bundle, or with --skip-equal only those that differ; then the whole area
// read back.
static int write_card(kiv_nic *nic, kiv_upgrade_plan &p, kiv_err_t *err) {
    const char *dev_name = nic->dev->name;
    bool handoff = false;
    if (opt_skip_current && !opt_skip_equal) {
        Diff d;
        if (compare_bundle(nic, p, d, err) != 0) return -1;
        if (d.count == 0) return skipped(dev_name), 0;
        handoff = opt_load_first;
    }
    if (opt_skip_equal) handoff = opt_load_first;
    WriteCtx w{nic, &p, handoff};
    kiv_area_hooks hooks;
    hooks.ctx = &w;
    hooks.before_write = before_write;
    hooks.erasing = erasing;
    hooks.erased = erased;
    hooks.program = program_part;
    kiv_area a = kiv_upgrade_area(&p);
    kiv_area_result res;
    int rc = kiv_area_write(nic, &a, opt_skip_equal ? KIV_WRITE_DIFFERING : KIV_WRITE_EVERY_SECTOR, &hooks,
                            &res, err);
    if (rc < 0) return -1;
    if (opt_skip_equal && res.written == 0) return skipped(dev_name), 0;
    if (opt_skip_equal) {
        result_field("sectors_written", jnum(res.written));
        result_field("sectors_equal", jnum(res.equal));
    }
    if (rc == KIV_AREA_MISMATCH) return verification_failed(a.want, res.got.data(), a.len, err);
    if (rc == KIV_AREA_BELOW_CHANGED)
        return kiv_err(
            err,
            "programming %s changed its EEPROM below the FWL2 area (first at 0x%x): the header or the "
            "first firmware area was overwritten, and the card may not boot\n",
            addr_of(nic->dev).c_str(), res.below_changed);
    fprintf(stderr, "Programming finished for %s\n\n", dev_name);
    result_field("_result", "programmed");
    return 0;
}

// Upgrades one opened card; returns 0 when its FWL2 area holds the EEPROM bundle and reads back equal, or
// when the job (a dry run, a verification, a card already current) is done; else -1 with the report in err.
static int do_one_nic(kiv_nic *nic, const kiv_fwl2_burn_info2 &burn, uint8_t *tar_img, size_t tar_size,
                      const char *filename, Job job, kiv_err_t *err) {
    kiv_upgrade_plan p;
    if (plan_image(nic, p, burn, tar_img, tar_size, filename, job, err) != 0) return -1;
    if (plan_eeprom(nic, p, job == Job::Verify ? "failed" : "refused", err) != 0) return -1;
    if (job == Job::DryRun) return dry_run_card(nic, p, err);
    if (job == Job::Verify) return verify_card(nic, p, err);
    return write_card(nic, p, err);
}

// ---------------------------------------------------------------------------------------------------------
// What a card holds: the query

// The EEPROM header, read through the capability. A header that reads as all zeros ends the card's work
// with the result refusal. So does one that claims a larger chip than the card has, unless wrap is given:
// it then receives the chip's size (0 when the header's holds).
static int read_eeprom_header(kiv_nic *nic, eeprom_header_tq &hdr, kiv_err_t *err,
                              const char *refusal = "refused", uint32_t *wrap = nullptr) {
    uint8_t raw[sizeof(eeprom_header_tq)];
    if (vorn_pci_eeprom_read_e(nic, 0, raw, sizeof raw, err) != 0) return -1;
    kiv_eeprom_header_ntoh(raw, &hdr);
    std::string addr = addr_of(nic->dev);
    if (kiv_eeprom_header_unreadable(raw)) {
        result_field("_result", refusal);
        return kiv_err(err, "%s\n", unreadable_message(addr).c_str());
    }
    uint32_t size = 0;
    if (kiv_eeprom_wrap_size_e(nic, raw, hdr.eeprom_len, &size, err) != 0) return -1;
    if (wrap) {
        *wrap = size;
    } else if (size) {
        result_field("_result", refusal);
        return kiv_err(err, "%s\n", wrap_message(addr, size, hdr.eeprom_len).c_str());
    }
    return 0;
}

// Reads of the FWL2 area for examine_bundle; the first failure is kept (and reads after it give erased
// bytes).
struct EeReader {
    kiv_nic *nic;
    uint32_t base;
    kiv_err_t *err;
    bool failed = false;
};
static void ee_read(void *ctx, uint32_t off, void *dst, uint32_t len) {
    auto *r = static_cast<EeReader *>(ctx);
    if (!r->failed && vorn_pci_eeprom_read_e(r->nic, r->base + off, dst, len, r->err) == 0) return;
    r->failed = true;
    memset(dst, 0xFF, len);
}

// The EEPROM bundle in the FWL2 area as a card's boot code reads it: its length word, its layout (with
// or without ROM and trailing length word), its firmware, which must be of the card's type, and, when
// asked, its CRC in the order of the card's model.
struct Fwl2State {
    std::string state = "unknown"; // erased, invalid, valid
    std::string why;
    uint32_t blen = 0, size = 0, fwl_size = 0, rom_sz = 0, crc = 0;
    bool legacy = false, crc_checked = false;
    int type = -1;
    fwl_gen_header_t hdr{};
};

// The EEPROM bundle at the start of an area of avail bytes, read through rd: its length word, its layout
// (with or without ROM and trailing length word), its firmware, which must be of the card's type, and,
// when asked, its CRC in the order of the card's model. The card's FWL2 area and a backup's are read
// the same way.
static Fwl2State examine_bundle(fwl_read_fn rd, void *ctx, uint32_t avail, int nic_type, bool check_crc) {
    Fwl2State s;
    auto invalid = [&s](const std::string &why) {
        s.state = "invalid";
        s.why = why;
        return s;
    };
    auto word = [rd, ctx](uint32_t off) {
        uint8_t w[4];
        rd(ctx, off, w, 4);
        return (uint32_t)w[0] << 24 | (uint32_t)w[1] << 16 | (uint32_t)w[2] << 8 | w[3];
    };
    s.blen = avail >= 4 ? word(0) : 0;
    if (s.blen == 0xFFFFFFFFu) {
        s.state = "erased";
        return s;
    }
    char b[160];
    if (s.blen < 1024 + 4 || (uint64_t)s.blen + 8 > avail) {
        snprintf(b, sizeof b, "length word 0x%x does not fit the area", s.blen);
        return invalid(b);
    }
    s.size = s.blen + 8;
    uint32_t body = 4;
    uint32_t w = word(body + s.blen - 4);
    if ((uint64_t)w + 4 == s.blen) {
        s.fwl_size = w;
    } else if ((uint64_t)w + 8 <= s.blen && (uint64_t)w + 8 + word(body + w) == s.blen) {
        s.fwl_size = w;
        s.rom_sz = word(body + w);
    } else {
        s.fwl_size = s.blen;
        s.legacy = true;
    }
    struct Sub {
        fwl_read_fn rd;
        void *ctx;
        uint32_t base;
    } sub{rd, ctx, body};
    auto sub_read = [](void *c, uint32_t off, void *dst, uint32_t len) {
        auto *r = static_cast<Sub *>(c);
        r->rd(r->ctx, r->base + off, dst, len);
    };
    uint32_t hoff = 0;
    int type = fwl_hdr_find(sub_read, &sub, s.fwl_size, &s.hdr, &hoff);
    if (type < 0) {
        char e[128];
        return invalid(std::string("firmware: ") + fwl_hdr_strerror(type, hoff, e, sizeof e));
    }
    s.type = type;
    if (type != nic_type) {
        snprintf(b, sizeof b, "firmware of type %d (%s) on a card of type %d (%s)", type,
                 kiv_fwl_model_name(type), nic_type, kiv_fwl_model_name(nic_type));
        return invalid(b);
    }
    s.crc = word(body + s.blen);
    if (check_crc) {
        auto *bytes = (uint8_t *)xmalloc(s.blen);
        rd(ctx, body, bytes, s.blen);
        uint32_t want = kiv_crc32(bytes, s.blen, kiv_fwl_crc_big_endian(nic_type));
        free(bytes);
        s.crc_checked = true;
        if (want != s.crc) {
            snprintf(b, sizeof b, "CRC 0x%08x where the bytes give 0x%08x", s.crc, want);
            return invalid(b);
        }
    }
    s.state = "valid";
    return s;
}

static int read_fwl2(kiv_nic *nic, const eeprom_header_tq &hdr, int nic_type, bool check_crc, Fwl2State &s,
                     kiv_err_t *err) {
    if (kiv_eeprom_header_check(&hdr, 8) != KIV_EE_OK || hdr.eeprom_len > NICFLASH_EEPROM_MAX) {
        s.why = "the EEPROM header does not locate an FWL2 area";
        return 0;
    }
    EeReader r{nic, hdr.fwl2_offset, err};
    s = examine_bundle(ee_read, &r, hdr.eeprom_len - hdr.fwl2_offset, nic_type, check_crc);
    return r.failed ? -1 : 0;
}

static int query_card(const CardSel &sel, int bar_cfg, kiv_err_t *err) {
    kiv_nic *nic = open_card(sel.unit, sel.dev, bar_cfg & KIV_BAR_CFG, bar_cfg, err);
    if (!nic) return -1;
    std::string addr = addr_of(nic->dev);
    lram_t sram;
    if (lram_open_cfg_pio_e(&sram, nic, err) != 0) return -1;
    fwl_gen_header_t hdr_fwl;
    int nic_type = fwl_id_from_lram_e(&sram, NICFLASH_RUNNING_BOUND, &hdr_fwl, nullptr, err);
    std::vector<std::string> ids;
    if (nic_type < 0 || string_specs(&sram, &hdr_fwl, ids, err) != 0) return -1;

    // What the card runs is known before its EEPROM is read, which may find it unreadable.
    JObj identity, running, ee, fw2;
    for (const char *k : {"PC", "SN", "MAC"}) {
        std::string v = spec_value(ids, (std::string(k) + "=").c_str());
        identity.set(k, v.empty() ? "null" : jstr(v));
    }
    running.set("type", jstr(type_text(&hdr_fwl)))
        .set("version", jstr(version_text(&hdr_fwl)))
        .set("image_type", jnum((unsigned)nic_type));
    result_field("generation", jstr("TQ"));
    result_field("model", jstr(kiv_fwl_model_name(nic_type)));
    result_field("identity", identity.str());
    result_field("running", running.str());

    uint32_t wrap = 0;
    eeprom_header_tq hdr;
    if (read_eeprom_header(nic, hdr, err, "unreadable", &wrap) != 0) return -1;
    Fwl2State f;
    if (wrap)
        f.why = wrap_message(addr, wrap, hdr.eeprom_len);
    else if (read_fwl2(nic, hdr, nic_type, !opt_no_crc, f, err) != 0)
        return -1;

    ee.set("size", jnum(hdr.eeprom_len))
        .set("sector_size", jnum(hdr.eeprom_segment_len))
        .set("header_version", jnum(hdr.version))
        .set("fwl1_offset", jnum(hdr.fwl1_offset))
        .set("fwl2_offset", jnum(hdr.fwl2_offset))
        .set("string_specs_offset", jnum(hdr.string_specs_offset));
    fw2.set("state", jstr(f.state));
    if (!f.why.empty()) fw2.set("reason", jstr(f.why));
    if (f.state == "valid") {
        JObj fw, rom;
        fw.set("type", jstr(type_text(&f.hdr)))
            .set("version", jstr(version_text(&f.hdr)))
            .set("image_type", jnum((unsigned)f.type))
            .set("length", jnum(f.fwl_size));
        fw2.set("length", jnum(f.size))
            .set("crc", jnum(f.crc))
            .set("crc_checked", jbool(f.crc_checked))
            .set("legacy_form", jbool(f.legacy))
            .set("firmware", fw.str())
            .set("option_rom", f.rom_sz ? rom.set("length", jnum(f.rom_sz)).str() : "null");
    }
    result_field("eeprom", ee.str());
    result_field("fwl2", fw2.str());
    result_field("_result", "ok");
    if (opt_json) return 0;

    printf("%s TQ %s\n", addr.c_str(), kiv_fwl_model_name(nic_type));
    printf("  identity  ");
    for (auto &s : ids) printf(" %s", s.c_str());
    printf("\n  running    %s %s (type %d)\n", type_text(&hdr_fwl).c_str(), version_text(&hdr_fwl).c_str(),
           nic_type);
    printf("  eeprom     %u bytes in sectors of %u, header version %u\n", hdr.eeprom_len,
           hdr.eeprom_segment_len, hdr.version);
    printf("             first firmware area at 0x%x, FWL2 area at 0x%x, string specs at 0x%x\n",
           hdr.fwl1_offset, hdr.fwl2_offset, hdr.string_specs_offset);
    if (f.state == "valid") {
        printf("  fwl2       valid bundle of %u bytes, CRC 0x%08x %s%s\n", f.size, f.crc,
               f.crc_checked ? "(checked)" : "(not checked: --no-crc)", f.legacy ? ", legacy form" : "");
        printf("             firmware %s %s (type %d), %u bytes; ", type_text(&f.hdr).c_str(),
               version_text(&f.hdr).c_str(), f.type, f.fwl_size);
        if (f.rom_sz)
            printf("option ROM of %u bytes\n", f.rom_sz);
        else
            printf("no option ROM\n");
    } else if (f.state == "erased") {
        printf("  fwl2       erased\n");
    } else {
        printf("  fwl2       %s: %s\n", f.state == "invalid" ? "INVALID" : "unknown", f.why.c_str());
    }
    return 0;
}

// ---------------------------------------------------------------------------------------------------------
// Backups: one file per card, "<address>.eeprom", a text header then the whole EEPROM

// Most bytes of a backup's text header read before its size is known.
#define NICFLASH_BACKUP_HEAD_MAX 4096

struct Backup {
    std::string path, address, model, sn, mac;
    int type = -1; // the card type of its model
    std::vector<uint8_t> data;
};

static uint32_t crc32_ieee(const uint8_t *p, size_t n) {
    return (uint32_t)crc32(0, p, (uInt)n);
}

// Identity text for a header line: printable ASCII only.
static std::string header_safe(const std::string &s) {
    std::string o;
    for (unsigned char ch : s) o += (ch < 0x20 || ch >= 0x7F) ? '?' : (char)ch;
    return o;
}

// Whether an SN and a MAC name one card: both present and neither only zeros (a firmware that finds no
// identity strings in the EEPROM reports its own, SN=000000 and MAC=00:00:00:00:00:00, on every card).
static bool identity_usable(const std::string &sn, const std::string &mac) {
    auto zeros = [](const std::string &s) { return s.find_first_not_of("0:-. ") == std::string::npos; };
    return !zeros(sn) && !zeros(mac);
}
static bool same_identity(const std::string &sn1, const std::string &mac1, const std::string &sn2,
                          const std::string &mac2) {
    return sn1 == sn2 && strcasecmp(mac1.c_str(), mac2.c_str()) == 0;
}
static std::string identity_text(const std::string &sn, const std::string &mac) {
    return "SN=" + sn + " MAC=" + mac;
}

struct BufReader {
    const uint8_t *p;
    size_t n;
};
static void buf_read(void *ctx, uint32_t off, void *dst, uint32_t len) {
    auto *r = static_cast<BufReader *>(ctx);
    auto *d = static_cast<uint8_t *>(dst);
    size_t in = off < r->n ? std::min<size_t>(len, r->n - off) : 0;
    if (in) memcpy(d, r->p + off, in);
    memset(d + in, 0xFF, len - in);
}

// The FWL2 area of a whole EEPROM's bytes (a backup's contents, or an EEPROM just read) for a card of
// type: "valid" (a bundle of the model whose CRC holds) or "erased" (every byte of the area) are states a
// card can be put back into; "partly erased" (an erase that did not finish) and "invalid" are not.
static Fwl2State dump_fwl2(const std::vector<uint8_t> &ee, int type) {
    eeprom_header_tq h;
    kiv_eeprom_header_ntoh(ee.data(), &h);
    if (ee.size() < sizeof h || kiv_eeprom_header_check(&h, 8) != KIV_EE_OK || h.eeprom_len != ee.size()) {
        Fwl2State s;
        s.state = "invalid";
        s.why = "the EEPROM header does not locate an FWL2 area";
        return s;
    }
    BufReader r{ee.data() + h.fwl2_offset, ee.size() - h.fwl2_offset};
    Fwl2State s = examine_bundle(buf_read, &r, (uint32_t)r.n, type, true);
    if (s.state == "erased" && std::any_of(r.p, r.p + r.n, [](uint8_t b) { return b != 0xFF; })) {
        s.state = "partly erased";
        s.why = "its first bytes are erased, later ones are not";
    }
    return s;
}
static bool restorable(const Fwl2State &s) {
    return s.state == "valid" || s.state == "erased";
}

// A backup's contents must be those of the card its header names: the SN and MAC among the identity
// strings the EEPROM holds (where the firmware takes them from) and the model of the firmware in the
// first and second firmware areas.
static bool dump_matches_header(const Backup &bk, std::string &why) {
    eeprom_header_tq h;
    kiv_eeprom_header_ntoh(bk.data.data(), &h);
    uint64_t at = h.string_specs_offset;
    if (at >= sizeof h && at + FWL_STRING_SPECS_READ <= bk.data.size() && bk.data[at] != 0xFF &&
        bk.data[at] != 0) {
        char ss[FWL_STRING_SPECS_READ];
        memcpy(ss, &bk.data[at], sizeof ss);
        std::vector<std::string> v;
        fwl_string_specs_walk(ss, collect_spec, &v);
        std::string sn = header_safe(spec_value(v, "SN=")), mac = header_safe(spec_value(v, "MAC="));
        if ((!sn.empty() && sn != bk.sn) || (!mac.empty() && strcasecmp(mac.c_str(), bk.mac.c_str()) != 0)) {
            why = "the identity inside it (" + identity_text(sn, mac) +
                  ") is not the one its header names (" + identity_text(bk.sn, bk.mac) + ")";
            return false;
        }
    }
    for (uint32_t off : {h.fwl1_offset, h.fwl2_offset}) {
        if (off < sizeof h || off >= bk.data.size()) continue;
        uint32_t end = off == h.fwl1_offset && h.fwl2_offset > off ? h.fwl2_offset : (uint32_t)bk.data.size();
        BufReader r{bk.data.data() + off, std::min<size_t>(end, bk.data.size()) - off};
        Fwl2State s = examine_bundle(buf_read, &r, (uint32_t)r.n, bk.type, false);
        if (s.type >= 0 && s.type != bk.type) {
            char b[160];
            snprintf(b, sizeof b, "its firmware area at 0x%x holds firmware of an %s, its header names an %s",
                     off, kiv_fwl_model_name(s.type), bk.model.c_str());
            why = b;
            return false;
        }
    }
    return true;
}

// Reads len bytes at offset at; the count read (short at the end of the file), or -1 with errno.
static ssize_t read_at(int fd, uint64_t at, void *dst, size_t len) {
    size_t got = 0;
    while (got < len) {
        ssize_t r = pread(fd, (uint8_t *)dst + got, len - got, (off_t)(at + got));
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) return -1;
        if (r == 0) break;
        got += (size_t)r;
    }
    return (ssize_t)got;
}

// Reads one backup file, name in the directory dirfd (or a path with AT_FDCWD): never through a symbolic
// link, without waiting on a FIFO or a device, a regular file only, and no more bytes than its header
// announces. Its size, CRC, model and the identity inside it must agree with its header.
static bool parse_backup(int dirfd, const std::string &name, const std::string &path, Backup &bk,
                         std::string &why) {
    int fd = openat(dirfd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        int e = errno;
        why = e == ELOOP ? "a symbolic link: not read" : strerror(e);
        return false;
    }
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        why = "not a regular file";
        return false;
    }
    std::string head(NICFLASH_BACKUP_HEAD_MAX, '\0');
    ssize_t got = read_at(fd, 0, head.data(), head.size());
    if (got < 0) {
        int e = errno;
        close(fd);
        why = strerror(e);
        return false;
    }
    head.resize((size_t)got);
    size_t end = head.find("\n\n");
    if (head.compare(0, strlen(NICFLASH_BACKUP_MAGIC) + 1, NICFLASH_BACKUP_MAGIC "\n") != 0 ||
        end == std::string::npos) {
        close(fd);
        why = "not an EEPROM backup of this program";
        return false;
    }
    uint64_t size = UINT64_MAX, crc = UINT64_MAX;
    bk.path = path;
    for (size_t at = head.find('\n') + 1; at < end + 1;) {
        size_t nl = head.find('\n', at);
        std::string line = head.substr(at, nl - at);
        at = nl + 1;
        size_t sep = line.find(": ");
        if (sep == std::string::npos) continue;
        std::string k = line.substr(0, sep), v = line.substr(sep + 2);
        if (k == "address") bk.address = v;
        if (k == "model") bk.model = v;
        if (k == "sn") bk.sn = v;
        if (k == "mac") bk.mac = v;
        if (k == "size") size = strtoull(v.c_str(), nullptr, 10);
        if (k == "crc32") crc = strtoull(v.c_str(), nullptr, 16);
    }
    uint64_t start = end + 2;
    if (size == UINT64_MAX || crc == UINT64_MAX || size > NICFLASH_EEPROM_MAX ||
        size < sizeof(eeprom_header_tq) || (uint64_t)st.st_size != start + size) {
        close(fd);
        why = "header and contents do not agree in size";
        return false;
    }
    bk.data.resize(size);
    got = read_at(fd, start, bk.data.data(), size);
    int e = errno;
    close(fd);
    if (got != (ssize_t)size) {
        why = got < 0 ? strerror(e) : "header and contents do not agree in size";
        return false;
    }
    if (crc32_ieee(bk.data.data(), bk.data.size()) != crc) {
        why = "CRC of the contents does not match its header";
        return false;
    }
    for (int t = 0; t < KIV_FWL_NUM_TYPES; t++)
        if (bk.model == kiv_fwl_model_name(t)) bk.type = t;
    if (bk.type < 0) {
        why = "its header names no model this program knows (\"" + header_safe(bk.model) + "\")";
        return false;
    }
    return dump_matches_header(bk, why);
}

// The running firmware's identity: model and the SN= and MAC= values.
struct CardIdentity {
    int type;
    std::string sn, mac;
};
static int identify_card(kiv_nic *nic, CardIdentity &id, kiv_err_t *err) {
    lram_t sram;
    if (lram_open_cfg_pio_e(&sram, nic, err) != 0) return -1;
    fwl_gen_header_t hdr_fwl;
    id.type = fwl_id_from_lram_e(&sram, NICFLASH_RUNNING_BOUND, &hdr_fwl, nullptr, err);
    std::vector<std::string> ids;
    if (id.type < 0 || string_specs(&sram, &hdr_fwl, ids, err) != 0) return -1;
    id.sn = spec_value(ids, "SN=");
    id.mac = spec_value(ids, "MAC=");
    return 0;
}

// The backup directory, made when missing.
static void make_backup_dir(const char *dir) {
    struct stat st;
    if (stat(dir, &st) != 0 && mkdir(dir, 0755) != 0) {
        int e = errno;
        kiv_fatal("mkdir(%s):%s\n", dir, strerror(e));
    }
    kiv_error_if(stat(dir, &st) != 0 || !S_ISDIR(st.st_mode), "%s is not a directory\n", dir);
}

// Gives the file from a new name beside it that does not exist yet: base, else base-2, base-3, ...
// Moved, or (keep) linked so that from stays in place all along. Returns the name, or "" with errno.
static std::string place_beside(const std::string &from, const std::string &base, bool keep) {
    for (int i = 1; i < 1000; i++) {
        std::string to = i == 1 ? base : base + "-" + std::to_string(i);
        int rc = keep ? link(from.c_str(), to.c_str())
                      : renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE);
        if (rc == 0) return to;
        if (errno == EEXIST) continue;
        if (!keep) return "";
        // A file system without hard links: the earlier file moves aside for the moment instead.
        keep = false;
        i--;
    }
    errno = EEXIST;
    return "";
}

// path with the time in UTC: the name of a backup kept aside.
static std::string timed_name(const std::string &path) {
    time_t now = time(nullptr);
    struct tm tm {};
    gmtime_r(&now, &tm);
    char b[32];
    strftime(b, sizeof b, "%Y%m%dT%H%M%SZ", &tm);
    return path + "." + b;
}

// Saves a card's whole EEPROM as dir/<address>.eeprom. The bytes go to a file of their own, created
// exclusively in the directory, and then take the name. An earlier backup of that name is kept, under its
// name with the time added; and when it holds a card state to go back to (its FWL2 area a valid bundle or
// erased) while the new one does not (an erase that did not finish), the earlier one keeps the name and
// the new one gets the name with the time.
static int backup_card(const CardSel &sel, int bar_cfg, const std::string &dir, kiv_err_t *err) {
    kiv_nic *nic = open_card(sel.unit, sel.dev, bar_cfg & KIV_BAR_CFG, bar_cfg, err);
    if (!nic) return -1;
    std::string addr = addr_of(nic->dev);
    CardIdentity id;
    eeprom_header_tq hdr;
    if (identify_card(nic, id, err) != 0 || read_eeprom_header(nic, hdr, err) != 0) return -1;
    if (hdr.eeprom_len < sizeof(eeprom_header_tq) || hdr.eeprom_len > NICFLASH_EEPROM_MAX)
        return kiv_err(err, "EEPROM header of %s gives a size of %u bytes: no backup taken\n", addr.c_str(),
                       hdr.eeprom_len);
    std::vector<uint8_t> data(hdr.eeprom_len);
    fprintf(stderr, "Saving EEPROM of %s (%u bytes)\n", nic->dev->name, hdr.eeprom_len);
    if (vorn_pci_eeprom_read_e(nic, 0, data.data(), hdr.eeprom_len, err) != 0) return -1;
    uint32_t crc = crc32_ieee(data.data(), data.size());
    Fwl2State fs = dump_fwl2(data, id.type);

    std::string path = dir + "/" + addr + NICFLASH_BACKUP_SUFFIX, tmp = path + ".part.XXXXXX";
    char head[512];
    int n = snprintf(head, sizeof head,
                     NICFLASH_BACKUP_MAGIC "\naddress: %s\nmodel: %s\nsn: %s\nmac: %s\n"
                                           "size: %u\ncrc32: 0x%08x\n\n",
                     addr.c_str(), kiv_fwl_model_name(id.type), header_safe(id.sn).c_str(),
                     header_safe(id.mac).c_str(), hdr.eeprom_len, crc);
    int fd = mkostemp(tmp.data(), O_CLOEXEC);
    if (fd < 0) {
        int e = errno;
        return kiv_err(err, "open(%s):%s\n", tmp.c_str(), strerror(e));
    }
    mode_t mask = umask(0);
    umask(mask);
    bool ok = fchmod(fd, 0644 & ~mask) == 0 && write(fd, head, (size_t)n) == n &&
              write(fd, data.data(), data.size()) == (ssize_t)data.size() && fsync(fd) == 0;
    int e = errno;
    ok = close(fd) == 0 && ok;
    if (!ok) {
        unlink(tmp.c_str());
        return kiv_err(err, "write(%s):%s\n", tmp.c_str(), strerror(e));
    }

    struct stat st;
    bool had = lstat(path.c_str(), &st) == 0;
    Backup old;
    std::string why;
    bool keep_old = had && !restorable(fs) && parse_backup(AT_FDCWD, path, path, old, why) &&
                    restorable(dump_fwl2(old.data, old.type));
    std::string saved = path, kept;
    if (keep_old) {
        saved = place_beside(tmp, timed_name(path), false);
        if (saved.empty()) {
            e = errno;
            unlink(tmp.c_str());
            return kiv_err(err, "rename(%s):%s\n", tmp.c_str(), strerror(e));
        }
        kept = path;
        fprintf(stderr,
                "The FWL2 area of %s is neither a valid bundle nor erased (%s): saved to %s; %s, taken when "
                "it was, stays the backup\n",
                nic->dev->name, fs.why.c_str(), saved.c_str(), path.c_str());
    } else {
        if (had) {
            kept = place_beside(path, timed_name(path), true);
            if (kept.empty()) {
                e = errno;
                unlink(tmp.c_str());
                return kiv_err(err, "link(%s):%s\n", path.c_str(), strerror(e));
            }
        }
        if (rename(tmp.c_str(), path.c_str()) != 0) {
            e = errno;
            unlink(tmp.c_str());
            return kiv_err(err, "rename(%s):%s\n", path.c_str(), strerror(e));
        }
        fprintf(stderr, "Saved EEPROM of %s to %s (crc32=0x%08x)\n", nic->dev->name, path.c_str(), crc);
        if (had) fprintf(stderr, "Kept the earlier backup as %s\n", kept.c_str());
    }
    int dfd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd >= 0) {
        (void)fsync(dfd);
        close(dfd);
    }
    result_field("backup_file", jstr(saved));
    result_field("eeprom_size", jnum(hdr.eeprom_len));
    result_field("backup_crc", jnum(crc));
    result_field("restorable", jbool(restorable(fs)));
    if (!kept.empty()) result_field("kept_backup", jstr(kept));
    result_field("_result", "saved");
    return 0;
}

// Which backup goes onto a card, or why none does. A backup of another model never does. In a directory
// the card's identity chooses when it is usable and exactly one backup of the model carries it; otherwise
// the address and model recorded in the backups do, and a backup so chosen whose own usable identity
// differs from the card's needs --force. Two or more candidates left: none. One backup file goes only onto
// the card it came from, by the same rule (the other cards are left alone: other), and with --force onto
// every card of its model.
struct BackupChoice {
    const Backup *bk = nullptr;
    std::string refusal, other;
};
static BackupChoice choose_backup(const std::string &addr, const CardIdentity &id,
                                  const std::vector<Backup> &backups, bool one_file, const char *where) {
    BackupChoice c;
    const char *model = kiv_fwl_model_name(id.type);
    std::string sn = header_safe(id.sn), mac = header_safe(id.mac);
    bool usable = identity_usable(sn, mac);
    auto mine = [&](const Backup &b) { return usable && same_identity(b.sn, b.mac, sn, mac); };
    auto by_address = [&](const Backup &b) {
        if (identity_usable(b.sn, b.mac) && !same_identity(b.sn, b.mac, sn, mac) && !opt_force)
            c.refusal = "backup " + b.path + " was taken from another card (" + identity_text(b.sn, b.mac) +
                        "), not from " + addr + " (" + identity_text(id.sn, id.mac) +
                        "); --force restores it anyway";
        else
            c.bk = &b;
        return c;
    };
    if (one_file) {
        const Backup &b = backups[0];
        if (b.type != id.type) {
            c.other = "backup " + b.path + " is of an " + b.model + ", the card an " + model;
        } else if (opt_force || mine(b)) {
            c.bk = &b;
        } else if (b.address == addr) {
            return by_address(b);
        } else {
            c.other = "backup " + b.path + " was taken from another card (" + b.address + ", " +
                      identity_text(b.sn, b.mac) + ")";
        }
        return c;
    }
    std::vector<const Backup *> by_id, by_addr, other_model;
    for (auto &b : backups) {
        if (b.type != id.type) {
            if (b.address == addr) other_model.push_back(&b);
            continue;
        }
        if (mine(b)) by_id.push_back(&b);
        if (b.address == addr) by_addr.push_back(&b);
    }
    if (by_id.size() == 1) {
        c.bk = by_id[0];
    } else if (by_addr.size() == 1) {
        return by_address(*by_addr[0]);
    } else if (by_addr.size() > 1 || by_id.size() > 1) {
        std::string names;
        for (auto *b : by_addr.size() > 1 ? by_addr : by_id) names += (names.empty() ? "" : ", ") + b->path;
        c.refusal = "backups " + names + " could each be the one of " + addr + " (" + model + ", " +
                    identity_text(id.sn, id.mac) + "): keep only one of them in " + where;
    } else if (!other_model.empty()) {
        c.refusal = "backup " + other_model[0]->path + " of " + addr + " is of an " + other_model[0]->model +
                    ", the card an " + model + ": a backup of another model is never written";
    } else {
        c.refusal = "no backup of " + addr + " (" + identity_text(id.sn, id.mac) + ") in " + where;
    }
    return c;
}

// What a restore would write: the sectors of the backup's FWL2 area that the card does not hold yet.
static int restore_dry_run(kiv_nic *nic, const kiv_area &a, const std::string &path, kiv_err_t *err) {
    std::vector<uint32_t> todo;
    uint32_t equal = 0;
    if (kiv_area_compare(nic, &a, &todo, &equal, err) != 0) return -1;
    const char *dev_name = nic->dev->name;
    if (todo.empty())
        fprintf(stderr, "Dry run: the FWL2 area of %s already equals %s\n", dev_name, path.c_str());
    else
        fprintf(stderr, "Dry run: %s would get %zu sectors from %s, %u already equal\n", dev_name,
                todo.size(), path.c_str(), equal);
    result_field("sectors_to_write", jnum(todo.size()));
    result_field("sectors_equal", jnum(equal));
    result_field("_result", todo.empty() ? "equal" : "would_restore");
    return 0;
}

// Restores the FWL2 area of a card from the backup that was taken from it: the sectors that differ are
// erased and programmed, then the whole area is read back and compared. A dry run stops before the first
// erase and tells what would be written.
static int restore_card(const CardSel &sel, int bar_cfg, const std::vector<Backup> &backups, bool one_file,
                        const char *where, kiv_err_t *err) {
    kiv_nic *nic = open_card(sel.unit, sel.dev, bar_cfg & KIV_BAR_CFG, bar_cfg, err);
    if (!nic) return -1;
    std::string addr = addr_of(nic->dev);
    const char *dev_name = nic->dev->name;
    CardIdentity id;
    eeprom_header_tq hdr;
    if (identify_card(nic, id, err) != 0 || read_eeprom_header(nic, hdr, err) != 0) return -1;
    BackupChoice ch = choose_backup(addr, id, backups, one_file, where);
    if (!ch.other.empty()) {
        fprintf(stderr, "\nLeaving %s alone: %s\n", dev_name, ch.other.c_str());
        result_field("_message", ch.other);
        result_field("_result", "skipped");
        return 0;
    }
    if (!ch.bk) return kiv_err(err, "%s\n", ch.refusal.c_str());
    const Backup *bk = ch.bk;
    result_field("backup_file", jstr(bk->path));
    eeprom_header_tq bh;
    kiv_eeprom_header_ntoh(bk->data.data(), &bh);
    if (kiv_eeprom_header_check(&hdr, 8) != KIV_EE_OK || bk->data.size() != hdr.eeprom_len ||
        bh.fwl2_offset != hdr.fwl2_offset || bh.eeprom_segment_len != hdr.eeprom_segment_len ||
        hdr.fwl2_offset <= hdr.fwl1_offset)
        return kiv_err(
            err, "backup %s does not fit the EEPROM of %s (size %u, FWL2 area at 0x%x, sectors of 0x%x)\n",
            bk->path.c_str(), addr.c_str(), hdr.eeprom_len, hdr.fwl2_offset, hdr.eeprom_segment_len);
    Fwl2State fs = dump_fwl2(bk->data, bk->type);
    if (!restorable(fs) && !opt_force)
        return kiv_err(
            err,
            "the FWL2 area of backup %s is neither a valid bundle nor erased (%s); --force restores it "
            "anyway\n",
            bk->path.c_str(), fs.why.c_str());

    kiv_area a;
    a.base = hdr.fwl2_offset;
    a.seg = hdr.eeprom_segment_len;
    a.claimed = hdr.eeprom_len;
    a.want = bk->data.data() + hdr.fwl2_offset;
    a.len = a.program_len = hdr.eeprom_len - hdr.fwl2_offset;
    if (opt_dry_run) return restore_dry_run(nic, a, bk->path, err);

    fprintf(stderr, "\nRestoring FWL2 area of %s from %s\n", dev_name, bk->path.c_str());
    kiv_area_hooks hooks;
    hooks.before_write = [](void *, uint32_t to_write, uint32_t, kiv_err_t *) {
        if (to_write) result_field("_stage", "writing");
        return 0;
    };
    hooks.erasing = erasing;
    kiv_area_result res;
    int rc = kiv_area_write(nic, &a, KIV_WRITE_DIFFERING, &hooks, &res, err);
    if (rc < 0) return -1;
    if (rc == KIV_AREA_MISMATCH) return verification_failed(a.want, res.got.data(), a.len, err);
    if (rc == KIV_AREA_BELOW_CHANGED)
        return kiv_err(
            err,
            "restoring %s changed its EEPROM below the FWL2 area (first at 0x%x): the header or the "
            "first firmware area was overwritten, and the card may not boot\n",
            addr.c_str(), res.below_changed);
    fprintf(stderr, "Restored %s: %u sectors written, %u already equal\n\n", dev_name, res.written,
            res.equal);
    result_field("sectors_written", jnum(res.written));
    result_field("sectors_equal", jnum(res.equal));
    result_field("_result", "restored");
    return 0;
}

// Every backup a path holds: one file, or the backup files of a directory. A named file that is not a
// backup ends the run; a directory's other files are skipped with a warning.
static std::vector<Backup> load_backups(const char *path, bool *one_file) {
    std::vector<Backup> v;
    std::string why;
    int dfd = open(path, O_RDONLY | O_DIRECTORY | O_NONBLOCK | O_CLOEXEC);
    if (dfd < 0 && errno != ENOTDIR) {
        int e = errno;
        kiv_fatal("%s: %s\n", path, strerror(e));
    }
    *one_file = dfd < 0;
    if (*one_file) {
        Backup b;
        bool ok = parse_backup(AT_FDCWD, path, path, b, why);
        kiv_error_if(!ok, "%s: %s\n", path, why.c_str());
        v.push_back(std::move(b));
        return v;
    }
    DIR *d = fdopendir(dfd);
    if (!d) {
        int e = errno;
        close(dfd);
        kiv_fatal("%s: %s\n", path, strerror(e));
    }
    std::vector<std::string> names;
    while (dirent *e = readdir(d)) {
        std::string n = e->d_name;
        size_t sl = strlen(NICFLASH_BACKUP_SUFFIX);
        if (n.size() > sl && n.compare(n.size() - sl, sl, NICFLASH_BACKUP_SUFFIX) == 0) names.push_back(n);
    }
    std::sort(names.begin(), names.end());
    for (auto &n : names) {
        Backup b;
        std::string p = std::string(path) + "/" + n;
        if (parse_backup(dirfd(d), n, p, b, why))
            v.push_back(std::move(b));
        else
            fprintf(stderr, "nicflash: skipping %s: %s\n", p.c_str(), why.c_str());
    }
    closedir(d);
    return v;
}

// ---------------------------------------------------------------------------------------------------------
// The image

// The file this program runs from, for a bundle appended to it. A name with a slash is taken as given; a
// bare name was found through the command search path, which this process cannot repeat reliably, so the
// kernel's link to the running program is read instead.
static const char *own_file(const char *argv0) {
    struct stat st;
    if (strchr(argv0, '/')) {
        if (stat(argv0, &st) == 0 && S_ISREG(st.st_mode)) return argv0;
    } else if (stat(NICFLASH_SELF_EXE, &st) == 0 && S_ISREG(st.st_mode) &&
               access(NICFLASH_SELF_EXE, R_OK) == 0) {
        return NICFLASH_SELF_EXE;
    }
    kiv_fatal("Please invoke %s with full path: <path>/nicflash", argv0);
    return nullptr;
}

// The file must stay as it was when its size was taken: a file that changes while it is read would be
// burned half old, half new.
static void check_unchanged(int fd, const struct stat &st0, const char *filename) {
    struct stat st;
    if (fstat(fd, &st) != 0 || st.st_size != st0.st_size || st.st_mtim.tv_sec != st0.st_mtim.tv_sec ||
        st.st_mtim.tv_nsec != st0.st_mtim.tv_nsec)
        kiv_fatal("%s: file changed while reading\n", filename);
}

// A length from the trailer that the file cannot hold is refused before any read.
static void check_length(uint64_t len, uint64_t need, uint64_t file_size, const char *filename) {
    if (need > file_size)
        kiv_fatal("%s: trailer length %llu is larger than the file (%llu bytes)\n", filename,
                  (unsigned long long)len, (unsigned long long)file_size);
}

// Reads count bytes ending at the end of the file. An end beyond the file is the full read's report.
static uint8_t *read_tail(int fd, uint64_t file_size, uint64_t count) {
    if (count > file_size) {
        // A negative offset: the read fails before it stores anything, with the full read's report.
        uint8_t none;
        kiv_xfullpread(fd, &none, count, (long)file_size - (long)count);
    }
    auto *buf = (uint8_t *)xmalloc(count);
    kiv_xfullpread(fd, buf, count, (long)(file_size - count));
    return buf;
}

// Loads and checks the image once: a bundle or legacy image file (told apart by the trailer at the file's
// end), or a firmware file. Fills the image record (host order), the body and its length.
static void load_image(const char *path, const char *filename, bool own, int cooked, int raw, char **fw_argv,
                       kiv_fwl2_burn_info2 *burn, uint8_t **tar_img, size_t *tar_size) {
    memset(burn, 0, sizeof *burn);
    if (!own && cooked == 0) {
        uint8_t *bytes = nullptr;
        uint32_t size = 0;
        kiv_get_fwl(fw_argv, raw, &bytes, &size);
        int type = fwl_id(bytes, size, nullptr);
        burn->h6_len[type] = size;
        *tar_img = bytes;
        *tar_size = size;
        return;
    }

    int fd = kiv_xopen(path, O_RDONLY);
    struct stat st;
    if (fstat(fd, &st) != 0) kiv_fatal("fstat(%s):%s", path, strerror(errno));
    uint64_t file_size = (uint64_t)st.st_size;
    kiv_error_if(file_size <= KIV_FWL2_TRAILER_SIZE, "%s is not a valid image (too small)\n", filename);
    uint8_t trailer[KIV_FWL2_TRAILER_SIZE];
    kiv_xfullpread(fd, trailer, sizeof trailer, (long)(file_size - sizeof trailer));
    check_unchanged(fd, st, filename);
    kiv_burn_info2_ntoh(trailer, burn);
    *tar_size = burn->len;
    int kind = kiv_burn_info_kind(burn);
    if (kind == KIV_IMG_NONE) {
        if (own) {
            g_usage_message = std::string("no image file named, and ") + filename + " carries no bundle";
            usage();
        }
        kiv_fatal("%s (len=%d)does not contain a proper fwl2 bundle img\n", filename, (int)burn->len);
    }

    if (kind == KIV_IMG_LEGACY) {
        kiv_error_if(opt_pcirom != nullptr, "option -p not allowed with legacy images\n");
        uint32_t len = burn->len;
        memset(burn, 0, sizeof *burn);
        // The len bytes that end 8 bytes before the end of the file: blen, the firmware, its CRC.
        check_length(len, (uint64_t)len + KIV_LEGACY_TRAILER_SIZE, file_size, filename);
        if ((uint64_t)len + KIV_LEGACY_TRAILER_SIZE > file_size) {
            uint8_t none;
            kiv_xfullpread(fd, &none, len, (long)file_size - (long)len - KIV_LEGACY_TRAILER_SIZE);
        }
        auto *payload = (uint8_t *)xmalloc(len);
        check_unchanged(fd, st, filename);
        kiv_xfullpread(fd, payload, len, (long)(file_size - len - KIV_LEGACY_TRAILER_SIZE));
        check_unchanged(fd, st, filename);
        close(fd);
        fwl_gen_header_t hdr;
        int type = fwl_id(payload + 4, len - 4, &hdr);
        kiv_error_if(!kiv_legacy_ok(payload, len, type), "Invalid legacy fwl2 image in %s\n", filename);
        *tar_img = payload + 4;
        *tar_size = len - 8;
        burn->h6_len[type] = (uint32_t)*tar_size;
        opt_legacy = 1;
        fprintf(stderr, "Using legacy fwl2 image (len=%d,%s):\n\t%.132s\n", (int)*tar_size,
                kiv_fwl_model_pattern(type), shown(&hdr));
        return;
    }

    check_length(burn->len, (uint64_t)burn->len + KIV_FWL2_TRAILER_SIZE, file_size, filename);
    check_unchanged(fd, st, filename);
    uint8_t *img = read_tail(fd, file_size, (uint64_t)burn->len + KIV_FWL2_TRAILER_SIZE);
    check_unchanged(fd, st, filename);
    close(fd);
    kiv_error_if(!kiv_bundle_crc_ok(img, burn), "img in %s has crc error\n", filename);
    *tar_img = img;
}

// A compressed image is unpacked and identified when the file is loaded, before any card is opened: without
// a handoff nothing else would unpack it, and a broken one would be burned. Images whose place or header is
// wrong are left to each card's checks, which report them.
static void check_compressed(const kiv_fwl2_burn_info2 &burn, const uint8_t *tar_img, size_t tar_size,
                             const char *filename) {
    for (int type = 0; type < 2; type++) {
        uint64_t at = type == 0 ? 0 : burn.h6_len[0], len = burn.h6_len[type];
        if (len == 0 || at + len > tar_size) continue;
        char why[256];
        if (kiv_netd_check(tar_img + at, (uint32_t)len, why, sizeof why))
            kiv_fatal("%s: firmware for %s: %s\n", filename, kiv_fwl_model_name(type), why);
    }
}

// ---------------------------------------------------------------------------------------------------------
// The program

// Every run starts from the defaults (the benchmark runs the program several times in one process).
static void reset_options() {
    opt_load_first = 0;
    opt_pcirom = nullptr;
    opt_pcirom_file = nullptr;
    opt_legacy = 0;
    opt_handoff_cheat = opt_no_prefetch = opt_msix_32 = opt_mps128 = 0;
    opt_verbose = 0;
    opt_query = opt_json = opt_no_crc = opt_skip_current = opt_skip_equal = opt_dry_run = opt_force =
        opt_progress = 0;
    opt_jobs = 0;
    opt_verify = opt_backup = opt_restore = nullptr;
    g_progress = Progress::Dots;
    g_signal = 0;
    g_signals = 0;
    g_signals_seen = 0;
    g_inproc = 0;
    g_inproc_card = 0;
    g_inproc_writing = 0;
    g_doc_printed = g_json_wanted = false;
    g_doc_op = "upgrade";
    g_doc_file = nullptr;
    g_usage_message.clear();
    free(g_devs);
    g_devs = nullptr;
    g_ndevs = 0;
    optind = 0; // a full rescan of the option parser's state
}

// -b: decimal digits are a rank; "0x" and hexadecimal digits a PCI bus (0x0: rank 0); "0X" and
// hexadecimal digits a rank. Anything else is refused.
static bool parse_board(const char *s, int *unit) {
    bool hex = s[0] == '0' && (s[1] == 'x' || s[1] == 'X');
    const char *d = hex ? s + 2 : s;
    if (!*d) return false;
    for (const char *p = d; *p; p++)
        if (!(hex ? isxdigit((unsigned char)*p) : isdigit((unsigned char)*p))) return false;
    errno = 0;
    unsigned long long v = strtoull(d, nullptr, hex ? 16 : 10);
    if (errno || v > INT_MAX) return false;
    if (hex && s[1] == 'x') {
        if (v > 0xFF) return false; // no such bus
        *unit = -(int)v;
    } else {
        *unit = (int)v;
    }
    return true;
}

struct PciAddr {
    unsigned domain, bus, dev, fn;
    std::string text() const {
        char b[32];
        snprintf(b, sizeof b, "%04x:%02x:%02x.%u", domain, bus, dev, fn);
        return b;
    }
};

static bool hex_field(const std::string &s, unsigned max_digits, unsigned max, unsigned *v) {
    if (s.empty() || s.size() > max_digits) return false;
    for (char ch : s)
        if (!isxdigit((unsigned char)ch)) return false;
    *v = (unsigned)strtoul(s.c_str(), nullptr, 16);
    return *v <= max;
}

// -s: [DOMAIN:]BUS:DEV.FN in hexadecimal, several separated by commas.
static bool parse_addresses(const char *text, std::vector<PciAddr> &out) {
    std::string all = text;
    size_t at = 0;
    do {
        size_t comma = all.find(',', at);
        std::string one = all.substr(at, comma == std::string::npos ? std::string::npos : comma - at);
        at = comma == std::string::npos ? all.size() + 1 : comma + 1;
        PciAddr a{0, 0, 0, 0};
        size_t dot = one.rfind('.');
        if (dot == std::string::npos) return false;
        std::string head = one.substr(0, dot);
        size_t c2 = head.rfind(':');
        if (c2 == std::string::npos) return false;
        size_t c1 = head.rfind(':', c2 == 0 ? std::string::npos : c2 - 1);
        if (c2 == 0) return false;
        std::string dom = c1 == std::string::npos ? "" : head.substr(0, c1);
        std::string bus =
            head.substr(c1 == std::string::npos ? 0 : c1 + 1, c2 - (c1 == std::string::npos ? 0 : c1 + 1));
        if (c1 != std::string::npos && !hex_field(dom, 4, 0xFFFF, &a.domain)) return false;
        if (!hex_field(bus, 2, 0xFF, &a.bus) || !hex_field(head.substr(c2 + 1), 2, 0x1F, &a.dev) ||
            !hex_field(one.substr(dot + 1), 1, 7, &a.fn))
            return false;
        out.push_back(a);
    } while (at <= all.size());
    return true;
}

// The cards to handle, in order: every card from the -b unit on (-a or no -b), the one -b names, or the
// cards at the -s addresses.
static std::vector<CardSel> select_cards(int unit, int all, const std::vector<PciAddr> &addrs) {
    scan_cards();
    std::vector<CardSel> v;
    if (!addrs.empty()) {
        for (auto &a : addrs) {
            int rank = -1;
            for (int i = 0; i < g_ndevs && rank < 0; i++)
                if (g_devs[i]->domain == a.domain && g_devs[i]->bus == a.bus && g_devs[i]->dev == a.dev &&
                    g_devs[i]->func == a.fn)
                    rank = i;
            kiv_error_if(rank < 0, "no Quorbel card at %s\n", a.text().c_str());
            bool dup = false;
            for (auto &s : v) dup = dup || s.unit == rank;
            if (!dup) v.push_back({rank, g_devs[rank], addr_of(g_devs[rank])});
        }
        return v;
    }
    int n = all ? g_ndevs : 1;
    for (int i = 0; i < n; i++) {
        pci_dev_t d = dev_for_unit(unit + i);
        v.push_back({unit + i, d, d ? addr_of(d) : ""});
    }
    return v;
}

static int status_of(const std::vector<Outcome> &out, std::initializer_list<const char *> good) {
    for (auto &o : out) {
        bool ok = false;
        for (auto *g : good) ok = ok || o.result == g;
        if (!ok) return 1;
    }
    return 0;
}

// The cards' states after a run that did not end well, on standard error.
static void report_states(const std::vector<Outcome> &out) {
    for (auto &o : out) fputs(state_line(o).c_str(), stderr);
}

// The end of a restore or its dry run: the document or the summary, and the status. Status 0 when no card
// was refused or failed and, from one backup file, its card was among the selected ones.
static int restore_end(const std::vector<Outcome> &out, bool one_file) {
    std::vector<const char *> good = {"skipped"}, kinds;
    if (opt_dry_run) {
        good.insert(good.end(), {"would_restore", "equal"});
        kinds = {"would_restore", "equal", "refused"};
    } else {
        good.push_back("restored");
        kinds = {"restored", "refused", "failed"};
    }
    if (one_file) kinds.push_back("skipped");
    int st = 0;
    size_t handled = 0, bad = 0, writes = 0;
    for (auto &o : out) {
        bool ok = false;
        for (auto *g : good) ok = ok || o.result == g;
        bad += !ok;
        handled += o.result != "skipped";
        writes += o.result == "would_restore";
    }
    std::string message;
    if (bad) st = 1;
    if (handled == 0 && !out.empty()) {
        message = "no selected card is the one backup " + std::string(opt_restore) + " was taken from";
        st = 1;
    }
    if (opt_json) {
        print_document(opt_dry_run ? "restore-dry-run" : "restore", opt_restore, out, kinds, message);
        return st;
    }
    if (!message.empty()) fprintf(stderr, "nicflash: %s\n", message.c_str());
    if (opt_dry_run && bad == 0)
        fprintf(stderr, "Dry run: %zu of %zu devices would be restored; nothing was written\n", writes,
                out.size());
    else if (opt_dry_run)
        fprintf(stderr, "Dry run: %zu of %zu devices refused; nothing was written\n", bad, out.size());
    if (bad) report_states(out);
    return st;
}

enum LongOpt {
    LO_QUERY = 256,
    LO_JSON,
    LO_NO_CRC,
    LO_VERIFY,
    LO_SKIP_CURRENT,
    LO_SKIP_EQUAL,
    LO_DRY_RUN,
    LO_BACKUP,
    LO_RESTORE,
    LO_FORCE,
    LO_PROGRESS,
    LO_JOBS,
};

static const option kLongOptions[] = {
    {"query", no_argument, nullptr, LO_QUERY},
    {"json", no_argument, nullptr, LO_JSON},
    {"no-crc", no_argument, nullptr, LO_NO_CRC},
    {"verify", required_argument, nullptr, LO_VERIFY},
    {"skip-current", no_argument, nullptr, LO_SKIP_CURRENT},
    {"skip-equal", no_argument, nullptr, LO_SKIP_EQUAL},
    {"dry-run", no_argument, nullptr, LO_DRY_RUN},
    {"backup", required_argument, nullptr, LO_BACKUP},
    {"restore", required_argument, nullptr, LO_RESTORE},
    {"force", no_argument, nullptr, LO_FORCE},
    {"progress", no_argument, nullptr, LO_PROGRESS},
    {"jobs", required_argument, nullptr, LO_JOBS},
    {nullptr, 0, nullptr, 0},
};

// Long options are matched in full: the parser also takes an unambiguous abbreviation, which is refused
// here as the parser refuses an unknown option.
static void check_full_name(char **argv, const option &o) {
    const char *arg =
        o.has_arg != no_argument && optarg == argv[optind - 1] ? argv[optind - 2] : argv[optind - 1];
    size_t n = strcspn(arg + 2, "=");
    if (strncmp(arg, "--", 2) != 0 || n != strlen(o.name) || strncmp(arg + 2, o.name, n) != 0) {
        fprintf(stderr, "%s: unrecognized option '%s'\n", argv[0], arg);
        usage();
    }
}

#ifdef NICFLASH_NO_MAIN
int nicflash_main(int argc, char **argv)
#else
int main(int argc, char **argv)
#endif
{
    kiv_cli_standard(argc, argv, "nicflash", kHelp);
    reset_options();
    for (int i = 1; i < argc && strcmp(argv[i], "--") != 0; i++)
        g_json_wanted = g_json_wanted || strcmp(argv[i], "--json") == 0;
    int raw = 0, unit = 0, cooked = 3, mmio = 0, bar_cfg = 0, all = 1, num_dev = 1;
    bool b_given = false, a_given = false;
    std::vector<PciAddr> addrs;
    int c, li = -1;
    while ((c = getopt_long(argc, argv, "rb:p:R:M2laSBxPvs:", kLongOptions, &li)) != -1) {
        if (c >= LO_QUERY) check_full_name(argv, kLongOptions[li]);
        switch (c) {
        case 'b': {
            if (!parse_board(optarg, &unit))
                bad_usage("invalid card \"%s\" for -b: decimal digits for a rank, 0x and hexadecimal digits "
                          "for a PCI bus",
                          optarg);
            all = 0;
            b_given = true;
            break;
        }
        case 'p': opt_pcirom = optarg; break;
        case 'R': opt_pcirom_file = optarg; break;
        case 'l':
            opt_load_first = 1;
            mmio = 1;
            break;
        case 'S': opt_handoff_cheat = 1; break;
        case 'B': opt_no_prefetch = 1; break;
        case 'x': opt_msix_32 = 1; break;
        case 'P': opt_mps128 = 1; break;
        case 'r': raw = 1; break;
        case 'M': cooked--; break;
        case '2':
            bar_cfg |= KIV_BAR_CFG;
            mmio = 1;
            break;
        case 'a':
            all = 1;
            a_given = true;
            break;
        case 'v': opt_verbose++; break;
        case 's':
            if (!parse_addresses(optarg, addrs))
                bad_usage("invalid card address \"%s\" for -s: [DOMAIN:]BUS:DEV.FN in hexadecimal", optarg);
            break;
        case LO_QUERY: opt_query = 1; break;
        case LO_JSON: opt_json = 1; break;
        case LO_NO_CRC: opt_no_crc = 1; break;
        case LO_VERIFY: opt_verify = optarg; break;
        case LO_SKIP_CURRENT: opt_skip_current = 1; break;
        case LO_SKIP_EQUAL: opt_skip_equal = 1; break;
        case LO_DRY_RUN: opt_dry_run = 1; break;
        case LO_BACKUP: opt_backup = optarg; break;
        case LO_RESTORE: opt_restore = optarg; break;
        case LO_FORCE: opt_force = 1; break;
        case LO_PROGRESS: opt_progress = 1; break;
        case LO_JOBS: {
            unsigned v = 0;
            bool ok = *optarg != 0 && strlen(optarg) <= 2;
            for (const char *p = optarg; ok && *p; p++) ok = isdigit((unsigned char)*p);
            if (ok) v = (unsigned)atoi(optarg);
            if (!ok || v < 1 || v > NICFLASH_MAX_JOBS)
                bad_usage("invalid count \"%s\" for --jobs: 1 to %d", optarg, NICFLASH_MAX_JOBS);
            opt_jobs = (int)v;
            break;
        }
        default: usage();
        }
    }
    // From here on a document ends every --json run, and interrupts are the run's own.
    g_json_wanted = opt_json != 0;
    if (opt_json) kiv_set_fatal_hook(json_fatal_hook);
    catch_interrupts();
    kiv_error_if(opt_pcirom_file && opt_pcirom, "-R and -p are incompatible\n");

    // Which combinations make sense.
    bool operand = optind < argc;
    const char *mode = opt_query ? "--query" : opt_verify ? "--verify" : opt_restore ? "--restore" : nullptr;
    if (!addrs.empty() && (b_given || a_given)) bad_usage("-s cannot be combined with -b or -a");
    if ((opt_query != 0) + (opt_verify != nullptr) + (opt_restore != nullptr) > 1)
        bad_usage("--query, --verify and --restore exclude each other");
    if (mode && operand) bad_usage("%s takes no image file", mode);
    if (opt_skip_equal && (mode || (opt_backup && !operand)))
        bad_usage("--skip-equal goes with an upgrade or its --dry-run");
    if (mode && !opt_restore && (opt_dry_run || opt_skip_current || opt_backup || opt_jobs || opt_progress))
        bad_usage("%s cannot be combined with --dry-run, --skip-current, --backup, --jobs or --progress",
                  mode);
    if (opt_restore && (opt_skip_current || opt_backup || opt_jobs || opt_progress))
        bad_usage("--restore cannot be combined with --skip-current, --backup, --jobs or --progress");
    if (opt_no_crc && !opt_query) bad_usage("--no-crc goes with --query");
    if (opt_force && !opt_restore) bad_usage("--force goes with --restore");
    if (opt_dry_run && opt_backup) bad_usage("--dry-run cannot be combined with --backup");
    bool backup_only = opt_backup && !operand;
    if (backup_only && (opt_skip_current || opt_jobs || opt_progress))
        bad_usage(
            "--backup without an image file only saves: --skip-current, --jobs and --progress need one");
    if (mode || backup_only) {
        bool image_opts = opt_load_first || cooked != 3 || raw;
        if (image_opts || (!opt_verify && (opt_pcirom || opt_pcirom_file || opt_handoff_cheat ||
                                           opt_no_prefetch || opt_msix_32 || opt_mps128)))
            bad_usage("%s does not program: upgrade options do not apply", mode ? mode : "--backup");
    }
    if (opt_progress && isatty(2)) g_progress = (opt_jobs > 1) ? Progress::Lines : Progress::Bar;
    int jobs = opt_jobs ? opt_jobs : 1;
    // The read-only uses never hand a card over; the card's memory mirror is used only when -2 asks.
    int ro_flags = bar_cfg & KIV_BAR_CFG;

    // Inventory and maintenance.
    if (opt_query || backup_only || opt_restore) {
        const char *op = opt_query     ? "query"
                         : backup_only ? "backup"
                         : opt_dry_run ? "restore-dry-run"
                                       : "restore";
        g_doc_op = op;
        g_doc_file = opt_restore ? opt_restore : opt_backup;
        std::vector<Backup> backups;
        bool one_file = false;
        std::vector<CardSel> cards;
        auto setup = [&] {
            if (opt_restore) backups = load_backups(opt_restore, &one_file);
            if (backup_only) make_backup_dir(opt_backup);
            pci_alloc();
            cards = select_cards(unit, all, addrs);
        };
        json_precheck(op, opt_restore ? opt_restore : opt_backup, setup);
        setup();
        std::vector<Outcome> out;
        if (opt_query)
            out = run_cards(
                cards, [&](const CardSel &s, kiv_err_t *e) { return query_card(s, ro_flags, e); }, "failed",
                false, 1);
        else if (backup_only)
            out = run_cards(
                cards,
                [&](const CardSel &s, kiv_err_t *e) { return backup_card(s, ro_flags, opt_backup, e); },
                "failed", false, 1);
        else
            out = run_cards(
                cards,
                [&](const CardSel &s, kiv_err_t *e) {
                    return restore_card(s, ro_flags, backups, one_file, opt_restore, e);
                },
                "refused", false, 1);
        const char *good = opt_query ? "ok" : backup_only ? "saved" : "restored";
        std::vector<const char *> kinds;
        if (opt_query)
            kinds = {"ok", "failed"};
        else if (backup_only)
            kinds = {"saved", "failed"};
        else if (opt_dry_run)
            kinds = {"would_restore", "equal", "refused"};
        else
            kinds = {"restored", "refused", "failed"};
        if (g_signal) return end_interrupted(op, g_doc_file, out, kinds);
        if (opt_restore) return restore_end(out, one_file);
        if (opt_json) {
            print_document(op, opt_restore ? opt_restore : opt_backup, out, kinds);
        } else if (opt_query) {
            for (auto &o : out)
                if (o.result != "ok")
                    printf("%s %s: %s\n", o.addr.c_str(),
                           o.result == "unreadable" ? "unreadable" : "query failed", o.message.c_str());
        }
        int st = status_of(out, {good});
        if (st && !opt_json && !opt_query) report_states(out);
        return st;
    }

    // Which file: the one named, or this program's own file with a bundle appended to it.
    const char *filename, *path;
    bool own = !opt_verify && optind == argc;
    if (opt_verify) {
        filename = path = opt_verify;
        cooked = 3;
    } else if (own) {
        filename = argv[0];
        path = own_file(argv[0]);
    } else {
        if (argc - optind != 1) usage();
        filename = path = argv[optind];
    }
    const char *op = opt_verify ? "verify" : opt_dry_run ? "dry-run" : "upgrade";
    g_doc_op = op;
    g_doc_file = filename;
    const std::vector<const char *> upgrade_kinds = {"programmed", "skipped", "refused", "failed",
                                                     "not_started"};

    kiv_fwl2_burn_info2 burn;
    uint8_t *tar_img = nullptr;
    size_t tar_size = 0;
    if (opt_json) {
        json_precheck(op, filename, [&] {
            load_image(path, filename, own, cooked, raw, argv + optind, &burn, &tar_img, &tar_size);
            check_compressed(burn, tar_img, tar_size, filename);
            pci_alloc();
            select_cards(unit, all, addrs);
        });
    }
    load_image(path, filename, own, cooked, raw, argv + optind, &burn, &tar_img, &tar_size);
    check_compressed(burn, tar_img, tar_size, filename);

    // Configuration cycles through port I/O are slow: every card then runs the new firmware first, whose
    // configuration mirror in BAR2 serves the EEPROM protocol. Only programming is handed over.
    if (pci_alloc()->method == KIV_PCI_METHOD_IOCF8 && !(bar_cfg & KIV_BAR_CFG) && !opt_verify &&
        !opt_dry_run) {
        opt_load_first = 1;
        mmio = 1;
    }
    if (opt_verify || opt_dry_run) {
        opt_load_first = 0;
        mmio = ro_flags ? 1 : 0;
    }

    std::vector<CardSel> cards;
    if (!addrs.empty()) {
        cards = select_cards(unit, all, addrs);
    } else if (all) {
        pci_dev_t *devs = nullptr;
        kiv_criteria_t criteria;
        criteria.mask = KIV_TQ;
        kiv_select(PCI_SELECT_VORN_GENERATION, criteria, &devs, &num_dev);
        free(devs);
        if (!opt_json && !opt_verify) {
            if (num_dev == 0) printf("No Quorbel NICs found\n");
            printf("%d Quorbel devices found\n", num_dev);
            fflush(stdout);
        }
    }
    if (addrs.empty()) cards = select_cards(unit, all, addrs);
    num_dev = (int)cards.size();

    // A backup of every selected card comes before anything is erased.
    std::vector<Outcome> saved;
    if (opt_backup) {
        make_backup_dir(opt_backup);
        saved = run_cards(
            cards, [&](const CardSel &s, kiv_err_t *e) { return backup_card(s, ro_flags, opt_backup, e); },
            "failed", true, 1);
        if (g_signal) {
            // The backups taken stay; no card is programmed.
            for (auto &o : saved)
                if (o.result == "saved") o.result = "not_started";
            return end_interrupted(op, filename, saved,
                                   opt_dry_run ? std::vector<const char *>{"checked", "refused", "failed"}
                                               : upgrade_kinds);
        }
        if (status_of(saved, {"saved"})) {
            fprintf(stderr, "Backup failed: no card was programmed\n");
            if (opt_json) {
                for (auto &o : saved)
                    if (o.result == "saved") o.result = "not_started";
                print_document(op, filename, saved,
                               {"programmed", "skipped", "refused", "failed", "not_started"},
                               "backup failed");
            } else {
                report_states(saved);
            }
            return 1;
        }
    }

    Job job = opt_verify ? Job::Verify : opt_dry_run ? Job::DryRun : Job::Upgrade;
    auto work = [&](const CardSel &s, kiv_err_t *e) {
        kiv_nic *nic = open_card(s.unit, s.dev, mmio, bar_cfg, e);
        return nic ? do_one_nic(nic, burn, tar_img, tar_size, filename, job, e) : -1;
    };
    bool stop = job == Job::Upgrade;
    std::vector<Outcome> out = run_cards(cards, work, job == Job::Verify ? "failed" : "refused", stop,
                                         job == Job::Upgrade ? jobs : 1);
    for (size_t i = 0; i < saved.size() && i < out.size(); i++)
        for (auto &f : saved[i].fields.f)
            if (f.first == "backup_file") out[i].fields.set(f.first, f.second);
    if (g_signal) {
        std::vector<const char *> kinds = upgrade_kinds;
        if (job == Job::Verify)
            kinds = {"equal", "different", "failed"};
        else if (job == Job::DryRun)
            kinds = {"checked", "refused", "failed"};
        return end_interrupted(op, filename, out, kinds);
    }

    int st;
    if (job == Job::Verify) {
        st = status_of(out, {"equal"});
        if (!opt_json)
            for (auto &o : out)
                if (o.result != "equal" && o.result != "different")
                    printf("%s: %s: %s\n", o.addr.c_str(), o.result.c_str(), o.message.c_str());
    } else if (job == Job::DryRun) {
        st = status_of(out, {"checked"});
        size_t bad = 0;
        for (auto &o : out) bad += o.result != "checked";
        if (st == 0) {
            fprintf(stderr, "Dry run: %d devices would be programmed; nothing was erased\n", num_dev);
        } else {
            fprintf(stderr, "Dry run: %zu of %d devices refused; nothing was erased\n", bad, num_dev);
            for (auto &o : out)
                if (o.result != "checked")
                    fprintf(stderr, "\t%s: %s\n", o.addr.empty() ? "(no card)" : o.addr.c_str(),
                            o.message.c_str());
        }
    } else {
        st = status_of(out, {"programmed", "skipped"});
        if (st == 0) {
            fprintf(stderr, "Finished programming %d devices SUCCESSFULLY\n", num_dev);
        } else if (jobs > 1) {
            fprintf(stderr, "Programming stopped after a failure:\n");
            report_states(out);
        }
    }
    if (opt_json) {
        std::vector<const char *> kinds;
        if (job == Job::Verify)
            kinds = {"equal", "different", "failed"};
        else if (job == Job::DryRun)
            kinds = {"checked", "refused", "failed"};
        else
            kinds = {"programmed", "skipped", "refused", "failed", "not_started"};
        print_document(op, filename, out, kinds);
    }
    return st;
}
