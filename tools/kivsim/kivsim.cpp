// kivsim: create, show and reset simulated machines; the commands box, firmware, power and qemu have
// files of their own (kivsim.h).
#include "card_tq.h"
#include "kiv.h"
#include "kiv_cli.h"
#include "kiv_fwl.h"
#include "kivsim.h"
#include "sim.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <string>
#include <sys/stat.h>

using kivsim::Machine;

// Command-line front end for simulated machines, each kept in a directory. main takes the command
// from argv[1] and the directory from argv[2], handles the short commands itself and hands box,
// qemu and eeprom whatever follows the directory. Commands share no state in memory: show, check
// and eeprom each load the machine afresh through Machine::load, and a failure becomes a message
// on standard error and exit status 1. For eeprom the arguments are parsed first, then the machine
// is loaded, the cards are chosen through named_cards, and each header is printed with its
// optional dump. box and qemu use named_cards and usage too.
int usage() {
    fprintf(stderr, "usage: kivsim presets\n"
                    "       kivsim create DIR [PRESET]   (default preset: basic)\n"
                    "       kivsim show DIR\n"
                    "       kivsim reset DIR\n"
                    "       kivsim check DIR\n"
                    "       kivsim eeprom DIR [ADDRESS] [--range OFFSET LENGTH]\n"
                    "       kivsim box DIR [--card N|ADDRESS] [--port N] [--old-port N] [--reset-grabs N]\n"
                    "                      [--fault KIND[@N]] [--once] [--idle SECONDS] [--latency-ms MS]\n"
                    "       kivsim firmware DIR   (what each TQ card runs; its FWL2 bundle)\n"
                    "       kivsim power DIR      (power-cycle: every TQ card boots from its EEPROM)\n"
                    "       kivsim qemu DIR [--card ADDRESS]... [--timeout SECONDS] -- QEMU-COMMAND...\n");
    kiv_cli_try_help("kivsim");
    return 1;
}

static int show(const std::string &dir) {
    std::string err;
    auto m = Machine::load(dir, &err);
    if (!m) {
        fprintf(stderr, "kivsim: %s\n", err.c_str());
        return 1;
    }
    // A base of 0 stands for a machine without a window. The shift turns bytes into MiB: a size of
    // 0x10000000 prints as 256.
    if (m->mmconfig_base())
        printf("configuration window: 0x%llx, %llu MiB\n", (unsigned long long)m->mmconfig_base(),
               (unsigned long long)(m->mmconfig_size() >> 20));
    else
        printf("configuration window: none\n");
    for (auto &f : m->functions()) {
        // PCI configuration space is little-endian, so the bytes of each pair print high one
        // first: 34 12 at offset 0 shows as vendor 1234. The order is class and subclass (0x0B,
        // 0x0A), then vendor and device.
        const uint8_t *c = f.cfg;
        printf("%s %02x%02x: %02x%02x:%02x%02x", f.name().c_str(), c[0x0B], c[0x0A], c[1], c[0], c[3], c[2]);
        // Revision 0 is left out of the line.
        if (c[8]) printf(" (rev %02x)", c[8]);
        // Bit 7 of the header type only marks a multi-function device, so it is masked off: 0x01
        // and 0x81 both mean a bridge. Byte 0x19 is the secondary bus number, which has that
        // meaning only in a type 1 header.
        if ((c[0x0E] & 0x7F) == 1) printf(" [bridge to %02x]", c[0x19]);
        if (f.hidden) printf(" [hidden]");
        printf("\n");
    }
    return 0;
}

// A number in C notation (decimal, 0x hexadecimal); false for anything else.
static bool number(const char *s, uint64_t &v) {
    char *end;
    // strtoull sets errno on overflow but does not clear it on success, so a value left by an
    // earlier call would make a good number fail.
    errno = 0;
    // Base 0 lets the prefix choose: 16 and 0x10 both give 16, while a leading 0 means octal, so
    // 010 gives 8.
    unsigned long long r = strtoull(s, &end, 0);
    // An empty string needs its own test because *end is 0 there too. A leading minus is refused
    // because strtoull would wrap it: -1 would become the largest 64-bit value. *end catches
    // trailing text, as in 12k. v is written only on success.
    if (!*s || *s == '-' || *end || errno) return false;
    v = r;
    return true;
}

