// kivbundle: builds the files that nicflash reads, and lists and verifies any of them.
//
//   kivbundle build -o OUT [-0 FWL] [-1 FWL] [-r NAME=ROM]...   bundle file (firmware per type, ROM slots)
//   kivbundle legacy -o OUT FWL                                 legacy image file (one firmware)
//   kivbundle append -o OUT PROGRAM BUNDLE                      copy of PROGRAM with BUNDLE's bundle appended
//   kivbundle list FILE...                                      list and verify bundles, legacy files,
//                                                               firmware images and option ROMs
//   kivbundle sample -o OUT [options]                           sample firmware image
//   kivbundle sample-rom -o OUT [--x86 UNITS] [--efi UNITS]     sample option ROM for the card
//
// Results go to standard output, errors to standard error; the exit status is 1 on any error or when a
// listed file is not valid. Output files are written whole under a temporary name and then renamed.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <getopt.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "kiv_cli.h"
#include "kiv_fwl.h"
#include "kiv_fwl_build.h"
#include "pci_rom/pci_rom.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Goes to standard error when the command line is wrong, while help_text further down is the long
// form for standard output. Both describe the same options, so a new or changed option needs an
// edit in each, as well as in longopts and parse_options.
const char *const usage_text =
    "usage: kivbundle build -o OUT [-0 FWL] [-1 FWL] [-r NAME=ROM]...\n"
    "       kivbundle legacy -o OUT FWL\n"
    "       kivbundle append -o OUT PROGRAM BUNDLE\n"
    "       kivbundle list FILE...\n"
    "       kivbundle sample -o OUT [-t TYPE] [-V VERSION] [-s SIZE] [--pc TEXT] [--sn TEXT] [--mac TEXT]\n"
    "                        [--header-length N] [--features BITS] [--seed N] [--netd [--no-desc] "
    "[--no-len]]\n"
    "       kivbundle sample-rom -o OUT [--x86 UNITS] [--efi UNITS]\n"
    "\n"
    "  build       bundle file: -0/-1 the firmware for XB-CARD*-K1 / XB-CARD*-K2 cards, -r up to eight\n"
    "              option-ROM slots in order (names of at most 31 characters, e.g. pxe, efi, efi-64)\n"
    "  legacy      legacy image file holding one firmware (its length a multiple of 8)\n"
    "  append      OUT = PROGRAM followed by the bundle of BUNDLE; nicflash run without a file uses it\n"
    "  list        kind, trailer, CRC, firmware identity and type, ROM slots; exit 1 if anything is invalid\n"
    "  sample      firmware image with a header, identity strings (PC=, SN=, MAC=) and image type;\n"
    "              --netd packs it into a compressed NETD image that unpacks to it\n"
    "  sample-rom  option ROM for the card (vendor 0x1E5A, device 0x0008): an x86 and/or an EFI image\n";

// Being noreturn, it can end a function that returns a value, as at the end of main, and it keeps
// the default case in parse_options from falling through.
[[noreturn]] void usage() {
    fputs(usage_text, stderr);
    kiv_cli_try_help("kivbundle");
    exit(1);
}

// Ends the whole process at once with status 1, so a caller that has something to undo must do it
// first, as write_file does with its temporary file.
[[noreturn]] void die(const std::string &msg) {
    fprintf(stderr, "kivbundle: %s\n", msg.c_str());
    exit(1);
}

// Returns the whole file in memory; an empty file gives an empty vector. It does not return on
// failure, so callers have no error to check.
Bytes read_file(const std::string &path) {
    FILE *f = fopen(path.c_str(), "rb");
    if (!f) die("cannot open " + path + ": " + strerror(errno));
    Bytes b;
    uint8_t buf[65536];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) b.insert(b.end(), buf, buf + n);
    // fread returns 0 both at the end of the file and on an error, so only ferror tells a complete
    // file from a truncated read.
    if (ferror(f)) die("cannot read " + path + ": " + strerror(errno));
    fclose(f);
    return b;
}

