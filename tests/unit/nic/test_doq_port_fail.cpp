// The DOQ port, the returning forms: a DOQ card without BAR0 comes back as -1 with the report the fatal
// forms write, with no access made, and the caller goes on.
#include <gtest/gtest.h>

#include <string>

#include "kiv.h"
#include "kiv_old.h"
#include "testutil.h"

namespace {

const std::string kDoqCard = "\n[[card]]\naddress = \"01:00.0\"\ntype = \"doq\"\nbar0 = 0xd0000000\n";

std::string where(const kiv_err_t &e) {
    if (!e.file) return "";
    std::string f = e.file;
    return f.substr(f.rfind('/') + 1);
}

TEST(DoqPortFail, NoBar0ReturnsWithoutAnAccess) {
    SimMachine m(std::string(kHost) + kDoqCard);
    kiv_nic *nic = kiv_open(0, KIV_DOQ, 0);
    ASSERT_NE(nic, nullptr);
    kiv_nic unmapped = *nic;
    unmapped.base = nullptr;
    kiv_err_t err;
    u16 v = 0x5555;
    m.machine().accesses().clear();
    m.machine().record(true);
    EXPECT_EQ(kiv_doq_port_read(&unmapped, 0x12, &v, &err), -1);
    EXPECT_EQ(where(err), "kiv_doq.cpp");
    EXPECT_EQ(std::string(err.text),
              std::string("DOQ port access: BAR0 of ") + nic->dev->name + " is not mapped\n");
    EXPECT_EQ(v, 0x5555);
    EXPECT_EQ(kiv_doq_port_write(&unmapped, 0x12, 0xABCD, &err), -1);
    EXPECT_EQ(std::string(err.text),
              std::string("DOQ port access: BAR0 of ") + nic->dev->name + " is not mapped\n");
    m.machine().record(false);
    EXPECT_TRUE(m.machine().accesses().empty());
    // The mapped card answers through the same form.
    EXPECT_EQ(kiv_doq_port_read(nic, 0, &v, &err), 0) << err.text;
    EXPECT_EQ(v, 0x4451); // the chip's identification register
    EXPECT_EQ(kiv_doq_port_write(nic, 0x12, 0xABCD, &err), 0);
    kiv_nic_release(nic);
}

} // namespace
