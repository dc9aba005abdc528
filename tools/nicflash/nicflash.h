// The parts of nicflash: the run of the cards (nicflash_run.cpp), opening and naming a card
// (nicflash_cards.cpp), the upgrade of one card (nicflash_upgrade.cpp), the query (nicflash_query.cpp),
// backups and their restore (nicflash_backup.cpp), and the program itself with its options
// (nicflash.cpp; main.cpp only calls it).
#pragma once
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

#include <nlohmann/json.hpp>

#include "kiv.h"
#include "kiv_cli.h"
#include "kiv_fwl.h"
#include "kiv_backup.h"
#include "kiv_outside.h"
#include "kiv_card_id.h"
#include "kiv_upgrade.h"
#include "pci_rom/pci_rom.h"

// ---------------------------------------------------------------------------------------------------------
// The options: one record, set once by the command line (nicflash.cpp) and passed to the parts

struct Options {
    int load_first = 0;                // -l: hand the card over to the new firmware first
    const char *pcirom = nullptr;      // -p: the image's option-ROM slot
    const char *pcirom_file = nullptr; // -R: option-ROM files, comma-separated
    int legacy = 0;                    // -2: a bundle without ROM and length fields
    int handoff_cheat = 0;             // -S, -B, -x, -P: feature bits of the firmware's header
    int no_prefetch = 0;
    int msix_32 = 0;
    int mps128 = 0;
    int verbose = 0; // -v

    // The long options.
    int query = 0;
    int json = 0;
    int no_crc = 0;
    int skip_current = 0;
    int skip_equal = 0;
    int dry_run = 0;
    int force = 0;
    int progress = 0;
    int jobs = 0; // 0: not given
    const char *verify = nullptr;
    const char *backup = nullptr;
    const char *restore = nullptr;
    std::string sha256; // --sha256: the digest the image file must have, in lower case; empty when not given
    int history = 0;    // --history: list the history of writes
};

// The JSON document: whether this process prints one (--json is on the command line; a card's child
// never does), and whether it did: one per run, whatever ends it.
extern bool g_json_wanted;
extern bool g_doc_printed;
// What a usage error was, for the document.
extern std::string g_usage_message;

// How progress is shown: the dots of the classic tool, a bar redrawn in place (a terminal, one card at a
// time), or one bar per card that the run's process draws on a line of its own and redraws in place (a
// terminal, several cards at once: each card's worker reports its bar's state, bar_report).
enum class Progress { Dots, Bar, Cards };
extern Progress g_progress;

// Where the upgrade program reads its own file when it was started through the command search path.
#define NICFLASH_SELF_EXE "/proc/self/exe"
// Most cards programmed at once.
#define NICFLASH_MAX_JOBS 64

// ---------------------------------------------------------------------------------------------------------
// JSON values of the documents: objects keep their fields in the order they were first set.

using Json = nlohmann::ordered_json;
// A value as text: compact, ASCII only (other characters escaped), invalid UTF-8 replaced.
inline std::string json_text(const Json &j) {
    return j.dump(-1, ' ', true, nlohmann::json::error_handler_t::replace);
}

// ---------------------------------------------------------------------------------------------------------
// Shared records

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
    int code = 0; // the failure's kind (kiv_err_t's code), 0 when none was given
    Json fields = Json::object();
    Json json() const {
        Json o = Json::object();
        o["address"] = addr.empty() ? Json(nullptr) : Json(addr);
        for (auto &f : fields.items()) o[f.key()] = f.value();
        o["result"] = result;
        if (!message.empty()) o["message"] = message;
        return o;
    }
};

// The FWL2 area's bundle and a backup file, as the firmware library reads them (kiv_backup.h).
using Fwl2State = kiv_fwl2_state;
using Backup = kiv_backup;

enum class Job { Upgrade, DryRun, Verify };

// One card's work: 0, or -1 with its report in err.
using CardWork = std::function<int(const CardSel &, kiv_err_t *)>;