// Writes the whole file under a temporary name in the same directory, then renames it into place, so an
// existing file is replaced only by a complete one.
void write_file(const std::string &path, const Bytes &data, mode_t mode = 0644) {
    std::string tmp = path + ".XXXXXX";
    // mkstemp replaces the XXXXXX inside tmp itself, so from here on tmp holds the real name that
    // unlink and rename need.
    int fd = mkstemp(tmp.data());
    if (fd < 0) die("cannot create " + path + ": " + strerror(errno));
    size_t done = 0;
    // write may take only part of the data, so done counts what has been accepted and the next
    // call starts there. A call interrupted by a signal before writing anything is repeated; a
    // result of 0 counts as a failure, which keeps the loop from spinning.
    while (done < data.size()) {
        ssize_t w = write(fd, data.data() + done, data.size() - done);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) {
            // close and unlink may change errno, so the cause is saved before the clean-up.
            int e = errno;
            close(fd);
            unlink(tmp.c_str());
            die("cannot write " + path + ": " + strerror(e));
        }
        done += (size_t)w;
    }
    // The order matters. mkstemp creates the file with owner-only access, so the mode is set
    // explicitly; fsync and close must both succeed before rename, because either can report a
    // write error that came late. The first step to fail skips the rest, which leaves any existing
    // file at path untouched.
    if (fchmod(fd, mode) != 0 || fsync(fd) != 0 || close(fd) != 0 || rename(tmp.c_str(), path.c_str()) != 0) {
        int e = errno;
        unlink(tmp.c_str());
        die("cannot write " + path + ": " + strerror(e));
    }
}

// Reads a whole number from 0 to max or ends the program. Base 0 takes decimal, 0x hexadecimal
// and, with a leading 0, octal: "0x10000" gives 65536 and "010" gives 8.
unsigned long parse_number(const char *text, const char *what, unsigned long max) {
    char *end;
    // strtoul does not clear errno on success, so an old value would look like an overflow in the
    // test below.
    errno = 0;
    unsigned long v = strtoul(text, &end, 0);
    // Empty text leaves end at text, and trailing characters as in "12k" leave *end non-zero. The
    // minus sign is refused separately because strtoul accepts "-1" and turns it into a huge
    // unsigned value.
    if (errno || end == text || *end || text[0] == '-' || v > max)
        die(std::string("invalid ") + what + ": " + text);
    return v;
}

// Output path from -o; the rest of the arguments from optind.
std::string out_path;

// ---------------------------------------------------------------------------------------------------------
// list

int cmd_list(int argc, char **argv) {
    if (optind >= argc) usage();
    bool ok = true;
    for (int i = optind; i < argc; i++) {
        Bytes f = read_file(argv[i]);
        std::string text;
        kiv_err_t why{};
        ok = kiv_file_list(f.data(), f.size(), &text, &why) == 0 && ok;
        printf("%s: %s", kiv_escaped(argv[i]).c_str(), text.c_str());
    }
    return ok ? 0 : 1;
}

// ---------------------------------------------------------------------------------------------------------
// build, legacy, append

int cmd_build(int argc, const std::vector<std::string> fw_paths[2], const std::vector<std::string> &roms) {
    // build takes its input through options only, so any argument left over is an error.
    if (optind != argc || out_path.empty()) usage();
    Bytes fw[KIV_FWL2_NUM_TYPES];
    for (int t = 0; t < KIV_FWL2_NUM_TYPES; t++) {
        // -0 and -1 are collected in lists so that a repeated option is noticed here instead of
        // silently replacing the first.
        if (fw_paths[t].size() > 1) die("firmware for type " + std::to_string(t) + " given twice");
        if (!fw_paths[t].empty()) fw[t] = read_file(fw_paths[t][0]);
    }
    // Must come before the loop, which writes into a fixed array with one element per slot. Slots
    // not named on the command line keep their initial state.
    if (roms.size() > KIV_FWL2_NUM_ROMS) die("at most 8 option-ROM slots");
    kiv_bundle_rom slots[KIV_FWL2_NUM_ROMS];
    for (size_t i = 0; i < roms.size(); i++) {
        // Splits at the first equals sign, so the path may contain others: "efi=a=b.rom" gives the
        // name "efi" and the file "a=b.rom". An empty name is refused.
        size_t eq = roms[i].find('=');
        if (eq == std::string::npos || eq == 0) die("option ROM must be given as NAME=FILE: " + roms[i]);
        slots[i].name = roms[i].substr(0, eq);
        std::string file = roms[i].substr(eq + 1);
        slots[i].data = read_file(file);
        // A named slot may be empty; anything else must be an option ROM for the card.
        if (!slots[i].data.empty() && pci_rom_validate(slots[i].data.data(), slots[i].data.size(), 1) != 0)
            die(file + " is not a valid option ROM for the card");
    }
    Bytes out;
    std::string err;
    if (!kiv_bundle_build(fw, slots, &out, &err)) die(err);
    write_file(out_path, out);
    return 0;
}

