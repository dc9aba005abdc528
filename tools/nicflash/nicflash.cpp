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
#include "nicflash.h"

#include <openssl/evp.h>

// ---------------------------------------------------------------------------------------------------------
// The options (nicflash.h): this program's one record, which the parts receive.
static Options opt;
bool g_json_wanted;
bool g_doc_printed;
std::string g_usage_message;
Progress g_progress = Progress::Dots;

// With --json on the command line, a usage error is a document too.

[[noreturn]] static void usage() {
    usage_document(opt);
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
    kiv_cli_try_help("nicflash");
    exit(1);
}

static const char kHelp[] =
    "Usage: nicflash [options] [<vorn-eeprom-file>]\n"
    "       nicflash --query [--no-crc] [--json] [selection]\n"
    "       nicflash --verify [selection] [feature and ROM options] <file>\n"
    "       nicflash --backup <dir> [selection]\n"
    "       nicflash --restore <dir-or-file> [--dry-run] [--force] [selection]\n"
    "       nicflash --history [--json] [-s <addr>[,<addr>]]\n"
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
    "                      as lspci and kivscan show them; not together with -b or -a. A partial\n"
    "                      address as lspci -s takes it (02:, 02:00, 0000:02:00) selects every card\n"
    "                      it matches with --query and --verify; any other run refuses one that\n"
    "                      matches more than one card. A card named twice is handled once\n"
    "  --card <addr>[,<addr>]\n"
    "                      the same as -s\n"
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
    "  --sha256 <hex>      refuse the image, before any card is opened, unless the bytes read from the\n"
    "                      file named (bundle, legacy image or firmware file; also with --verify)\n"
    "                      have this SHA-256 (64 hexadecimal digits, either case)\n"
    "  --backup <dir>      save each selected card's whole EEPROM in <dir> before anything is erased;\n"
    "                      without an image file, only save; an earlier backup is kept, renamed with\n"
    "                      the time (it keeps its name when it holds a valid or erased FWL2 area\n"
    "                      and the new one does not); <dir> must be root's or this user's, not a\n"
    "                      link, and writable by nobody else (made with mode 0755 when missing);\n"
    "                      no new copy is kept of bytes equal to the card's newest backup\n"
    "  --jobs <n>          program, restore or back up to n cards at once, one process per card (1\n"
    "                      to 64; default 1); progress lines then start with the card's address\n"
    "  --progress          a percentage bar instead of the dots, when standard error is a terminal\n"
    "\n"
    "Inventory and maintenance (these never program, erase or hand over, unless --restore):\n"
    "  --query             list each card: address, model, identity, running firmware, EEPROM header\n"
    "                      and the FWL2 bundle, whose CRC is checked by reading it whole\n"
    "  --no-crc            with --query: do not read the FWL2 bundle to check its CRC\n"
    "  --verify=<file>, --verify [options] <file>\n"
    "                      compare each card's FWL2 area with the bundle an upgrade with <file> (and\n"
    "                      -p, -R, -S, -B, -x, -P) would write; status 0 only when all are equal\n"
    "  --restore <path>    write the FWL2 area of each card's backup (a directory of backups or one\n"
    "                      backup file) back to the card it came from; sectors that already equal\n"
    "                      the backup are skipped; the whole area is read back and compared. A\n"
    "                      card's backup is the one of its model with its SN and MAC when these\n"
    "                      are not zeros and exactly one backup has them, else the one recorded\n"
    "                      with its address and model; none, or two or more, refuse the card. A\n"
    "                      backup of another model is never written. One backup file restores\n"
    "                      only its own card and leaves the others alone. The directory is checked\n"
    "                      as for --backup (--force or not), and a backup file that is a link or\n"
    "                      another user's is never read\n"
    "  --history           list the history of writes on this host: one row per card of every run\n"
    "                      that may write (upgrade, restore), oldest first, with -s only those\n"
    "                      cards'; a row left \"started\" is a write that never finished\n"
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

