// The port driver, the returning forms: a driver that cannot be opened comes back as -1 with the report the
// fatal form writes, with no access made, and the caller goes on.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "kiv.h"
#include "testutil.h"

namespace {

const std::string kDoqCard = "\n[[card]]\naddress = \"01:00.0\"\ntype = \"doq\"\nbar0 = 0xd0000000\n";

struct Unprivileged {
    Unprivileged() { setenv("KIV_SIM_UNPRIVILEGED", "ports", 1); }
    ~Unprivileged() { unsetenv("KIV_SIM_UNPRIVILEGED"); }
};

std::string where(const kiv_err_t &e) {
    if (!e.file) return "";
    std::string f = e.file;
    return f.substr(f.rfind('/') + 1);
}

TEST(PortDriverFail, OpensReturnTheReport) {
    SimMachine m(std::string(kHost) + kDoqCard);
    kiv_err_t err;
    lram_t h;
    {
        Unprivileged u;
        using Open = int (*)(lram_t *, kiv_err_t *);
        for (Open open : {(Open)lram_open_ioport, (Open)lram_open_pciconf}) {
            m.machine().accesses().clear();
            m.machine().record(true);
            EXPECT_EQ(open(&h, &err), -1);
            m.machine().record(false);
            EXPECT_EQ(where(err), "kiv_ioport.cpp");
            EXPECT_STREQ(err.text, "Cannot Open TVicPort driver\n");
            EXPECT_TRUE(m.machine().accesses().empty());
        }
        EXPECT_EQ(kiv_ioport_init(&err), -1);
        EXPECT_STREQ(err.text, "Cannot Open TVicPort driver\n");
    }
    // Allowed again: the driver opens, once.
    EXPECT_EQ(lram_open_ioport(&h, &err), 0) << err.text;
    EXPECT_EQ(h.type, LRAM_IOPORT);
    EXPECT_EQ(lram_open_pciconf(&h, &err), 0) << err.text;
    EXPECT_EQ(h.type, LRAM_PCICONF);
}

} // namespace