int cmd_legacy(int argc, char **argv) {
    if (optind != argc - 1 || out_path.empty()) usage();
    Bytes out;
    std::string err;
    if (!kiv_legacy_build(read_file(argv[optind]), &out, &err)) die(err);
    write_file(out_path, out);
    return 0;
}

int cmd_append(int argc, char **argv) {
    if (optind != argc - 2 || out_path.empty()) usage();
    std::string prog_path = argv[optind], bundle_path = argv[optind + 1];
    Bytes prog = read_file(prog_path);
    Bytes bundle = read_file(bundle_path);
    kiv_img_file img;
    kiv_err_t why;
    if (kiv_img_parse(bundle.data(), bundle.size(), &img, &why) != 0) die(bundle_path + ": " + why.text);
    if (img.kind != KIV_IMG_BUNDLE) die(bundle_path + " is not a bundle file");
    prog.insert(prog.end(), bundle.begin() + (long)img.start, bundle.end());
    struct stat st;
    mode_t mode = stat(prog_path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0755;
    write_file(out_path, prog, mode);
    return 0;
}

// ---------------------------------------------------------------------------------------------------------
// sample, sample-rom

// What the options of the command ask for (the output file is out_path).
struct Options {
    std::vector<std::string> fw_paths[2], roms;
    kiv_fwl_sample s;
    std::string pc, sn = "SN=000000", mac = "MAC=00:00:00:00:00:00";
    // have_pc tells an explicit --pc, even with empty text, from none given. desc and record_len
    // start true because their options only switch them off.
    bool have_pc = false, netd = false, desc = true, record_len = true;
    unsigned x86_units = 0, efi_units = 0;
};

// Values from 256 up cannot collide with the letters of short options. The order counts:
// parse_options treats O_PC to O_NOLEN as the sample options, so a new one belongs inside that
// range and the ROM options outside it.
enum { O_PC = 256, O_SN, O_MAC, O_HLEN, O_FEATURES, O_SEED, O_NETD, O_NODESC, O_NOLEN, O_X86, O_EFI };
const option longopts[] = {
    {"output", required_argument, nullptr, 'o'},
    {"type", required_argument, nullptr, 't'},
    {"firmware-version", required_argument, nullptr, 'V'},
    {"size", required_argument, nullptr, 's'},
    {"pc", required_argument, nullptr, O_PC},
    {"sn", required_argument, nullptr, O_SN},
    {"mac", required_argument, nullptr, O_MAC},
    {"header-length", required_argument, nullptr, O_HLEN},
    {"features", required_argument, nullptr, O_FEATURES},
    {"seed", required_argument, nullptr, O_SEED},
    {"netd", no_argument, nullptr, O_NETD},
    {"no-desc", no_argument, nullptr, O_NODESC},
    {"no-len", no_argument, nullptr, O_NOLEN},
    {"x86", required_argument, nullptr, O_X86},
    {"efi", required_argument, nullptr, O_EFI},
    {nullptr, 0, nullptr, 0},
};

// The options after the command; an option of another command is a usage error.
Options parse_options(const std::string &cmd, int argc, char **argv) {
    // The leading + stops parsing at the first argument that is not an option, so options must
    // come before file names, and a later name that starts with a dash is still taken as a file.
    const std::string shortopts = cmd == "build" ? "+o:0:1:r:" : cmd == "sample" ? "+o:t:V:s:" : "+o:";
    Options o;
    kiv_fwl_sample &s = o.s;
    bool sample_opts = cmd == "sample", rom_opts = cmd == "sample-rom";
    // Skips the program name and the command. When the loop ends, optind is at the first file
    // argument, which is where the cmd_ functions start.
    optind = 2;
    int c;
    while ((c = getopt_long(argc, argv, shortopts.c_str(), longopts, nullptr)) != -1) {
        // The short letters are limited by shortopts, but the long table is shared by all
        // commands, so "build --type 1" would get through without this test.
        bool for_sample = c == 't' || c == 'V' || c == 's' || (c >= O_PC && c <= O_NOLEN);
        if ((for_sample && !sample_opts) || ((c == O_X86 || c == O_EFI) && !rom_opts)) usage();
        switch (c) {
        case 'o': out_path = optarg; break;
        case '0': o.fw_paths[0].push_back(optarg); break;
        case '1': o.fw_paths[1].push_back(optarg); break;
        case 'r': o.roms.push_back(optarg); break;
        case 't': s.type = (int)parse_number(optarg, "type", 1); break;
        case 'V': s.version = optarg; break;
        case 's': s.size = (uint32_t)parse_number(optarg, "size", 0x1000000); break;
        case O_PC: o.pc = std::string("PC=") + optarg, o.have_pc = true; break;
        case O_SN: o.sn = std::string("SN=") + optarg; break;
        case O_MAC: o.mac = std::string("MAC=") + optarg; break;
        case O_HLEN: s.header_length = (uint32_t)parse_number(optarg, "header length", 192); break;
        case O_FEATURES: s.features = (uint32_t)parse_number(optarg, "feature bits", UINT32_MAX); break;
        case O_SEED: s.seed = (uint32_t)parse_number(optarg, "seed", UINT32_MAX); break;
        case O_NETD: o.netd = true; break;
        case O_NODESC: o.desc = false; break;
        case O_NOLEN: o.record_len = false; break;
        case O_X86: o.x86_units = (unsigned)parse_number(optarg, "x86 image size", 255); break;
        case O_EFI: o.efi_units = (unsigned)parse_number(optarg, "EFI image size", 0xFFFF); break;
        default: usage();
        }
    }
    return o;
}

int cmd_sample(int argc, Options &o) {
    if (optind != argc || out_path.empty()) usage();
    // Without --netd these two options would have no effect, so they are refused rather than
    // ignored.
    if (!o.netd && (!o.desc || !o.record_len)) die("--no-desc and --no-len apply to --netd");
    kiv_fwl_sample &s = o.s;
    // Put together only after parsing, because the default PC= text depends on the type and -t may
    // come after the other options.
    s.specs = {o.have_pc ? o.pc : std::string("PC=") + kiv_fwl_model_name(s.type), o.sn, o.mac};
    Bytes img;
    std::string err;
    if (!kiv_fwl_sample_image(s, &img, &err)) die(err);
    if (o.netd) {
        Bytes packed;
        // Packs the finished plain image, passing on its type and version. The plain image is then
        // replaced, so only the packed one is written.
        if (!kiv_fwl_sample_netd(img, s.type, s.version, o.desc, o.record_len, &packed, &err)) die(err);
        img = std::move(packed);
    }
    write_file(out_path, img);
    return 0;
}

int cmd_sample_rom(int argc, Options &o) {
    if (optind != argc || out_path.empty()) usage();
    if (!o.x86_units && !o.efi_units) o.x86_units = 1;
    Bytes rom;
    kiv_err_t why{};
    if (kiv_sample_rom(o.x86_units, o.efi_units, &rom, &why) != 0) die(why.text);
    write_file(out_path, rom);
    return 0;
}

} // namespace

