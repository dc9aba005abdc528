// The upgrade engine: the planning steps of an upgrade and the write loop shared by upgrade and restore.
#include "kiv_upgrade.h"
#include "kiv_backup.h"
#include "kiv_card.h"
#include "kiv_outside.h"

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "pci_rom/pci_rom.h"

// ---------------------------------------------------------------------------------------------------------
// The EEPROM header

bool kiv_eeprom_header_unreadable(const uint8_t *raw) {
    // One nonzero byte is enough to count as readable; whether the fields make sense is for
    // kiv_eeprom_header_check to decide.
    for (size_t i = 0; i < sizeof(eeprom_header_tq); i++)
        if (raw[i]) return false;
    return true;
}

int kiv_eeprom_wrap_size(kiv_nic *nic, const uint8_t *raw, uint32_t claimed, uint32_t *size, kiv_err_t *err) {
    uint8_t again[sizeof(eeprom_header_tq)];
    uint64_t top = std::min<uint64_t>(claimed, KIV_EEPROM_MAX);
    *size = 0;
    for (uint64_t at = KIV_EEPROM_WRAP_MIN; at < top; at <<= 1) {
        if (vorn_pci_eeprom_read(nic, (uint32_t)at, again, sizeof again, err) != 0) return -1;
        if (memcmp(again, raw, sizeof again) == 0) {
            *size = (uint32_t)at;
            return 0;
        }
    }
    return 0;
}

// ---------------------------------------------------------------------------------------------------------
// The write loop

