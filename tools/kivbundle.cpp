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
#include "pci_rom/pci_rom_internal.h"

namespace {

using Bytes = std::vector<uint8_t>;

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

[[noreturn]] void usage() {
    fputs(usage_text, stderr);
    kiv_cli_try_help("kivbundle");
    exit(1);
}

[[noreturn]] void die(const std::string &msg) {
    fprintf(stderr, "kivbundle: %s\n", msg.c_str());
    exit(1);
}

Bytes read_file(const std::string &path) {
    FILE *f = fopen(path.c_str(), "rb");
    if (!f) die("cannot open " + path + ": " + strerror(errno));
    Bytes b;
    uint8_t buf[65536];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) b.insert(b.end(), buf, buf + n);
    if (ferror(f)) die("cannot read " + path + ": " + strerror(errno));
    fclose(f);
    return b;
}

// Writes the whole file under a temporary name in the same directory, then renames it into place, so an
// existing file is replaced only by a complete one.
void write_file(const std::string &path, const Bytes &data, mode_t mode = 0644) {
    std::string tmp = path + ".XXXXXX";
    int fd = mkstemp(tmp.data());
    if (fd < 0) die("cannot create " + path + ": " + strerror(errno));
    size_t done = 0;
    while (done < data.size()) {
        ssize_t w = write(fd, data.data() + done, data.size() - done);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) {
            int e = errno;
            close(fd);
            unlink(tmp.c_str());
            die("cannot write " + path + ": " + strerror(e));
        }
        done += (size_t)w;
    }
    if (fchmod(fd, mode) != 0 || fsync(fd) != 0 || close(fd) != 0 || rename(tmp.c_str(), path.c_str()) != 0) {
        int e = errno;
        unlink(tmp.c_str());
        die("cannot write " + path + ": " + strerror(e));
    }
}

unsigned long parse_number(const char *text, const char *what, unsigned long max) {
    char *end;
    errno = 0;
    unsigned long v = strtoul(text, &end, 0);
    if (errno || end == text || *end || text[0] == '-' || v > max)
        die(std::string("invalid ") + what + ": " + text);
    return v;
}

// The firmware's type and version, as nicflash --query shows them ("VXFW 5.0.2"), escaped.
std::string identity(const fwl_gen_header_t &hdr) {
    const char *type = reinterpret_cast<const char *>(&hdr.fwl_type);
    std::string text(type, strnlen(type, sizeof hdr.fwl_type));
    if (!text.empty()) text += ' ';
    return kiv_escaped(text + std::string(hdr.version, strnlen(hdr.version, sizeof hdr.version)));
}

std::string hex(uint32_t v) {
    char b[16];
    snprintf(b, sizeof b, "0x%x", v);
    return b;
}

// Output path from -o; the rest of the arguments from optind.
std::string out_path;

// ---------------------------------------------------------------------------------------------------------
// list

struct Lister {
    bool ok = true;
    void bad(const std::string &what) {
        printf("  INVALID: %s\n", what.c_str());
        ok = false;
    }

    // One firmware image: identity, type, header, features; a NETD image also shows what it unpacks to.
    void firmware(const char *indent, const uint8_t *fw, uint32_t size, int expect_type) {
        fwl_gen_header_t hdr;
        uint32_t off = 0;
        kiv_err_t why;
        int type = fwl_hdr_find_buf(fw, size, &hdr, &off, &why);
        if (type < 0) return bad("firmware: " + kiv_fwl_hdr_describe(why.code, off));
        uint32_t hlen = ntohl(hdr.header_length);
        printf("%s%s (%s), %u bytes, header at %s length %u", indent, identity(hdr).c_str(),
               kiv_fwl_model_pattern(type), size, hex(off).c_str(), hlen);
        if (hlen >= offsetof(fwl_gen_header_t, features) + 4)
            printf(", features %s", hex(ntohl(hdr.features)).c_str());
        printf(", crc32 0x%08x\n", kiv_crc32(fw, size, 0));
        if (expect_type >= 0 && type != expect_type)
            bad("image of type " + std::to_string(type) + " in the place of type " +
                std::to_string(expect_type));
        if (kiv_fwl_is_netd(&hdr)) {
            Bytes out(FWL_NETD_MAX_UNPACKED);
            uint32_t n = (uint32_t)out.size();
            zfwl_info d;
            int irc = 0;
            kiv_err_t why;
            if (kiv_zfwl_unpack(fw, size, ntohl(hdr.fwl_private), out.data(), &n, &d, &irc, &why) != 0) {
                if (why.code == KIV_ZFWL_EINFLATE)
                    return bad("NETD stream does not unpack: " + std::to_string(irc));
                return bad(std::string("NETD payload: ") + kiv_zfwl_strerror(why.code));
            }
            printf("%s  NETD payload %s at %s, %u bytes, unpacks to %u bytes%s:\n", indent,
                   d.info_len < ZFWL_INFO_MAX_LEN ? "with descriptor" : "without descriptor",
                   hex(d.zfwl_addr).c_str(), d.zfwl_len, n, d.fwl_edata ? " (as recorded)" : "");
            std::string inner = std::string(indent) + "    ";
            firmware(inner.c_str(), out.data(), n, type);
        }
    }