// Lines of 16 bytes as offset, hex and text; a run of lines equal to the one before shows as "*".
static void hex_dump(const uint8_t *cells, uint64_t off, uint64_t len) {
    // The last full line seen, against which the next one is compared. Null means there is nothing
    // to compare with.
    const uint8_t *prev = nullptr;
    bool starred = false;
    // The caller has checked that the range lies within cells, so off + len cannot wrap. Lines
    // start at off, not at a multiple of 16: off 0x18 and len 0x14 give a full line at 0x18 and
    // one of 4 bytes at 0x28.
    for (uint64_t at = off; at < off + len; at += 16) {
        unsigned n = (unsigned)std::min<uint64_t>(16, off + len - at);
        const uint8_t *p = cells + at;
        // A short last line is always printed. Comparing 16 bytes of it would read past the
        // requested range, and perhaps past the end of the memory.
        if (prev && n == 16 && memcmp(prev, p, 16) == 0) {
            if (!starred) printf("*\n");
            starred = true;
            continue;
        }
        // The run is over, so the next repeated line prints a new star.
        starred = false;
        prev = n == 16 ? p : nullptr;
        printf("%08llx ", (unsigned long long)at);
        // Runs over all 16 columns even on a short line: the blanks keep the text column aligned.
        for (unsigned i = 0; i < 16; i++) {
            if (i == 8) printf(" ");
            if (i < n)
                printf(" %02x", p[i]);
            else
                printf("   ");
        }
        printf("  |");
        // Bytes outside printable ASCII show as a dot, so control codes never reach the terminal.
        for (unsigned i = 0; i < n; i++) putchar(p[i] >= 0x20 && p[i] < 0x7F ? p[i] : '.');
        printf("|\n");
    }
    // The end offset closes the dump and shows how far a starred run at the end reaches. With a
    // length of 0 it is the only line.
    printf("%08llx\n", (unsigned long long)(off + len));
}

// What kivsim eeprom is asked for.
struct EepromRequest {
    const char *address = nullptr; // the card's, or null: every TQ card
    bool ranged = false;
    uint64_t off = 0, len = 0;
};

// Its arguments; false (the message printed) for arguments it cannot use.
static bool eeprom_request(int argc, char **argv, EepromRequest &r) {
    for (int i = 0; i < argc; i++) {
        if (strcmp(argv[i], "--range") == 0) {
            // Both values must be present before they are read: for --range 0x100 32 alone, argc
            // is 3 and i is 0, so i + 2 is still inside.
            if (i + 2 >= argc || !number(argv[i + 1], r.off) || !number(argv[i + 2], r.len)) {
                fprintf(stderr, "kivsim: --range takes an offset and a length (decimal or 0x hexadecimal)\n");
                return false;
            }
            r.ranged = true;
            // Skips the two values; the loop's own step then passes the option itself.
            i += 2;
        } else if (!r.address && argv[i][0] != '-') {
            // Only the first word without a leading dash is taken; a second one ends in usage().
            r.address = argv[i];
        } else {
            usage();
            return false;
        }
    }
    // Parsed only to refuse a bad address before the machine is loaded. The result is dropped, and
    // named_cards parses the text again.
    kiv_pci_pattern p;
    if (r.address && kiv_parse_pci_pattern(r.address, &p) != 0) {
        fprintf(stderr, "kivsim: \"%s\" is not a PCI address ([dddd:]bb:dd.f, or a part of it)\n", r.address);
        return false;
    }
    return true;
}

static void print_eeprom_header(const kivsim::Function &f, const kivsim::Eeprom &e) {
    const uint8_t *c = e.cells();
    eeprom_header_tq h;
    // The fields below come from this converted copy, while the jump bytes are printed raw from
    // the cells.
    kiv_eeprom_header_ntoh(c, &h);
    printf("%s EEPROM: %u bytes, sectors of %u bytes\n", f.name().c_str(), e.size, e.sector);
    printf("  jump                %02x %02x %02x %02x %02x %02x %02x %02x\n", c[0], c[1], c[2], c[3], c[4],
           c[5], c[6], c[7]);
    printf("  eeprom_len          0x%08x\n", h.eeprom_len);
    printf("  eeprom_segment_len  0x%08x\n", h.eeprom_segment_len);
    printf("  fwl1_offset         0x%08x\n", h.fwl1_offset);
    printf("  fwl2_offset         0x%08x\n", h.fwl2_offset);
    printf("  version             %u\n", h.version);
    printf("  string_specs_offset 0x%08x\n", h.string_specs_offset);
}

