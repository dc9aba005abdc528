// nicflash: The history of writes (kiv_history.h): each card's row of a run that may write, the listing
// of --history, and what --query says of a write that never finished.
//
// The row follows the card's result fields (result_field) in the process that does the card's work, a
// worker of --jobs included: it is written as "started" when the card's first erase is about to begin
// ("_stage" "writing"), and completed when the card's work returns (or its process ends with a fatal
// error). A history that cannot be written is a warning; the run goes on.
#include "nicflash.h"

#include "kiv_history.h"

#include <map>

namespace {

// What every row of this run carries.
struct HistoryRun {
    std::string operation, file, sha256, options;
    const char *fail_result = "refused";
};
HistoryRun g_run;

// The card whose work runs in this process.
struct HistoryCard {
    bool active = false, begun = false, writing = false;
    kiv_history_row row;
    std::string result, error;
};
HistoryCard g_card;

// The history this process opened (a forked child opens its own), or why it could not.
kiv_history *g_hist;
pid_t g_hist_pid;
bool g_warned;

void warn(const std::string &why) {
    if (g_warned) return;
    g_warned = true;
    bar_clear();
    fprintf(stderr, "nicflash: warning: the history of writes is not kept: %s; the run goes on\n",
            kiv_escaped(why).c_str());
}

kiv_history *history() {
    if (g_hist_pid == getpid()) return g_hist;
    g_hist_pid = getpid();
    g_warned = false;
    std::string why;
    g_hist = kiv_history_open(true, &why); // a parent's connection is never used after a fork
    if (!g_hist) warn(why);
    return g_hist;
}

// A word of a command line as a shell reads it back. A word with a character that the terminal would act
// on is quoted as $'...', every such byte as \xNN, so that the line shows no raw control character.
std::string shell_word(const std::string &s) {
    bool plain = !s.empty();
    for (char ch : s) plain = plain && (isalnum((unsigned char)ch) || strchr("_./:=,+-@%", ch));
    if (plain) return s;
    if (kiv_escaped(s) != s) {
        std::string q = "$'";
        for (unsigned char ch : s) {
            char b[8];
            if (ch == '\\' || ch == '\'')
                q += {'\\', (char)ch};
            else if (ch < 0x20 || ch >= 0x7f)
                snprintf(b, sizeof b, "\\x%02x", ch), q += b;
            else
                q += (char)ch;
        }
        return q + "'";
    }
    std::string q = "'";
    for (char ch : s) q += ch == '\'' ? std::string("'\\''") : std::string(1, ch);
    return q + "'";
}

std::string text_of(const Json &v) {
    return v.is_string() ? v.get<std::string>() : v.is_null() ? "" : json_text(v);
}

void begin_row() {
    g_card.begun = true;
    kiv_history *h = history();
    std::string why;
    if (h && kiv_history_begin(h, &g_card.row, &why) != 0) {
        g_card.row.id = 0;
        warn(why);
    }
}

bool good_end(const std::string &result) {
    return result == "programmed" || result == "restored" || result == "skipped";
}

// The card's work has ended: its row completed, or written whole when no erase started.
void end_row(int rc, const char *error) {
    if (!g_card.active) return;
    g_card.active = false;
    kiv_history_row &r = g_card.row;
    std::string result = g_card.result;
    if (result.empty()) result = rc == 0 ? "failed" : g_card.writing ? "failed" : g_run.fail_result;
    r.result = result;
    std::string m = error ? error : g_card.error;
    while (!m.empty() && (m.back() == '\n' || m.back() == ' ')) m.pop_back();
    if (!m.empty()) r.message = m;
    if (rc == 0 && g_card.result.empty()) r.message = "ended without a result";
    if (good_end(result) && !r.version_new.empty())
        r.version_after = r.version_new;
    else if (!g_card.writing)
        r.version_after = r.version_before;
    else
        r.version_after.clear();
    kiv_history *h = history();
    std::string why;
    if (!h) return;
    int st = g_card.begun ? (r.id ? kiv_history_end(h, &r, &why) : 0) : kiv_history_add_ended(h, &r, &why);
    if (st != 0) warn(why);
}

// A fatal error of the library ends the card's process: its row still ends, with the report's text.
void at_exit() {
    end_row(1, g_card.error.empty() ? "nicflash ended with a fatal error during this card's work" : nullptr);
}

} // namespace

std::string shell_quoted(const std::string &s) {
    return shell_word(s);
}

void history_run(const char *operation, const char *file, const std::string &sha256, int argc, char **argv) {
    g_run = HistoryRun();
    // A run in the same process as an earlier one (the benchmarks) may be on another machine.
    if (g_hist && g_hist_pid == getpid()) kiv_history_close(g_hist);
    g_hist = nullptr;
    g_hist_pid = 0;
    g_run.operation = operation;
    if (file) {
        char *real = realpath(file, nullptr);
        g_run.file = real ? real : file;
        free(real);
        g_run.sha256 = sha256.empty() ? kiv_history_file_sha256(g_run.file.c_str()) : sha256;
    }
    for (int i = 1; i < argc; i++) g_run.options += (i > 1 ? " " : "") + shell_word(argv[i]);
    static bool registered;
    if (!registered) atexit(at_exit);
    registered = true;
}

