// kivscan's detailed views: the standard capabilities decoded in the manner of `lspci -v` (-v), and the
// listing in lspci's machine-readable form, identical to `lspci -mm -n` (--machine-readable). Both read
// plain configuration registers only, none whose read has an effect.
#pragma once

#include "kiv.h"
#include "kiv_gen.h"

#include <algorithm>
#include <cstdio>
#include <string>
#include <tuple>
#include <vector>

namespace kivscan {

// Prints decoded views of functions that a scan has already found, reading their configuration
// registers as it goes. For the detailed view, show_capabilities walks a function's linked list of
// capabilities and hands each offset to the decoder for its ID, or prints a bare name or number
// when there is none. The decoders add fixed register offsets to that capability offset and write
// straight to stdout. The machine-readable view is separate: it filters and sorts the functions
// first, then prints one quoted line for each.
inline const char *flag(bool b) {
    return b ? "+" : "-";
}

// The callers pass a four-bit field, so values up to 15 can arrive; the bound keeps 7 and above
// from indexing past the table. A value of 3 gives 8GT/s.
inline const char *link_speed(unsigned s) {
    static const char *const speeds[] = {"unknown", "2.5GT/s", "5GT/s", "8GT/s",
                                         "16GT/s",  "32GT/s",  "64GT/s"};
    return s < 7 ? speeds[s] : "unknown";
}

// Bits 6 to 8 of the capabilities word index the auxiliary current table, and the mask keeps the
// index within its eight entries. A word of 0x01C3 gives version 3 and index 7, so 375mA.
inline void show_pm(pci_dev_t d, unsigned at) {
    static const unsigned aux_ma[] = {0, 55, 100, 160, 220, 270, 320, 375};
    unsigned pmc = pci_read_word(d, at + 2), csr = pci_read_word(d, at + 4);
    printf("\tCapabilities: [%02x] Power Management version %u\n", at, pmc & 7);
    printf("\t\tFlags: PMEClk%s DSI%s D1%s D2%s AuxCurrent=%umA PME(D0%s,D1%s,D2%s,D3hot%s,D3cold%s)\n",
           flag(pmc & 0x8), flag(pmc & 0x20), flag(pmc & 0x200), flag(pmc & 0x400), aux_ma[(pmc >> 6) & 7],
           flag(pmc & 0x800), flag(pmc & 0x1000), flag(pmc & 0x2000), flag(pmc & 0x4000), flag(pmc & 0x8000));
    // A control word of 0x2103 prints as D3 with PME-Enable+, DSel=0 and DScale=1.
    printf("\t\tStatus: D%u NoSoftRst%s PME-Enable%s DSel=%u DScale=%u PME%s\n", csr & 3, flag(csr & 0x8),
           flag(csr & 0x100), (csr >> 9) & 0xF, (csr >> 13) & 3, flag(csr & 0x8000));
}

inline void show_msi(pci_dev_t d, unsigned at) {
    unsigned ctl = pci_read_word(d, at + 2);
    // A 64-bit message address takes one more dword, which moves the data, mask and pending
    // registers up by four bytes.
    bool is64 = ctl & 0x80;
    // Both counts are stored as powers of two, enabled vectors first and supported ones second: a
    // control word of 0x00A7 prints Count=4/8.
    printf("\tCapabilities: [%02x] MSI: Enable%s Count=%u/%u Maskable%s 64bit%s\n", at, flag(ctl & 1),
           1u << ((ctl >> 4) & 7), 1u << ((ctl >> 1) & 7), flag(ctl & 0x100), flag(is64));
    u32 lo = pci_read_long(d, at + 4), hi = is64 ? pci_read_long(d, at + 8) : 0;
    unsigned data = pci_read_word(d, at + (is64 ? 0xC : 8));
    if (is64)
        printf("\t\tAddress: %08x%08x  Data: %04x\n", hi, lo, data);
    else
        printf("\t\tAddress: %08x  Data: %04x\n", lo, data);
    // The mask and pending registers exist only when the function reports per-vector masking, so
    // without that bit the bytes there belong to something else.
    if (ctl & 0x100) {
        unsigned m = at + (is64 ? 0x10 : 0xC);
        printf("\t\tMasking: %08x  Pending: %08x\n", pci_read_long(d, m), pci_read_long(d, m + 4));
    }
}

inline void show_msix(pci_dev_t d, unsigned at) {
    unsigned ctl = pci_read_word(d, at + 2);
    u32 table = pci_read_long(d, at + 4), pba = pci_read_long(d, at + 8);
    // The table size is stored as one less than the number of vectors: a control word of 0x8007
    // means enabled with Count=8.
    printf("\tCapabilities: [%02x] MSI-X: Enable%s Count=%u Masked%s\n", at, flag(ctl & 0x8000),
           (ctl & 0x7FF) + 1, flag(ctl & 0x4000));
    // The low three bits select the BAR and the rest is the offset, which is therefore a multiple
    // of 8: 0x00002003 is BAR 3, offset 0x2000.
    printf("\t\tVector table: BAR=%u offset=%08x\n", table & 7, table & ~7u);
    printf("\t\tPBA: BAR=%u offset=%08x\n", pba & 7, pba & ~7u);
}

inline void show_express(pci_dev_t d, unsigned at) {
    static const char *const types[] = {"Endpoint",
                                        "Legacy Endpoint",
                                        "Unknown type 2",
                                        "Unknown type 3",
                                        "Root Port",
                                        "Upstream Port",
                                        "Downstream Port",
                                        "PCI-Express to PCI/PCI-X Bridge",
                                        "PCI/PCI-X to PCI-Express Bridge",
                                        "Root Complex Integrated Endpoint",
                                        "Root Complex Event Collector"};
    // The type field can reach 15 while the table ends at 10, hence the check before indexing it.
    unsigned caps = pci_read_word(d, at + 2), type = (caps >> 4) & 0xF;
    printf("\tCapabilities: [%02x] Express (v%u) %s", at, caps & 0xF,
           type < 11 ? types[type] : "Unknown type");
    // Only root ports and downstream ports can have a slot below them, so the slot bit is shown
    // for those two types alone.
    if (type == 4 || type == 6) printf(" (Slot%s)", flag(caps & 0x100));
    printf(", MSI %02x\n", (caps >> 9) & 0x1F);
    u32 devcap = pci_read_long(d, at + 4);
    unsigned devctl = pci_read_word(d, at + 8), devsta = pci_read_word(d, at + 0xA);
    printf("\t\tDevCap:\tMaxPayload %u bytes, PhantFunc %u\n", 128u << (devcap & 7), (devcap >> 3) & 3);
    printf("\t\tDevCtl:\tCorrErr%s NonFatalErr%s FatalErr%s UnsupReq%s\n", flag(devctl & 1), flag(devctl & 2),
           flag(devctl & 4), flag(devctl & 8));
    // Sizes are encoded as 128 shifted left by a three-bit field. A control word of 0x2020 gives a
    // payload of 256 bytes (field 1) and a read request of 512 (field 2).
    printf("\t\t\tMaxPayload %u bytes, MaxReadReq %u bytes\n", 128u << ((devctl >> 5) & 7),
           128u << ((devctl >> 12) & 7));
    printf("\t\tDevSta:\tCorrErr%s NonFatalErr%s FatalErr%s UnsupReq%s AuxPwr%s TransPend%s\n",
           flag(devsta & 1), flag(devsta & 2), flag(devsta & 4), flag(devsta & 8), flag(devsta & 0x10),
           flag(devsta & 0x20));
    if (type == 9 || type == 10) return; // no link
    static const char *const aspm[] = {"Disabled", "L0s Enabled", "L1 Enabled", "L0s L1 Enabled"};
    u32 lnkcap = pci_read_long(d, at + 0xC);
    unsigned lnkctl = pci_read_word(d, at + 0x10), lnksta = pci_read_word(d, at + 0x12);
    // A link capability of 0x01000043 prints as port 1, 8GT/s, x4.
    printf("\t\tLnkCap:\tPort #%u, Speed %s, Width x%u\n", lnkcap >> 24, link_speed(lnkcap & 0xF),
           (lnkcap >> 4) & 0x3F);
    printf("\t\tLnkCtl:\tASPM %s; RCB %u bytes, Disabled%s CommClk%s\n", aspm[lnkctl & 3],
           lnkctl & 8 ? 128u : 64u, flag(lnkctl & 0x10), flag(lnkctl & 0x40));
    printf("\t\tLnkSta:\tSpeed %s, Width x%u, TrErr%s Train%s SlotClk%s DLActive%s BWMgmt%s ABWMgmt%s\n",
           link_speed(lnksta & 0xF), (lnksta >> 4) & 0x3F, flag(lnksta & 0x400), flag(lnksta & 0x800),
           flag(lnksta & 0x1000), flag(lnksta & 0x2000), flag(lnksta & 0x4000), flag(lnksta & 0x8000));
}

// The TQ card's access window (the vendor capability): its registers by name. The EEPROM data (+0x08) and
// window data (+0x14) registers are not read: reading them moves the card's read pipeline or makes a
// window access.
inline void show_vendor(pci_dev_t d, unsigned at) {
    unsigned len = pci_read_byte(d, at + 2);
    printf("\tCapabilities: [%02x] Vendor Specific Information: Len=%02x\n", at, len);
    const kiv_gen_info *g = kiv_gen(kiv_dev_nic_type(d));
    // The registers below have this meaning only on generations that have the window; other
    // functions get just the generic line above.
    if (!g || !g->vendor_window) return;
    unsigned mode = pci_read_byte(d, at + 0x10);
    const char *mode_name = mode == 1     ? "read 8 bits"
                            : mode == 2   ? "read 16 bits"
                            : mode == 3   ? "read 32 bits"
                            : mode == 5   ? "write 8 bits"
                            : mode == 6   ? "write 16 bits"
                            : mode == 7   ? "write 32 bits"
                            : mode == 0xB ? "EEPROM block write"
                                          : "none";
    printf("\t\tVorn access window:\n");
    // The EEPROM address sits in the upper 24 bits of the register: 0x00123400 stands for address
    // 0x001234.
    printf("\t\t\t+04 EEPROM read address: %08x (EEPROM address %06x)\n", pci_read_long(d, at + 4),
           pci_read_long(d, at + 4) >> 8);
    printf("\t\t\t+08 EEPROM data (not read)\n");
    printf("\t\t\t+0c EEPROM command: %08x\n", pci_read_long(d, at + 0xC));
    printf("\t\t\t+10 window mode: %02x (%s)\n", mode, mode_name);
    printf("\t\t\t+11 EEPROM block write: %s\n", pci_read_byte(d, at + 0x11) ? "offered" : "not offered");
    printf("\t\t\t+14 window data (not read)\n");
    printf("\t\t\t+18 window address: %08x\n", pci_read_long(d, at + 0x18));
}

inline void show_hypertransport(pci_dev_t d, unsigned at) {
    unsigned cmd = pci_read_word(d, at + 2);
    printf("\tCapabilities: [%02x] HyperTransport: ", at);
    // The two interface types are identified by the top three bits alone, and the bits below them
    // carry other data. They must be tested first, before the remaining types are matched on all
    // five top bits.
    switch (cmd >> 13) {
    case 0: printf("Slave or Primary Interface\n"); return;
    case 1: printf("Host or Secondary Interface\n"); return;
    default: break;
    }
    switch (cmd >> 11) {
    case 0x10: printf("Switch\n"); break;
    case 0x14: printf("Interrupt Discovery and Configuration\n"); break;
    // A command word of 0xA825 has 0x15 in its top five bits and prints as revision 1.05.
    case 0x15: printf("Revision ID: %u.%02u\n", (cmd >> 5) & 7, cmd & 0x1F); break;
    case 0x16: printf("UnitID Clumping\n"); break;
    case 0x17: printf("Extended Configuration Space Access\n"); break;
    case 0x18: printf("Address Mapping\n"); break;
    case 0x19: printf("MSI Mapping Enable%s Fixed%s\n", flag(cmd & 1), flag(cmd & 2)); break;
    case 0x1A: printf("DirectRoute\n"); break;
    case 0x1B: printf("VCSet\n"); break;
    case 0x1C: printf("Retry Mode\n"); break;
    case 0x1D: printf("X86 (reserved)\n"); break;
    case 0x1E: printf("Gen3\n"); break;
    case 0x1F: printf("Function-Level Extension\n"); break;
    default: printf("#%02x\n", cmd >> 11); break;
    }
}

// Names the capabilities that are listed without being decoded. Null tells the caller to print the
// number instead.
inline const char *cap_name(unsigned id) {
    switch (id) {
    case 0x02: return "AGP";
    case 0x03: return "Vital Product Data";
    case 0x04: return "Slot ID";
    case 0x06: return "CompactPCI hot-swap";
    case 0x07: return "PCI-X";
    case 0x0A: return "Debug port";
    case 0x0C: return "PCI Hot-plug";
    case 0x0D: return "Subsystem";
    case 0x12: return "SATA HBA";
    case 0x13: return "PCI Advanced Features";
    case 0x14: return "Enhanced Allocation";
    default: return nullptr;
    }
}

// The family's name for a card of the maker, or null.
inline const char *family(pci_dev_t d) {
    // An unknown generation is answered before the table lookup, so that such a card still gets a
    // line; null means that no family line is printed.
    int type = kiv_dev_nic_type(d);
    if (type == KIV_UNKNOWN) return "Vorn network card of an unknown generation";
    const kiv_gen_info *g = kiv_gen(type);
    return g ? g->family : nullptr;
}

// Every capability in the list, decoded; a list that loops or points outside the header ends.
inline void show_capabilities(pci_dev_t d) {
    if (const char *f = family(d)) printf("\t%s\n", f);
    // This status bit says whether a capability list exists at all; without it the pointer
    // register has no meaning.
    if (!(pci_read_word(d, 0x06) & 0x10)) return;
    // The top bit of the header type only marks a multifunction device, so it is masked off: 0x81
    // is still a bridge, type 1.
    unsigned header = pci_read_byte(d, 0x0E) & 0x7F;
    // A CardBus bridge keeps its list pointer at 0x14 instead of 0x34. The low two bits of a
    // pointer are reserved and are cleared.
    unsigned at = pci_read_byte(d, header == 2 ? 0x14 : 0x34) & 0xFC;
    // One flag per dword of the 256-byte space. Offsets are multiples of 4 up to 0xFC, so the
    // index stays at or below 63.
    bool seen[64] = {};
    while (at >= 0x40 && !seen[at / 4]) {
        seen[at / 4] = true;
        unsigned id = pci_read_byte(d, at);
        switch (id) {
        case 0x01: show_pm(d, at); break;
        case 0x05: show_msi(d, at); break;
        case 0x08: show_hypertransport(d, at); break;
        case 0x09: show_vendor(d, at); break;
        case 0x10: show_express(d, at); break;
        case 0x11: show_msix(d, at); break;
        // An ID of all ones is what a read returns when nothing answers, so the next pointer would
        // be meaningless too and the walk stops.
        case 0xFF: printf("\tCapabilities: [%02x] <chain broken>\n", at); return;
        default:
            if (const char *n = cap_name(id))
                printf("\tCapabilities: [%02x] %s\n", at, n);
            else
                printf("\tCapabilities: [%02x] #%02x\n", at, id);
        }
        at = pci_read_byte(d, at + 1) & 0xFC;
    }
    // The walk ends normally on a pointer below 0x40, usually 0. A larger one here means that its
    // offset was already visited.
    if (at >= 0x40) printf("\tCapabilities: [%02x] <chain looped>\n", at);
}

// The subsystem IDs as lspci finds them: registers 0x2C/0x2E of an ordinary function, the subsystem
// capability (0x0D) of a bridge, 0x40/0x42 of a CardBus bridge. False when there are none.
inline bool subsystem(pci_dev_t d, unsigned *sv, unsigned *sd) {
    unsigned header = pci_read_byte(d, 0x0E) & 0x7F;
    *sv = *sd = 0;
    if (header == 0) {
        *sv = pci_read_word(d, 0x2C);
        *sd = pci_read_word(d, 0x2E);
    } else if (header == 2) {
        *sv = pci_read_word(d, 0x40);
        *sd = pci_read_word(d, 0x42);
    } else if (header == 1) {
        unsigned cap = kiv_find_capability_n(d, 0x0D, 0);
        // Without the capability both IDs keep the zeros set above, and the function returns
        // false.
        if (cap) {
            *sv = pci_read_word(d, cap + 4);
            *sd = pci_read_word(d, cap + 6);
        }
    }
    // Only the vendor ID decides: 0 and 0xFFFF both count as none, while the device ID may have
    // any value.
    return *sv && *sv != 0xFFFF;
}

// The listing of `lspci -mm -n`: in address order, the domain shown when any function has one, the
// revision when it is not 0, the programming interface always, the subsystem or two empty strings.
inline void machine_readable(pci_access *pci, pci_filter *f) {
    std::vector<pci_dev_t> v;
    // Only functions that pass the filter count, so the domain column can appear or vanish with
    // the filter. It is then printed on every line or on none, which is why the list is collected
    // first.
    bool domains = false;
    for (pci_dev_t d = pci->devices; d; d = d->next)
        if (pci_filter_match(f, d)) {
            v.push_back(d);
            domains |= d->domain != 0;
        }
    // The scan's list need not be in address order. Comparing the tuples orders by domain, then
    // bus, device and function, so 00:1f.0 comes before 01:00.0.
    std::sort(v.begin(), v.end(), [](pci_dev_t a, pci_dev_t b) {
        return std::tie(a->domain, a->bus, a->dev, a->func) < std::tie(b->domain, b->bus, b->dev, b->func);
    });
    for (pci_dev_t d : v) {
        if (domains) printf("%04x:", d->domain);
        printf("%02x:%02x.%x \"%04x\" \"%04x\" \"%04x\"", d->bus, d->dev, d->func, d->device_class,
               d->vendor_id, d->device_id);
        unsigned rev = pci_read_byte(d, 0x08), progif = pci_read_byte(d, 0x09), sv, sd;
        if (rev) printf(" -r%02x", rev);
        printf(" -p%02x", progif);
        if (subsystem(d, &sv, &sd))
            printf(" \"%04x\" \"%04x\"\n", sv, sd);
        else
            printf(" \"\" \"\"\n");
    }
}

} // namespace kivscan