// Handed to kiv_cli_standard and also printed by the help command. The defaults and limits it
// quotes are set elsewhere, some in parse_options and Options, and must be kept in step by hand.
const char *const help_text =
    "Usage: kivbundle COMMAND [OPTION]... [FILE]...\n"
    "Build the files that nicflash reads (bundle files, legacy image files, a copy of nicflash with a\n"
    "bundle appended), list and verify any of them, and make sample firmware images and option ROMs.\n"
    "\n"
    "Commands:\n"
    "  build -o OUT [-0 FWL] [-1 FWL] [-r NAME=ROM]...\n"
    "                      bundle file: firmware for XB-CARD*-K1 (-0) and XB-CARD*-K2 (-1) cards and up\n"
    "                      to eight named option-ROM slots, in order (an empty ROM file: an empty slot)\n"
    "  legacy -o OUT FWL   legacy image file holding one firmware (its length a multiple of 8)\n"
    "  append -o OUT PROGRAM BUNDLE\n"
    "                      OUT = PROGRAM followed by the bundle of BUNDLE; nicflash run without a file\n"
    "                      uses it\n"
    "  list FILE...        kind, trailer, CRC, firmware identity and type, option-ROM slots of each file;\n"
    "                      exit status 1 if anything is invalid\n"
    "  sample -o OUT [OPTION]...\n"
    "                      sample firmware image with a header, identity strings and image type\n"
    "  sample-rom -o OUT [--x86 UNITS] [--efi UNITS]\n"
    "                      sample option ROM for the card (vendor 0x1E5A, device 0x0008)\n"
    "\n"
    "Options:\n"
    "  -o, --output OUT        the file to write (written whole, then renamed into place)\n"
    "  -0 FWL                  build: the firmware for XB-CARD*-K1 cards (type 0)\n"
    "  -1 FWL                  build: the firmware for XB-CARD*-K2 cards (type 1)\n"
    "  -r NAME=ROM             build: an option-ROM slot (name of at most 31 characters: pxe, efi, ...)\n"
    "  -t, --type TYPE         sample: image type, 0 (K1, the default) or 1 (K2)\n"
    "  -V, --firmware-version TEXT\n"
    "                          sample: the header's version text (default: sample)\n"
    "  -s, --size SIZE         sample: image size in bytes (default 0x10000, at least 1024, at most\n"
    "                          16 MiB)\n"
    "      --pc TEXT           sample: the PC= identity string (default: the model's name)\n"
    "      --sn TEXT           sample: the SN= identity string (default 000000)\n"
    "      --mac TEXT          sample: the MAC= identity string (default 00:00:00:00:00:00)\n"
    "      --header-length N   sample: header length in bytes (default and at most 192; feature bits\n"
    "                          need 180)\n"
    "      --features BITS     sample: the header's feature bits\n"
    "      --seed N            sample: seed of the filler bytes (default 1)\n"
    "      --netd              sample: pack the image into a compressed NETD image that unpacks to it\n"
    "      --no-desc           sample --netd: without the payload descriptor\n"
    "      --no-len            sample --netd: without the recorded unpacked length\n"
    "      --x86 UNITS         sample-rom: an x86 image of UNITS 512-byte units (at most 255)\n"
    "      --efi UNITS         sample-rom: an EFI image of UNITS 512-byte units\n"
    "  -h, --help              show this help and exit\n"
    "      --version           show the version and exit\n"
    "\n"
    "Numbers are decimal or 0x hexadecimal. Results go to standard output, errors to standard error.\n"
    "Exit status: 0 on success, 1 on any error or when a listed file is not valid.\n";

int main(int argc, char **argv) {
    kiv_cli_standard(argc, argv, "kivbundle", help_text);
    if (argc < 2) usage();
    std::string cmd = argv[1];
    if (cmd.rfind("--", 0) == 0) fprintf(stderr, "kivbundle: unrecognized option '%s'\n", argv[1]);
    if (cmd == "-h" || cmd == "help") {
        fputs(help_text, stdout);
        return 0;
    }
    Options o = parse_options(cmd, argc, argv);
    if (cmd == "list") return out_path.empty() ? cmd_list(argc, argv) : (usage(), 1);
    if (cmd == "build") return cmd_build(argc, o.fw_paths, o.roms);
    if (cmd == "legacy") return cmd_legacy(argc, argv);
    if (cmd == "append") return cmd_append(argc, argv);
    if (cmd == "sample") return cmd_sample(argc, o);
    if (cmd == "sample-rom") return cmd_sample_rom(argc, o);
    usage();
}
