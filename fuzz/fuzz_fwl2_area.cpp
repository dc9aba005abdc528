// The bundle in an FWL2 area as the query, the backup and the restore judge it: its length word, its
// layout (with or without ROM and trailing length word), the firmware header found inside it, its type
// against the card's, and its CRC. Input: byte 0 chooses the card's type (bit 0), whether the CRC is
// checked (bit 1) and the sector size probed in an erased area (bits 2-3: none, 64, 4 KiB, 64 KiB); the
// rest is the area.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "kiv_backup.h"

namespace {

struct Area {
    const uint8_t *p;
    size_t n;
};
void area_read(void *ctx, uint32_t off, void *dst, uint32_t len) {
    auto *a = static_cast<Area *>(ctx);
    auto *d = static_cast<uint8_t *>(dst);
    size_t in = off < a->n ? (len < a->n - off ? len : a->n - off) : 0;
    if (in) memcpy(d, a->p + off, in);
    memset(d + in, 0xFF, len - in);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1) return 0;
    static const uint32_t kSectors[] = {0, 64, 0x1000, 0x10000};
    int type = data[0] & 1;
    bool check_crc = data[0] & 2;
    uint32_t sector = kSectors[(data[0] >> 2) & 3];
    Area a{data + 1, size - 1};
    kiv_fwl2_state s = kiv_examine_bundle(area_read, &a, (uint32_t)a.n, type, check_crc, sector);
    // A valid bundle fits the area, is of the card's type, and had its CRC checked when asked.
    if (s.state == "valid" && (s.size > a.n || s.type != type || (check_crc && !s.crc_checked))) abort();
    if (s.state == "invalid" && s.why.empty()) abort();
    return 0;
}
