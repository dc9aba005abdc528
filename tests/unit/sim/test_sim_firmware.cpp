// The simulated card's firmware: what it boots, how it takes a handoff request, what it reports of P0, its
// faults, power cycles and its description keys.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>

#include "card_tq.h"
#include "kiv.h"
#include "test_lram_trace.h"
#include "test_nicflash_util.h"
#include "test_sim_machine.h"

namespace {

using namespace nftest;
using simtest::Sim;
using Source = kivsim::TqCard::Source;

TEST(SimFirmware, FactoryFirmware) {
    struct Case {
        const char *name;
        std::string keys;
        int type;
        std::string version;
        std::vector<std::string> strings;
    } cases[] = {
        {"defaults", "", 0, "4.0.0 factory", kTq1Strings},
        {"K2 with its own strings",
         "fw_model = \"K2\"\nfw_version = \"3.3\"\nfw_strings = [\"PC=X\", \"TAG=a\"]\n",
         1,
         "3.3",
         {"PC=X", "TAG=a"}},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        Sim s(tq1(c.keys));
        std::vector<std::string> strings;
        kivsim::fw::Identity id = s.running(0, &strings);
        EXPECT_EQ(s.card().source(), Source::FirstArea);
        EXPECT_EQ(id.fwl_type, "VXFW");
        EXPECT_EQ(id.version, c.version);
        EXPECT_EQ(id.type, c.type);
        EXPECT_EQ(strings, c.strings);
        // The factory wrote it as a bundle in the first firmware area; the FWL2 area is erased.
        kivsim::fw::Bundle b = kivsim::fw::parse_bundle(s.ee() + 0x10000, 0xF0000, c.type);
        EXPECT_EQ(b.state, kivsim::fw::Bundle::Valid) << b.why;
        EXPECT_EQ(0, memcmp(b.fwl, s.sram(), b.fwl_size));
        EXPECT_EQ(s.card().fwl2(nullptr).state, kivsim::fw::Bundle::Erased);
        for (unsigned r : {0x12u, 0x13u, 0x1E8u, 0x1E9u}) EXPECT_EQ(s.card().sreg()[r], 0) << r;
    }
}

// The card reads an image's header at the offsets the image layout documents, and writes its factory
// image the same way. The bytes here are laid down by hand, from the layout alone.
TEST(SimFirmware, HeaderFieldsAtTheirOffsets) {
    auto put32 = [](Bytes &b, size_t at, uint32_t v) {
        for (int i = 0; i < 4; i++) b[at + i] = (uint8_t)(v >> (24 - 8 * i));
    };
    auto get32 = [](const Bytes &b, size_t at) {
        return (uint32_t)b[at] << 24 | (uint32_t)b[at + 1] << 16 | (uint32_t)b[at + 2] << 8 | b[at + 3];
    };
    constexpr size_t kHdr = 0x200; // header pointer at 0x3C
    auto image = [&](uint32_t header_length, const char *type) {
        Bytes img(0x1000, 0xEE);
        put32(img, 0x3C, kHdr);
        std::fill(img.begin() + kHdr, img.begin() + kHdr + 192, 0);
        put32(img, kHdr + 0, header_length);
        memcpy(&img[kHdr + 4], type, 4);
        memcpy(&img[kHdr + 8], "7.7.7 by hand", 13); // version, char[128]
        put32(img, kHdr + 136, 0x800);               // fwl_private
        put32(img, kHdr + 140, 0x200000);            // sram_size
        put32(img, kHdr + 144, 0x1F00);              // string_specs
        img[kHdr + 164] = 0, img[kHdr + 165] = 1;    // handoff_id_major: 1 (K2), big-endian u16
        put32(img, kHdr + 176, 0x12345678);          // features
        return img;
    };
    struct Case {
        const char *name;
        uint32_t header_length;
        int type;          // as read: absent when the header ends at 164 or before
        uint32_t features; // absent below 180
    } cases[] = {
        {"whole header", 192, 1, 0x12345678},
        {"features absent", 179, 1, 0},
        {"type absent", 164, 0, 0},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        Bytes img = image(c.header_length, "VXFW");
        kivsim::fw::Identity id;
        std::string why;
        ASSERT_TRUE(kivsim::fw::identify(img.data(), (uint32_t)img.size(), id, &why)) << why;
        EXPECT_EQ(id.hdr_off, kHdr);
        EXPECT_EQ(id.header_length, c.header_length);
        EXPECT_EQ(id.fwl_type, "VXFW");
        EXPECT_EQ(id.version, "7.7.7 by hand");
        EXPECT_EQ(id.fwl_private, 0x800u);
        EXPECT_EQ(id.string_specs, 0x1F00u);
        EXPECT_EQ(id.type, c.type);
        EXPECT_EQ(id.features, c.features);
    }

    // NETD: the descriptor at fwl_private names the zlib stream (offset at +4, length at +8).
    Bytes payload(0x600);
    for (size_t i = 0; i < payload.size(); i++) payload[i] = (uint8_t)(i * 7);
    uLongf zlen = compressBound((uLong)payload.size());
    Bytes z(zlen);
    ASSERT_EQ(compress(z.data(), &zlen, payload.data(), (uLong)payload.size()), Z_OK);
    Bytes netd = image(192, "NETD");
    netd.resize(0x900 + zlen);
    put32(netd, 0x800 + 0, 16);
    put32(netd, 0x800 + 4, 0x900);
    put32(netd, 0x800 + 8, (uint32_t)zlen);
    put32(netd, 0x800 + 12, (uint32_t)payload.size());
    memcpy(&netd[0x900], z.data(), zlen);
    kivsim::fw::Identity id;
    std::string why;
    ASSERT_TRUE(kivsim::fw::identify(netd.data(), (uint32_t)netd.size(), id, &why)) << why;
    EXPECT_TRUE(id.netd());
    Bytes out;
    ASSERT_TRUE(kivsim::fw::unpack(netd.data(), (uint32_t)netd.size(), id, out, &why)) << why;
    EXPECT_EQ(out, payload);

    // The factory image, read back by offset.
    kivsim::fw::Factory f;
    f.type = 1;
    f.version = "4.0.0 factory";
    f.strings = {"PC=X"};
    Bytes fi = kivsim::fw::factory_image(f);
    uint32_t h = get32(fi, 0x3C);
    EXPECT_EQ(h, kivsim::fw::kFactoryHdrOff);
    EXPECT_EQ(get32(fi, h + 0), 192u);
    EXPECT_EQ(std::string((const char *)&fi[h + 4], 4), "VXFW");
    EXPECT_EQ(std::string((const char *)&fi[h + 8]), "4.0.0 factory");
    EXPECT_EQ(get32(fi, h + 140), 0x200000u);
    EXPECT_EQ(get32(fi, h + 144), kivsim::fw::kFactorySpecs);
    EXPECT_EQ(get32(fi, h + 148), 256u);
    EXPECT_EQ(fi[h + 164] << 8 | fi[h + 165], 1);
    EXPECT_EQ(std::string((const char *)&fi[kivsim::fw::kFactorySpecs]), "PC=X");
}

// At power-on the card runs a valid FWL2 bundle of its own model, else its factory firmware.
TEST(SimFirmware, BootChoosesTheBundle) {
    Bytes k1 = firmware(0, "9.1", 0x2000, 4), k2 = firmware(1, "9.1", 0x2000, 4);
    Bytes inner = firmware(0, "9.2 unpacked", 0x3000, 5), packed;
    std::string err;
    ASSERT_TRUE(kiv_fwl_sample_netd(inner, 0, "9.2", true, true, &packed, &err)) << err;
    Bytes bad_crc = eeprom_bundle(k1, {}, 0);
    bad_crc.back() ^= 1;
    struct Case {
        const char *name;
        Bytes fwl2;       // written at 0x100000; empty: erased
        bool spoil_first; // the first firmware area no longer holds a bundle
        Source source;
        std::string version;
    } cases[] = {
        {"erased", {}, false, Source::FirstArea, "4.0.0 factory"},
        {"valid", eeprom_bundle(k1, {}, 0), false, Source::Fwl2, "9.1"},
        {"valid with a ROM", eeprom_bundle(k1, Bytes(600, 0x5A), 0), false, Source::Fwl2, "9.1"},
        {"legacy form", eeprom_bundle(k1, {}, 0, true), false, Source::Fwl2, "9.1"},
        {"CRC wrong", bad_crc, false, Source::FirstArea, "4.0.0 factory"},
        {"firmware of the other model", eeprom_bundle(k2, {}, 0), false, Source::FirstArea, "4.0.0 factory"},
        {"CRC of the other model's order", eeprom_bundle(k1, {}, 1), false, Source::FirstArea,
         "4.0.0 factory"},
        {"NETD image unpacks itself", eeprom_bundle(packed, {}, 0), false, Source::Fwl2, "9.2 unpacked"},
        {"nothing usable in the EEPROM", {}, true, Source::Factory, "4.0.0 factory"},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        Sim s(tq1());
        if (!c.fwl2.empty()) memcpy(s.ee() + 0x100000, c.fwl2.data(), c.fwl2.size());
        if (c.spoil_first) s.ee()[0x10000] = 0x7F; // a length word beyond the EEPROM
        s.card().power_cycle();
        EXPECT_EQ(s.card().source(), c.source);
        EXPECT_EQ(s.running().version, c.version);
    }
}

// The request is taken on the store of its last word; the firmware moves the bytes, starts the image and
// clears the mailbox. Faults: ignoring it, another header, another vendor ID.
TEST(SimFirmware, HandoffRequest) {
    Bytes img = firmware(0, "8.8 loaded", 0x3000, 9);
    auto request = [&](uint32_t len, const uint8_t confirm[4]) {
        Bytes r(64, 0);
        put32(&r[0], 0xFFFFFFFF);
        put32(&r[4], 0xFFFFFFFF);
        memcpy(&r[8], confirm, 4);
        put32(&r[12], 0x140008);
        put32(&r[16], len);
        put32(&r[20], 8);
        put32(&r[24], 8);
        return r;
    };
    const uint8_t ok[4] = {0x6B, 0x63, 0x61, 0x68}, wrong[4] = {0x68, 0x61, 0x63, 0x6B};
    struct Case {
        const char *name;
        std::string keys;
        Bytes req;
        bool wide; // the last two words in one 64-bit store
        bool taken;
        std::string version; // what runs afterwards
        uint16_t vendor;
    } cases[] = {
        {"obeyed", "", request(0x3000 - 8, ok), false, true, "8.8 loaded", 0x1E5A},
        {"64-bit stores", "", request(0x3000 - 8, ok), true, true, "8.8 loaded", 0x1E5A},
        {"ignored", "fw_handoff = \"ignore\"\n", request(0x3000 - 8, ok), false, false, "4.0.0 factory",
         0x1E5A},
        {"other header", "fw_handoff = \"other-header\"\n", request(0x3000 - 8, ok), false, true,
         "8.8 loaded+local", 0x1E5A},
        {"other vendor ID", "fw_handoff = \"other-id\"\n", request(0x3000 - 8, ok), false, true, "8.8 loaded",
         0x10E8},
        {"confirmation word in the wrong order", "", request(0x3000 - 8, wrong), false, false,
         "4.0.0 factory", 0x1E5A},
        {"bytes beyond the SRAM", "", request(0xC0000, ok), false, false, "4.0.0 factory", 0x1E5A},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        Sim s(tq1(c.keys));
        kivsim::TqCard &card = s.card();
        memcpy(s.sram() + 0x140000, img.data(), img.size());
        uint8_t first8[8];
        memcpy(first8, s.sram(), 8);
        auto word = [&](unsigned i) {
            uint32_t w;
            memcpy(&w, &c.req[4 * i], 4);
            return (uint64_t)w;
        };
        for (unsigned i = 0; i < 14; i++) card.host_write(0, 0xFC0000 + 4 * i, 4, word(i));
        if (c.wide) {
            card.host_write(0, 0xFC0038, 8, word(14) | word(15) << 32);
        } else {
            card.host_write(0, 0xFC0038, 4, word(14));
            EXPECT_EQ(card.source(), Source::FirstArea) << "acted before the last word";
            card.host_write(0, 0xFC003C, 4, word(15));
        }
        EXPECT_EQ(card.source(), c.taken ? Source::Handoff : Source::FirstArea);
        EXPECT_EQ(s.running().version, c.version);
        EXPECT_EQ(card.cfg_read(0, 2), c.vendor);
        if (c.taken) {
            EXPECT_EQ(0, memcmp(s.sram(), first8, 8)) << "the first 8 bytes stay";
            EXPECT_EQ(0, memcmp(s.sram() + 0x40, img.data() + 0x40, 0x40));
            EXPECT_EQ(Bytes(s.sram() + 0xFC0000, s.sram() + 0xFC0040), Bytes(64, 0)) << "mailbox not cleared";
        }
    }
}

// The firmware reports P0 in the special registers: the state byte of its type and the activity word.
TEST(SimFirmware, P0Report) {
    struct Case {
        const char *p0;
        uint8_t state;
        uint8_t activity;
    } cases[] = {{"down", 0, 0}, {"idle", 1, 0}, {"up", 1, 1}};
    for (int type : {0, 1})
        for (auto &c : cases) {
            SCOPED_TRACE(std::string(c.p0) + " type " + std::to_string(type));
            Sim s(tq1(std::string("fw_model = \"K") + (type ? "2" : "1") + "\"\nfw_p0 = \"" + c.p0 + "\"\n"));
            const uint8_t *r = s.card().sreg();
            EXPECT_EQ(r[0x1E8 + type], c.state);
            EXPECT_EQ(r[0x1E8 + (1 - type)], 0);
            EXPECT_EQ(r[0x12], 0);
            EXPECT_EQ(r[0x13], c.activity);
        }
}

// A byte that drifts still verifies right after it is programmed, but reads back changed afterwards.
TEST(SimFirmware, ByteThatChangesAfterProgramming) {
    TqCardFixture f("eeprom_block_write = false\neeprom_drifts = [0x100005]\n");
    const uint8_t b = 0x3C;
    tq_eeprom_program(f.nic, 0x100005, &b, 1);
    uint8_t got = 0;
    ASSERT_EQ(vorn_pci_eeprom_read(f.nic, 0x100005, &got, 1), 0);
    EXPECT_EQ(got, 0x3D);
    ASSERT_EQ(vorn_pci_eeprom_read(f.nic, 0x100005, &got, 1), 0);
    EXPECT_EQ(got, 0x3D) << "it changes once";
}

// Off and on: registers to their power-on values, memories cleared, the identity strings of the board
// (kept in the EEPROM) in whatever firmware starts.
TEST(SimFirmware, PowerCycle) {
    Sim s(tq2());
    kivsim::TqCard &card = s.card();
    uint32_t cmd = card.cfg_read(4, 2);
    card.cfg_write(4, 2, cmd | 6);
    card.bar2[0x100] = 0x77;
    s.sram()[0x1F0000] = 0x55;
    Bytes fw = firmware(0, "6.0", 0x2000, 2);
    Bytes e = eeprom_bundle(fw, {}, 0);
    memcpy(s.ee() + 0x100000, e.data(), e.size());
    card.power_cycle();
    EXPECT_EQ(card.cfg_read(4, 2), cmd);
    EXPECT_EQ(card.bar2[0x100], 0);
    EXPECT_EQ(s.sram()[0x1F0000], 0);
    std::vector<std::string> strings;
    EXPECT_EQ(s.running(0, &strings).version, "6.0");
    EXPECT_EQ(strings, kK1Strings);
    EXPECT_EQ(card.source(), Source::Fwl2);
}

TEST(SimFirmware, DescriptionMistakes) {
    struct Case {
        std::string keys, error;
    } cases[] = {
        {"fw_model = \"K3\"\n", "fw_model: expected one of \"K1\", \"K2\""},
        {"fw_p0 = \"asleep\"\n", "fw_p0: expected one of \"down\", \"idle\", \"up\""},
        {"fw_handoff = \"maybe\"\n",
         "fw_handoff: expected one of \"obey\", \"ignore\", \"other-header\", \"other-id\""},
        {"fw_version = \"" + std::string(128, 'v') + "\"\n", "fw_version: at most 127 characters"},
        {"fw_strings = [\"" + std::string(250, 's') + "\", \"SN=1\"]\n",
         "fw_strings: more than 254 bytes with their NULs"},
        {"fw_strings = [\"\"]\n", "fw_strings: expected non-empty strings"},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.keys);
        TempDir t;
        std::string err;
        EXPECT_EQ(kivsim::Machine::create(t.file("m"), tq1(c.keys), &err), -1);
        EXPECT_NE(err.find(c.error), std::string::npos) << err;
        EXPECT_NE(err.find("machine.toml:"), std::string::npos) << err;
    }
}

} // namespace
