// Machines that kivsim can create by name.
#include "sim.h"

namespace kivsim {

namespace {

// A Q35-era desktop: the host bridge reports its configuration window in register 0x60, a root port and
// a PCI bridge each lead to a bus of their own, a multi-function device, 64-bit BARs, and a function whose
// class word is 0 (listed by the port-I/O method only).
const char kBasic[] = R"(# A small desktop machine: host bridge with a configuration window, two bridges,
# a multi-function device, 64-bit BARs and one function with class word 0.
[chipset]
mmconfig_base = 0xF0000000
mmconfig_size = 0x08000000

[[function]]
address = "00:00.0"
vendor = 0x8086
device = 0x29e0
revision = 0x02
class = 0x060000
config = [ { at = 0x60, u32 = 0xF0000003 } ]

[[function]]
address = "00:01.0"
vendor = 0x8086
device = 0x29e1
class = 0x060400
header_type = 0x01
secondary_bus = 1
capability = [ { at = 0x88, id = 0x0d }, { at = 0x80, id = 0x01 }, { at = 0xa0, id = 0x10, body = [0x41, 0x00] } ]

[[function]]
address = "00:1f.0"
vendor = 0x8086
device = 0x2916
revision = 0x02
class = 0x060100
header_type = 0x80

[[function]]
address = "00:1f.2"
vendor = 0x8086
device = 0x2922
revision = 0x02
class = 0x010601
irq = 10
bars = [0x0000d001, 0x0000d101, 0x0000d201, 0x0000d301, 0x0000d401, 0xfebf1000]

[[function]]
address = "00:1f.3"
vendor = 0x8086
device = 0x2930
class = 0x000000

[[function]]
address = "00:1e.0"
vendor = 0x8086
device = 0x244e
revision = 0x92
class = 0x060401
header_type = 0x01
secondary_bus = 2

[[function]]
address = "01:00.0"
vendor = 0x10de
device = 0x0640
revision = 0xa1
class = 0x030000
header_type = 0x80
irq = 11
bars = [0xfd000000, 0xd000000c, 0x00000000, 0xfa00000c, 0x00000000, 0x0000c001]
capability = [ { at = 0x60, id = 0x01 }, { at = 0x68, id = 0x05 }, { at = 0x78, id = 0x10 } ]
ext_capability = [ { at = 0x100, id = 0x0002 }, { at = 0x140, id = 0x0004 } ]

[[function]]
address = "01:00.1"
vendor = 0x10de
device = 0x0be2
revision = 0xa1
class = 0x040300
bars = [0xfdffc000]

[[function]]
address = "02:03.0"
vendor = 0x1234
device = 0x5678
class = 0x020000
bars = [0xfe9f0004, 0x00000001]

[[memory]]
base = 0xfebf1000
size = 0x2000
)";

// A server chipset with one PCI Express root port and a TQ card behind it.
const char kTq[] = R"(# One TQ card behind a PCI Express root port.
[chipset]
mmconfig_base = 0xE0000000

[[function]]
address = "00:00.0"
vendor = 0x8086
device = 0x3590
revision = 0x0c
class = 0x060000
config = [ { at = 0xCE, u16 = 0xE000 } ]

[[function]]
address = "00:02.0"
vendor = 0x8086
device = 0x3595
revision = 0x0c
class = 0x060400
header_type = 0x01
secondary_bus = 2
capability = [ { at = 0x50, id = 0x01 }, { at = 0x58, id = 0x05 }, { at = 0x64, id = 0x10, body = [0x41, 0x00] } ]

[[card]]
address = "02:00.0"
type = "tq"
bar0 = 0xd0000000
bar2 = 0xd1000000
)";

// An E7520 server chipset: the host bridge reports its configuration window in register 0xCE.
#define KIV_E7520_HOST                                                                                       \
    "[chipset]\n"                                                                                            \
    "mmconfig_base = 0xE0000000\n"                                                                           \
    "\n"                                                                                                     \
    "[[function]]\n"                                                                                         \
    "address = \"00:00.0\"\n"                                                                                \
    "model = \"e7520\"\n"                                                                                    \
    "vendor = 0x8086\n"                                                                                      \
    "device = 0x3590\n"                                                                                      \
    "revision = 0x0c\n"                                                                                      \
    "class = 0x060000\n"                                                                                     \
    "config = [ { at = 0xCE, u16 = 0xE000 } ]\n"

