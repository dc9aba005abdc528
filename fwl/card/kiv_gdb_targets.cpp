// The cards the debug server serves, as targets of the GDB core.
#include "kiv_gdb_targets.h"

#include <arpa/inet.h>
#include <cstdio>
#include <cstring>
#include <utility>
#include <vector>

#include "kiv_fwl.h"
#include "kiv_gen.h"
#include "kiv_jq9.h"
#include "kiv_lram.h"

namespace {

constexpr u32 KIV_GDB_RUNNING_BOUND = 0x100000; // image size bound when identifying the running firmware

std::string hex(u64 v) {
    char b[24];
    snprintf(b, sizeof b, "0x%llx", (unsigned long long)v);
    return b;
}

} // namespace

std::string kiv_gdb_firmware_line(gdb_target &t) {
    struct Ctx {
        gdb_target *t;
        bool failed;
    } ctx{&t, false};
    auto rd = [](void *c, uint32_t off, void *dst, uint32_t len) {
        Ctx *x = (Ctx *)c;
        if (x->t->read(off, dst, len, nullptr) != 0) {
            x->failed = true;
            memset(dst, 0, len);
        }
    };
    fwl_gen_header_t hdr;
    uint32_t off = 0;
    kiv_err_t e;
    int type = fwl_hdr_find(rd, &ctx, KIV_GDB_RUNNING_BOUND, &hdr, &off, &e);
    if (ctx.failed) return "running firmware: not readable";
    if (type < 0) return std::string("running firmware: not identified (") + e.text + ")";
    char type_text[5];
    memcpy(type_text, &hdr.fwl_type, 4);
    type_text[4] = 0;
    for (char &c : type_text)
        if (c && (c < 0x20 || c > 0x7E)) c = '?';
    std::string version(hdr.version, strnlen(hdr.version, sizeof hdr.version));
    return std::string("running firmware: ") + kiv_fwl_model_name(type) + ", " + type_text + " " +
           gdb_escape(version.data(), version.size());
}

namespace {

// A local card: BAR0, and on TQ cards the special registers through the configuration window.
struct LocalTarget : gdb_target {
    kiv_nic *nic;
    lram_t ram{}, sreg{};
    bool has_sreg = false;
    explicit LocalTarget(kiv_nic *n) : nic(n) {}
    ~LocalTarget() override {
        lram_close(&ram);
        if (has_sreg) lram_close(&sreg);
    }

    // The handle an access goes to: the special registers through the configuration window on TQ cards
    // (single accesses of at most 4 bytes), everything else through the main handle.
    lram_t *route(u32 addr, u32 len) {
        return addr >= KIV_GDB_SREG_BASE && len <= 4 && has_sreg ? &sreg : &ram;
    }