namespace {

kiv_area_reads g_reads;

int read_counted(kiv_nic *nic, uint32_t addr, uint8_t *dst, uint32_t len, uint64_t *tally, kiv_err_t *err) {
    *tally += len;
    return vorn_pci_eeprom_read(nic, addr, dst, len, err);
}

// The sectors below the area onto which the written ones land where the chip's addresses wrap below the
// size its header claims.
struct Alias {
    // Sector start addresses, ascending and without duplicates; bytes holds seg bytes for each, in
    // the same order.
    std::vector<uint32_t> sectors;
    std::vector<uint8_t> bytes;
};

int read_alias(kiv_nic *nic, const kiv_area *a, const std::vector<uint32_t> &written, Alias *b,
               kiv_err_t *err) {
    uint32_t seg = a->seg;
    std::vector<uint32_t> &v = b->sectors;
    uint64_t top = std::min<uint64_t>(a->claimed, KIV_EEPROM_MAX);
    for (uint64_t wrap = KIV_EEPROM_WRAP_MIN; wrap < top; wrap <<= 1)
        for (uint32_t s : written) {
            uint64_t at = s % wrap;
            at -= at % seg;
            if (at < a->base && std::find(v.begin(), v.end(), (uint32_t)at) == v.end())
                v.push_back((uint32_t)at);
        }
    std::sort(v.begin(), v.end());
    b->bytes.resize((size_t)v.size() * seg);
    for (size_t i = 0; i < v.size(); i++)
        if (read_counted(nic, v[i], b->bytes.data() + i * seg, seg, &g_reads.alias, err) != 0) return -1;
    return 0;
}

int alias_changed(kiv_nic *nic, uint32_t seg, const Alias &b, uint32_t *first, kiv_err_t *err) {
    std::vector<uint8_t> now(seg);
    for (size_t i = 0; i < b.sectors.size(); i++) {
        if (read_counted(nic, b.sectors[i], now.data(), seg, &g_reads.alias, err) != 0) return -1;
        const uint8_t *was = b.bytes.data() + i * seg;
        for (uint32_t k = 0; k < seg; k++)
            if (now[k] != was[k]) {
                *first = b.sectors[i] + k;
                return 1;
            }
    }
    return 0;
}

// The bytes outside the area that an erase of its first or last written sector could reach: from the
// first one's KIV_ERASE_REACH block up to the area, and from the area's end up to the end of the last one's
// block (where the area's end is not the chip's: the header's size rounded up to a power of two, which
// the chip has at least once the header passed the wrap check).
struct Range {
    uint32_t from = 0;
    std::vector<uint8_t> was;
};

uint64_t round_down(uint64_t v, uint64_t unit) {
    return v - v % unit;
}

std::vector<Range> outside_ranges(const kiv_area *a, uint32_t first, uint32_t last) {
    std::vector<Range> v;
    uint64_t lo = round_down(first, KIV_ERASE_REACH);
    if (lo < a->base) {
        Range r;
        r.from = (uint32_t)lo;
        r.was.resize(a->base - lo);
        v.push_back(std::move(r));
    }
    uint64_t end = a->claimed, chip = KIV_EEPROM_WRAP_MIN;
    while (chip < end && chip < KIV_EEPROM_MAX) chip <<= 1;
    uint64_t hi = std::min<uint64_t>(round_down(last, KIV_ERASE_REACH) + KIV_ERASE_REACH, chip);
    if (end < hi) {
        Range r;
        r.from = (uint32_t)end;
        r.was.resize((size_t)(hi - end));
        v.push_back(std::move(r));
    }
    return v;
}

// The smallest erase sector (a power of two) that holds both addresses.
uint32_t shared_sector(uint32_t x, uint32_t s, uint32_t seg) {
    uint64_t p = 1;
    while (p < seg) p <<= 1;
    while (x / p != s / p) p <<= 1;
    return (uint32_t)p;
}

// After the write: compares the bytes outside the area with what they were, programs back those that
// differ and compares again.
int repair_outside(kiv_nic *nic, const kiv_area *a, const std::vector<Range> &out, uint32_t first,
                   uint32_t last, kiv_area_result *res, kiv_err_t *err) {
    for (const Range &r : out) {
        uint32_t n = (uint32_t)r.was.size();
        std::vector<uint8_t> now(n);
        if (read_counted(nic, r.from, now.data(), n, &g_reads.outside, err) != 0) return -1;
        bool changed = false;
        for (uint32_t k = 0; k < n; k++) {
            if (now[k] == r.was[k]) continue;
            uint32_t x = r.from + k;
            if (!res->outside_changed) res->outside_first = x;
            res->outside_changed++;
            changed = true;
            res->chip_erase = std::max(res->chip_erase, shared_sector(x, x < a->base ? first : last, a->seg));
        }
        if (!changed) continue;
        // Runs of differing bytes programmed back as they were.
        for (uint32_t k = 0; k < n;) {
            if (now[k] == r.was[k]) {
                k++;
                continue;
            }
            uint32_t j = k + 1;
            while (j < n && now[j] != r.was[j]) j++;
            if (tq_eeprom_program(nic, r.from + k, r.was.data() + k, j - k, err) != 0) return -1;
            k = j;
        }
        if (read_counted(nic, r.from, now.data(), n, &g_reads.outside, err) != 0) return -1;
        for (uint32_t k = 0; k < n; k++)
            if (now[k] != r.was[k]) {
                if (!res->outside_left) res->outside_left_first = r.from + k;
                res->outside_left++;
            }
    }
    return 0;
}

// The last sector may be short: with len 0x2800 and seg 0x1000, offset 0x2000 gives 0x800. off
// must be below len, or the subtraction wraps.
uint32_t sector_len(const kiv_area *a, uint32_t off) {
    return std::min<uint32_t>(a->seg, a->len - off);
}

int compare_area(kiv_nic *nic, const kiv_area *a, std::vector<uint32_t> *differ, uint32_t *equal,
                 std::vector<uint8_t> *cur, kiv_err_t *err) {
    differ->clear();
    *equal = 0;
    if (a->seg == 0) return kiv_err(err, "EEprom segment length 0 not supported\n");
    cur->resize(a->len);
    if (read_counted(nic, a->base, cur->data(), a->len, &g_reads.compare, err) != 0) return -1;
    for (uint32_t off = 0; off < a->len; off += a->seg) {
        if (memcmp(cur->data() + off, a->want + off, sector_len(a, off)) == 0)
            ++*equal;
        else
            differ->push_back(a->base + off);
    }
    return 0;
}

// One byte that is not erased in each erase block of a sector left alone (its address); an erased block
// stays as it is whatever an erase does.
struct Probe {
    uint32_t addr;
    uint32_t sector;
};

std::vector<Probe> probes_of(const kiv_area *a, const std::vector<uint32_t> &written) {
    std::vector<Probe> v;
    for (uint32_t off = 0; off < a->len; off += a->seg) {
        uint32_t s = a->base + off;
        if (std::binary_search(written.begin(), written.end(), s)) continue;
        uint32_t end = off + sector_len(a, off);
        for (uint32_t b = off; b < end;) {
            uint32_t next = std::min<uint32_t>(
                (uint32_t)round_down(a->base + b, KIV_ERASE_BLOCK) + KIV_ERASE_BLOCK - a->base, end);
            for (uint32_t k = b; k < next; k++)
                if (a->want[k] != 0xFF) {
                    v.push_back(Probe{a->base + k, s});
                    break;
                }
            b = next;
        }
    }
    return v;
}

// The sectors whose probes no longer read as they must.
int wiped_sectors(kiv_nic *nic, const kiv_area *a, const std::vector<Probe> &probes,
                  std::vector<uint32_t> *wiped, kiv_err_t *err) {
    wiped->clear();
    for (const Probe &p : probes) {
        if (!wiped->empty() && wiped->back() == p.sector) continue;
        uint8_t got = 0;
        if (read_counted(nic, p.addr, &got, 1, &g_reads.probe, err) != 0) return -1;
        if (got != a->want[p.addr - a->base]) wiped->push_back(p.sector);
    }
    return 0;
}

} // namespace

