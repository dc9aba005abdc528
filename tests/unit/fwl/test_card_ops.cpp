// The card operations of the upgrade program, driven through the libraries against the simulated machine:
// opening a card for work, programming in steps, what a card tells of itself, its EEPROM header, and the
// backups taken of it and put back onto it.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fcntl.h>
#include <sys/stat.h>
#include <string>
#include <unistd.h>
#include <utility>
#include <vector>

#include "kiv_backup.h"
#include "kiv_card.h"
#include "kiv_card_id.h"
#include "kiv_fwl_build.h"
#include "kiv_upgrade.h"
#include "test_lram_trace.h"

namespace {

using Bytes = std::vector<uint8_t>;

std::vector<std::pair<kiv_log_level, std::string>> g_log;
void collect(kiv_log_level level, const char *text) {
    g_log.emplace_back(level, text);
}

// kiv_card_open: the memory-space bit set only where the windows are used, with its line to the log.
TEST(CardOps, OpenSetsTheMemoryBitOnlyForTheWindows) {
    for (int mmio : {0, 1}) {
        SCOPED_TRACE(mmio);
        SimMachine m(tq_toml());
        // The card as a host left it: its memory space off.
        kiv_nic *off = kiv_open(0, KIV_TQ, KIV_BAR_SKIP);
        kiv_cfg_write16(off, 0x04, (uint16_t)(kiv_cfg_read16(off, 0x04) & ~0x2));
        kiv_nic_release(off);
        kiv_nic *nic = nullptr;
        kiv_err_t err{};
        g_log.clear();
        kiv_set_log(collect);
        int rc = kiv_card_open(0, nullptr, mmio, 0, &nic, &err);
        kiv_set_log(nullptr);
        ASSERT_EQ(rc, 0) << err.text;
        ASSERT_NE(nic, nullptr);
        uint16_t cmd = kiv_cfg_read16(nic, 0x04);
        EXPECT_EQ(cmd & 0x2, mmio ? 0x2 : 0);
        bool said = false;
        for (auto &l : g_log) said |= l.second == "Enabling PCI Command Memory bit\n";
        EXPECT_EQ(said, mmio == 1);
        kiv_nic_release(nic);
    }
}

TEST(CardOps, OpenOfNoCardFailsWithItsReport) {
    SimMachine m(tq_toml());
    kiv_nic *nic = reinterpret_cast<kiv_nic *>(1);
    kiv_err_t err{};
    EXPECT_EQ(kiv_card_open(7, nullptr, 0, 0, &nic, &err), -1);
    EXPECT_EQ(nic, nullptr);
    EXPECT_NE(err.text[0], 0);
}

// kiv_eeprom_program_steps: every byte programmed, in steps of len / steps + 1 bytes, the last one shorter.
TEST(CardOps, ProgramInStepsWritesEveryByteAndTellsEachStep) {
    struct Case {
        uint32_t len, steps;
        std::vector<uint32_t> sizes; // of the steps, in order
    };
    const Case cases[] = {
        {0, 100, {}},    {1, 100, {1}}, {250, 100, {3, 3, 3}}, // first and last of 84 checked below
        {100, 100, {2}}, {33, 1, {33}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.len);
        TqCardFixture f;
        constexpr uint32_t at = 0x110000;
        Bytes src(c.len);
        for (uint32_t i = 0; i < c.len; i++) src[i] = (uint8_t)(i * 5 + 1) & 0x7F; // never 0xFF
        std::vector<std::pair<uint32_t, uint32_t>> steps;
        auto step = [](void *ctx, uint32_t done, uint32_t n) {
            static_cast<std::vector<std::pair<uint32_t, uint32_t>> *>(ctx)->emplace_back(done, n);
        };
        kiv_err_t err{};
        ASSERT_EQ(kiv_eeprom_program_steps(f.nic, at, src.data(), c.len, c.steps, step, &steps, &err), 0)
            << err.text;
        EXPECT_TRUE(std::equal(src.begin(), src.end(), f.eeprom() + at));
        EXPECT_EQ(f.eeprom()[at + c.len], 0xFF); // one past the end left erased
        uint32_t sum = 0;
        for (auto &s : steps) {
            sum += s.second;
            EXPECT_EQ(s.first, sum);
        }
        EXPECT_EQ(sum, c.len);
        if (c.sizes.empty()) {
            EXPECT_TRUE(steps.empty());
            continue;
        }
        ASSERT_FALSE(steps.empty());
        EXPECT_EQ(steps.front().second, c.sizes.front());
        EXPECT_LE(steps.back().second, c.sizes.back());
        EXPECT_EQ(steps.size(), (c.len + c.len / c.steps) / (c.len / c.steps + 1));
    }
}

// Reading in steps gives the EEPROM's bytes, first to last, and tells each step's bytes (the backup's and
// the query's bars count them).
TEST(CardOps, ReadInStepsReadsEveryByteAndTellsEachStep) {
    for (uint32_t len : {0u, 1u, 250u, 0x10000u}) {
        SCOPED_TRACE(len);
        TqCardFixture f;
        constexpr uint32_t at = 0x10000;
        Bytes got(len + 1, 0xAA);
        std::vector<std::pair<uint32_t, uint32_t>> steps;
        auto step = [](void *ctx, uint32_t done, uint32_t n) {
            static_cast<std::vector<std::pair<uint32_t, uint32_t>> *>(ctx)->emplace_back(done, n);
        };
        kiv_err_t err{};
        ASSERT_EQ(kiv_eeprom_read_steps(f.nic, at, got.data(), len, 100, step, &steps, &err), 0) << err.text;
        EXPECT_TRUE(std::equal(got.begin(), got.begin() + len, f.eeprom() + at));
        EXPECT_EQ(got[len], 0xAA); // one past the end not written
        uint32_t sum = 0;
        for (auto &s : steps) EXPECT_EQ(s.first, sum += s.second);
        EXPECT_EQ(sum, len);
        EXPECT_EQ(steps.size(), len ? (len + len / 100) / (len / 100 + 1) : 0u);
    }
}

TEST(CardOps, ProgramInStepsStopsAtTheStepThatFails) {
    // The byte at 0x110007 never programs: the first step (8 bytes of 800 in 100) fails, no step is told.
    TqCardFixture f("eeprom_block_write = false\neeprom_never_programs = [0x110007]\n");
    Bytes src(800, 0x11);
    int told = 0;
    kiv_err_t err{};
    auto step = [](void *ctx, uint32_t, uint32_t) { ++*static_cast<int *>(ctx); };
    EXPECT_EQ(kiv_eeprom_program_steps(f.nic, 0x110000, src.data(), 800, 100, step, &told, &err), -1);
    EXPECT_EQ(told, 0);
    EXPECT_NE(std::string(err.text).find("Cannot program at offset 0x110007"), std::string::npos) << err.text;
    EXPECT_EQ(f.eeprom()[0x110009], 0xFF); // nothing after the failed step
}

// kiv_card_identify: the running firmware's type and identity strings, in their order.
TEST(CardOps, IdentifyTellsTypeAndIdentity) {
    struct Case {
        const char *keys;
        int type;
        std::vector<std::string> specs;
        const char *sn, *mac;
    };
    const Case cases[] = {
        {"fw_model = \"K2\"\nfw_strings = [\"PC=XB-CARD-K2\", \"SN=4711\", \"MAC=00:11:22:33:44:55\"]\n",
         1,
         {"PC=XB-CARD-K2", "SN=4711", "MAC=00:11:22:33:44:55"},
         "4711",
         "00:11:22:33:44:55"},
        {"fw_strings = [\"MAC=aa:bb:cc:dd:ee:ff\", \"PC=X\"]\n",
         0,
         {"MAC=aa:bb:cc:dd:ee:ff", "PC=X"},
         "",
         "aa:bb:cc:dd:ee:ff"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.keys);
        TqCardFixture f(c.keys);
        kiv_card_identity id;
        kiv_err_t err{};
        ASSERT_EQ(kiv_card_identify(f.nic, &id, &err), 0) << err.text;
        EXPECT_EQ(id.type, c.type);
        EXPECT_EQ(id.specs, c.specs);
        EXPECT_EQ(id.sn, c.sn);
        EXPECT_EQ(id.mac, c.mac);
        EXPECT_EQ(kiv_fwl_type_text(&id.running).size(), 4u);
        EXPECT_EQ(kiv_spec_value(id.specs, "PC="), c.specs[c.type == 1 ? 0 : 1].substr(3));
    }
}

// kiv_eeprom_header_read: a header that reads as zeros, and one that claims a larger chip than the card
// has, are refused unless the chip's size is asked for.
TEST(CardOps, HeaderReadRefusesAHeaderThatLies) {
    {
        TqCardFixture f;
        memset(f.eeprom(), 0, sizeof(eeprom_header_tq));
        eeprom_header_tq hdr;
        uint32_t wrap = 7;
        kiv_err_t err{};
        EXPECT_EQ(kiv_eeprom_header_read(f.nic, &hdr, &wrap, &err), KIV_UPGRADE_HEADER_UNREADABLE);
        EXPECT_EQ(std::string(err.text), kiv_eeprom_unreadable_text("0000:02:00.0") + "\n");
        EXPECT_EQ(err.code, KIV_EEPROM_BUSY); // the run's advice goes by it
    }
    TqCardFixture f("eeprom_header = { eeprom_len = 0x1000000, fwl2_offset = 0x800000 }\n");
    eeprom_header_tq hdr;
    kiv_err_t err{};
    EXPECT_EQ(kiv_eeprom_header_read(f.nic, &hdr, nullptr, &err), KIV_UPGRADE_HEADER_WRAPS);
    EXPECT_EQ(std::string(err.text), kiv_eeprom_wrap_text("0000:02:00.0", 0x200000, 0x1000000) + "\n");
    EXPECT_NE(std::string(err.text).find("holds 0x200000 bytes, not the 0x1000000"), std::string::npos);
    uint32_t wrap = 0;
    kiv_err_clear(&err);
    EXPECT_EQ(kiv_eeprom_header_read(f.nic, &hdr, &wrap, &err), 0) << err.text;
    EXPECT_EQ(wrap, 0x200000u);
    EXPECT_EQ(hdr.eeprom_len, 0x1000000u);
    EXPECT_EQ(hdr.fwl2_offset, 0x800000u);

    TqCardFixture sound;
    wrap = 5;
    EXPECT_EQ(kiv_eeprom_header_read(sound.nic, &hdr, &wrap, &err), 0) << err.text;
    EXPECT_EQ(wrap, 0u);
    EXPECT_EQ(kiv_eeprom_header_read(sound.nic, &hdr, nullptr, &err), 0) << err.text;
}

// A backup of the fixture's card, as nicflash --backup writes it.
struct Taken {
    eeprom_header_tq hdr;
    kiv_card_identity id;
    Bytes data, file;
};
Taken take(TqCardFixture &f) {
    Taken t;
    kiv_err_t err{};
    EXPECT_EQ(kiv_card_identify(f.nic, &t.id, &err), 0) << err.text;
    EXPECT_EQ(kiv_eeprom_header_read(f.nic, &t.hdr, nullptr, &err), 0) << err.text;
    EXPECT_EQ(kiv_backup_take(f.nic, &t.hdr, &t.data, &err), 0) << err.text;
    std::string head = kiv_backup_head("0000:02:00.0", t.id.type, t.id.sn, t.id.mac, (uint32_t)t.data.size(),
                                       kiv_backup_crc(t.data.data(), t.data.size()));
    t.file.assign(head.begin(), head.end());
    t.file.insert(t.file.end(), t.data.begin(), t.data.end());
    return t;
}

const char *const kIdentity = "fw_strings = [\"PC=XB-CARD-K1\", \"SN=777\", \"MAC=00:0a:0b:0c:0d:0e\"]\n";

TEST(CardOps, BackupTakesTheWholeEepromAndRefusesASizeItCannotHold) {
    TqCardFixture f(kIdentity);
    f.eeprom()[0x1FFFFF] = 0x42; // the last byte
    g_log.clear();
    kiv_set_log(collect);
    Taken t = take(f);
    kiv_set_log(nullptr);
    ASSERT_EQ(t.data.size(), 0x200000u);
    EXPECT_EQ(0, memcmp(t.data.data(), f.eeprom(), t.data.size()));
    ASSERT_EQ(g_log.size(), 1u);
    EXPECT_EQ(g_log[0].second, std::string("Saving EEPROM of ") + f.nic->dev->name + " (2097152 bytes)\n");
    kiv_backup b;
    b.data = t.data;
    EXPECT_FALSE(kiv_backup_same(b, "0000:02:00.0", t.id, t.data)); // no address, type, identity
    b.address = "0000:02:00.0", b.type = t.id.type, b.sn = "777", b.mac = "00:0a:0b:0c:0d:0e",
    b.data = t.data;
    EXPECT_TRUE(kiv_backup_same(b, "0000:02:00.0", t.id, t.data));
    Bytes changed = t.data;
    changed[0x1FFFFF] ^= 1;
    EXPECT_FALSE(kiv_backup_same(b, "0000:02:00.0", t.id, changed));
    EXPECT_FALSE(kiv_backup_same(b, "0000:03:00.0", t.id, t.data));

    for (uint32_t len : {0u, (uint32_t)sizeof(eeprom_header_tq) - 1, KIV_EEPROM_MAX + 1}) {
        SCOPED_TRACE(len);
        eeprom_header_tq h = t.hdr;
        h.eeprom_len = len;
        Bytes data;
        kiv_err_t err{};
        g_log.clear();
        kiv_set_log(collect);
        EXPECT_EQ(kiv_backup_take(f.nic, &h, &data, &err), -1);
        kiv_set_log(nullptr);
        EXPECT_TRUE(g_log.empty()); // refused before the line
        EXPECT_EQ(std::string(err.text), "EEPROM header of 0000:02:00.0 gives a size of " +
                                             std::to_string(len) + " bytes: no backup taken\n");
    }
}

// kiv_backup_load_at: a sound file, one cut short anywhere, a link and a directory.
TEST(CardOps, BackupLoadReadsOnlyASoundFileOfItsUser) {
    TqCardFixture f(kIdentity);
    Taken t = take(f);
    TempDir dir;
    dir.file("sound.eeprom", t.file);
    int dfd = open(dir.path().c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_GE(dfd, 0);
    kiv_backup bk;
    kiv_err_t err{};
    ASSERT_EQ(kiv_backup_load_at(dfd, "sound.eeprom", "P", &bk, &err), 0) << err.text;
    EXPECT_EQ(bk.path, "P");
    EXPECT_EQ(bk.data, t.data);
    EXPECT_EQ(bk.sn, "777");
    EXPECT_EQ(bk.type, t.id.type);

    size_t head = t.file.size() - t.data.size();
    for (size_t cut : {t.file.size() - 1, head, head - 1, (size_t)1, (size_t)0}) {
        SCOPED_TRACE(cut);
        dir.file("cut.eeprom", Bytes(t.file.begin(), t.file.begin() + (long)cut));
        kiv_backup c;
        kiv_err_clear(&err);
        EXPECT_EQ(kiv_backup_load_at(dfd, "cut.eeprom", "C", &c, &err), -1);
        EXPECT_NE(err.text[0], 0);
        EXPECT_EQ(err.plain, 1);
    }
    ASSERT_EQ(symlinkat("sound.eeprom", dfd, "link.eeprom"), 0);
    ASSERT_EQ(mkdirat(dfd, "dir.eeprom", 0700), 0);
    const std::pair<const char *, const char *> refused[] = {
        {"link.eeprom", "a symbolic link: not read"},
        {"dir.eeprom", "not a regular file"},
        {"missing.eeprom", "No such file or directory"},
    };
    for (auto &r : refused) {
        kiv_backup c;
        kiv_err_clear(&err);
        EXPECT_EQ(kiv_backup_load_at(dfd, r.first, r.first, &c, &err), -1);
        EXPECT_EQ(std::string(err.text), r.second);
    }
    close(dfd);
    struct stat st {};
    st.st_uid = geteuid();
    EXPECT_EQ(kiv_backup_not_own(st), "");
    st.st_uid = geteuid() + 1;
    EXPECT_NE(kiv_backup_not_own(st).find("not by this program's user"), std::string::npos);
}

// kiv_backup_choose: which backup goes onto a card (SN 777, at 0000:02:00.0, type 0).
TEST(CardOps, BackupChoiceGoesByIdentityThenAddress) {
    auto bk = [](const char *path, const char *addr, int type, const char *sn, const char *mac) {
        kiv_backup b;
        b.path = path, b.address = addr, b.type = type, b.model = kiv_fwl_model_name(type), b.sn = sn,
        b.mac = mac;
        return b;
    };
    kiv_card_identity card;
    card.type = 0, card.sn = "777", card.mac = "00:0A:0B:0C:0D:0E";
    kiv_card_identity zero = card;
    zero.sn = "000000", zero.mac = "00:00:00:00:00:00";
    const std::string here = "0000:02:00.0";
    kiv_backup mine = bk("mine", "0000:09:00.0", 0, "777", "00:0a:0b:0c:0d:0e");
    kiv_backup at_addr = bk("addr", here.c_str(), 0, "000000", "00:00:00:00:00:00");
    kiv_backup other = bk("other", here.c_str(), 0, "888", "00:0a:0b:0c:0d:0f");
    kiv_backup k2 = bk("k2", here.c_str(), 1, "777", "00:0a:0b:0c:0d:0e");
    struct Case {
        const char *what;
        kiv_card_identity id;
        std::vector<kiv_backup> backups;
        bool one_file, force;
        const char *chosen; // path, or null
        const char *refusal_has, *other_has;
    };
    const Case cases[] = {
        {"the identity wins over the address", card, {at_addr, mine}, false, false, "mine", "", ""},
        {"the address when no identity matches", card, {at_addr}, false, false, "addr", "", ""},
        {"a zero identity matches nothing",
         zero,
         {mine},
         false,
         false,
         nullptr,
         "no backup of 0000:02:00.0",
         ""},
        {"another card's identity needs --force",
         card,
         {other},
         false,
         false,
         nullptr,
         "--force restores it",
         ""},
        {"--force takes it", card, {other}, false, true, "other", "", ""},
        {"two of a kind", card, {mine, mine}, false, false, nullptr, "keep only one of them in D", ""},
        {"another model is never written", card, {k2}, false, true, nullptr, "a backup of another model", ""},
        {"one file of another card is left alone",
         card,
         {bk("f", "0000:05:00.0", 0, "1", "2")},
         true,
         false,
         nullptr,
         "",
         "was taken from another card (0000:05:00.0"},
        {"one file of another model", card, {k2}, true, true, nullptr, "", "is of an"},
        {"one file, --force: every card of its model",
         card,
         {bk("f", "0000:05:00.0", 0, "1", "2")},
         true,
         true,
         "f",
         "",
         ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        kiv_backup_choice ch = kiv_backup_choose(here, c.id, c.backups, c.one_file, c.force, "D");
        if (c.chosen) {
            ASSERT_NE(ch.bk, nullptr) << ch.refusal << ch.other;
            EXPECT_EQ(ch.bk->path, c.chosen);
        } else {
            EXPECT_EQ(ch.bk, nullptr);
        }
        EXPECT_NE(ch.refusal.find(c.refusal_has), std::string::npos) << ch.refusal;
        EXPECT_NE(ch.other.find(c.other_has), std::string::npos) << ch.other;
        EXPECT_EQ(ch.refusal.empty(), !*c.refusal_has);
        EXPECT_EQ(ch.other.empty(), !*c.other_has);
    }
}

// kiv_backup_fits and kiv_backup_area: a backup of the card fits it, and its area is the card's FWL2 area.
TEST(CardOps, BackupFitsOnlyTheLayoutItWasTakenFrom) {
    TqCardFixture f(kIdentity);
    Taken t = take(f);
    kiv_backup b;
    b.path = "B", b.type = t.id.type, b.data = t.data;
    kiv_err_t err{};
    // The fixture's FWL2 area holds no bundle: erased, which can be put back.
    EXPECT_EQ(kiv_backup_fits(b, &t.hdr, false, "0000:02:00.0", &err), 0) << err.text;
    kiv_area a = kiv_backup_area(b, &t.hdr);
    EXPECT_EQ(a.base, t.hdr.fwl2_offset);
    EXPECT_EQ(a.len, t.hdr.eeprom_len - t.hdr.fwl2_offset);
    EXPECT_EQ(a.program_len, a.len);
    EXPECT_EQ(a.want, b.data.data() + t.hdr.fwl2_offset);

    eeprom_header_tq moved = t.hdr;
    moved.fwl2_offset += moved.eeprom_segment_len;
    kiv_backup shorter = b;
    shorter.data.resize(b.data.size() / 2);
    for (auto &[bk, hdr] :
         std::vector<std::pair<kiv_backup, eeprom_header_tq>>{{b, moved}, {shorter, t.hdr}}) {
        kiv_err_clear(&err);
        EXPECT_EQ(kiv_backup_fits(bk, &hdr, true, "0000:02:00.0", &err), -1);
        EXPECT_NE(std::string(err.text).find("backup B does not fit the EEPROM of 0000:02:00.0"),
                  std::string::npos)
            << err.text;
    }
    // Half erased: only with force.
    b.data[t.hdr.fwl2_offset + 0x100] = 0;
    kiv_err_clear(&err);
    EXPECT_EQ(kiv_backup_fits(b, &t.hdr, false, "0000:02:00.0", &err), -1);
    EXPECT_NE(std::string(err.text).find("--force restores it anyway"), std::string::npos) << err.text;
    EXPECT_EQ(kiv_backup_fits(b, &t.hdr, true, "0000:02:00.0", &err), 0);
}

// A bundle file of the fixture card's model, with an option ROM in slot "pxe", and a plan for the card
// built from it (with the ROM of slot rom, or none).
struct Planned {
    Bytes file;
    kiv_img_file img{};
    kiv_upgrade_plan p;
};
void plan_for(TqCardFixture &f, Planned &pl, const char *rom) {
    kiv_fwl_sample s;
    s.size = 4096;
    Bytes fw, rom_bytes;
    std::string why;
    ASSERT_TRUE(kiv_fwl_sample_image(s, &fw, &why)) << why;
    kiv_err_t err{};
    ASSERT_EQ(kiv_sample_rom(2, 0, &rom_bytes, &err), 0) << err.text;
    Bytes fwls[KIV_FWL2_NUM_TYPES] = {fw, {}};
    kiv_bundle_rom slots[KIV_FWL2_NUM_ROMS];
    slots[0].name = "pxe", slots[0].data = rom_bytes;
    ASSERT_TRUE(kiv_bundle_build(fwls, slots, &pl.file, &why)) << why;
    ASSERT_EQ(kiv_img_parse(pl.file.data(), pl.file.size(), &pl.img, &err), 0) << err.text;
    uint8_t *body = const_cast<uint8_t *>(pl.img.body);
    ASSERT_EQ(kiv_upgrade_identify(f.nic, &pl.p, &err), 0) << err.text;
    ASSERT_EQ(kiv_upgrade_choose_image(&pl.p, &pl.img.burn, body, pl.img.body_len, "F", "C", 0, &err), 0)
        << err.text;
    ASSERT_EQ(kiv_upgrade_choose_rom(&pl.p, &pl.img.burn, body, "F", rom, nullptr, &err), 0) << err.text;
    ASSERT_EQ(kiv_upgrade_build(&pl.p, 0, &err), 0) << err.text;
    uint32_t wrap = 0;
    ASSERT_EQ(kiv_upgrade_check_eeprom(f.nic, &pl.p, &wrap, &err), 0) << err.text;
}

// kiv_upgrade_compare and kiv_upgrade_rom_only: what differs between a card's FWL2 area and the bundle.
TEST(CardOps, CompareCountsTheDifferingBytesAndFindsAnOptionRomAlone) {
    TqCardFixture f;
    Planned plain, with_rom;
    plan_for(f, plain, nullptr);
    plan_for(f, with_rom, "pxe");
    if (HasFatalFailure()) return;
    uint32_t at = plain.p.ee.fwl2_offset, len = plain.p.layout.size;
    uint8_t *fwl2 = f.eeprom() + at;
    kiv_upgrade_diff d;
    kiv_err_t err{};
    memcpy(fwl2, plain.p.bundle.data(), len);
    ASSERT_EQ(kiv_upgrade_compare(f.nic, &plain.p, &d, &err), 0) << err.text;
    EXPECT_EQ(d.count, 0u);
    EXPECT_TRUE(d.first.empty());
    // The first and last byte, and nine in between: eight offsets kept, all counted.
    fwl2[0] ^= 1;
    fwl2[len - 1] ^= 1;
    for (uint32_t i = 1; i <= 9; i++) fwl2[100 * i] ^= 0x10;
    ASSERT_EQ(kiv_upgrade_compare(f.nic, &plain.p, &d, &err), 0) << err.text;
    EXPECT_EQ(d.count, 11u);
    EXPECT_EQ(d.first, (std::vector<uint32_t>{0, 100, 200, 300, 400, 500, 600, 700}));
    uint32_t rom_sz = 0;
    std::string slot = "x";
    EXPECT_EQ(kiv_upgrade_rom_only(f.nic, &plain.p, &plain.img.burn, plain.img.body, &rom_sz, &slot, &err),
              0);

    // The card holds the bundle with the ROM: the plan without one differs in the ROM alone.
    memcpy(fwl2, with_rom.p.bundle.data(), with_rom.p.layout.size);
    EXPECT_EQ(kiv_upgrade_rom_only(f.nic, &plain.p, &plain.img.burn, plain.img.body, &rom_sz, &slot, &err), 1)
        << err.text;
    EXPECT_EQ(rom_sz, 1024u);
    EXPECT_EQ(slot, "pxe");
    // A plan with a ROM is never told so; nor is a card whose firmware differs.
    EXPECT_EQ(
        kiv_upgrade_rom_only(f.nic, &with_rom.p, &with_rom.img.burn, with_rom.img.body, &rom_sz, &slot, &err),
        0);
    fwl2[4 + 10] ^= 1;
    EXPECT_EQ(kiv_upgrade_rom_only(f.nic, &plain.p, &plain.img.burn, plain.img.body, &rom_sz, &slot, &err),
              0);
}

std::vector<std::string> names_in(const std::string &dir) {
    std::vector<std::string> v;
    for (auto &e : std::filesystem::directory_iterator(dir)) v.push_back(e.path().filename().string());
    std::sort(v.begin(), v.end());
    return v;
}

// kiv_backup_store: a new name, an earlier backup kept aside, an earlier one that stays, and an earlier
// file that is not a backup of this user's.
TEST(CardOps, BackupStoreKeepsEveryEarlierBackupAndLeavesNothingHalfWritten) {
    TqCardFixture f(kIdentity);
    Taken t = take(f);
    std::string head(t.file.begin(), t.file.end() - (long)t.data.size());
    kiv_fwl2_state sound = kiv_eeprom_fwl2_state(t.data, t.id.type);
    ASSERT_TRUE(kiv_fwl2_restorable(sound));
    Bytes half = t.data;
    half[t.hdr.fwl2_offset + 0x100] = 0;
    kiv_fwl2_state partly = kiv_eeprom_fwl2_state(half, t.id.type);
    ASSERT_FALSE(kiv_fwl2_restorable(partly));
    TempDir dir;
    int dfd = open(dir.path().c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_GE(dfd, 0);
    const std::string name = "0000:02:00.0.eeprom", path = dir.file(name);
    kiv_backup_stored st;
    kiv_err_t err{};

    ASSERT_EQ(kiv_backup_store(dfd, dir.path(), name, head, t.data, sound, &st, &err), 0) << err.text;
    EXPECT_EQ(st.saved, path);
    EXPECT_EQ(st.kept, "");
    EXPECT_FALSE(st.earlier_stays);
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{name});
    EXPECT_TRUE(read_file(path) == std::string(t.file.begin(), t.file.end()));

    // Again: the first one is kept under its name with the time.
    ASSERT_EQ(kiv_backup_store(dfd, dir.path(), name, head, t.data, sound, &st, &err), 0) << err.text;
    EXPECT_EQ(st.saved, path);
    ASSERT_EQ(st.kept.rfind(path + ".", 0), 0u) << st.kept;
    EXPECT_EQ(st.kept.size(), path.size() + 17); // ".20270104T074150Z"
    EXPECT_EQ(names_in(dir.path()).size(), 2u);

    // A half-erased card's backup does not take the name from a sound one.
    ASSERT_EQ(kiv_backup_store(dfd, dir.path(), name, head, half, partly, &st, &err), 0) << err.text;
    EXPECT_TRUE(st.earlier_stays);
    EXPECT_EQ(st.kept, path);
    EXPECT_NE(st.saved, path);
    EXPECT_TRUE(read_file(path) == std::string(t.file.begin(), t.file.end()));
    EXPECT_EQ(read_file(st.saved).substr(head.size()), std::string(half.begin(), half.end()));

    // An earlier file that is a link: refused, the link and the rest left as they were, no part file.
    TempDir other;
    ASSERT_EQ(symlinkat((other.path() + "/x").c_str(), dfd, "0000:03:00.0.eeprom"), 0);
    std::vector<std::string> before = names_in(dir.path());
    EXPECT_EQ(kiv_backup_store(dfd, dir.path(), "0000:03:00.0.eeprom", head, t.data, sound, &st, &err), -1);
    EXPECT_EQ(std::string(err.text), "the earlier backup " + dir.file("0000:03:00.0.eeprom") +
                                         " is a symbolic link: refused, no backup taken\n");
    EXPECT_EQ(names_in(dir.path()), before);
    EXPECT_TRUE(names_in(other.path()).empty());
    close(dfd);
}

// kiv_backup_load_path: a directory's backups in name order with the others skipped, one file, and the
// paths that end the run.
TEST(CardOps, BackupLoadPathTakesTheBackupsAndTellsTheRest) {
    TqCardFixture f(kIdentity);
    Taken t = take(f);
    TempDir dir;
    dir.file("b.eeprom", t.file);
    dir.file("a.eeprom", t.file);
    dir.file("c.eeprom", Bytes(t.file.begin(), t.file.end() - 1));
    dir.file("notes.txt", Bytes{'x'});
    std::vector<kiv_backup> v;
    std::vector<std::string> skipped;
    bool one = true;
    kiv_err_t err{};
    ASSERT_EQ(kiv_backup_load_path(dir.path().c_str(), &v, &one, &skipped, &err), 0) << err.text;
    EXPECT_FALSE(one);
    ASSERT_EQ(v.size(), 2u);
    EXPECT_EQ(v[0].path, dir.file("a.eeprom"));
    EXPECT_EQ(v[1].path, dir.file("b.eeprom"));
    ASSERT_EQ(skipped.size(), 1u);
    EXPECT_EQ(skipped[0].rfind(dir.file("c.eeprom") + ": ", 0), 0u) << skipped[0];

    ASSERT_EQ(kiv_backup_load_path(dir.file("b.eeprom").c_str(), &v, &one, &skipped, &err), 0) << err.text;
    EXPECT_TRUE(one);
    ASSERT_EQ(v.size(), 1u);
    EXPECT_EQ(v[0].data, t.data);

    const std::pair<std::string, std::string> refused[] = {
        {dir.file("c.eeprom"), dir.file("c.eeprom") + ": "},
        {dir.file("missing"), dir.file("missing") + ": No such file or directory\n"},
        {dir.file("a.eeprom/x"),
         dir.file("a.eeprom/x") + ": cannot open the backup directory " + dir.file("a.eeprom")},
    };
    for (auto &r : refused) {
        SCOPED_TRACE(r.first);
        kiv_err_clear(&err);
        EXPECT_EQ(kiv_backup_load_path(r.first.c_str(), &v, &one, &skipped, &err), -1);
        EXPECT_EQ(std::string(err.text).rfind(r.second, 0), 0u) << err.text;
    }
    ASSERT_EQ(chmod(dir.path().c_str(), 0775), 0);
    kiv_err_clear(&err);
    EXPECT_EQ(kiv_backup_load_path(dir.path().c_str(), &v, &one, &skipped, &err), -1);
    EXPECT_NE(std::string(err.text).find("writable by group or others"), std::string::npos) << err.text;
}

} // namespace
