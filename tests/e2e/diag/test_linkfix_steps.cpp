// linkfix -d prints each step of the repair as it begins, and after a refusal among the links what was done
// until then, then the refusal alone.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <sys/stat.h>

#include "testutil.h"

namespace {

// A root port (PCI Express capability at 0x60, Link Control at 0x70) leading to bus sec.
std::string port(const char *addr, unsigned vendor, unsigned device, int sec, unsigned link_control) {
    char b[512];
    snprintf(
        b, sizeof b,
        "\n[[function]]\naddress = \"%s\"\nvendor = 0x%x\ndevice = 0x%x\nclass = 0x060400\nheader_type = 1\n"
        "secondary_bus = %d\ncapability = [ { at = 0x60, id = 0x10, body = [0x41, 0, 0, 0, 0, 0, 0, 0, 0, 0, "
        "0x41, 4, 0, 2, %u, 0, 0x11, 0x20] } ]\nconfig = [ { at = 0x144, u32 = 0x01 } ]\n",
        addr, vendor, device, sec, link_control);
    return b;
}

std::string machine() {
    return std::string(R"([chipset]
mmconfig_base = 0xE0000000

[[function]]
address = "00:00.0"
model = "e7520"
device = 0x3590
class = 0x060000
config = [ { at = 0xCE, u16 = 0xE000 } ]
)") + port("00:02.0", 0x8086, 0x3595, 2, 0x10) +
           "\n[[card]]\naddress = \"02:00.0\"\ntype = \"tq\"\n" + port("00:03.0", 0x8086, 0x3597, 3, 0x00) +
           port("00:04.0", 0x1022, 0x1234, 4, 0x10) + port("00:05.0", 0x8086, 0x3598, 5, 0x13);
}

// The program prints what the repair did until a refusal, as it did when it printed each step itself: the
// first scan and the links re-enabled before it, then the refusal alone.
TEST(LinkfixSteps, PrintedBeforeARefusal) {
    TempDir t;
    std::string dir = t.file("m"), err;
    ASSERT_EQ(kivsim::Machine::create(dir, machine(), &err), 0) << err;
    std::string lock = dir + "/kiv-card-0000:00:05.0.lock";
    ASSERT_EQ(mkdir(lock.c_str(), 0755), 0);
    RunResult r = run_program({"linkfix", "-d"}, {{"KIV_SIM", dir}});
    EXPECT_EQ(r.out, "First scan\n\npcie-link disabled on bridge 00:02.0, trying to  enable\n");
    EXPECT_EQ(r.err, "ERROR:card 0000:00:05.0: cannot open its lock file " + lock + ": Is a directory\n");
    EXPECT_EQ(r.status, 1);
    rmdir(lock.c_str());
    r = run_program({"linkfix", "-d"}, {{"KIV_SIM", dir}});
    EXPECT_EQ(r.out,
              "First scan\nFound vornex NIC at 02:00.0\n\npcie-link disabled on bridge 00:05.0, trying to  "
              "enable\n\nsleeping 1 seconds...Second scan\nFound vornex NIC at 02:00.0\n\n");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
}

} // namespace