const kiv_area_reads &kiv_area_reads_total() {
    return g_reads;
}

int kiv_area_compare(kiv_nic *nic, const kiv_area *a, std::vector<uint32_t> *differ, uint32_t *equal,
                     kiv_err_t *err) {
    std::vector<uint8_t> cur;
    return compare_area(nic, a, differ, equal, &cur, err);
}

int kiv_area_write(kiv_nic *nic, const kiv_area *a, kiv_write_policy policy, const kiv_area_hooks *hooks,
                   kiv_area_result *res, kiv_err_t *err) {
    static const kiv_area_hooks none;
    const kiv_area_hooks &h = hooks ? *hooks : none;
    *res = kiv_area_result();
    if (a->seg == 0) return kiv_err(err, "EEprom segment length 0 not supported\n");
    res->sectors = (uint32_t)(((uint64_t)a->len + a->seg - 1) / a->seg);
    std::vector<uint32_t> todo;
    // What the area holds before the write, where it was read: the sectors left alone read back from it.
    std::vector<uint8_t> cur;
    if (policy == KIV_WRITE_DIFFERING) {
        if (h.reading) h.reading(h.ctx, false);
        if (compare_area(nic, a, &todo, &res->equal, &cur, err) != 0) return -1;
    } else {
        for (uint32_t off = 0; off < a->len; off += a->seg) todo.push_back(a->base + off);
    }
    if (h.before_write && h.before_write(h.ctx, (uint32_t)todo.size(), res->equal, err) != 0) return -1;
    if (todo.empty()) return KIV_AREA_OK;

    // Before the first erase: the bytes outside the area within an erase's reach, the sectors an address
    // wrap reaches, and the probes of the sectors left alone.
    uint32_t first = todo.front(), last = todo.back();
    std::vector<Range> outside = outside_ranges(a, first, last);
    for (Range &r : outside)
        if (read_counted(nic, r.from, r.was.data(), (uint32_t)r.was.size(), &g_reads.outside, err) != 0)
            return -1;
    // Kept in a file before they can be wiped, for a run that ends before they are programmed back.
    kiv_outside_kept kept;
    kept.chip = a->claimed;
    for (const Range &r : outside)
        if (std::any_of(r.was.begin(), r.was.end(), [](uint8_t b) { return b != 0xFF; }))
            kept.ranges.push_back(kiv_outside_range{r.from, r.was});
    std::string addr = kiv_card_address(nic->dev);
    if (!kept.ranges.empty() && kiv_outside_save(addr, kept, err) != 0) return -1;
    Alias alias;
    if (read_alias(nic, a, todo, &alias, err) != 0) return -1;
    std::vector<Probe> probes = probes_of(a, todo);

    for (uint32_t s : todo) {
        if (h.erasing) h.erasing(h.ctx, s);
        if (tq_eeprom_erase_sector(nic, s, err) != 0) return -1;
        res->written++;
        if (h.erased) h.erased(h.ctx, res->written);
    }
    // A sector left alone that an erase wiped is programmed with the others.
    std::vector<uint32_t> wiped;
    if (wiped_sectors(nic, a, probes, &wiped, err) != 0) return -1;
    res->rewritten = (uint32_t)wiped.size();
    std::vector<uint32_t> write = todo;
    write.insert(write.end(), wiped.begin(), wiped.end());
    std::sort(write.begin(), write.end());

    // Program runs of consecutive sectors at once, each only up to program_len.
    for (size_t i = 0; i < write.size();) {
        size_t j = i + 1;
        while (j < write.size() && write[j] == write[j - 1] + a->seg) j++;
        uint32_t from = write[i] - a->base;
        uint32_t to = std::min<uint32_t>(
            std::min<uint64_t>((uint64_t)write[j - 1] - a->base + a->seg, a->len), a->program_len);
        if (to > from) {
            const uint8_t *src = a->want + from;
            int rc = h.program ? h.program(h.ctx, nic, a->base + from, src, to - from, err)
                               : tq_eeprom_program(nic, a->base + from, src, to - from, err);
            if (rc != 0) return -1;
        }
        i = j;
    }

    // The sectors written are read back whole; those left alone again at their probes (they read as they
    // must before the erases, and an erase wipes whole blocks).
    if (h.reading) h.reading(h.ctx, true);
    if (policy == KIV_WRITE_DIFFERING) {
        res->got = cur;
        for (size_t i = 0; i < write.size();) {
            size_t j = i + 1;
            while (j < write.size() && write[j] == write[j - 1] + a->seg) j++;
            uint32_t from = write[i] - a->base;
            uint32_t to = (uint32_t)std::min<uint64_t>((uint64_t)write[j - 1] - a->base + a->seg, a->len);
            if (read_counted(nic, a->base + from, res->got.data() + from, to - from, &g_reads.verify, err) !=
                0)
                return -1;
            i = j;
        }
        for (const Probe &p : probes) {
            if (std::binary_search(wiped.begin(), wiped.end(), p.sector)) continue;
            if (read_counted(nic, p.addr, res->got.data() + (p.addr - a->base), 1, &g_reads.probe, err) != 0)
                return -1;
        }
    } else {
        res->got.resize(a->len);
        if (read_counted(nic, a->base, res->got.data(), a->len, &g_reads.verify, err) != 0) return -1;
    }
    bool mismatch = memcmp(res->got.data(), a->want, a->len) != 0;
    // Nothing outside the area is left as an erase left it, whatever became of the area.
    if (repair_outside(nic, a, outside, first, last, res, err) != 0) return -1;
    if (res->outside_left) return KIV_AREA_OUTSIDE_CHANGED;
    if (!kept.ranges.empty() && kiv_outside_remove(addr, err) != 0) return -1;
    if (mismatch) return KIV_AREA_MISMATCH;
    res->got.clear();
    int rc = alias_changed(nic, a->seg, alias, &res->below_changed, err);
    if (rc < 0) return -1;
    if (rc) return KIV_AREA_BELOW_CHANGED;
    return res->outside_changed ? KIV_AREA_OUTSIDE_RESTORED : KIV_AREA_OK;
}