    void rom(const char *indent, const uint8_t *p, uint32_t len) {
        int rc = pci_rom_validate(p, len, 1);
        printf("%s%s, crc32=0x%08x\n", indent, rc ? "not a valid option ROM" : "valid option ROM",
               kiv_crc32(p, len, 1));
        if (rc) ok = false;
        if (rc) return;
        for (size_t off = 0; off < len;) {
            const uint8_t *img = p + off;
            const uint8_t *d = img + pci_rom_pcids_off(img);
            size_t l = pci_rom_image_len(d);
            unsigned code = d[offsetof(pci, Code_Type)];
            printf("%s  image at %s: %s, %zu bytes%s\n", indent, hex((uint32_t)off).c_str(),
                   code == 0   ? "x86"
                   : code == 3 ? "EFI"
                               : ("code type " + std::to_string(code)).c_str(),
                   l, d[offsetof(pci, Indicator)] & 0x80 ? ", last" : "");
            off += l;
        }
    }

    // A file without a trailer: a bare firmware image or an option ROM.
    void unframed(const Bytes &f, int rc) {
        if (f.size() >= 2 && f[0] == 0x55 && f[1] == 0xAA) {
            printf("option ROM, %zu bytes\n", f.size());
            return rom("  ", f.data(), (uint32_t)f.size());
        }
        if (f.size() <= UINT32_MAX &&
            fwl_hdr_find_buf(f.data(), (uint32_t)f.size(), nullptr, nullptr, nullptr) >= 0) {
            printf("firmware image\n");
            return firmware("  ", f.data(), (uint32_t)f.size(), -1);
        }
        printf("unrecognised\n");
        return bad(std::string("not an image file: ") + kiv_img_strerror(rc));
    }

    void legacy(const kiv_img_file &img, int rc) {
        printf("legacy image file, len=%u, payload at file offset %llu\n", img.len,
               (unsigned long long)img.start);
        if (rc == KIV_IMG_EFWL) return bad("legacy firmware header is invalid");
        if (rc != 0) return bad(kiv_img_strerror(rc));
        int type = img.burn.h6_len[0] ? 0 : 1;
        printf("  firmware crc32=0x%08x (%s order) ok\n", kiv_get_be32(img.body + img.body_len),
               type == 0 ? "most significant bit first" : "least significant bit first");
        return firmware("  ", img.body, img.body_len, type);
    }

    // A bundle's firmware for each card type, then its option-ROM slots, each after the one before in the
    // body (at: where the next begins).
    void bundle(const kiv_img_file &img, int rc) {
        printf("bundle file, len=%u, body at file offset %llu\n", img.len, (unsigned long long)img.start);
        if (rc != 0) return bad(kiv_img_strerror(rc));
        printf("  crc32=0x%08x ok\n", img.burn.crc32);
        uint64_t at = 0;
        for (int t = 0; t < KIV_FWL2_NUM_TYPES; t++) {
            uint32_t n = img.burn.h6_len[t];
            printf("  type %d (%s): ", t, kiv_fwl_model_name(t));
            if (!n) {
                printf("none\n");
                continue;
            }
            printf("%u bytes at body offset %llu\n", n, (unsigned long long)at);
            if (at + n > img.body_len) return bad("firmware runs past the body");
            if (n < FWL_MIN_SIZE) bad("firmware shorter than 1024 bytes");
            firmware("    ", img.body + at, n, t);
            at += n;
        }
        if (!img.burn.h6_len[0] && !img.burn.h6_len[1]) bad("no firmware for either card type");
        for (int i = 0; i < KIV_FWL2_NUM_ROMS; i++) {
            const char *name = img.burn.rom_name[i];
            size_t nl = strnlen(name, KIV_FWL2_ROM_NAME_LEN);
            uint32_t n = img.burn.rom_len[i];
            if (!n && !nl) continue;
            printf("  rom slot %d \"%s\": %u bytes at body offset %llu\n", i, kiv_escaped(name, nl).c_str(),
                   n, (unsigned long long)at);
            if (nl == KIV_FWL2_ROM_NAME_LEN) bad("slot name not NUL-terminated");
            if (at + n > img.body_len) return bad("slot runs past the body");
            if (n) rom("    ", img.body + at, n);
            at += n;
        }
        if (at < img.body_len) printf("  %llu bytes of padding\n", (unsigned long long)(img.body_len - at));
    }

    void file(const std::string &path) {
        Bytes f = read_file(path);
        printf("%s: ", kiv_escaped(path).c_str());
        kiv_img_file img;
        kiv_err_t why;
        int rc = kiv_img_parse(f.data(), f.size(), &img, &why) == 0 ? 0 : why.code;
        if (rc == KIV_IMG_ETOOSMALL || rc == KIV_IMG_ETRAILER) return unframed(f, rc);
        if (img.kind == KIV_IMG_LEGACY) return legacy(img, rc);
        bundle(img, rc);
    }
};

