// nicdbgd through vfio: the card's device held for the whole session, given back on the signals, the
// record a SIGKILL leaves, and the cards of one IOMMU group.
#include "vfio_test_util.h"

#include <regex>

namespace {

using namespace nftest;
using namespace vfiotest;

// nicdbgd keeps the card's device for its whole session; SIGINT, SIGTERM and SIGHUP give the card back,
// and a SIGKILL leaves the record, from which the next program gives the card back first.
TEST(NicdbgdVfio, TheSessionHoldsTheCardAndSignalsGiveItBack) {
    Machine m(locked(tq1()));
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGKILL}) {
        SCOPED_TRACE(strsignal(sig));
        Started d(m, {"nicdbgd", "-p", "0"});
        ASSERT_TRUE(d.wait_for(d.err, "Listening on") || d.wait_for(d.out, "Listening on"))
            << read_file(d.err);
        EXPECT_EQ(driver_of(m), "vfio-pci");
        EXPECT_TRUE(exists(record(m)));
        // A second program meanwhile finds the card held.
        RunResult busy = m.run({"nicflash", "--query"});
        EXPECT_NE(busy.status, 0);
        EXPECT_EQ(driver_of(m), "vfio-pci");
        d.finish(sig);
        if (sig != SIGKILL) {
            EXPECT_EQ(driver_of(m), "");
            EXPECT_FALSE(exists(record(m)));
        }
    }
    EXPECT_EQ(driver_of(m), "vfio-pci");
    EXPECT_TRUE(exists(record(m)));
    RunResult r = m.run({"nicflash", "--query", "--no-crc"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(
        std::regex_search(r.err, std::regex("^kiv: 0000:02:00.0: a run \\(process [0-9]+\\) ended without "
                                            "giving the card back from vfio-pci: giving it back to no "
                                            "driver first\n")))
        << r.err;
    EXPECT_EQ(driver_of(m), "");
    EXPECT_FALSE(exists(record(m)));
}

// Two cards in one IOMMU group: one run reaches both; while another process holds the group, a card of
// it is refused as busy, and nothing is written.
TEST(NicdbgdVfio, CardsOfOneGroup) {
    Image img;
    std::string toml = locked(tq2());
    toml.replace(toml.find("iommu_group = 6"), 15, "iommu_group = 5");
    Machine m(toml);
    RunResult r = m.run({"nicflash", img.file});
    EXPECT_EQ(r.status, 0) << r.err;
    expect_fwl2(m.eeprom("02-00.0"), eeprom_bundle(img.fw0, {}, 0));
    expect_fwl2(m.eeprom("03-00.0"), eeprom_bundle(img.fw1, {}, 1));
    Started d(m, {"nicdbgd", "-p", "0", "-b", "0"});
    ASSERT_TRUE(d.wait_for(d.err, "Listening on") || d.wait_for(d.out, "Listening on")) << read_file(d.err);
    std::string digest = m.digest();
    r = m.run({"nicflash", "-s", "03:00.0", img.file});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(
        r.err.find("0000:03:00.0: IOMMU group 5 is busy or not viable: another process holds a device of "
                   "it (the cards of one IOMMU group are reached by one process at a time)"),
        std::string::npos)
        << r.err;
    EXPECT_EQ(driver_of(m, "0000:03:00.0"), "");
    EXPECT_EQ(m.digest(), digest);
    d.finish(SIGTERM);
    r = m.run({"nicflash", "-s", "03:00.0", "--query", "--no-crc"});
    EXPECT_EQ(r.status, 0) << r.err;
}

} // namespace