// ---------------------------------------------------------------------------------------------------------
// Planning

// Image size bound when identifying the firmware running on a card.
#define KIV_UPGRADE_RUNNING_BOUND 0x100000

int kiv_upgrade_identify(kiv_nic *nic, kiv_upgrade_plan *p, kiv_err_t *err) {
    if (lram_open_cfg_pio(&p->sram, nic, err) != 0) return -1;
    p->nic_type = fwl_id_from_lram(&p->sram, KIV_UPGRADE_RUNNING_BOUND, &p->running, nullptr, err);
    return p->nic_type < 0 ? -1 : 0;
}

int kiv_upgrade_choose_image(kiv_upgrade_plan *p, const kiv_fwl2_burn_info2 *burn, uint8_t *tar_img,
                             size_t tar_size, const char *filename, const char *dev_name, uint32_t features,
                             kiv_err_t *err) {
    int nic_type = p->nic_type;
    uint32_t fwl_size = burn->h6_len[nic_type];
    if (fwl_size == 0)
        return kiv_err(err, "%s(%s) does not match device %s (%s)\n", kiv_escaped(filename).c_str(),
                       burn->h6_len[0]   ? kiv_fwl_model_name(0)
                       : burn->h6_len[1] ? kiv_fwl_model_name(1)
                                         : "Invalid",
                       dev_name, kiv_fwl_model_name(nic_type));
    uint64_t fwl_off = nic_type == 0 ? 0 : burn->h6_len[0];
    // The trailer's lengths are not covered by any rule that places them inside the body.
    if (fwl_off + fwl_size > tar_size) return kiv_err(err, "fwl + fwl_size <= tar_img + tar_size");
    p->fwl = tar_img + fwl_off;
    p->fwl_size = fwl_size;

    lram_t lram_img;
    lram_open_pio(&lram_img, p->fwl, fwl_size);
    uint32_t hdr_off = 0;
    int img_type = fwl_id_from_lram(&lram_img, fwl_size, &p->image, &hdr_off, err);
    if (img_type < 0) return -1;
    if (img_type != nic_type)
        return kiv_err(err, "Invalid eeprom image (type mismatch in %s)\n", kiv_escaped(filename).c_str());

    // Feature bits land in the shared body, so every later card of the type gets the same bits again.
    if (features) {
        constexpr uint32_t foff = offsetof(fwl_gen_header_t, features);
        if (ntohl(p->image.header_length) < foff + 4)
            return kiv_err(err, "ntohl(hdr_img.header_length) >= foff + 4");
        if ((uint64_t)hdr_off + foff + 4 > fwl_size) return kiv_err(err, "hdr_off + foff + 4 <= fwl_size");
        kiv_fwl_set_features(p->fwl, fwl_size, &p->image, hdr_off, features);
    }
    return 0;
}

