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
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <getopt.h>
#include <sys/stat.h>
#include <unistd.h>

#include "kiv.h"
#include "kiv_fwl.h"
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

// Where the upgrade program reads its own file when it was started through the command search path.
#define NICFLASH_SELF_EXE "/proc/self/exe"
// Image size bound when identifying the firmware running on a card.
#define NICFLASH_RUNNING_BOUND 0x100000

[[noreturn]] static void usage() {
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

// ---------------------------------------------------------------------------------------------------------
// Per card

static void print_spec(const char *s, void *) {
    fprintf(stderr, "\t%s\n", s);
}

// The identity strings (PC=, SN=, MAC=) of the firmware running on the card.
static void fwl_print_string_specs(lram_t *sram, const fwl_gen_header_t *hdr_fwl) {
    char ss[FWL_STRING_SPECS_READ];
    lram_memcpy_read(sram, ss, ntohl(hdr_fwl->string_specs), sizeof ss);
    fwl_string_specs_walk(ss, print_spec, nullptr);
}

// The header shown from its type: the four type characters run straight into the version text.
static const char *shown(const fwl_gen_header_t *hdr) {
    return (const char *)&hdr->fwl_type;
}

// Upgrades one opened card; returns only when its FWL2 area holds the EEPROM bundle and reads back equal.
static void do_one_nic(kiv_nic *nic, kiv_fwl2_burn_info2 burn, uint8_t *tar_img, size_t tar_size,
                       const char *filename) {
    // The firmware running on the card tells the card's type.
    lram_t sram;
    lram_open_cfg_pio(&sram, nic);
    fwl_gen_header_t hdr_fwl;
    int nic_type = fwl_id_from_lram(&sram, NICFLASH_RUNNING_BOUND, &hdr_fwl, nullptr);
    const char *dev_name = nic->dev->name;
    fprintf(stderr, "\nVorn device at %s:\n", dev_name);
    fwl_print_string_specs(&sram, &hdr_fwl);

    uint32_t fwl_size = burn.h6_len[nic_type];
    if (fwl_size == 0)
        kiv_fatal("%s(%s) does not match device %s (%s)\n", filename,
                  burn.h6_len[0]   ? kiv_fwl_model_name(0)
                  : burn.h6_len[1] ? kiv_fwl_model_name(1)
                                   : "Invalid",
                  dev_name, kiv_fwl_model_name(nic_type));
    uint64_t fwl_off = nic_type == 0 ? 0 : burn.h6_len[0];
    // The trailer's lengths are not covered by any rule that places them inside the body.
    kiv_error_if(fwl_off + fwl_size > tar_size, "fwl + fwl_size <= tar_img + tar_size");
    uint8_t *fwl = tar_img + fwl_off;

    lram_t lram_img;
    lram_open_pio(&lram_img, fwl, fwl_size);
    fwl_gen_header_t hdr_img;
    uint32_t hdr_off = 0;
    int img_type = fwl_id_from_lram(&lram_img, fwl_size, &hdr_img, &hdr_off);
    kiv_error_if(img_type != nic_type, "Invalid eeprom image (type mismatch in %s)\n", filename);

    // Feature bits land in the shared body, so every later card of the type gets the same bits again.
    uint32_t bits = kiv_features_requested(opt_handoff_cheat, opt_no_prefetch, opt_msix_32, opt_mps128);
    if (bits) {
        constexpr uint32_t foff = offsetof(fwl_gen_header_t, features);
        kiv_error_if(ntohl(hdr_img.header_length) < foff + 4, "ntohl(hdr_img.header_length) >= foff + 4");
        kiv_error_if((uint64_t)hdr_off + foff + 4 > fwl_size, "hdr_off + foff + 4 <= fwl_size");
        kiv_fwl_set_features(fwl, fwl_size, &hdr_img, hdr_off, bits);
    }

    const uint8_t *rom = nullptr;
    uint8_t *rom_files = nullptr;
    uint32_t rom_sz = 0;
    if (opt_pcirom) {
        uint32_t off = 0, len = 0;
        int rc = kiv_burn_find_rom(&burn, opt_pcirom, &off, &len, nullptr);
        kiv_error_if(rc == KIV_ROM_PAST_BODY, "rom + burn.rom_len[i] <= tar_img + burn.len");
        kiv_error_if(rc == KIV_ROM_NOT_FOUND, "rom type \"%s\" not found in %s\n", opt_pcirom, filename);
        rom = tar_img + off;
        rom_sz = len;
        fprintf(stderr, "rom_sz=%d\n", (int)rom_sz);
    }
    if (opt_pcirom_file) {
        size_t rom_len = 0;
        int rc = pci_rom_load_filenames(opt_pcirom_file, &rom_files, &rom_len);
        kiv_error_if(rc != 0, "Could not load \"%s\": %s\n", opt_pcirom_file, strerror(rc));
        rom = rom_files;
        rom_sz = pci_rom_len(rom_files, rom_len);
    }

    fprintf(stderr, "Upgrading with image: (%s) %.132s\n", kiv_fwl_model_pattern(nic_type), shown(&hdr_img));
    if (rom_sz)
        fprintf(stderr, "Using ROM %s (len=%d, crc=0x%8x)\n", opt_pcirom ? opt_pcirom : opt_pcirom_file,
                (int)rom_sz, kiv_crc32(rom, rom_sz, 1));

    if (opt_load_first) kiv_handoff_run(nic, fwl, fwl_size, &hdr_img, nic_type);

    kiv_eeprom_bundle b;
    if (kiv_eeprom_bundle_layout(fwl_size, rom_sz, opt_legacy, &b) != 0) {
        kiv_error_if(opt_legacy && rom_sz, "opt_legacy == 0 || rom_sz == 0");
        kiv_fatal("EEPROM bundle of %u + %u bytes exceeds 4 GiB\n", fwl_size, rom_sz);
    }
    auto *img = (uint8_t *)xmalloc(b.size);
    uint32_t crc = kiv_eeprom_bundle_build(img, &b, fwl, rom, nic_type);
    free(rom_files);
    fprintf(stderr, "Bundle sz=%ld, crc32=0x%08x\n", (long)b.blen, crc);
    fprintf(stderr, "Writing Bundle (len=%ld)\n", (long)b.size);

    lram_t lram;
    lram_open_eeprom(&lram, nic);
    uint8_t raw[sizeof(eeprom_header_tq)];
    lram_memcpy_read(&lram, raw, 0, sizeof raw);
    eeprom_header_tq hdr;
    kiv_eeprom_header_ntoh(raw, &hdr);
    uint32_t fwl2_off = hdr.fwl2_offset, seg_len = hdr.eeprom_segment_len;
    switch (kiv_eeprom_header_check(&hdr, b.size)) {
    case KIV_EE_VERSION: kiv_fatal("EEprom version 0x%x not supported\n", hdr.version); break;
    case KIV_EE_SEGMENT0: kiv_fatal("EEprom segment length 0 not supported\n"); break;
    case KIV_EE_ALIGN:
        kiv_fatal("FWL2 Offset=(0x%x) not on a segment(0x%x)boundary\n", fwl2_off, seg_len);
        break;
    case KIV_EE_TOO_BIG:
        kiv_fatal("FWL2(len=%dKB) too big for eeprom(%d)", (int)(b.size / 1024),
                  (int)(hdr.eeprom_len / 1024));
        break;
    default: break;
    }
    // The header's sector and the first firmware area lie below the FWL2 area; a header that says
    // otherwise would have them erased.
    kiv_error_if(fwl2_off <= hdr.fwl1_offset, "FWL2 Offset=(0x%x) not above the first firmware area(0x%x)\n",
                 fwl2_off, hdr.fwl1_offset);

    for (uint64_t off = 0; off < b.size; off += seg_len) {
        fprintf(stderr, "erasing sector at addr 0x%x\n", (unsigned)(fwl2_off + off));
        tq_eeprom_erase_sector(nic, (uint32_t)(fwl2_off + off));
    }
    tq_eeprom_program_region(nic, fwl2_off, img, b.size);

    auto *img2 = (uint8_t *)xmalloc(b.size);
    lram_memcpy_read(&lram, img2, fwl2_off, b.size);
    if (memcmp(img, img2, b.size) == 0) {
        free(img2);
        free(img);
        fprintf(stderr, "Programming finished for %s\n\n", dev_name);
        return;
    }
    if (opt_verbose >= 1)
        for (uint32_t i = 0; i < b.size; i++)
            if (img[i] != img2[i])
                fprintf(stderr, "cmd failed at off %d:expect=0x%02x,got=0x%02x\n", (int)i, img[i], img2[i]);
    fprintf(stderr, "Verification failed\n");
    exit(1);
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
        if (own) usage();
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
    optind = 0; // a full rescan of the option parser's state
}

#ifdef NICFLASH_NO_MAIN
int nicflash_main(int argc, char **argv)
#else
int main(int argc, char **argv)
#endif
{
    reset_options();
    int raw = 0, unit = 0, cooked = 3, mmio = 0, bar_cfg = 0, all = 1, num_dev = 1;
    int c;
    while ((c = getopt(argc, argv, "rb:p:R:M2laSBxPv")) != -1) {
        switch (c) {
        case 'b': {
            unit = (int)strtol(optarg, nullptr, 0);
            // A hexadecimal id names a PCI bus, which opens by a negative unit.
            if (unit > 0 && (optarg[0] == 'x' || (optarg[0] && optarg[1] == 'x'))) unit = -unit;
            all = 0;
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
        case 'a': all = 1; break;
        case 'v': opt_verbose++; break;
        default: usage();
        }
    }
    kiv_error_if(opt_pcirom_file && opt_pcirom, "-R and -p are incompatible\n");

    // Which file: the one named, or this program's own file with a bundle appended to it.
    const char *filename, *path;
    bool own = optind == argc;
    if (own) {
        filename = argv[0];
        path = own_file(argv[0]);
    } else {
        if (argc - optind != 1) usage();
        filename = path = argv[optind];
    }

    kiv_fwl2_burn_info2 burn;
    uint8_t *tar_img = nullptr;
    size_t tar_size = 0;
    load_image(path, filename, own, cooked, raw, argv + optind, &burn, &tar_img, &tar_size);
    check_compressed(burn, tar_img, tar_size, filename);

    // Configuration cycles through port I/O are slow: every card then runs the new firmware first, whose
    // configuration mirror in BAR2 serves the EEPROM protocol.
    if (pci_alloc()->method == KIV_PCI_METHOD_IOCF8 && !(bar_cfg & KIV_BAR_CFG)) {
        opt_load_first = 1;
        mmio = 1;
    }

    if (all) {
        pci_dev_t *devs = nullptr;
        kiv_criteria_t criteria;
        criteria.mask = KIV_TQ;
        kiv_select(PCI_SELECT_VORN_GENERATION, criteria, &devs, &num_dev);
        free(devs);
        if (num_dev == 0) printf("No Quorbel NICs found\n");
        printf("%d Quorbel devices found\n", num_dev);
        fflush(stdout);
    }

    for (int i = 0; i < num_dev; i++) {
        kiv_nic *nic = kiv_open(unit + i, KIV_TQ, (mmio ? bar_cfg : KIV_BAR_SKIP) | KIV_LOCK);
        u16 cmd = kiv_cfg_read16(nic, 0x04);
        if (mmio && !(cmd & 0x2)) {
            fprintf(stderr, "Enabling PCI Command Memory bit\n");
            kiv_cfg_write16(nic, 0x04, (u16)(cmd | 0x2));
        }
        tq_find_vs_cap(nic);
        do_one_nic(nic, burn, tar_img, tar_size, filename);
    }
    fprintf(stderr, "Finished programming %d devices SUCCESSFULLY\n", num_dev);
    return 0;
}