// An older card behind the chipset's PCI bridge.
const char kBry[] = "# One BRY card (PCI) behind a PCI bridge.\n" KIV_E7520_HOST R"(
[[function]]
address = "00:1e.0"
vendor = 0x8086
device = 0x244e
class = 0x060401
header_type = 0x01
secondary_bus = 1

[[card]]
address = "01:00.0"
type = "bry"
bar0 = 0xd0000000
)";

const char kDoq[] = "# One DOQ card (PCI) behind a PCI bridge.\n" KIV_E7520_HOST R"(
[[function]]
address = "00:1e.0"
vendor = 0x8086
device = 0x244e
class = 0x060401
header_type = 0x01
secondary_bus = 1

[[card]]
address = "01:00.0"
type = "doq"
bar0 = 0xd0000000
)";

const char kCuv[] = "# One CUV card (PCI) behind a PCI bridge.\n" KIV_E7520_HOST R"(
[[function]]
address = "00:1e.0"
vendor = 0x8086
device = 0x244e
class = 0x060401
header_type = 0x01
secondary_bus = 1

[[card]]
address = "01:00.0"
type = "cuv"
bar0 = 0xd0000000
)";

// Body of a root port's PCI Express capability (from capability + 2): version 1, root port; link
// capabilities x4 at 2.5 GT/s; Link Control (capability + 0x10) as given; link up at x1.
#define KIV_ROOT_PORT_BODY(link_control)                                                                     \
    "[0x41, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x41, 0x04, 0x00, 0x02, " link_control     \
    ", 0x00, 0x11, 0x20]"

// The E7520 with its hidden error-reporting function and a TQ card behind a root port.
const char kE7520Tq[] = R"(# E7520 chipset: error-reporting function 0:0.1 appears once bit 5 of 0xF4 is set;
# one TQ card behind the root port 00:02.0.
[chipset]
mmconfig_base = 0xE0000000

[[function]]
address = "00:00.0"
model = "e7520"
vendor = 0x8086
device = 0x3590
revision = 0x0c
class = 0x060000
config = [ { at = 0xCE, u16 = 0xE000 } ]

[[function]]
address = "00:02.0"
vendor = 0x8086
device = 0x3595
revision = 0x0c
class = 0x060400
header_type = 0x01
secondary_bus = 2
capability = [ { at = 0x50, id = 0x01 }, { at = 0x60, id = 0x10, body = )" KIV_ROOT_PORT_BODY("0x00") R"( } ]

[[card]]
address = "02:00.0"
type = "tq"
bar0 = 0xd0000000
bar2 = 0xd1000000
)";

// The 945: the library's probe does not know its window register (0x48), so KIV_MM_BASE gives the base.
const char k945[] = R"(# 945 chipset with its PCI Express root port 00:01.0 (8086:2771), no card. The library
# does not read the 945's window register: run with KIV_MM_BASE=0xF0000000.
[chipset]
mmconfig_base = 0xF0000000

[[function]]
address = "00:00.0"
vendor = 0x8086
device = 0x2770
revision = 0x02
class = 0x060000
config = [ { at = 0x48, u32 = 0xF0000001 } ]

[[function]]
address = "00:01.0"
vendor = 0x8086
device = 0x2771
revision = 0x02
class = 0x060400
header_type = 0x01
secondary_bus = 1
capability = [ { at = 0x88, id = 0x0d }, { at = 0x80, id = 0x01 }, { at = 0xa0, id = 0x10, body = )" KIV_ROOT_PORT_BODY(
    "0x00") R"( } ]

[[function]]
address = "00:1f.0"
vendor = 0x8086
device = 0x27b8
revision = 0x01
class = 0x060100
)";

// A root port whose link software has disabled: the TQ card behind it does not answer until the link is
// enabled again. A second root port with its link up and nothing behind it.
const char kLinkDown[] =
    "# A TQ card behind root port 00:02.0, whose link is disabled (Link Control bit 4);\n"
    "# root port 00:03.0 has its link up and nothing behind it.\n" KIV_E7520_HOST R"(
[[function]]
address = "00:02.0"
vendor = 0x8086
device = 0x3595
revision = 0x0c
class = 0x060400
header_type = 0x01
secondary_bus = 2
capability = [ { at = 0x50, id = 0x01 }, { at = 0x60, id = 0x10, body = )" KIV_ROOT_PORT_BODY("0x10") R"( } ]

[[function]]
address = "00:03.0"
vendor = 0x8086
device = 0x3597
revision = 0x0c
class = 0x060400
header_type = 0x01
secondary_bus = 3
capability = [ { at = 0x50, id = 0x01 }, { at = 0x60, id = 0x10, body = )" KIV_ROOT_PORT_BODY("0x00") R"( } ]