// --sha256: the bytes read from the image file must have the digest asked for; otherwise the run ends
// here, before any card is opened.
static void check_sha256(const uint8_t *bytes, size_t size, void *ctx) {
    const char *filename = static_cast<const char *>(ctx);
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (EVP_Digest(bytes, size, md, &len, EVP_sha256(), nullptr) != 1 || len != 32)
        kiv_fatal("%s: cannot compute its SHA-256", filename);
    char got[65];
    for (unsigned i = 0; i < 32; i++) snprintf(got + 2 * i, 3, "%02x", md[i]);
    if (opt.sha256 != got)
        kiv_fatal("%s: SHA-256 is %s, not %s as --sha256 requires: the image is refused", filename, got,
                  opt.sha256.c_str());
}

// The whole image file, read once through one open file; it must not change while it is read.
static std::vector<uint8_t> read_whole(const char *path, const char *filename) {
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) kiv_fatal("open(%s,0x%x):%s", path, (unsigned)O_RDONLY | KIV_O_BINARY, strerror(errno));
    struct stat st0, st;
    std::vector<uint8_t> all;
    bool ok = fstat(fd, &st0) == 0;
    while (ok) {
        size_t at = all.size();
        all.resize(at + 65536);
        ssize_t n = read(fd, all.data() + at, 65536);
        if (n < 0 && errno == EINTR)
            n = 0;
        else if (n < 0)
            kiv_fatal("read(%s):%s", filename, strerror(errno));
        all.resize(at + (size_t)n);
        if (n == 0) break;
    }
    if (!ok || fstat(fd, &st) != 0 || st.st_size != st0.st_size || (off_t)all.size() != st.st_size ||
        st.st_mtim.tv_sec != st0.st_mtim.tv_sec || st.st_mtim.tv_nsec != st0.st_mtim.tv_nsec)
        kiv_fatal("%s: file changed while reading", filename);
    close(fd);
    return all;
}

// Loads and checks the image once: a bundle or legacy image file (told apart by the trailer at the file's
// end; the library reads and checks it), or a firmware file. Every compressed firmware in it is unpacked and
// identified before any card is opened.
static void load_image(const char *path, const char *filename, bool own, int cooked, int raw, char **fw_argv,
                       kiv_image &img) {
    img = kiv_image();
    kiv_err_t err;
    if (!own && cooked == 0) {
        uint8_t *bytes = nullptr;
        uint32_t size = 0;
        if (opt.sha256.empty())
            kiv_get_fwl(fw_argv, raw, &bytes, &size);
        else
            kiv_get_fwl_checked(fw_argv, raw, &bytes, &size, check_sha256, const_cast<char *>(filename));
        int type = fwl_id(bytes, size, nullptr);
        img.burn.h6_len[type] = size;
        img.body.assign(bytes, bytes + size);
        free(bytes);
    } else {
        int rc;
        if (opt.sha256.empty()) {
            rc = kiv_image_load(path, filename, opt.pcirom != nullptr, &img, &err);
        } else {
            // The bytes hashed are the bytes loaded: the file is read once, then checked in memory.
            std::vector<uint8_t> file = read_whole(path, filename);
            check_sha256(file.data(), file.size(), const_cast<char *>(filename));
            rc = kiv_image_load_mem(file.data(), file.size(), filename, opt.pcirom != nullptr, &img, &err);
        }
        if (rc != 0 && err.code == KIV_IMAGE_NO_TRAILER && own) {
            g_usage_message = std::string("no image file named, and ") + filename + " carries no bundle";
            usage();
        }
        if (rc != 0) kiv_report(&err);
    }
    if (img.legacy) {
        opt.legacy = 1;
        fprintf(stderr, "Using legacy fwl2 image (len=%d,%s):\n\t%s\n", (int)img.body.size(),
                kiv_fwl_model_pattern(img.legacy_type), shown(&img.legacy_hdr).c_str());
    }
    if (kiv_image_check_compressed(&img, filename, &err) != 0) kiv_report(&err);
}

// ---------------------------------------------------------------------------------------------------------
// The program