int kiv_upgrade_choose_rom(kiv_upgrade_plan *p, const kiv_fwl2_burn_info2 *burn, uint8_t *tar_img,
                           const char *filename, const char *rom_name, const char *rom_files,
                           kiv_err_t *err) {
    p->rom = nullptr;
    p->rom_sz = 0;
    p->rom_files.clear();
    if (rom_name) {
        uint32_t off = 0, len = 0;
        kiv_err_t why;
        int rc = kiv_burn_find_rom(burn, rom_name, &off, &len, nullptr, &why) == 0 ? 0 : why.code;
        if (rc == KIV_ROM_PAST_BODY) return kiv_err(err, "rom + burn.rom_len[i] <= tar_img + burn.len");
        if (rc == KIV_ROM_NOT_FOUND)
            return kiv_err(err, "rom type \"%s\" not found in %s\n", kiv_escaped(rom_name).c_str(),
                           kiv_escaped(filename).c_str());
        p->rom = tar_img + off;
        p->rom_sz = len;
    }
    if (rom_files) {
        uint8_t *bytes = nullptr;
        size_t len = 0;
        int rc = pci_rom_load_filenames(rom_files, &bytes, &len);
        if (rc != 0)
            return kiv_err(err, "Could not load \"%s\": %s\n", kiv_escaped(rom_files).c_str(), strerror(rc));
        p->rom_sz = pci_rom_len(bytes, len);
        p->rom_files.assign(bytes, bytes + len);
        free(bytes);
        p->rom = p->rom_files.data();
    }
    return 0;
}