[[card]]
address = "02:00.0"
type = "tq"
bar0 = 0xd0000000
bar2 = 0xd1000000
)";

// ---- tq2: the main job's machine (begin) ----
// Two TQ boards of the two models, each behind a root port of its own, running their old factory firmware.
const char kTq2[] =
    R"toml(# Two TQ cards, an XB-CARD-K1 at 02:00.0 and an XB-CARD-K2 at 03:00.0, each behind a PCI Express
# root port, both running old factory firmware. Their identity strings (PC=, SN=, MAC=) are kept in the
# EEPROM at 0x8000, where every firmware takes them from.
[chipset]
mmconfig_base = 0xE0000000

[[function]]
address = "00:00.0"
vendor = 0x8086
device = 0x3590
revision = 0x0c
class = 0x060000
config = [ { at = 0xCE, u16 = 0xE000 } ]

[[function]]
address = "00:02.0"
vendor = 0x8086
device = 0x3595
revision = 0x0c
class = 0x060400
header_type = 0x01
secondary_bus = 2
capability = [ { at = 0x50, id = 0x01 }, { at = 0x58, id = 0x05 }, { at = 0x64, id = 0x10, body = [0x41, 0x00] } ]

[[function]]
address = "00:03.0"
vendor = 0x8086
device = 0x3597
revision = 0x0c
class = 0x060400
header_type = 0x01
secondary_bus = 3
capability = [ { at = 0x50, id = 0x01 }, { at = 0x58, id = 0x05 }, { at = 0x64, id = 0x10, body = [0x41, 0x00] } ]

[[card]]
address = "02:00.0"
type = "tq"
bar0 = 0xd0000000
bar2 = 0xd1000000
fw_model = "K1"
fw_version = "4.1.7 (factory, 2009-03-02)"
fw_strings = ["PC=XB-CARD-10G-K1", "SN=K1A00342", "MAC=00:0d:4f:a0:03:42", "TAG=rack-3"]
eeprom_header = { string_specs_offset = 0x8000 }

[[card]]
address = "03:00.0"
type = "tq"
bar0 = 0xd2000000
bar2 = 0xd1100000
fw_model = "K2"
fw_version = "4.1.7 (factory, 2009-03-02)"
fw_strings = ["PC=XB-CARD-10G-K2", "SN=K2B00117", "MAC=00:0d:4f:b0:01:17", "TAG=rack-3"]
eeprom_header = { string_specs_offset = 0x8000 }
)toml";
// ---- tq2 (end) ----

} // namespace

namespace {

std::vector<Preset> &all_presets() {
    // The TQ card of "tq" on a Secure Boot server: the kernel is locked down, and the card (the description's
    // last table) has an IOMMU group of its own, so the programs reach it through VFIO.
    static const std::string tq_lockdown =
        std::string(kTq) + "iommu_group = 2\n\n[kernel]\nlockdown = \"integrity\"\n";
    static std::vector<Preset> all = {
        {"basic", "desktop chipset with a configuration window, bridges, a multi-function device", kBasic},
        {"tq", "one TQ card behind a PCI Express root port", kTq},
        {"tq-lockdown", "the tq card on a locked-down kernel with an IOMMU: reached through vfio",
         tq_lockdown.c_str()},
        {"bry", "one BRY card behind a PCI bridge", kBry},
        {"doq", "one DOQ card behind a PCI bridge", kDoq},
        {"cuv", "one CUV card behind a PCI bridge", kCuv},
        {"e7520-tq", "E7520 chipset (hidden function 0:0.1) with a TQ card", kE7520Tq},
        {"945", "945 chipset and its root port, no card (needs KIV_MM_BASE=0xF0000000)", k945},
        {"linkdown", "a TQ card behind a root port whose link is disabled", kLinkDown},
        {"tq2", "two TQ cards, XB-CARD-K1 and XB-CARD-K2, running old factory firmware", kTq2}, // tq2
    };
    return all;
}

// The number of presets above, taken before the first is added.
size_t built_in_count() {
    static const size_t n = all_presets().size();
    return n;
}

} // namespace

const std::vector<Preset> &presets() {
    return all_presets();
}

bool add_preset(const Preset &p) {
    built_in_count();
    for (const Preset &q : all_presets())
        if (std::string(q.name) == p.name) return false;
    all_presets().push_back(p);
    return true;
}

void forget_added_presets() {
    all_presets().resize(built_in_count());
}

} // namespace kivsim
