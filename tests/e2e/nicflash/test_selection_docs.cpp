// nicflash's selection by address and the documents of its verify and dry runs, checked where they break:
// an address that differs from a card's in one field only, a card named twice, a card that differs in
// the middle of a run, the first and one past the last of a listing's limit.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "test_nicflash_util.h"

using namespace nftest;
using nlohmann::json;

namespace {

// The two cards of tq2 (K1 at 02:00.0, K2 at 03:00.0), each holding an older bundle, so that an erase
// shows, and a bundle for both.
struct Two {
    Machine m{tq2()};
    Bytes k1 = firmware(0, kVersion, 0x3000, 1), k2 = firmware(1, kVersion, 0x2800, 2);
    Bytes e1 = eeprom_bundle(k1, {}, 0), e2 = eeprom_bundle(k2, {}, 1);
    std::string path = m.file("vorn.bin");
    Two() {
        Bundle b;
        b.fwl[0] = k1;
        b.fwl[1] = k2;
        spill(path, b.file());
        program_older(m, "02-00.0", 0);
        program_older(m, "03-00.0", 1);
    }
};

json parse(const std::string &out) {
    json j = json::parse(out, nullptr, false);
    EXPECT_FALSE(j.is_discarded()) << out;
    return j;
}

std::vector<std::string> addresses(const json &doc) {
    std::vector<std::string> v;
    for (auto &c : doc.at("cards")) v.push_back(c.at("address").get<std::string>());
    return v;
}

// -s names a card by its whole address: an address that matches a card's in all but one field (the
// function, the device, the domain) names no card, and the run is refused before any card is written,
// also when the list names a card that is present first.
TEST(NicflashSelection, AnAddressMatchesInEveryField) {
    struct Case {
        const char *list;
        const char *missing; // as the refusal writes it
    } cases[] = {
        {"02:00.1", "0000:02:00.1"},         {"02:01.0", "0000:02:01.0"},
        {"0001:02:00.0", "0001:02:00.0"},    {"03:00.0,0001:03:00.0", "0001:03:00.0"},
        {"02:00.0,03:00.7", "0000:03:00.7"},
    };
    for (const auto &c : cases) {
        for (bool as_json : {false, true}) {
            SCOPED_TRACE(std::string(c.list) + (as_json ? " --json" : ""));
            Two t;
            Bytes before1 = t.m.eeprom("02-00.0"), before2 = t.m.eeprom("03-00.0");
            std::vector<std::string> args = {"-s", c.list, t.path};
            if (as_json) args.insert(args.begin(), "--json");
            RunResult r = nicflash(t.m, args);
            EXPECT_EQ(r.status, 1);
            EXPECT_NE(normalized(r.err).find(std::string("no Quorbel card at ") + c.missing +
                                             "\nQuorbel cards present: 0000:02:00.0, 0000:03:00.0\n"),
                      std::string::npos)
                << r.err;
            if (as_json) {
                json j = parse(r.out);
                EXPECT_EQ(j.at("result"), "failed");
                EXPECT_TRUE(j.at("cards").empty()) << r.out;
            }
            EXPECT_TRUE(t.m.eeprom("02-00.0") == before1);
            EXPECT_TRUE(t.m.eeprom("03-00.0") == before2);
        }
    }
}

// A card that -s names twice is handled once, where the list first names it; the cards come in the
// list's order.
TEST(NicflashSelection, ACardNamedTwiceIsHandledOnce) {
    struct Case {
        const char *list;
        std::vector<std::string> cards;
    } cases[] = {
        {"03:00.0,02:00.0,03:00.0", {"0000:03:00.0", "0000:02:00.0"}},
        {"02:00.0,0000:02:00.0", {"0000:02:00.0"}},
        {"03:00.0,03:00.0", {"0000:03:00.0"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.list);
        for (const char *op : {"--dry-run", "--verify", "upgrade"}) {
            SCOPED_TRACE(op);
            Two t;
            std::vector<std::string> args = {"--json", "-s", c.list};
            if (std::string(op) == "--verify") {
                args.insert(args.end(), {"--verify", t.path});
            } else {
                if (std::string(op) != "upgrade") args.push_back(op);
                args.push_back(t.path);
            }
            RunResult r = nicflash(t.m, args);
            json j = parse(r.out);
            EXPECT_EQ(addresses(j), c.cards);
            EXPECT_EQ(j.at("totals").at("cards"), c.cards.size());
            if (std::string(op) == "upgrade") {
                EXPECT_EQ(r.status, 0) << r.err;
                EXPECT_EQ(j.at("result"), "ok");
                EXPECT_EQ(j.at("totals").at("programmed"), c.cards.size());
                // Each card's area erased once: one line per sector, not two.
                size_t lines = 0;
                for (size_t at = 0; (at = r.err.find("Erased sector 0x100000 in ", at)) != std::string::npos;
                     at++)
                    lines++;
                EXPECT_EQ(lines, c.cards.size()) << r.err;
            }
        }
    }
}

// --verify: status 0 and result "ok" only when every card selected equals the bundle; a card that differs,
// wherever it comes in the run, makes the document's result "failed" and the status 1, and its entry
// says how many bytes differ (a number) and where first (a list of numbers).
TEST(NicflashDocuments, VerifyFailsWhenACardDiffers) {
    struct Case {
        const char *name;
        std::vector<std::string> select;
        bool program1, program2; // which cards hold the bundle before the verification
        std::vector<std::string> results;
        int status;
    } cases[] = {
        {"both equal", {}, true, true, {"equal", "equal"}, 0},
        {"the first differs", {}, false, true, {"different", "equal"}, 1},
        {"the last differs", {}, true, false, {"equal", "different"}, 1},
        {"only the one that differs", {"-s", "03:00.0"}, true, false, {"different"}, 1},
        {"only the one that is equal", {"-s", "02:00.0"}, true, false, {"equal"}, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Two t;
        if (c.program1) {
            ASSERT_EQ(nicflash(t.m, {"-b", "0", t.path}).status, 0);
        }
        if (c.program2) {
            ASSERT_EQ(nicflash(t.m, {"-b", "1", t.path}).status, 0);
        }
        std::vector<std::string> args = {"--verify", t.path, "--json"};
        args.insert(args.end(), c.select.begin(), c.select.end());
        RunResult r = nicflash(t.m, args);
        json j = parse(r.out);
        EXPECT_EQ(j.at("operation"), "verify");
        EXPECT_EQ(j.at("result"), c.status ? "failed" : "ok");
        EXPECT_EQ(r.status, c.status);
        ASSERT_EQ(j.at("cards").size(), c.results.size());
        size_t different = 0;
        for (size_t i = 0; i < c.results.size(); i++) {
            const json &card = j["cards"][i];
            EXPECT_EQ(card.at("result"), c.results[i]);
            ASSERT_TRUE(card.at("differing_bytes").is_number_unsigned());
            ASSERT_TRUE(card.at("first_differences").is_array());
            if (c.results[i] == "different") {
                different++;
                EXPECT_GT(card["differing_bytes"].get<unsigned>(), 0u);
                EXPECT_EQ(card["first_differences"].size(),
                          std::min<size_t>(8, card["differing_bytes"].get<unsigned>()));
                for (auto &o : card["first_differences"]) EXPECT_TRUE(o.is_number_unsigned());
            } else {
                EXPECT_EQ(card["differing_bytes"], 0);
                EXPECT_TRUE(card["first_differences"].empty());
            }
        }
        EXPECT_EQ(j.at("totals").at("different"), different);
        EXPECT_EQ(j.at("totals").at("equal"), c.results.size() - different);
    }
}

// The differences that --verify lists: at most the first 8 offsets, then ", ..." only when more bytes
// differ than it lists; the document carries the count and the same offsets.
TEST(NicflashDocuments, VerifyListsTheFirstEightDifferences) {
    for (unsigned n : {1u, 7u, 8u, 9u, 20u}) {
        SCOPED_TRACE(n);
        Machine m(tq1());
        Bytes fw = firmware(0, kVersion, 0x3000, 1);
        Bundle b;
        b.fwl[0] = fw;
        std::string path = m.file("vorn.bin");
        spill(path, b.file());
        ASSERT_EQ(nicflash(m, {path}).status, 0);
        Bytes e = eeprom_bundle(fw, {}, 0);
        // n bytes of the firmware changed on the card, 16 bytes apart.
        std::string ee = m.state("02-00.0", "eeprom");
        Bytes now = m.eeprom("02-00.0");
        std::string first;
        std::vector<unsigned> offsets;
        for (unsigned k = 0; k < n; k++) {
            uint32_t off = 0x200 + 16 * k;
            patch(ee, kFwl2 + off, {(uint8_t)~now[kFwl2 + off]});
            if (k < 8) {
                first += (first.empty() ? "" : ", ") + hex(off);
                offsets.push_back(off);
            }
        }
        RunResult r = nicflash(m, {"--verify", path});
        EXPECT_EQ(r.out, "0000:02:00.0: FWL2 differs from the bundle in " + std::to_string(n) + " of " +
                             std::to_string(e.size()) + " bytes, first at bundle offsets " + first +
                             (n > 8 ? ", ..." : "") + "\n");
        EXPECT_EQ(r.status, 1);
        r = nicflash(m, {"--verify", path, "--json"});
        json j = parse(r.out);
        EXPECT_EQ(j["cards"][0].at("differing_bytes"), n);
        EXPECT_EQ(j["cards"][0].at("first_differences"), json(offsets));
        EXPECT_EQ(j.at("result"), "failed");
    }
}

// A card whose FWL2 holds exactly the bundle's firmware and an option ROM that no slot of the bundle holds
// (written from -R files): --verify names the ROM and tells to add -R, in the text and in the document;
// with the same files it is equal.
TEST(NicflashDocuments, VerifyNamesAnOptionRomFromFiles) {
    Machine m(tq1());
    Bundle b;
    b.fwl[0] = firmware(0, kVersion);
    b.roms = {{"efi", Bytes(0x400, 0x11)}};
    std::string path = m.file("vorn.bin"), rom = m.file("own.rom");
    spill(path, b.file());
    ASSERT_EQ(run_program({"kivbundle", "sample-rom", "-o", rom, "--efi", "3"}).status, 0);
    ASSERT_EQ(nicflash(m, {"-R", rom, path}).status, 0);
    const std::string hint = "FWL2 holds a 1536-byte option ROM; add -R with its files to compare with it";
    RunResult r = nicflash(m, {"--verify", path});
    EXPECT_EQ(r.out, "0000:02:00.0: " + hint + "\n");
    EXPECT_EQ(r.status, 1);
    r = nicflash(m, {"--verify", path, "--json"});
    json j = parse(r.out);
    EXPECT_EQ(j["cards"][0].at("result"), "different");
    EXPECT_EQ(j["cards"][0].at("option_rom_only"), 1536);
    EXPECT_EQ(j["cards"][0].at("hint"), hint);
    EXPECT_EQ(j.at("result"), "failed");
    r = nicflash(m, {"--verify", path, "-R", rom, "--json"});
    j = parse(r.out);
    EXPECT_EQ(j["cards"][0].at("result"), "equal");
    EXPECT_FALSE(j["cards"][0].contains("hint"));
    EXPECT_EQ(r.status, 0);
}

// The dry run's document names, per card, as many sectors to erase as the upgrade then erases: one
// sector per started 64 KiB of the bundle, for bundles of one sector, of several, of exactly one and of one
// byte more (the EEPROM bundle is the firmware and 12 bytes), whose last byte starts a sector of its own.
TEST(NicflashDocuments, DryRunCountsTheSectorsTheUpgradeErases) {
    for (uint32_t size : {0x3000u, 0x24000u, 0x10000u - 12, 0x10000u - 11, 0x20000u - 11}) {
        SCOPED_TRACE(size);
        Machine m(tq1());
        Bytes fw = firmware(0, kVersion, size, 1);
        Bundle b;
        b.fwl[0] = fw;
        std::string path = m.file("vorn.bin");
        spill(path, b.file());
        program_older(m, "02-00.0", 0);
        Bytes before = m.eeprom("02-00.0");
        Bytes e = eeprom_bundle(fw, {}, 0);
        const uint32_t sectors = ((uint32_t)e.size() + 0xFFFF) / 0x10000;
        RunResult r = nicflash(m, {"--dry-run", "--json", path});
        json dry = parse(r.out);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(dry.at("operation"), "dry-run");
        EXPECT_EQ(dry["cards"][0].at("result"), "checked");
        EXPECT_EQ(dry["cards"][0].at("sectors_to_erase"), sectors);
        EXPECT_NE(r.err.find("Dry run: 02:00.0 passed every check; " + std::to_string(sectors) +
                             " sectors from 0x100000 would be erased"),
                  std::string::npos)
            << r.err;
        EXPECT_TRUE(m.eeprom("02-00.0") == before);
        r = nicflash(m, {"--json", path});
        json up = parse(r.out);
        EXPECT_EQ(up["cards"][0].at("sectors_erased"), sectors);
        expect_fwl2(m.eeprom("02-00.0"), e);
    }
}

} // namespace