// ---------------------------------------------------------------------------------------------------------
// Shared functions, by the part that defines them

// nicflash.cpp
// The whole program: its options, then the work they ask for; the exit status. Every run starts from the
// defaults, so that a benchmark can run it several times in one process.
int nicflash_main(int argc, char **argv);

// nicflash_run.cpp
// The run's interrupts: the first signal (0 while none came), how many came, how many the wait for the
// children acted on; whether the cards run in this process, one is in progress, and it is writing.
extern volatile sig_atomic_t g_signal, g_signals, g_inproc, g_inproc_card, g_inproc_writing;
extern int g_signals_seen;
// In a card's child: its parent, the run's own process, has ended. parent_gone_e returns -1 with the
// reason (the work stops before the step named) once it has, else 0.
extern volatile sig_atomic_t g_parent_gone;
int parent_gone_e(const char *before, kiv_err_t *err);
// The operation and file the document names.
extern const char *g_doc_op, *g_doc_file;
void result_field(const char *key, const Json &value);
void catch_interrupts();
// In a card's worker (Progress::Cards): the state of its bar ("PERCENT PHASE[ sector N of M]"), passed
// to the run's process, which draws it.
void bar_report(const std::string &state);
std::string state_line(const Outcome &o);
void print_document(const char *operation, const char *file, const std::vector<Outcome> &cards,
                    std::vector<const char *> kinds, const std::string &message = "");
void usage_document(const Options &o);
void json_fatal_hook(const char *message);
void json_precheck(const Options &o, const char *operation, const char *file,
                   const std::function<void()> &setup);
int end_interrupted(const Options &o, const char *operation, const char *file, std::vector<Outcome> &out,
                    const std::vector<const char *> &kinds);
void report_states(const std::vector<Outcome> &out);
// A word of a command line as a shell reads it back.
std::string shell_quoted(const std::string &s);
// With ordered (a run that only reads), the cards' output passes in card order, as a serial run prints it.
std::vector<Outcome> run_cards(const std::vector<CardSel> &cards, const CardWork &fn, const char *fail_result,
                               bool stop_on_failure, int jobs, bool ordered = false);

// nicflash_cards.cpp
// The scan's cards of the current generation, in scan order, kept for the whole run.
extern pci_dev_t *g_devs;
extern int g_ndevs;
std::string addr_of(pci_dev_t d);
// Before a run writes the card: the bytes outside its FWL2 area that a run which did not finish kept,
// programmed back (with a warning) when an erase had wiped them (kiv_outside_repair).
int outside_repair(kiv_nic *nic, kiv_err_t *err);
void scan_cards();
pci_dev_t dev_for_unit(int unit);
kiv_nic *open_card(int unit, pci_dev_t dev, int mmio, int bar_cfg, kiv_err_t *err);
// Prints the identity strings of the running firmware (tab-indented, escaped) and gives them in v.
int print_string_specs(lram_t *sram, const fwl_gen_header_t *hdr_fwl, std::vector<std::string> &v,
                       kiv_err_t *err);