void history_field(const char *key, const Json &value) {
    if (!g_card.active) return;
    kiv_history_row &r = g_card.row;
    std::string v = text_of(value);
    std::string k = key;
    if (k == "model" || k == "_model")
        r.model = v;
    else if (k == "_sn")
        r.sn = v;
    else if (k == "_mac")
        r.mac = v;
    else if (k == "old_version" || k == "_version")
        r.version_before = v;
    else if (k == "new_version" || k == "_new_version")
        r.version_new = v;
    else if (k == "_result")
        g_card.result = v;
    else if (k == "_message" || k == "_error")
        g_card.error = v;
    else if (k == "backup_file" && g_run.operation == "restore" && r.file.empty()) {
        // A restore writes from the backup it chose.
        char *real = realpath(v.c_str(), nullptr);
        r.file = real ? real : v;
        free(real);
        r.sha256 = kiv_history_file_sha256(v.c_str());
    }
    if (k == "_stage" && v == "writing" && !g_card.writing) {
        g_card.writing = true;
        if (!g_card.begun) begin_row();
    }
}

CardWork history_work(const CardWork &fn, const std::vector<CardSel> &cards,
                      const std::vector<Outcome> &saved) {
    std::map<std::string, std::string> backups;
    for (size_t i = 0; i < saved.size() && i < cards.size(); i++)
        if (saved[i].fields.contains("backup_file") && saved[i].fields["backup_file"].is_string())
            backups[cards[i].addr] = saved[i].fields["backup_file"].get<std::string>();
    return [fn, backups](const CardSel &s, kiv_err_t *e) {
        g_card = HistoryCard();
        kiv_history_row &r = g_card.row;
        r.operation = g_run.operation;
        r.address = s.addr.empty() ? "unit " + std::to_string(s.unit) : s.addr;
        r.file = g_run.operation == "restore" ? "" : g_run.file;
        r.sha256 = g_run.operation == "restore" ? "" : g_run.sha256;
        r.options = g_run.options;
        auto b = backups.find(s.addr);
        if (b != backups.end()) r.backup = b->second;
        g_card.active = true;
        int rc = fn(s, e);
        end_row(rc, rc ? e->text : nullptr);
        return rc;
    };
}

// ---------------------------------------------------------------------------------------------------------
// --query: a write that never finished

namespace {

Json unfinished_json(const kiv_history_row &r) {
    auto opt = [](const std::string &s) { return s.empty() ? Json(nullptr) : Json(s); };
    std::string advice;
    if (r.operation == "restore")
        advice = "run the restore again: nicflash -s " + r.address + " --restore " + shell_word(r.file);
    else if (!r.backup.empty())
        advice = "restore the backup taken before it: nicflash -s " + r.address + " --restore " +
                 shell_word(r.backup);
    else
        advice = "no backup was taken before it: run the upgrade again: nicflash -s " + r.address + " " +
                 shell_word(r.file);
    return Json{{"id", r.id},
                {"started", r.started},
                {"operation", r.operation},
                {"file", opt(r.file)},
                {"sha256", opt(r.sha256)},
                {"backup", opt(r.backup)},
                {"pid", r.pid},
                {"version_before", opt(r.version_before)},
                {"version_new", opt(r.version_new)},
                {"advice", advice}};
}

} // namespace

void history_query_note(const Options &opts, const CardSel &s, int rc) {
    std::string why;
    kiv_history *h = kiv_history_open(false, &why);
    if (!h) {
        if (!why.empty())
            fprintf(stderr, "nicflash: warning: the history of writes cannot be read: %s\n",
                    kiv_escaped(why).c_str());
        return;
    }
    kiv_history_row r;
    int found = kiv_history_last(h, s.addr, &r, &why);
    kiv_history_close(h);
    if (found < 0)
        fprintf(stderr, "nicflash: warning: the history of writes cannot be read: %s\n",
                kiv_escaped(why).c_str());
    if (found <= 0 || r.state != "started") return;
    Json u = unfinished_json(r);
    result_field("unfinished_write", u);
    if (rc == 0 && !opts.json) {
        Outcome o;
        o.fields["unfinished_write"] = u;
        history_query_text(opts, o);
    }
}

