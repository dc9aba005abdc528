// Card recognition, selection and open.
#include <gtest/gtest.h>

#include "kiv.h"
#include "kiv_internal.h"
#include "testutil.h"

namespace {

TEST(NicOpen, TqCardWindowsAndMirror) {
    SimMachine m(preset_toml("tq"));
    EXPECT_EQ(kiv_nic_count(KIV_TQ), 1);
    EXPECT_EQ(kiv_nic_count(KIV_BRY | KIV_DOQ), 0);
    kiv_nic *nic = kiv_open(0, KIV_TQ, 0);
    ASSERT_NE(nic, nullptr);
    EXPECT_STREQ(nic->dev->name, "02:00.0");
    EXPECT_EQ(nic->type, KIV_TQ);
    EXPECT_EQ(nic->phys, 0xd0000000u);
    EXPECT_EQ(nic->phys2, 0xd1000000u);
    EXPECT_EQ(nic->sram_size, 0x200000u);
    EXPECT_EQ(nic->bar2_size, 0x100000u);
    ASSERT_NE(nic->base, nullptr);
    ASSERT_NE(nic->base2, nullptr);
    // No mirror was asked for, neither by KIV_MMCONF nor by a flag, so configuration access has no
    // window here.
    EXPECT_EQ(nic->cfg, nullptr);
    // SRAM is plain memory seen by the card.
    kiv_writel(nic->base + 0x100, 0x12345678);
    EXPECT_EQ(kiv_readl(nic->base + 0x100), 0x12345678u);
    kiv_nic_release(nic);
}

TEST(NicOpen, MirrorWithKivMmconf) {
    SimMachine m(preset_toml("tq"));
    setenv("KIV_MMCONF", "", 1);
    kiv_nic *nic = kiv_open(0, KIV_TQ, 0);
    // The variable matters during the open only. Left set, it would turn the mirror on for later
    // tests in the same process.
    unsetenv("KIV_MMCONF");
    ASSERT_NE(nic->cfg, nullptr);
    EXPECT_EQ(nic->cfg, nic->base2 + 0x80000);
    EXPECT_EQ(kiv_cfg_read16(nic, 0), 0x1E5A);
    EXPECT_EQ(pci_read_word(nic->dev, 0x04) & 2, 2u); // memory space enabled
    // Written through the mirror and read back through the PCI library: both paths must reach the
    // same configuration byte.
    kiv_cfg_write8(nic, 0x44, 0x54);
    EXPECT_EQ(pci_read_byte(nic->dev, 0x44), 0x54u);
    kiv_nic_release(nic);
}

} // namespace