int cmd_list(int argc, char **argv) {
    if (optind >= argc) usage();
    Lister l;
    for (int i = optind; i < argc; i++) l.file(argv[i]);
    return l.ok ? 0 : 1;
}

// ---------------------------------------------------------------------------------------------------------
// build, legacy, append

int cmd_build(int argc, const std::vector<std::string> fw_paths[2], const std::vector<std::string> &roms) {
    if (optind != argc || out_path.empty()) usage();
    Bytes fw[KIV_FWL2_NUM_TYPES];
    for (int t = 0; t < KIV_FWL2_NUM_TYPES; t++) {
        if (fw_paths[t].size() > 1) die("firmware for type " + std::to_string(t) + " given twice");
        if (!fw_paths[t].empty()) fw[t] = read_file(fw_paths[t][0]);
    }
    if (roms.size() > KIV_FWL2_NUM_ROMS) die("at most 8 option-ROM slots");
    kiv_bundle_rom slots[KIV_FWL2_NUM_ROMS];
    for (size_t i = 0; i < roms.size(); i++) {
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

Bytes sample_rom(unsigned x86_units, unsigned efi_units) {
    Bytes rom;
    auto image = [&](unsigned code, unsigned units, bool last) {
        Bytes b(units * 512, 0);
        for (size_t i = 0x40; i < b.size(); i++) b[i] = (uint8_t)(i * 13 + code);
        b[0] = 0x55;
        b[1] = 0xAA;
        if (code == PCI_ROM_CODE_X86) {
            b[2] = (uint8_t)units; // initialization size
            b[3] = 0xCB;           // entry: far return
        } else {
            b[2] = (uint8_t)units, b[3] = (uint8_t)(units >> 8);
            b[4] = 0xF1, b[5] = 0x0E;       // EFI signature 0x0EF1
            b[8] = 0x0B;                    // boot service driver
            b[0x0A] = 0x64, b[0x0B] = 0x86; // x64
            b[0x16] = 0x40;                 // EFI image at 0x40
        }
        const unsigned ptr = 0x1C;
        b[0x18] = ptr;
        uint8_t *d = &b[ptr];
        memcpy(d, "PCIR", 4);
        d[4] = PCI_ROM_VENDOR & 0xFF, d[5] = PCI_ROM_VENDOR >> 8;
        d[6] = PCI_ROM_DEVICE & 0xFF, d[7] = PCI_ROM_DEVICE >> 8;
        d[0x0A] = sizeof(pci);
        d[0x0D] = 0x02;
        d[0x10] = (uint8_t)units, d[0x11] = (uint8_t)(units >> 8);
        d[0x14] = (uint8_t)code;
        d[0x15] = last ? 0x80 : 0;
        if (code == PCI_ROM_CODE_X86) b.back() = (uint8_t)(0x100 - pci_rom_sum8(b.data(), b.size() - 1));
        rom.insert(rom.end(), b.begin(), b.end());
    };
    if (x86_units) image(PCI_ROM_CODE_X86, x86_units, efi_units == 0);
    if (efi_units) image(PCI_ROM_CODE_EFI, efi_units, true);
    return rom;
}

// What the options of the command ask for (the output file is out_path).
struct Options {
    std::vector<std::string> fw_paths[2], roms;
    kiv_fwl_sample s;
    std::string pc, sn = "SN=000000", mac = "MAC=00:00:00:00:00:00";
    bool have_pc = false, netd = false, desc = true, record_len = true;
    unsigned x86_units = 0, efi_units = 0;
};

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
    const std::string shortopts = cmd == "build" ? "+o:0:1:r:" : cmd == "sample" ? "+o:t:V:s:" : "+o:";
    Options o;
    kiv_fwl_sample &s = o.s;
    bool sample_opts = cmd == "sample", rom_opts = cmd == "sample-rom";
    optind = 2;
    int c;
    while ((c = getopt_long(argc, argv, shortopts.c_str(), longopts, nullptr)) != -1) {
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
    if (!o.netd && (!o.desc || !o.record_len)) die("--no-desc and --no-len apply to --netd");
    kiv_fwl_sample &s = o.s;
    s.specs = {o.have_pc ? o.pc : std::string("PC=") + kiv_fwl_model_name(s.type), o.sn, o.mac};
    Bytes img;
    std::string err;
    if (!kiv_fwl_sample_image(s, &img, &err)) die(err);
    if (o.netd) {
        Bytes packed;
        if (!kiv_fwl_sample_netd(img, s.type, s.version, o.desc, o.record_len, &packed, &err)) die(err);
        img = std::move(packed);
    }
    write_file(out_path, img);
    return 0;
}

int cmd_sample_rom(int argc, Options &o) {
    if (optind != argc || out_path.empty()) usage();
    if (!o.x86_units && !o.efi_units) o.x86_units = 1;
    Bytes rom = sample_rom(o.x86_units, o.efi_units);
    if (rom.size() > PCI_ROM_MAX_LEN) die("option ROM larger than 16 MiB");
    if (pci_rom_validate(rom.data(), rom.size(), 1) != 0) die("could not make a valid option ROM");
    write_file(out_path, rom);
    return 0;
}

} // namespace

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
