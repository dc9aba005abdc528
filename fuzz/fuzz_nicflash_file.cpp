// The upgrade's own loading and planning, up to the first write, with a fake card: the input file loaded by
// the library as nicflash loads it (trailer, bundle or legacy payload, lengths checked before each read,
// CRC), the compressed images unpacked and identified at load, then the planning steps for the card: its
// firmware by type, feature bits, the option-ROM slot, the EEPROM bundle, and the card's own data (the
// EEPROM header checks that place the area the write loop would erase, and the string-specs walk).
//
// Input: byte 0 chooses the card and the options (bit 0: the card's type; bits 1-2: the ROM slot name;
// bits 3-6: feature options), the next 64 bytes are the card's EEPROM header, the next 256 its string-specs
// area, the rest the input file.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <sys/mman.h>
#include <unistd.h>
#include <vector>

#include "kiv_fwl.h"
#include "kiv_upgrade.h"

namespace {

constexpr size_t kHeaderBytes = 64, kSpecsBytes = FWL_STRING_SPECS_READ;

void spec(const char *s, void *ctx) {
    *(size_t *)ctx += strlen(s);
}

// The input file, in memory, as a file descriptor the loader reads with its positioned reads.
int file_of(const uint8_t *p, size_t n) {
    static int fd = memfd_create("fuzz-nicflash-file", MFD_CLOEXEC);
    if (fd < 0 || ftruncate(fd, 0) != 0 || pwrite(fd, p, n, 0) != (ssize_t)n) abort();
    return fd;
}

// The card's own data: the header checks against the bundle, which must place the area inside the chip,
// on a sector, above the first firmware area; and the identity strings.
void card_data(kiv_upgrade_plan &plan, const uint8_t *raw, const uint8_t *specs) {
    static_assert(sizeof(eeprom_header_tq) <= kHeaderBytes);
    memcpy(plan.ee_raw, raw, sizeof plan.ee_raw);
    kiv_err_t err;
    if (kiv_upgrade_check_header(&plan, &err) == 0) {
        const eeprom_header_tq &h = plan.ee;
        uint64_t size = plan.layout.size;
        if ((uint64_t)h.fwl2_offset + size >= h.eeprom_len || h.fwl2_offset % h.eeprom_segment_len ||
            h.fwl2_offset <= h.fwl1_offset || plan.area.size() < size ||
            (uint64_t)h.fwl2_offset + plan.area.size() > h.eeprom_len ||
            memcmp(plan.area.data(), plan.bundle.data(), size) != 0)
            __builtin_trap();
        for (size_t i = size; i < plan.area.size(); i++)
            if (plan.area[i] != 0xFF) __builtin_trap();
    } else if (!err.text[0]) {
        __builtin_trap(); // a refusal always says why
    }
    char ss[kSpecsBytes];
    memcpy(ss, specs, sizeof ss);
    size_t total = 0;
    fwl_string_specs_walk(ss, spec, &total);
    if (total > sizeof ss) __builtin_trap();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1 + kHeaderBytes + kSpecsBytes) return 0;
    const uint8_t flags = data[0];
    const uint8_t *ee_raw = data + 1, *specs = ee_raw + kHeaderBytes;
    const uint8_t *file = specs + kSpecsBytes;
    static const char *const names[4] = {nullptr, "pxe", "efi", "efi-64"};
    const char *rom_name = names[flags >> 1 & 3];

    kiv_image img;
    kiv_err_t err;
    const size_t file_size = size - (1 + kHeaderBytes + kSpecsBytes);
    int rc = kiv_image_load_fd(file_of(file, file_size), "input", rom_name != nullptr, &img, &err);
    // The same file already in memory (what --sha256 checks) loads the same, or is refused the same.
    kiv_image mem;
    kiv_err_t mem_err;
    int mem_rc = kiv_image_load_mem(file, file_size, "input", rom_name != nullptr, &mem, &mem_err);
    if (mem_rc != rc || mem.body != img.body || mem.legacy != img.legacy ||
        memcmp(&mem.burn, &img.burn, sizeof img.burn) != 0 ||
        (rc != 0 && (strcmp(mem_err.text, err.text) != 0 || mem_err.code != err.code)))
        __builtin_trap();
    if (rc != 0) {
        if (!err.text[0]) __builtin_trap();
        return 0;
    }
    if (kiv_image_check_compressed(&img, "input", &err) != 0) return 0;

    kiv_upgrade_plan plan;
    plan.nic_type = flags & 1;
    uint32_t bits = kiv_features_requested(flags >> 3 & 1, flags >> 4 & 1, flags >> 5 & 1, flags >> 6 & 1);
    if (kiv_upgrade_choose_image(&plan, &img.burn, img.body.data(), img.body.size(), "input", "card", bits,
                                 &err) != 0)
        return 0;
    if (plan.fwl < img.body.data() || plan.fwl + plan.fwl_size > img.body.data() + img.body.size())
        __builtin_trap();
    if (kiv_upgrade_choose_rom(&plan, &img.burn, img.body.data(), "input", rom_name, nullptr, &err) != 0)
        return 0;
    if (plan.rom_sz &&
        (plan.rom < img.body.data() || plan.rom + plan.rom_sz > img.body.data() + img.body.size()))
        __builtin_trap();
    if (kiv_upgrade_build(&plan, img.legacy, &err) != 0) return 0;
    const kiv_eeprom_bundle &b = plan.layout;
    if (b.size != (uint64_t)plan.fwl_size + (plan.rom_sz ? plan.rom_sz + 4 : 0) + (img.legacy ? 0 : 4) + 8 ||
        plan.bundle.size() != b.size || memcmp(plan.bundle.data() + 4, plan.fwl, plan.fwl_size) != 0)
        __builtin_trap();
    card_data(plan, ee_raw, specs);
    return 0;
}