// The machine's cards that the addresses name, through the library's card selection (whole or partial
// addresses, a card named twice taken once; flags as kiv_match_cards): their positions, or false with the
// message after who.
bool named_cards(Machine &m, const std::vector<std::string> &texts, int flags, const char *who,
                 std::vector<size_t> &out) {
    std::vector<kiv_pci_pattern> pats;
    for (auto &t : texts) {
        kiv_pci_pattern p;
        if (kiv_parse_pci_pattern(t.c_str(), &p) != 0) {
            fprintf(stderr, "%s: \"%s\" is not a PCI address ([dddd:]bb:dd.f, or a part of it)\n", who,
                    t.c_str());
            return false;
        }
        pats.push_back(p);
    }
    // Built in the order of m.cards(), so a position in addrs is also a position in the machine's
    // list. The results in out depend on that.
    std::vector<kiv_pci_addr> addrs;
    for (auto &c : m.cards()) {
        const kivsim::Function &f = c->fn();
        addrs.push_back({(unsigned)f.domain, (unsigned)f.bus, (unsigned)f.dev, (unsigned)f.fn});
    }
    // The extra element keeps data() a real pointer when the machine has no card.
    std::vector<int> ranks(addrs.size() + 1);
    int n = 0;
    kiv_err_t err;
    if (kiv_match_cards(addrs.data(), (int)addrs.size(), pats.data(), (int)pats.size(), flags, ranks.data(),
                        &n, &err) != 0) {
        fprintf(stderr, "%s: %s\n", who, err.text);
        return false;
    }
    // Only the first n entries are results. out is replaced, not added to, and stays untouched
    // when the function returns false.
    out.assign(ranks.begin(), ranks.begin() + n);
    return true;
}

// The EEPROM header of each TQ card (or of the one at ADDRESS), and a range of its bytes.
static int eeprom(const std::string &dir, int argc, char **argv) {
    EepromRequest r;
    if (!eeprom_request(argc, argv, r)) return 1;
    std::string err;
    auto m = Machine::load(dir, &err);
    if (!m) {
        fprintf(stderr, "kivsim: %s\n", err.c_str());
        return 1;
    }
    int shown = 0;
    std::vector<size_t> chosen;
    // Passes no KIV_MATCH_ONE, unlike box and qemu; the loop below copes with several chosen
    // cards.
    if (r.address && !named_cards(*m, {r.address}, 0, "kivsim", chosen)) return 1;
    for (size_t k = 0; k < m->cards().size(); k++) {
        auto &card = m->cards()[k];
        kivsim::TqCard *tq = card->as_tq();
        const kivsim::Function &f = card->fn();
        if (r.address && std::find(chosen.begin(), chosen.end(), k) == chosen.end()) continue;
        if (!tq) {
            fprintf(stderr, "kivsim: the card at %s has no EEPROM of this kind (not a TQ card)\n", r.address);
            return 1;
        }
        kivsim::Eeprom &e = tq->eeprom();
        // Subtracting after off is known to fit avoids the overflow that off + len could have.
        // With a size of 0x1000 and off 0xff0, a length of 0x10 passes and 0x11 is refused.
        // hex_dump relies on this check.
        if (r.ranged && (r.off > e.size || r.len > e.size - r.off)) {
            fprintf(stderr, "kivsim: range 0x%llx+0x%llx runs past the end of the %u-byte EEPROM\n",
                    (unsigned long long)r.off, (unsigned long long)r.len, e.size);
            return 1;
        }
        // Puts a blank line between cards but none before the first.
        if (shown++) printf("\n");
        print_eeprom_header(f, e);
        if (r.ranged) hex_dump(e.cells(), r.off, r.len);
    }
    if (!shown) {
        if (r.address)
            fprintf(stderr, "kivsim: no card at %s\n", r.address);
        else
            fprintf(stderr, "kivsim: the machine has no TQ card\n");
        return 1;
    }
    return 0;
}

