// linkfix on a machine whose kernel is locked down: only the configuration files are left, and their
// writes are refused.
#include "vfio_test_util.h"

#include <regex>

namespace {

using namespace nftest;
using namespace vfiotest;

// The vfio method reaches the other functions through the configuration files only: a write to one (the
// link repair of a root port) is refused by the lockdown, said so, and nothing changes.
TEST(LinkfixVfio, AConfigurationWriteThroughSysfsIsRefused) {
    Machine m(locked(fast(preset_toml("linkdown"))));
    std::string digest = m.digest();
    RunResult r = m.run({"linkfix"});
    EXPECT_NE(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.err.find("kiv: a configuration write through sysfs was refused: the kernel is locked down "
                         "(integrity); the vfio method reaches the cards through the IOMMU"),
              std::string::npos)
        << r.out << r.err;
    EXPECT_EQ(m.digest(), digest);
}

} // namespace