    int read(uint32_t addr, void *dst, uint32_t len, kiv_err_t *err) override {
        lram_t *h = route(addr, len);
        if (!lram_fits(h, addr, len)) return gdb_target_outside(err);
        return lram_memcpy_read(h, dst, addr, len, err);
    }
    int write(uint32_t addr, const void *src, uint32_t len, kiv_err_t *err) override {
        lram_t *h = route(addr, len);
        if (!lram_fits(h, addr, len)) return gdb_target_outside(err);
        return lram_memcpy_write(h, addr, src, len, err);
    }
    std::vector<std::string> info() override {
        const kiv_gen_info *g = kiv_gen(nic->type);
        const char *gen = g ? g->label : "other";
        std::vector<std::string> l;
        l.push_back(std::string("card ") + nic->dev->name + ", " + gen + " generation, revision " +
                    std::to_string(nic->rev));
        l.push_back(kiv_gdb_firmware_line(*this));
        l.push_back("BAR0 window: " + hex(KIV_GDB_BAR0_WINDOW) + " bytes at physical " + hex(nic->phys) +
                    " (card addresses 0 to " + hex(KIV_GDB_BAR0_WINDOW - 1) + ")");
        if (nic->base2)
            l.push_back("BAR2 window: " + hex(nic->bar2_size) + " bytes at physical " + hex(nic->phys2));
        l.push_back("SRAM: " + hex(nic->sram_size) + " bytes");
        if (has_sreg)
            l.push_back("special registers: 0xfffffe00 to 0xffffffff through the configuration window");
        return l;
    }
    int eeprom_read(uint32_t addr, void *dst, uint32_t len, kiv_err_t *err) override {
        const kiv_gen_info *g = kiv_gen(nic->type);
        if (!g || !g->vendor_window || nic->cfg_cap[9] == 0)
            return kiv_err_plain(err,
                                 "not available on this card (EEPROM access needs a TQ card's capability)");
        // The EEPROM's size from its header; without a valid header, the 24-bit address space.
        u64 size = 0x1000000;
        eeprom_header_tq hdr;
        u8 raw[sizeof hdr];
        if (vorn_pci_eeprom_read(nic, 0, raw, sizeof raw) != 0) return kiv_err_plain(err, "no capability");
        kiv_eeprom_header_ntoh(raw, &hdr);
        bool known =
            hdr.version == EEPROM_HEADER_TQ_VERSION && hdr.eeprom_len >= sizeof raw && hdr.eeprom_len <= size;
        if (known) size = hdr.eeprom_len;
        const std::string what = known ? "the " + hex(size) + "-byte EEPROM"
                                       : "the EEPROM's 24-bit address space (its header gives no size)";
        if (addr >= size)
            return kiv_err_plain(err, "address %s is past the end of %s", hex(addr).c_str(), what.c_str());
        if ((u64)addr + len > size)
            return kiv_err_plain(err, "range %s+%s runs past the end of %s", hex(addr).c_str(),
                                 hex(len).c_str(), what.c_str());
        if (vorn_pci_eeprom_read(nic, addr, dst, len) != 0) return kiv_err_plain(err, "no capability");
        return 0;
    }
    int parity(bool clear, uint32_t &value, kiv_err_t *err) override {
        // The generation's parity register, where the generation table lets the debugger read it, inside
        // its mapped window.
        const kiv_gen_info *g = kiv_gen(nic->type);
        u8 *reg = g && g->debug_parity ? kiv_gen_parity_reg(nic) : nullptr;
        u32 window = !reg ? 0 : g->parity.bar == 2 ? nic->bar2_size : g->bar0_size;
        if (!reg || window < g->parity.offset + 4)
            return kiv_err_plain(
                err, "not available on this card (the parity register is in a TQ card's second window)");
        kiv_mb();
        value = ntohl(kiv_readl(reg));
        kiv_mb();
        if (clear) {
            kiv_writel(reg, htonl(g->parity.bit));
            kiv_mb();
        }
        return 0;
    }
};

// A card behind the JTAG box.
struct BoxTarget : gdb_target {
    std::string host;
    int slot, port;
    lram_t ram{};
    bool opened = false; // the connection's end is said to the box only once it began
    BoxTarget(std::string h, int s, int p) : host(std::move(h)), slot(s), port(p) {}
    ~BoxTarget() override {
        if (opened) lram_close(&ram);
    }

    int read(uint32_t addr, void *dst, uint32_t len, kiv_err_t *err) override {
        if (!lram_fits(&ram, addr, len)) return gdb_target_outside(err);
        return lram_memcpy_read(&ram, dst, addr, len, err);
    }
    int write(uint32_t addr, const void *src, uint32_t len, kiv_err_t *err) override {
        if (!lram_fits(&ram, addr, len)) return gdb_target_outside(err);
        if (lram_memcpy_write(&ram, addr, src, len, err) != 0) return -1;
        return jq9_flush(&ram, 0, err);
    }
    std::vector<std::string> info() override {
        const kiv_jq9 &q = ram.jq9;
        std::vector<std::string> l;
        l.push_back("card in slot " + std::to_string(slot) + " behind the JTAG box " + host + ":" +
                    std::to_string(ntohs(q.addr.sin_port)) + " (chip port " + std::to_string(port) + ", " +
                    (q.old ? "older" : "current") + " protocol)");
        l.push_back(kiv_gdb_firmware_line(*this));
        l.push_back("window: the processor's 32-bit address space, 0 to 0xffffffff");
        return l;
    }
    int eeprom_read(uint32_t, void *, uint32_t, kiv_err_t *err) override {
        return kiv_err_plain(err, "not available through the JTAG box");
    }
    int parity(bool, uint32_t &, kiv_err_t *err) override {
        return kiv_err_plain(err, "not available through the JTAG box");
    }
};

} // namespace

int kiv_gdb_local_open(kiv_nic *nic, std::unique_ptr<gdb_target> *out, kiv_err_t *err) {
    auto t = std::make_unique<LocalTarget>(nic);
    const kiv_gen_info *g = kiv_gen(nic->type);
    if (g && g->vendor_window) {
        if (lram_open_cfg_pio(&t->sreg, nic, err) != 0) return -1;
        t->has_sreg = true;
    }
    lram_open_pio(&t->ram, nic->base, KIV_GDB_BAR0_WINDOW);
    *out = std::move(t);
    return 0;
}

int kiv_gdb_box_open(const char *host, int slot, int port, std::unique_ptr<gdb_target> *out, kiv_err_t *err) {
    auto t = std::make_unique<BoxTarget>(host, slot, port);
    if (lram_open_q9(&t->ram, host, slot, port, err) != 0) return -1;
    t->opened = true;
    *out = std::move(t);
    return 0;
}
