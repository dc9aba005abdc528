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

} // namespace

const std::vector<Preset> &presets() {
    static const std::vector<Preset> all = {
        {"basic", "desktop chipset with a configuration window, bridges, a multi-function device", kBasic},
        {"tq", "one TQ card behind a PCI Express root port", kTq},
    };
    return all;
}

} // namespace kivsim
