// The debug server's protocol core on random bytes, cut into reads at random places, against a fake
// target that checks every access stays inside its window and every reply is well framed.
#include "kiv_gdb.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr uint32_t kBase = 0x1000, kSize = 0x10000;

struct FakeTarget : gdb_target {
    std::vector<uint8_t> mem = std::vector<uint8_t>(kSize);
    bool fits(uint32_t addr, uint32_t len) {
        return addr >= kBase && (uint64_t)addr + len <= (uint64_t)kBase + kSize;
    }
    int read(uint32_t addr, void *dst, uint32_t len, kiv_err_t *err) override {
        if (addr == 0xBAD0) return kiv_err(err, "simulated failure\n");
        if (!fits(addr, len)) return gdb_target_outside(err);
        memcpy(dst, mem.data() + (addr - kBase), len);
        return 0;
    }
    int write(uint32_t addr, const void *src, uint32_t len, kiv_err_t *err) override {
        if (!fits(addr, len)) return gdb_target_outside(err);
        memcpy(mem.data() + (addr - kBase), src, len);
        return 0;
    }
    std::vector<std::string> info() override { return {"fake card", std::string(3000, 'i')}; }
    int eeprom_read(uint32_t addr, void *dst, uint32_t len, kiv_err_t *err) override {
        if (len > GDB_EEPROM_SHOW_MAX) abort(); // the core bounds what it asks for
        if (addr & 1) return kiv_err_plain(err, "odd");
        memset(dst, 0xA5, len);
        return 0;
    }
};

// Every reply the core sends is "$" payload "#" and the payload's checksum, preceded by acknowledgements.
void check_framing(const std::string &out, size_t max) {
    size_t i = 0;
    while (i < out.size()) {
        if (out[i] == '+') {
            i++;
            continue;
        }
        if (out[i] != '$') abort();
        size_t h = out.find('#', i);
        if (h == std::string::npos || h + 2 >= out.size()) abort();
        if (h - i - 1 > max) abort();
        unsigned sum = 0;
        for (size_t k = i + 1; k < h; k++) sum += (unsigned char)out[k];
        char cs[3];
        snprintf(cs, sizeof cs, "%02x", sum & 0xFF);
        if (out.compare(h + 1, 2, cs) != 0) abort();
        i = h + 3;
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 2) return 0;
    // The first byte chooses the packet size (so that the limits are reached), the second the cuts.
    size_t max = 600 + (size_t)data[0] * 16;
    unsigned seed = data[1];
    data += 2;
    size -= 2;
    static FakeTarget t; // its memory's contents do not matter: only where accesses go
    gdb_core core(t, max);
    // A description with every character the replies must escape, long enough to come in parts.
    static const std::string xml = "<target>#$}*" + std::string(2000, 'x') + "</target>";
    if (seed & 1) core.target_xml = xml;
    size_t logged = 0;
    core.log = [&](const std::string &l) {
        logged++;
        for (char c : l)
            if (c == '\n' || c == '\r') abort(); // client bytes never start a line of their own
    };
    std::string out;
    for (size_t at = 0; at < size;) {
        seed = seed * 1103515245 + 12345;
        size_t n = 1 + (seed >> 16) % 64;
        if (n > size - at) n = size - at;
        std::string o;
        core.receive(data + at, n, o);
        check_framing(o, max);
        out += o;
        at += n;
    }
    (void)logged;
    return 0;
}