// Every run starts from the defaults (the benchmark runs the program several times in one process).
static void reset_options() {
    opt = Options{};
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

// -s and --card: whole or partial addresses, several separated by commas.
static bool parse_addresses(const char *text, std::vector<kiv_pci_pattern> &out) {
    std::vector<kiv_pci_pattern> p(strlen(text) / 2 + 1);
    int n = 0;
    if (kiv_parse_pci_patterns(text, p.data(), (int)p.size(), &n) != 0) return false;
    out.insert(out.end(), p.begin(), p.begin() + n);
    return true;
}

// The cards to handle, in order: every card from the -b unit on (-a or no -b), the one -b names, or the
// cards at the -s addresses.
static std::vector<CardSel> select_cards(int unit, int all, const std::vector<kiv_pci_pattern> &addrs) {
    scan_cards();
    std::vector<CardSel> v;
    if (!addrs.empty()) {
        // A run that only reads takes every card a partial address matches; one that may write only
        // an address that names one card.
        std::vector<int> ranks((size_t)g_ndevs + 1);
        int n = 0;
        kiv_err_t err;
        if (kiv_match_devs(g_devs, g_ndevs, addrs.data(), (int)addrs.size(),
                           opt.query || opt.verify ? 0 : KIV_MATCH_ONE, ranks.data(), &n, &err) != 0)
            kiv_error_if(true, "%s\n", err.text);
        for (int i = 0; i < n; i++) v.push_back({ranks[i], g_devs[ranks[i]], addr_of(g_devs[ranks[i]])});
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

// The end of a restore or its dry run: the document or the summary, and the status. Status 0 when no card
// was refused or failed and, from one backup file, its card was among the selected ones.
static std::string next_step(const std::vector<Outcome> &out, const std::string &run_again,
                             bool restoring = false);
static std::string run_again(int argc, char **argv);

static int restore_end(const std::vector<Outcome> &out, bool one_file, int argc, char **argv) {
    std::vector<const char *> good = {"skipped"}, kinds;
    if (opt.dry_run) {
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
        message = "no selected card is the one backup " + std::string(opt.restore) + " was taken from";
        st = 1;
    }
    if (opt.json) {
        print_document(opt.dry_run ? "restore-dry-run" : "restore", opt.restore, out, kinds, message);
        return st;
    }
    if (!message.empty()) fprintf(stderr, "nicflash: %s\n", message.c_str());
    if (opt.dry_run && bad == 0)
        fprintf(stderr, "Dry run: %zu of %zu devices would be restored; nothing was written\n", writes,
                out.size());
    else if (opt.dry_run)
        fprintf(stderr, "Dry run: %zu of %zu devices refused; nothing was written\n", bad, out.size());
    if (bad) report_states(out);
    if (bad && !opt.dry_run) fputs(next_step(out, run_again(argc, argv), true).c_str(), stderr);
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
    LO_SHA256,
    LO_CARD,
    LO_HISTORY,
};

static const option kLongOptions[] = {
    {"query", no_argument, nullptr, LO_QUERY},
    {"json", no_argument, nullptr, LO_JSON},
    {"no-crc", no_argument, nullptr, LO_NO_CRC},
    {"verify", optional_argument, nullptr, LO_VERIFY},
    {"skip-current", no_argument, nullptr, LO_SKIP_CURRENT},
    {"skip-equal", no_argument, nullptr, LO_SKIP_EQUAL},
    {"dry-run", no_argument, nullptr, LO_DRY_RUN},
    {"backup", required_argument, nullptr, LO_BACKUP},
    {"restore", required_argument, nullptr, LO_RESTORE},
    {"force", no_argument, nullptr, LO_FORCE},
    {"progress", no_argument, nullptr, LO_PROGRESS},
    {"jobs", required_argument, nullptr, LO_JOBS},
    {"sha256", required_argument, nullptr, LO_SHA256},
    {"card", required_argument, nullptr, LO_CARD},
    {"history", no_argument, nullptr, LO_HISTORY},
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

// What the command line asks for beyond the option state.
struct Cmd {
    int raw = 0, unit = 0, cooked = 3, mmio = 0, bar_cfg = 0, all = 1;
    bool b_given = false, a_given = false;
    std::vector<kiv_pci_pattern> addrs;
    bool operand = false, backup_only = false, verify_last = false;
    int jobs = 1;
    int ro_flags = 0; // the read-only uses reach the card's memory mirror only when -2 asks
    int argc = 0;     // the command line, for the history of writes
    char **argv = nullptr;
};

// --jobs N: 1 to NICFLASH_MAX_JOBS, in decimal digits.
static int parse_jobs(const char *s) {
    unsigned v = 0;
    bool ok = *s != 0 && strlen(s) <= 2;
    for (const char *p = s; ok && *p; p++) ok = isdigit((unsigned char)*p);
    if (ok) v = (unsigned)atoi(s);
    if (!ok || v < 1 || v > NICFLASH_MAX_JOBS)
        bad_usage("invalid count \"%s\" for --jobs: 1 to %d", s, NICFLASH_MAX_JOBS);
    return (int)v;
}

// --sha256 HEX: exactly 64 hexadecimal digits, kept in lower case.
static std::string parse_sha256(const char *s) {
    std::string v;
    for (const char *p = s; *p && isxdigit((unsigned char)*p); p++) v += (char)tolower((unsigned char)*p);
    if (v.size() != 64 || strlen(s) != 64)
        bad_usage("invalid digest \"%s\" for --sha256: 64 hexadecimal digits", s);
    return v;
}

static void parse_options(int argc, char **argv, Cmd &c) {
    int ch, li = -1;
    while ((ch = getopt_long(argc, argv, "rb:p:R:M2laSBxPvs:", kLongOptions, &li)) != -1) {
        if (ch >= LO_QUERY) check_full_name(argv, kLongOptions[li]);
        switch (ch) {
        case 'b':
            if (!parse_board(optarg, &c.unit))
                bad_usage("invalid card \"%s\" for -b: decimal digits for a rank, 0x and hexadecimal digits "
                          "for a PCI bus",
                          optarg);
            c.all = 0;
            c.b_given = true;
            break;
        case 'p': opt.pcirom = optarg; break;
        case 'R': opt.pcirom_file = optarg; break;
        case 'l':
            opt.load_first = 1;
            c.mmio = 1;
            break;
        case 'S': opt.handoff_cheat = 1; break;
        case 'B': opt.no_prefetch = 1; break;
        case 'x': opt.msix_32 = 1; break;
        case 'P': opt.mps128 = 1; break;
        case 'r': c.raw = 1; break;
        case 'M': c.cooked--; break;
        case '2':
            c.bar_cfg |= KIV_BAR_CFG;
            c.mmio = 1;
            break;
        case 'a':
            c.all = 1;
            c.a_given = true;
            break;
        case 'v': opt.verbose++; break;
        case 's':
        case LO_CARD:
            if (!parse_addresses(optarg, c.addrs))
                bad_usage("invalid card address \"%s\" for %s: [DOMAIN:]BUS:DEV.FN in hexadecimal, or a part "
                          "of it as lspci -s takes it",
                          optarg, ch == 's' ? "-s" : "--card");
            break;
        case LO_QUERY: opt.query = 1; break;
        case LO_JSON: opt.json = 1; break;
        case LO_NO_CRC: opt.no_crc = 1; break;
        case LO_VERIFY:
            opt.verify = optarg;
            c.verify_last = !optarg;
            break;
        case LO_SKIP_CURRENT: opt.skip_current = 1; break;
        case LO_SKIP_EQUAL: opt.skip_equal = 1; break;
        case LO_DRY_RUN: opt.dry_run = 1; break;
        case LO_BACKUP: opt.backup = optarg; break;
        case LO_RESTORE: opt.restore = optarg; break;
        case LO_FORCE: opt.force = 1; break;
        case LO_PROGRESS: opt.progress = 1; break;
        case LO_JOBS: opt.jobs = parse_jobs(optarg); break;
        case LO_SHA256: opt.sha256 = parse_sha256(optarg); break;
        case LO_HISTORY: opt.history = 1; break;
        default: usage();
        }
    }
    // --verify without "=FILE": the file is the last operand, as an upgrade takes it.
    if (c.verify_last && !opt.verify) {
        if (optind == argc) bad_usage("--verify needs an image file: --verify=FILE, or the file last");
        if (argc - optind > 1) bad_usage("--verify takes one image file, the last operand");
        opt.verify = argv[argc - 1];
        optind = argc;
    }
}

// Which combinations make sense.
static void check_combinations(const Cmd &c) {
    const char *mode = opt.query ? "--query" : opt.verify ? "--verify" : opt.restore ? "--restore" : nullptr;
    if (!c.addrs.empty() && (c.b_given || c.a_given)) bad_usage("-s cannot be combined with -b or -a");
    if (opt.history &&
        (mode || c.operand || opt.backup || opt.dry_run || opt.skip_current || opt.skip_equal || opt.force ||
         opt.progress || opt.jobs || opt.no_crc || !opt.sha256.empty() || c.b_given || c.a_given ||
         opt.load_first || c.cooked != 3 || c.raw || opt.pcirom || opt.pcirom_file || opt.handoff_cheat ||
         opt.no_prefetch || opt.msix_32 || opt.mps128 || c.bar_cfg || opt.verbose))
        bad_usage("--history lists the history of writes: it goes only with --json and -s");
    if ((opt.query != 0) + (opt.verify != nullptr) + (opt.restore != nullptr) > 1)
        bad_usage("--query, --verify and --restore exclude each other");
    if (mode && c.operand) bad_usage("%s takes no image file", mode);
    if (opt.skip_equal && (mode || c.backup_only))
        bad_usage("--skip-equal goes with an upgrade or its --dry-run");
    if (mode && !opt.restore && (opt.dry_run || opt.skip_current || opt.backup || opt.jobs || opt.progress))
        bad_usage("%s cannot be combined with --dry-run, --skip-current, --backup, --jobs or --progress",
                  mode);
    if (opt.restore && (opt.skip_current || opt.backup || opt.progress))
        bad_usage("--restore cannot be combined with --skip-current, --backup or --progress");
    if (opt.no_crc && !opt.query) bad_usage("--no-crc goes with --query");
    if (!opt.sha256.empty() && (opt.query || opt.restore))
        bad_usage("--sha256 checks an image file: it does not go with %s", mode);
    if (!opt.sha256.empty() && !opt.verify && !c.operand)
        bad_usage("--sha256 checks an image file named on the command line: none is named");
    if (opt.force && !opt.restore) bad_usage("--force goes with --restore");
    if (opt.dry_run && opt.backup) bad_usage("--dry-run cannot be combined with --backup");
    if (c.backup_only && (opt.skip_current || opt.progress))
        bad_usage("--backup without an image file only saves: --skip-current and --progress need one");
    if (mode || c.backup_only) {
        bool image_opts = opt.load_first || c.cooked != 3 || c.raw;
        if (image_opts || (!opt.verify && (opt.pcirom || opt.pcirom_file || opt.handoff_cheat ||
                                           opt.no_prefetch || opt.msix_32 || opt.mps128)))
            bad_usage("%s does not program: upgrade options do not apply", mode ? mode : "--backup");
    }
}

// Inventory and maintenance: --query, --backup without an image file, --restore.
static int maintenance(const Cmd &c) {
    const char *op = opt.query       ? "query"
                     : c.backup_only ? "backup"
                     : opt.dry_run   ? "restore-dry-run"
                                     : "restore";
    g_doc_op = op;
    g_doc_file = opt.restore ? opt.restore : opt.backup;
    std::vector<Backup> backups;
    bool one_file = false;
    std::vector<CardSel> cards;
    auto setup = [&] {
        if (opt.restore) backups = load_backups(opt.restore, &one_file);
        if (c.backup_only) make_backup_dir(opt.backup);
        pci_alloc();
        cards = select_cards(c.unit, c.all, c.addrs);
    };
    json_precheck(opt, op, g_doc_file, setup);
    setup();
    if (opt.query && cards.empty()) fprintf(stderr, "nicflash: no Quorbel card found\n");
    int ro = c.ro_flags;
    CardWork work = [&](const CardSel &s, kiv_err_t *e) {
        if (opt.query) {
            int rc = query_card(opt, s, ro, e);
            history_query_note(opt, s, rc);
            return rc;
        }
        if (c.backup_only) return backup_card(s, ro, opt.backup, e);
        return restore_card(opt, s, ro, backups, one_file, opt.restore, e);
    };
    bool writes = opt.restore && !opt.dry_run;
    if (writes) history_run("restore", nullptr, "", c.argc, c.argv);
    std::vector<Outcome> out = run_cards(cards, writes ? history_work(work, cards) : work,
                                         opt.restore ? "refused" : "failed", false, opt.query ? 1 : c.jobs);
    std::vector<const char *> kinds = opt.query       ? std::vector<const char *>{"ok", "failed"}
                                      : c.backup_only ? std::vector<const char *>{"saved", "failed"}
                                      : opt.dry_run
                                          ? std::vector<const char *>{"would_restore", "equal", "refused"}
                                          : std::vector<const char *>{"restored", "refused", "failed"};
    if (g_signal) return end_interrupted(opt, op, g_doc_file, out, kinds);
    if (opt.restore) return restore_end(out, one_file, c.argc, c.argv);
    if (opt.json) {
        print_document(op, g_doc_file, out, kinds);
    } else if (opt.query) {
        for (auto &o : out)
            if (o.result != "ok") {
                printf("%s %s: %s\n", o.addr.c_str(),
                       o.result == "unreadable" ? "unreadable" : "query failed", o.message.c_str());
                history_query_text(opt, o);
            }
    }
    int st = status_of(out, {opt.query ? "ok" : "saved"});
    if (st && !opt.json && !opt.query) report_states(out);
    return st;
}

// The result words of each kind of upgrade run, for the document's totals.
static std::vector<const char *> upgrade_kinds(Job job) {
    if (job == Job::Verify) return {"equal", "different", "failed"};
    if (job == Job::DryRun) return {"checked", "refused", "failed"};
    return {"programmed", "skipped", "refused", "failed", "not_started"};
}

// The cards of an upgrade, --verify or --dry-run: those -s names, or every card from the -b unit on (with
// the two card-count lines of the upgrade).
static std::vector<CardSel> upgrade_cards(const Cmd &c) {
    if (c.addrs.empty() && c.all) {
        pci_dev_t *devs = nullptr;
        kiv_criteria_t criteria;
        criteria.mask = KIV_TQ;
        int n = 1;
        kiv_select(PCI_SELECT_VORN_GENERATION, criteria, &devs, &n);
        free(devs);
        if (!opt.json && !opt.verify) {
            if (n == 0) printf("No Quorbel NICs found\n");
            printf("%d Quorbel devices found\n", n);
            fflush(stdout);
        }
    }
    return select_cards(c.unit, c.all, c.addrs);
}

// --backup with an image file: every selected card is saved before anything is erased. Returns -1 when
// the upgrade may go on, else the run's status (a backup failed, or an interrupt came).
static int backups_first(const Cmd &c, Job job, const char *filename, const std::vector<CardSel> &cards,
                         std::vector<Outcome> &saved) {
    if (!opt.backup) return -1;
    make_backup_dir(opt.backup);
    int ro = c.ro_flags;
    saved = run_cards(
        cards, [&](const CardSel &s, kiv_err_t *e) { return backup_card(s, ro, opt.backup, e); }, "failed",
        true, 1);
    if (!g_signal && !status_of(saved, {"saved"})) return -1;
    // The backups taken stay; no card is programmed.
    for (auto &o : saved)
        if (o.result == "saved") o.result = "not_started";
    if (g_signal) return end_interrupted(opt, g_doc_op, filename, saved, upgrade_kinds(job));
    fprintf(stderr, "Backup failed: no card was programmed\n");
    if (opt.json)
        print_document(g_doc_op, filename, saved, upgrade_kinds(Job::Upgrade), "backup failed");
    else
        report_states(saved);
    return 1;
}

// The card named as a command line names it.
static std::string card_arg(const Outcome &o) {
    return o.addr.empty() ? std::string("(no card)") : o.addr;
}

// This run's command line for other cards: its words without the selection (-s, -b, --card), after
// "nicflash -s %s".
static std::string run_again(int argc, char **argv) {
    std::string cmd = "nicflash -s %s";
    for (int i = 1; i < argc; i++) {
        std::string a = argv[i];
        if (a == "-s" || a == "-b" || a == "--card") {
            i++;
            continue;
        }
        if (a.rfind("--card=", 0) == 0 || (a.size() > 2 && a[0] == '-' && (a[1] == 's' || a[1] == 'b')))
            continue;
        cmd += " " + shell_quoted(a);
    }
    return cmd;
}

// The one line after the cards' states of a run that wrote and failed: what to do next, card by card. A
// card that failed while writing is restored from the backup taken before it, when there is one; an erase
// that did not complete keeps the chip busy until the host is power-cycled. run_again is the command that
// repeats the run on a card ("%s" stands for its address).
static std::string next_step(const std::vector<Outcome> &out, const std::string &run_again, bool restoring) {
    std::vector<std::string> steps;
    std::string rest;
    bool unmatched = false, busy = false;
    // An erase that did not complete, on this run or before it, keeps the chip busy until a power cycle.
    auto stuck = [](const Outcome &o) {
        return o.message.find("Cannot erase sector") != std::string::npos ||
               o.message.find("busy with an erase") != std::string::npos;
    };
    for (auto &o : out) {
        if (o.result != "failed" && o.result != "refused" && o.result != "not_started") continue;
        if (o.addr.empty()) {
            unmatched = true;
            continue;
        }
        std::string a = card_arg(o), again = run_again;
        if (size_t at = again.find("%s"); at != std::string::npos) again.replace(at, 2, a);
        if (o.result != "failed") {
            busy = busy || stuck(o);
            rest += (rest.empty() ? "" : ",") + a;
            continue;
        }
        std::string step = stuck(o) ? "power-cycle the host, then " : "";
        bool from_file = o.fields.contains("backup_file") && o.fields["backup_file"].is_string();
        if (from_file && restoring)
            step += "run the restore again on " + a + ": nicflash -s " + a + " --restore " +
                    shell_quoted(o.fields["backup_file"].get<std::string>());
        else if (from_file)
            step += "restore " + a + " from the backup taken before it: nicflash -s " + a + " --restore " +
                    shell_quoted(o.fields["backup_file"].get<std::string>());
        else
            step += "run it again on " + a + ": " + again;
        steps.push_back(step);
    }
    if (!rest.empty()) {
        std::string again = run_again;
        if (size_t at = again.find("%s"); at != std::string::npos) again.replace(at, 2, rest);
        std::string listed = rest;
        for (size_t at = 0; (at = listed.find(',', at)) != std::string::npos; at += 2)
            listed.replace(at, 1, ", ");
        steps.push_back(listed + (rest.find(',') == std::string::npos ? " was" : " were") + " not written; " +
                        (busy ? "power-cycle the host, then run: " : "once the cause is mended: ") + again);
    }
    if (unmatched) steps.push_back("a card selected is not present: nicflash --query lists the cards");
    std::string line = "Next: ";
    for (size_t i = 0; i < steps.size(); i++) line += (i ? "; " : "") + steps[i];
    return line + "\n";
}

// The cards after a failure that stopped the run: none of them left unnamed.
static void stopped_states(std::vector<Outcome> &out, const std::string &run_again) {
    for (auto &o : out)
        if (o.result == "not_started" && o.message.empty())
            o.message = "the run stopped before this card: its EEPROM is as it was";
    report_states(out);
    fputs(next_step(out, run_again).c_str(), stderr);
}

// The lines after the cards, and the status.
static int upgrade_end(Job job, std::vector<Outcome> &out, const std::string &run_again) {
    int n = (int)out.size();
    if (job == Job::Verify) {
        if (!opt.json)
            for (auto &o : out)
                if (o.result != "equal" && o.result != "different")
                    printf("%s: %s: %s\n", o.addr.c_str(), o.result.c_str(), o.message.c_str());
        return status_of(out, {"equal"});
    }
    if (job == Job::DryRun) {
        int st = status_of(out, {"checked"});
        size_t bad = 0;
        for (auto &o : out) bad += o.result != "checked";
        if (st == 0) {
            fprintf(stderr, "Dry run: %d devices would be programmed; nothing was erased\n", n);
            return 0;
        }
        fprintf(stderr, "Dry run: %zu of %d devices refused; nothing was erased\n", bad, n);
        for (auto &o : out)
            if (o.result != "checked")
                fprintf(stderr, "\t%s: %s\n", o.addr.empty() ? "(no card)" : o.addr.c_str(),
                        o.message.c_str());
        return st;
    }
    int st = status_of(out, {"programmed", "skipped"});
    if (st == 0) {
        fprintf(stderr, "Finished programming %d devices SUCCESSFULLY\n", n);
        for (auto &o : out)
            if (o.fields.contains("warning"))
                fprintf(stderr, "Warning for %s: %s\n", o.addr.c_str(),
                        o.fields.at("warning").get<std::string>().c_str());
    } else {
        fprintf(stderr, "Programming stopped after a failure:\n");
        stopped_states(out, run_again);
    }
    return st;
}

// The upgrade, --verify and --dry-run: the image (the file named, or this program's own file with a bundle
// appended), the cards, their backups, then each card.
static int upgrade(Cmd &c, int argc, char **argv) {
    const char *filename, *path;
    bool own = !opt.verify && optind == argc;
    if (opt.verify) {
        filename = path = opt.verify;
        c.cooked = 3;
    } else if (own) {
        filename = argv[0];
        path = own_file(argv[0]);
    } else {
        if (argc - optind != 1) usage();
        filename = path = argv[optind];
    }
    Job job = opt.verify ? Job::Verify : opt.dry_run ? Job::DryRun : Job::Upgrade;
    g_doc_op = opt.verify ? "verify" : opt.dry_run ? "dry-run" : "upgrade";
    g_doc_file = filename;
    kiv_image img;
    json_precheck(opt, g_doc_op, filename, [&] {
        load_image(path, filename, own, c.cooked, c.raw, argv + optind, img);
        pci_alloc();
        select_cards(c.unit, c.all, c.addrs);
    });
    load_image(path, filename, own, c.cooked, c.raw, argv + optind, img);

    // Configuration cycles through port I/O are slow: every card then runs the new firmware first, whose
    // configuration mirror in BAR2 serves the EEPROM protocol. Only programming is handed over.
    if (pci_alloc()->method == KIV_PCI_METHOD_IOCF8 && !(c.bar_cfg & KIV_BAR_CFG) && job == Job::Upgrade) {
        opt.load_first = 1;
        c.mmio = 1;
    }
    if (job != Job::Upgrade) {
        opt.load_first = 0;
        c.mmio = c.ro_flags ? 1 : 0;
    }
    std::vector<CardSel> cards = upgrade_cards(c);
    std::vector<Outcome> saved;
    int st = backups_first(c, job, filename, cards, saved);
    if (st >= 0) return st;

    auto work = [&](const CardSel &s, kiv_err_t *e) {
        kiv_nic_ptr nic(open_card(s.unit, s.dev, c.mmio, c.bar_cfg, e));
        return nic ? do_one_nic(opt, nic.get(), img.burn, img.body.data(), img.body.size(), filename, job, e)
                   : -1;
    };
    if (job == Job::Upgrade) history_run("upgrade", path, opt.sha256, argc, argv);
    std::vector<Outcome> out = run_cards(cards, job == Job::Upgrade ? history_work(work, cards, saved) : work,
                                         job == Job::Verify ? "failed" : "refused", job == Job::Upgrade,
                                         job == Job::Upgrade ? c.jobs : 1);
    for (size_t i = 0; i < saved.size() && i < out.size(); i++)
        if (saved[i].fields.contains("backup_file"))
            out[i].fields["backup_file"] = saved[i].fields["backup_file"];
    if (g_signal) return end_interrupted(opt, g_doc_op, filename, out, upgrade_kinds(job));
    st = upgrade_end(job, out, run_again(argc, argv));
    if (opt.json) print_document(g_doc_op, filename, out, upgrade_kinds(job));
    return st;
}

int nicflash_main(int argc, char **argv) {
    kiv_cli_standard(argc, argv, "nicflash", kHelp);
    reset_options();
    for (int i = 1; i < argc && strcmp(argv[i], "--") != 0; i++)
        g_json_wanted = g_json_wanted || strcmp(argv[i], "--json") == 0;
    Cmd c;
    parse_options(argc, argv, c);
    // From here on a document ends every --json run, and interrupts are the run's own.
    g_json_wanted = opt.json != 0;
    if (opt.json) kiv_set_fatal_hook(json_fatal_hook);
    catch_interrupts();
    kiv_error_if(opt.pcirom_file && opt.pcirom, "-R and -p are incompatible\n");
    c.operand = optind < argc;
    c.backup_only = opt.backup && !c.operand;
    check_combinations(c);
    if (opt.progress && isatty(2)) g_progress = (opt.jobs > 1) ? Progress::Lines : Progress::Bar;
    if (g_progress == Progress::Bar) kiv_set_log(bar_log);
    c.jobs = opt.jobs ? opt.jobs : 1;
    c.ro_flags = c.bar_cfg & KIV_BAR_CFG;
    if (opt.history) return history_list(opt, c.addrs);
    c.argc = argc;
    c.argv = argv;
    if (opt.query || c.backup_only || opt.restore) return maintenance(c);
    return upgrade(c, argc, argv);
}