// Needs the firmware and ROM already chosen. A non-legacy bundle without a ROM adds 12 bytes to
// the firmware: 0x30000 becomes 0x3000C.
int kiv_upgrade_build(kiv_upgrade_plan *p, int legacy, kiv_err_t *err) {
    if (kiv_eeprom_bundle_layout(p->fwl_size, p->rom_sz, legacy, &p->layout) != 0) {
        if (legacy && p->rom_sz) return kiv_err(err, "opt_legacy == 0 || rom_sz == 0");
        return kiv_err(err, "EEPROM bundle of %u + %u bytes exceeds 4 GiB\n", p->fwl_size, p->rom_sz);
    }
    p->bundle.assign(p->layout.size, 0);
    p->crc = kiv_eeprom_bundle_build(p->bundle.data(), &p->layout, p->fwl, p->rom, p->nic_type);
    return 0;
}

int kiv_upgrade_check_header(kiv_upgrade_plan *p, kiv_err_t *err) {
    eeprom_header_tq &hdr = p->ee;
    kiv_eeprom_header_ntoh(p->ee_raw, &hdr);
    uint32_t size = p->layout.size, fwl2_off = hdr.fwl2_offset, seg_len = hdr.eeprom_segment_len;
    if (kiv_eeprom_header_unreadable(p->ee_raw)) {
        // What the header's own check says of it; the caller says what it means.
        kiv_err(err, "EEprom version 0x%x not supported\n", hdr.version);
        return KIV_UPGRADE_HEADER_UNREADABLE;
    }
    kiv_err_t why;
    switch (kiv_eeprom_header_check(&hdr, size, &why) == 0 ? 0 : why.code) {
    case KIV_EE_VERSION: return kiv_err(err, "EEprom version 0x%x not supported\n", hdr.version);
    case KIV_EE_SEGMENT0: return kiv_err(err, "EEprom segment length 0 not supported\n");
    case KIV_EE_ALIGN:
        return kiv_err(err, "FWL2 Offset=(0x%x) not on a segment(0x%x)boundary\n", fwl2_off, seg_len);
    case KIV_EE_TOO_BIG:
        return kiv_err(err, "FWL2(len=%dKB) too big for eeprom(%d)", (int)(size / 1024),
                       (int)(hdr.eeprom_len / 1024));
    default: break;
    }
    // The header's sector and the first firmware area lie below the FWL2 area; a header that says
    // otherwise would have them erased.
    if (fwl2_off <= hdr.fwl1_offset)
        return kiv_err(err, "FWL2 Offset=(0x%x) not above the first firmware area(0x%x)\n", fwl2_off,
                       hdr.fwl1_offset);
    p->sectors = (uint32_t)(((uint64_t)size + seg_len - 1) / seg_len);
    // The sectors end within the chip: the header check keeps the bundle below eeprom_len, and a sector
    // that would run past it is cut there.
    uint64_t span = std::min<uint64_t>((uint64_t)p->sectors * seg_len, (uint64_t)hdr.eeprom_len - fwl2_off);
    p->area.assign((size_t)span, 0xFF);
    memcpy(p->area.data(), p->bundle.data(), size);
    return 0;
}