// The commands are listed here and again in usage(), so a change to a command or option touches
// both texts.
static const char help_text[] =
    "Usage: kivsim COMMAND [DIR] [ARGUMENT]...\n"
    "Create, show, power-cycle and reset simulated machines, and serve a simulated JTAG box. A machine is\n"
    "a directory (DIR) holding machine.toml, its description, and state/; KIV_SIM=DIR points every kiv\n"
    "program at it.\n"
    "\n"
    "Commands:\n"
    "  presets                  list the machines kivsim can create, one per line: name and summary\n"
    "  create DIR [PRESET]      create a machine from a preset (default: basic); refused when DIR already\n"
    "                           holds one\n"
    "  show DIR                 the configuration window and every PCI function of the machine\n"
    "  check DIR                check the machine's description; exit status 1 with the line at fault\n"
    "  reset DIR                put every register and memory back to power-on\n"
    "  eeprom DIR [ADDRESS] [--range OFFSET LENGTH]\n"
    "                           the EEPROM header of each TQ card (or of the card at ADDRESS,\n"
    "                           [dddd:]bb:dd.f), and a hex dump of LENGTH bytes from OFFSET\n"
    "  firmware DIR             what each TQ card runs and its FWL2 bundle\n"
    "  power DIR                power-cycle the machine (every TQ card boots from its EEPROM), then\n"
    "                           show what each TQ card runs, as firmware does\n"
    "  box DIR [OPTION]...      serve one card of the machine as the network JTAG box, on 127.0.0.1\n"
    "  qemu DIR [OPTION]... -- QEMU-COMMAND...\n"
    "                           run QEMU with the machine's cards as PCI devices of the emulated PC\n"
    "                           (QEMU's x-pci-proxy-dev, one appended per card); the exit status is\n"
    "                           QEMU's, or 1 when the card server dies or a card's connection breaks\n"
    "                           (QEMU is then stopped); the cards served are locked as the kiv\n"
    "                           programs lock them, and a card that a program holds is refused\n"
    "\n"
    "Options of box:\n"
    "  --card N|ADDRESS         the card: a plain number is its place in the machine's order (default\n"
    "                           0); else its address, whole or partial (03:, 03:00), naming one card\n"
    "  --port N                 port of the current protocol (default 1975; 0: any free port)\n"
    "  --old-port N             port of the older protocol (default 1971; 0: any free port)\n"
    "  --once                   stop after the first client\n"
    "  --idle SECONDS           stop after that long without a request\n"
    "  --latency-ms MS          wait MS milliseconds (fractions allowed, at most 10000) before answering\n"
    "                           each batch, as a network's round trip would\n"
    "  --reset-grabs N          reset the connection on the first N grabs of the older protocol\n"
    "  --fault KIND[@N]         fault the N-th memory request (default the first): negative, busy,\n"
    "                           short, long, huge or cut\n"
    "\n"
    "Options of qemu:\n"
    "  --card ADDRESS           serve this card ([dddd:]bb:dd.f, the machine's address, or a part of\n"
    "                           it naming one card); repeatable, a card named twice served once\n"
    "                           (default: every card of the machine)\n"
    "  --timeout SECONDS        stop QEMU after that long (default 900; exit status 1)\n"
    "\n"
    "  --help                   show this help and exit\n"
    "  --version                show the version and exit\n"
    "\n"
    "Exit status: 0 on success, 1 on a usage error or any failure (one line on standard error).\n";

int main(int argc, char **argv) {
    // Comes before the argument checks because no branch below deals with --help or --version.
    kiv_cli_standard(argc, argv, "kivsim", help_text);
    if (argc < 2) return usage();
    std::string cmd = argv[1];
    std::string err;
    // Only adds a message. No command starts with two dashes, so control still ends in usage() and
    // status 1.
    if (cmd.rfind("--", 0) == 0) fprintf(stderr, "kivsim: unrecognized option '%s'\n", argv[1]);
    // The one command without a directory, so it has to come before the test for three arguments.
    if (cmd == "presets" && argc == 2) {
        for (auto &p : kivsim::presets()) printf("%-12s %s\n", p.name, p.summary);
        return 0;
    }
    if (argc < 3) return usage();
    std::string dir = argv[2];
    if (cmd == "create" && argc <= 4) {
        const char *name = argc == 4 ? argv[3] : "basic";
        const kivsim::Preset *preset = nullptr;
        for (auto &p : kivsim::presets())
            if (strcmp(p.name, name) == 0) preset = &p;
        if (!preset) {
            fprintf(stderr, "kivsim: no preset \"%s\" (kivsim presets lists them)\n", name);
            return 1;
        }
        struct stat st;
        // The description file decides, not the directory: an existing DIR without machine.toml is
        // not refused here.
        if (stat((dir + "/machine.toml").c_str(), &st) == 0) {
            fprintf(stderr, "kivsim: %s already holds a machine; kivsim reset puts it back to power-on\n",
                    dir.c_str());
            return 1;
        }
        if (Machine::create(dir, preset->toml, &err) != 0) {
            fprintf(stderr, "kivsim: %s\n", err.c_str());
            return 1;
        }
        printf("created %s (%s)\n", dir.c_str(), name);
        return 0;
    }
    if (cmd == "show" && argc == 3) return show(dir);
    // The command sees only what follows DIR: for kivsim box DIR --port 0, argc is 5 and box gets
    // the two words --port and 0.
    if (cmd == "box") return box(dir, argc - 3, argv + 3);   // kivsim box
    if (cmd == "qemu") return qemu(dir, argc - 3, argv + 3); // kivsim qemu
    if (cmd == "eeprom") return eeprom(dir, argc - 3, argv + 3);
    // Both commands print the same report; the flag adds the power cycle before it.
    if ((cmd == "firmware" || cmd == "power") && argc == 3) return firmware(dir, cmd == "power"); // firmware
    if ((cmd == "reset" || cmd == "check") && argc == 3) {
        // reset reports success as 0 and load as a non-null pointer; both become ok. check is just
        // a load whose machine is dropped at once.
        bool ok = cmd == "reset" ? Machine::reset(dir, &err) == 0 : Machine::load(dir, &err) != nullptr;
        if (!ok) {
            fprintf(stderr, "kivsim: %s\n", err.c_str());
            return 1;
        }
        return 0;
    }
    // Reached by an unknown command and by a known one with the wrong number of arguments.
    return usage();
}