void history_query_text(const Options &opts, const Outcome &o) {
    if (opts.json || !o.fields.contains("unfinished_write")) return;
    const Json &u = o.fields.at("unfinished_write");
    auto s = [&](const char *k) { return u[k].is_string() ? kiv_escaped(u[k].get<std::string>()) : "-"; };
    printf("  history    last write never finished: %s started %s by process %lld, from %s\n",
           s("operation").c_str(), s("started").c_str(), (long long)u["pid"].get<int64_t>(),
           s("file").c_str());
    printf("             %s\n", s("advice").c_str());
    fflush(stdout);
}

// ---------------------------------------------------------------------------------------------------------
// --history

namespace {

Json row_json(const kiv_history_row &r) {
    auto opt = [](const std::string &s) { return s.empty() ? Json(nullptr) : Json(s); };
    return Json{{"id", r.id},
                {"started", r.started},
                {"ended", opt(r.ended)},
                {"state", r.state},
                {"operation", r.operation},
                {"address", r.address},
                {"model", opt(r.model)},
                {"sn", opt(r.sn)},
                {"mac", opt(r.mac)},
                {"version_before", opt(r.version_before)},
                {"version_new", opt(r.version_new)},
                {"version_after", opt(r.version_after)},
                {"file", opt(r.file)},
                {"sha256", opt(r.sha256)},
                {"options", opt(r.options)},
                {"backup", opt(r.backup)},
                {"result", opt(r.result)},
                {"message", opt(r.message)},
                {"erase_started", r.erase_started},
                {"pid", r.pid}};
}

void print_row(const kiv_history_row &r) {
    auto t = [](const std::string &s) { return s.empty() ? std::string("-") : kiv_escaped(s); };
    printf("%s %s: %s\n", t(r.address).c_str(), t(r.operation).c_str(),
           r.state == "started" ? "started, never finished" : t(r.result).c_str());
    printf("  write      #%lld, started %s, ended %s, process %lld%s\n", (long long)r.id,
           t(r.started).c_str(), t(r.ended).c_str(), (long long)r.pid,
           r.erase_started ? "" : ", nothing erased");
    printf("  card       %s, SN %s, MAC %s\n", t(r.model).c_str(), t(r.sn).c_str(), t(r.mac).c_str());
    printf("  firmware   %s before, %s written, %s after\n", t(r.version_before).c_str(),
           t(r.version_new).c_str(), t(r.version_after).c_str());
    printf("  file       %s (sha256 %s)\n", t(r.file).c_str(), t(r.sha256).c_str());
    printf("  backup     %s\n", t(r.backup).c_str());
    printf("  options    %s\n", t(r.options).c_str());
    if (!r.message.empty()) printf("  message    %s\n", t(r.message).c_str());
}

} // namespace

// Whether a row's card is one the patterns name (every card with none).
static bool row_named(const kiv_history_row &r, const std::vector<kiv_pci_pattern> &patterns) {
    if (patterns.empty()) return true;
    kiv_pci_pattern whole;
    if (kiv_parse_pci_pattern(r.address.c_str(), &whole) != 0 || !kiv_pci_pattern_whole(&whole)) return false;
    kiv_pci_addr a{(unsigned)whole.domain, (unsigned)whole.bus, (unsigned)whole.dev, (unsigned)whole.fn};
    for (auto &p : patterns)
        if (kiv_pci_pattern_match(&p, &a)) return true;
    return false;
}

int history_list(const Options &opts, const std::vector<kiv_pci_pattern> &patterns) {
    std::string why;
    kiv_history *h = kiv_history_open(false, &why);
    std::vector<kiv_history_row> rows;
    std::string path = kiv_history_dir() + "/" KIV_HISTORY_FILE;
    int st = 0;
    if (h) {
        std::vector<kiv_history_row> all;
        st = kiv_history_rows(h, {}, &all, &why);
        for (auto &r : all)
            if (row_named(r, patterns)) rows.push_back(r);
        kiv_history_close(h);
    } else if (!why.empty()) {
        st = -1;
    }
    const bool addresses = !patterns.empty();
    if (opts.json) {
        Json doc = {{"program", "nicflash"},
                    {"version", kiv_version_string()},
                    {"schema", 1},
                    {"operation", "history"},
                    {"history", path}};
        Json list = Json::array();
        for (auto &r : rows) list.push_back(row_json(r));
        doc["writes"] = list;
        doc["result"] = st ? "failed" : "ok";
        if (st) doc["message"] = why;
        g_doc_printed = true;
        printf("%s\n", json_text(doc).c_str());
    } else if (st) {
        fprintf(stderr, "nicflash: the history of writes cannot be read: %s\n", kiv_escaped(why).c_str());
    } else if (rows.empty()) {
        fprintf(stderr, "nicflash: no writes recorded in %s%s\n", kiv_escaped(path).c_str(),
                addresses ? " for the cards named" : "");
    } else {
        for (size_t i = 0; i < rows.size(); i++) {
            if (i) printf("\n");
            print_row(rows[i]);
        }
    }
    fflush(stdout);
    return st ? 1 : 0;
}