int kiv_upgrade_check_eeprom(kiv_nic *nic, kiv_upgrade_plan *p, uint32_t *wrap, kiv_err_t *err) {
    *wrap = 0;
    if (vorn_pci_eeprom_read(nic, 0, p->ee_raw, sizeof p->ee_raw, err) != 0) return -1;
    int rc = kiv_upgrade_check_header(p, err);
    if (rc != 0) return rc;
    if (kiv_eeprom_wrap_size(nic, p->ee_raw, p->ee.eeprom_len, wrap, err) != 0) return -1;
    return *wrap ? KIV_UPGRADE_HEADER_WRAPS : 0;
}

// Valid only after kiv_upgrade_check_header returned 0. want borrows p->area, so the plan must
// stay alive and unchanged while the area is in use.
kiv_area kiv_upgrade_area(const kiv_upgrade_plan *p) {
    kiv_area a;
    a.base = p->ee.fwl2_offset;
    a.seg = p->ee.eeprom_segment_len;
    a.claimed = p->ee.eeprom_len;
    a.want = p->area.data();
    a.len = (uint32_t)p->area.size();
    // Only the bundle is programmed; the padding up to len is just erased and compared.
    a.program_len = p->layout.size;
    return a;
}

// ---------------------------------------------------------------------------------------------------------
// Comparing a card with the planned bundle

void kiv_upgrade_diff_bytes(const kiv_upgrade_plan *p, const uint8_t *cur, kiv_upgrade_diff *d) {
    *d = kiv_upgrade_diff();
    for (uint32_t i = 0; i < p->layout.size; i++) {
        if (p->bundle[i] == cur[i]) continue;
        if (d->first.size() < KIV_UPGRADE_DIFF_FIRST) d->first.push_back(i);
        d->count++;
    }
}

int kiv_upgrade_compare(kiv_nic *nic, const kiv_upgrade_plan *p, kiv_upgrade_diff *d, kiv_err_t *err) {
    std::vector<uint8_t> cur(p->layout.size);
    if (vorn_pci_eeprom_read(nic, p->ee.fwl2_offset, cur.data(), p->layout.size, err) != 0) return -1;
    kiv_upgrade_diff_bytes(p, cur.data(), d);
    return 0;
}

int kiv_upgrade_rom_only(kiv_nic *nic, const kiv_upgrade_plan *p, const kiv_fwl2_burn_info2 *burn,
                         const uint8_t *tar_img, uint32_t *rom_sz, std::string *slot, kiv_err_t *err) {
    if (p->rom_sz || p->layout.legacy) return 0;
    eeprom_header_tq hdr = p->ee;
    kiv_fwl2_state s;
    if (kiv_fwl2_read(nic, &hdr, p->nic_type, true, &s, err) != 0) return -1;
    if (s.state != "valid" || s.legacy || !s.rom_sz || s.fwl_size != p->fwl_size) return 0;
    // Card: length word, firmware, ROM length word, ROM; the bundle: length word, firmware.
    std::vector<uint8_t> cur(4 + s.fwl_size + 4 + s.rom_sz);
    if (vorn_pci_eeprom_read(nic, p->ee.fwl2_offset, cur.data(), (uint32_t)cur.size(), err) != 0) return -1;
    if (memcmp(cur.data() + 4, p->bundle.data() + 4, p->fwl_size) != 0) return 0;
    const uint8_t *rom = cur.data() + 4 + s.fwl_size + 4;
    *rom_sz = s.rom_sz;
    slot->clear();
    for (int i = 0; i < KIV_FWL2_NUM_ROMS && slot->empty(); i++) {
        char name[KIV_FWL2_ROM_NAME_LEN + 1] = {};
        memcpy(name, burn->rom_name[i], KIV_FWL2_ROM_NAME_LEN);
        uint32_t off = 0, len = 0;
        if (!*name || kiv_burn_find_rom(burn, name, &off, &len, nullptr, nullptr) != 0) continue;
        if (len == s.rom_sz && memcmp(tar_img + off, rom, len) == 0) *slot = name;
    }
    return 1;
}