int program_with_progress(kiv_nic *nic, uint32_t addr, const uint8_t *src, uint32_t len, kiv_err_t *err);
// Reads len EEPROM bytes at addr, with a bar of their own ("read") when bars are drawn.
int read_with_progress(kiv_nic *nic, uint32_t addr, uint8_t *dst, uint32_t len, kiv_err_t *err);
// The bar of a read of len bytes (drawn from its first step on; bar_end finishes it), and its steps (a
// kiv_program_step_fn: bytes read so far).
void bar_read_start(uint32_t len);
void bar_read_step(void *, uint32_t done, uint32_t n);
// Whether --progress draws bars (Progress::Bar or Progress::Cards).
bool bars();
// The cells of a bar pct percent full, width of them.
std::string bar_cells(int pct, int width);
// The bar of --progress (Progress::Bar): one line per card, redrawn across the phases of its write.
// bar_start begins it for sectors to write of seg bytes each; bar_phase names the phase now running
// ("compare", "erase", "program", "verify"); bar_end finishes the line (done: the write read back).
void bar_start(uint32_t sectors, uint32_t seg);
void bar_phase(const char *phase);
void bar_erased(uint32_t n);
// Set while the bar is drawn on its line: the interrupt handler's text then starts on a line of its own.
extern volatile sig_atomic_t g_bar_drawn;
void bar_clear(); // takes the bar off its line, for a line printed in its place (the next draw redraws it)
void bar_end(bool done);
// The library's log: its progress lines (the "Erased sector" lines) are left out while the bar is drawn,
// everything else goes to standard error.
void bar_log(kiv_log_level level, const char *text);
int verification_failed(const Options &o, const uint8_t *want, const uint8_t *got, uint32_t len,
                        kiv_err_t *err);
int area_write_failed(const Options &o, int rc, const char *doing, kiv_nic *nic, const kiv_area &a,
                      const kiv_area_result &res, kiv_err_t *err);
void area_write_notes(int rc, kiv_nic *nic, const kiv_area &a, const kiv_area_result &res);

// nicflash_upgrade.cpp
// After the report of a card whose EEPROM header reads as all zeros: its code, KIV_EEPROM_BUSY; -1.
int chip_busy(kiv_err_t *err);
int do_one_nic(const Options &o, kiv_nic *nic, const kiv_fwl2_burn_info2 &burn, uint8_t *tar_img,
               size_t tar_size, const char *filename, Job job, kiv_err_t *err);
// The hooks of a write of the FWL2 area that draw the bar: before each erase (without bars, a line),
// before the area is read whole, and the program of a part of it.
void erasing(void *, uint32_t addr);
void reading(void *, bool verify);
int program_part(void *, kiv_nic *nic, uint32_t addr, const uint8_t *src, uint32_t len, kiv_err_t *err);

// nicflash_query.cpp
int read_eeprom_header(kiv_nic *nic, eeprom_header_tq &hdr, kiv_err_t *err, const char *refusal = "refused",
                       uint32_t *wrap = nullptr);
int query_card(const Options &o, const CardSel &sel, int bar_cfg, kiv_err_t *err);

// nicflash_backup.cpp
void make_backup_dir(const char *dir);
int backup_card(const CardSel &sel, int bar_cfg, const std::string &dir, kiv_err_t *err);
int restore_card(const Options &o, const CardSel &sel, int bar_cfg, const std::vector<Backup> &backups,
                 bool one_file, const char *where, kiv_err_t *err);
std::vector<Backup> load_backups(const char *path, bool *one_file);

// nicflash_history.cpp: the history of writes.
// A run that may write starts: what each of its rows carries (operation "upgrade" or "restore", the file
// written from and its SHA-256, "" to compute it, the command line).
void history_run(const char *operation, const char *file, const std::string &sha256, int argc, char **argv);
// Card work that records its card's row in the run history_run started; the backups that saved, the
// outcomes of the backup run over the same cards, took.
CardWork history_work(const CardWork &fn, const std::vector<CardSel> &cards,
                      const std::vector<Outcome> &saved = {});
// Each result field of the card in progress (result_field passes them all).
void history_field(const char *key, const Json &value);
// --query: after a card's query (rc its result), the write of it that never finished, if any: the field
// "unfinished_write", and its lines printed after a card that was listed; history_query_text prints them
// for an outcome that has the field.
void history_query_note(const Options &opts, const CardSel &s, int rc);
void history_query_text(const Options &opts, const Outcome &o);
// --history: the rows, of the given addresses or all; the run's status.
// Lists the history of writes, of every card or (patterns given, whole or partial as -s takes them) of the
// cards they match.
int history_list(const Options &opts, const std::vector<kiv_pci_pattern> &patterns);
