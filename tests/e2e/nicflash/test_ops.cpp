// nicflash for operators, end to end on simulated machines: card selection by address and the strict -b,
// the query (text and JSON), backup and restore, verify, --skip-current, the dry run, JSON results of a
// failed run, parallel cards, and --help/--version with long options matched in full.
#include "test_nicflash_util.h"

#include <filesystem>

namespace {

using namespace nftest;

std::string card1(const Bytes &e) {
    return card_head("02:00.0", kK1Strings) + upgrading(0, kVersion) + card_write("02:00.0", e);
}
std::string card2(const Bytes &e) {
    return card_head("03:00.0", kK2Strings) + upgrading(1, kVersion) + card_write("03:00.0", e);
}

// The tq2 machine with a bundle for both models (both = false: for the K1 only) in "vorn.bin".
struct Tq2 {
    Machine m;
    Bytes k1 = firmware(0, kVersion, 0x3000, 1), k2 = firmware(1, kVersion, 0x2800, 2);
    Bytes e1 = eeprom_bundle(k1, {}, 0), e2 = eeprom_bundle(k2, {}, 1);
    std::string path = m.file("vorn.bin");
    explicit Tq2(bool both = true, const std::string &keys = "") : m(tq2(keys)) {
        Bundle b;
        b.fwl[0] = k1;
        if (both) b.fwl[1] = k2;
        spill(path, b.file());
    }
};

// -b takes decimal digits (a rank) or 0x and hexadecimal digits (a bus, 0x0 rank 0, 0X a rank); any other
// text is refused before a card is touched. -s selects by address and excludes -b and -a.
TEST(NicflashOps, Selection) {
    Tq2 t;
    Bytes before1 = t.m.eeprom("02-00.0"), before2 = t.m.eeprom("03-00.0");
    const std::string bmsg =
        "\" for -b: decimal digits for a rank, 0x and hexadecimal digits for a PCI bus\n";
    for (const char *bad : {"abc", "", "-1", "+1", "3x", "x3", "0x", "0xg", " 1", "99999999999", "0x100"}) {
        SCOPED_TRACE(bad);
        RunResult r = nicflash(t.m, {"-b", bad, t.path});
        EXPECT_EQ(r.err, std::string("nicflash: invalid card \"") + bad + bmsg + kUsage);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.status, 1);
    }
    struct Refusal {
        std::vector<std::string> args;
        std::string err;
    };
    const std::string smsg =
        "\" for -s: [DOMAIN:]BUS:DEV.FN in hexadecimal, or a part of it as lspci -s takes it\n";
    const Refusal refusals[] = {
        {{"-s", "02:00:00:00.0"}, "nicflash: invalid card address \"02:00:00:00.0" + smsg + kUsage},
        {{"--card", "02:0x"},
         "nicflash: invalid card address \"02:0x\" for --card: [DOMAIN:]BUS:DEV.FN in hexadecimal, or a "
         "part of it as lspci -s takes it\n" +
             std::string(kUsage)},
        // An upgrade takes a partial address only when it names one card.
        {{"-s", "00.0"},
         "ERROR:nicflash.cpp:N:0000:*:00.0 matches 2 Quorbel cards: 0000:02:00.0, 0000:03:00.0; give the "
         "whole address of one\n\n"},
        {{"--card", "02:00.0,0000:*:00"},
         "ERROR:nicflash.cpp:N:0000:*:00 matches 2 Quorbel cards: 0000:02:00.0, 0000:03:00.0; give the "
         "whole address of one\n\n"},
        {{"-s", "02:00.8"}, "nicflash: invalid card address \"02:00.8" + smsg + kUsage},
        {{"-s", "02:00.0,"}, "nicflash: invalid card address \"02:00.0," + smsg + kUsage},
        {{"-s", "1:2:02:00.0"}, "nicflash: invalid card address \"1:2:02:00.0" + smsg + kUsage},
        {{"-s", "02:00.0", "-b", "1"},
         std::string("nicflash: -s cannot be combined with -b or -a\n") + kUsage},
        {{"-a", "-s", "02:00.0"}, std::string("nicflash: -s cannot be combined with -b or -a\n") + kUsage},
        {{"-s", "02:00.0,05:00.0"},
         "ERROR:nicflash.cpp:N:no Quorbel card at 0000:05:00.0\nQuorbel cards present: 0000:02:00.0, "
         "0000:03:00.0\n\n"},
        {{"--quer"}, bin_path("nicflash") + ": unrecognized option '--quer'\n" + kUsage},
        {{"--dry"}, bin_path("nicflash") + ": unrecognized option '--dry'\n" + kUsage},
        {{"--ver=x"}, bin_path("nicflash") + ": unrecognized option '--ver=x'\n" + kUsage},
        {{"--jobs", "0"}, std::string("nicflash: invalid count \"0\" for --jobs: 1 to 64\n") + kUsage},
        {{"--query", "--dry-run"},
         std::string(
             "nicflash: --query cannot be combined with --dry-run, --skip-current, --backup, --jobs or "
             "--progress\n") +
             kUsage},
    };
    for (const auto &c : refusals) {
        SCOPED_TRACE(c.args[0] + " " + (c.args.size() > 1 ? c.args[1] : ""));
        std::vector<std::string> args = c.args;
        if (args[0] != "--query") args.push_back(t.path);
        RunResult r = nicflash(t.m, args);
        EXPECT_EQ(normalized(r.err), c.err);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.status, 1);
    }
    EXPECT_TRUE(t.m.eeprom("02-00.0") == before1);
    EXPECT_TRUE(t.m.eeprom("03-00.0") == before2);

    // By address, with and without the domain: the cards named, in the order named.
    RunResult r = nicflash(t.m, {"-s", "0000:03:00.0,02:00.0", t.path});
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(normalized(r.err), card2(t.e2) + card1(t.e1) + ok_end(2));
    EXPECT_EQ(r.status, 0);
    Tq2 u;
    before1 = u.m.eeprom("02-00.0");
    r = nicflash(u.m, {"-s", "03:00.0", u.path});
    EXPECT_EQ(normalized(r.err), card2(u.e2) + ok_end(1));
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(u.m.eeprom("02-00.0") == before1);
    expect_fwl2(u.m.eeprom("03-00.0"), u.e2);
}

// --card is -s by another name; an address named twice, or by two of its forms, handles its card once; a
// partial address writes only when it names one card.
TEST(NicflashOps, CardOptionAndPartialAddresses) {
    struct Case {
        std::vector<std::string> sel;
        bool first, second; // which cards are programmed
    } cases[] = {
        {{"--card", "03:00.0"}, false, true},
        {{"--card=02:00.0"}, true, false},
        {{"--card", "03:"}, false, true},
        {{"-s", "0000:02:00"}, true, false},
        {{"-s", "02:00.0,2:0.0", "--card", "0000:02:00"}, true, false},
        {{"--card", "03:00.0,02:"}, true, true},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.sel[0] + " " + (c.sel.size() > 1 ? c.sel[1] : ""));
        Tq2 t;
        Bytes before1 = t.m.eeprom("02-00.0"), before2 = t.m.eeprom("03-00.0");
        std::vector<std::string> args = c.sel;
        args.push_back(t.path);
        RunResult r = nicflash(t.m, args);
        std::string want = (c.sel.back() == "03:00.0,02:" ? card2(t.e2) + card1(t.e1)
                                                          : (c.first ? card1(t.e1) : card2(t.e2))) +
                           ok_end(c.first + c.second);
        EXPECT_EQ(normalized(r.err), want);
        EXPECT_EQ(r.status, 0);
        if (c.first) {
            expect_fwl2(t.m.eeprom("02-00.0"), t.e1);
        } else {
            EXPECT_TRUE(t.m.eeprom("02-00.0") == before1);
        }
        if (c.second) {
            expect_fwl2(t.m.eeprom("03-00.0"), t.e2);
        } else {
            EXPECT_TRUE(t.m.eeprom("03-00.0") == before2);
        }
    }
    // A run that may write refuses a partial address that names both cards, before any card is touched: the
    // upgrade, its dry run, a backup and a restore.
    Tq2 t;
    Bytes before1 = t.m.eeprom("02-00.0"), before2 = t.m.eeprom("03-00.0");
    const std::string two = "ERROR:nicflash.cpp:N:0000:*:00.0 matches 2 Quorbel cards: 0000:02:00.0, "
                            "0000:03:00.0; give the whole "
                            "address of one\n\n";
    for (std::vector<std::string> args :
         std::vector<std::vector<std::string>>{{"-s", "00.0", t.path},
                                               {"--card", "00.0", "--dry-run", t.path},
                                               {"--card", "00.0", "--backup", t.m.file("b"), t.path},
                                               {"-s", "00.0", "--backup", t.m.file("b")},
                                               {"-s", "00.0", "--restore", t.m.file("b")}}) {
        SCOPED_TRACE(args[2]);
        RunResult r = nicflash(t.m, args);
        if (args[2] != "--restore") {
            EXPECT_EQ(normalized(r.err), two);
        }
        EXPECT_NE(r.err.find("0000:*:00.0 matches 2 Quorbel cards"), std::string::npos) << r.err;
        EXPECT_EQ(r.status, 1);
    }
    EXPECT_TRUE(t.m.eeprom("02-00.0") == before1);
    EXPECT_TRUE(t.m.eeprom("03-00.0") == before2);
    // The query, which only reads, lists every card the address matches, each once.
    struct Query {
        std::vector<std::string> sel;
        std::vector<std::string> cards;
    } queries[] = {
        {{"-s", "00.0"}, {"0000:02:00.0", "0000:03:00.0"}},
        {{"--card", "03:"}, {"0000:03:00.0"}},
        {{"-s", "02:,02:00.0", "--card", "0000:02:00"}, {"0000:02:00.0"}},
        {{"-s", "03:", "--card", "0000:*:00"}, {"0000:03:00.0", "0000:02:00.0"}},
    };
    for (auto &q : queries) {
        std::vector<std::string> args = {"--query", "--no-crc"};
        args.insert(args.end(), q.sel.begin(), q.sel.end());
        RunResult r = nicflash(t.m, args);
        std::vector<std::string> listed;
        for (size_t at = 0, nl; (nl = r.out.find('\n', at)) != std::string::npos; at = nl + 1)
            if (r.out.compare(at, 5, "0000:") == 0) listed.push_back(r.out.substr(at, 12));
        EXPECT_EQ(listed, q.cards) << r.out;
        EXPECT_EQ(r.status, 0) << r.err;
    }
}

TEST(NicflashOps, HelpAndVersion) {
    Tq2 t;
    RunResult r = nicflash(t.m, {"--help"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    for (const char *opt : {"-b <id>",
                            "-a ",
                            "-s <addr>",
                            "-p <pci_rom_type>",
                            "-R <rom-img-file>",
                            "-l ",
                            "-S ",
                            "-B ",
                            "-x ",
                            "-P ",
                            "-2 ",
                            "-v ",
                            "-M -M -M",
                            "-r ",
                            "--query",
                            "--no-crc",
                            "--json",
                            "--verify=<file>, --verify [options] <file>",
                            "--card <addr>",
                            "--skip-current",
                            "--dry-run",
                            "--backup <dir>",
                            "--restore <path>",
                            "--force",
                            "--jobs <n>",
                            "--progress",
                            "--help",
                            "--version"})
        EXPECT_NE(r.out.find(std::string("\n  ") + opt), std::string::npos) << opt;
    r = nicflash(t.m, {"--version"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out.rfind("nicflash (kiv) ", 0), 0u) << r.out;
}

// The JSON document with its version field replaced by "X" (it carries the build's revision).
std::string doc(const std::string &out) {
    std::string s = out;
    size_t at = s.find("\"version\":\"");
    if (at != std::string::npos) {
        size_t end = s.find('"', at + 11);
        s.replace(at + 11, end - at - 11, "X");
    }
    return s;
}
const std::string kHead = "{\"program\":\"nicflash\",\"version\":\"X\",\"schema\":1,";

// The listing of the two cards of tq2, text and JSON: the EEPROM header, an erased FWL2 area, then a
// valid bundle with its CRC checked (or not, with --no-crc), and one whose CRC is wrong.
TEST(NicflashOps, Query) {
    Tq2 t;
    const std::string head1 = "0000:02:00.0 TQ XB-CARD-K1\n"
                              "  identity   PC=XB-CARD-10G-K1 SN=K1A00342 MAC=00:0d:4f:a0:03:42\n"
                              "  running    VXFW 4.1.7 (factory, 2009-03-02) (type 0)\n"
                              "  eeprom     2097152 bytes in sectors of 65536, header version 1\n"
                              "             first firmware area at 0x10000, FWL2 area at 0x100000, string "
                              "specs at 0x8000\n";
    const std::string head2 = "0000:03:00.0 TQ XB-CARD-K2\n"
                              "  identity   PC=XB-CARD-10G-K2 SN=K2B00117 MAC=00:0d:4f:b0:01:17\n"
                              "  running    VXFW 4.1.7 (factory, 2009-03-02) (type 1)\n"
                              "  eeprom     2097152 bytes in sectors of 65536, header version 1\n"
                              "             first firmware area at 0x10000, FWL2 area at 0x100000, string "
                              "specs at 0x8000\n";
    RunResult r = nicflash(t.m, {"--query"});
    EXPECT_EQ(r.out, head1 + "  fwl2       erased\n" + head2 + "  fwl2       erased\n");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);

    auto card_json = [](const char *addr, int type, const char *sn, const char *mac,
                        const std::string &fwl2) {
        std::string k = type ? "K2" : "K1";
        return std::string("{\"address\":\"") + addr + "\",\"generation\":\"TQ\",\"model\":\"XB-CARD-" + k +
               "\",\"identity\":{\"PC\":\"XB-CARD-10G-" + k + "\",\"SN\":\"" + sn + "\",\"MAC\":\"" + mac +
               "\"},\"running\":{\"type\":\"VXFW\",\"version\":\"4.1.7 (factory, "
               "2009-03-02)\",\"image_type\":" +
               std::to_string(type) +
               "},\"eeprom\":{\"size\":2097152,\"sector_size\":65536,\"header_version\":1,\"fwl1_offset\":"
               "65536,"
               "\"fwl2_offset\":1048576,\"string_specs_offset\":32768},\"fwl2\":" +
               fwl2 + ",\"result\":\"ok\"}";
    };

    ASSERT_EQ(nicflash(t.m, {t.path}).status, 0);
    // One byte of the second card's firmware changed in its EEPROM: the CRC no longer holds.
    {
        std::string st = t.m.state("03-00.0", "eeprom");
        Bytes ee = slurp(st);
        ee[kFwl2 + 0x1000] ^= 0x01;
        spill(st, ee);
    }
    uint32_t c1 = be32(&t.e1[t.e1.size() - 4]), c2 = be32(&t.e2[t.e2.size() - 4]);
    Bytes bad = t.e2;
    bad[0x1000] ^= 0x01;
    uint32_t want2 = bundle_crc(bad.data() + 4, (uint32_t)bad.size() - 8, 1);
    const std::string fw1 = "             firmware VXFW 5.0.2 (type 0), " + std::to_string(t.k1.size()) +
                            " bytes; no option ROM\n";
    const std::string fw2 = "             firmware VXFW 5.0.2 (type 1), " + std::to_string(t.k2.size()) +
                            " bytes; no option ROM\n";
    r = nicflash(t.m, {"--query"});
    EXPECT_EQ(r.out, head1 + "  fwl2       valid bundle of " + std::to_string(t.e1.size()) + " bytes, CRC " +
                         hex(c1, "0x%08x") + " (checked)\n" + fw1 + head2 + "  fwl2       INVALID: CRC " +
                         hex(c2, "0x%08x") + " where the bytes give " + hex(want2, "0x%08x") + "\n");
    EXPECT_EQ(r.status, 0);
    r = nicflash(t.m, {"--query", "--no-crc", "-s", "03:00.0"});
    EXPECT_EQ(r.out, head2 + "  fwl2       valid bundle of " + std::to_string(t.e2.size()) + " bytes, CRC " +
                         hex(c2, "0x%08x") + " (not checked: --no-crc)\n" + fw2);
    EXPECT_EQ(r.status, 0);

    auto fwl2_json = [](const Bytes &e, int type, size_t fwl, bool checked) {
        return "{\"state\":\"valid\",\"length\":" + std::to_string(e.size()) +
               ",\"crc\":" + std::to_string(be32(&e[e.size() - 4])) +
               ",\"crc_checked\":" + (checked ? "true" : "false") +
               ",\"legacy_form\":false,\"firmware\":{\"type\":\"VXFW\",\"version\":\"5.0.2\",\"image_"
               "type\":" +
               std::to_string(type) + ",\"length\":" + std::to_string(fwl) + "},\"option_rom\":null}";
    };
    r = nicflash(t.m, {"--query", "--json"});
    EXPECT_EQ(doc(r.out), kHead + "\"operation\":\"query\",\"cards\":[" +
                              card_json("0000:02:00.0", 0, "K1A00342", "00:0d:4f:a0:03:42",
                                        fwl2_json(t.e1, 0, t.k1.size(), true)) +
                              "," +
                              card_json("0000:03:00.0", 1, "K2B00117", "00:0d:4f:b0:01:17",
                                        "{\"state\":\"invalid\",\"reason\":\"CRC " + hex(c2, "0x%08x") +
                                            " where the bytes give " + hex(want2, "0x%08x") + "\"}") +
                              "],\"totals\":{\"cards\":2,\"ok\":2,\"failed\":0},\"result\":\"ok\"}\n");
    EXPECT_EQ(r.status, 0);
    r = nicflash(t.m, {"--query", "--json", "--no-crc", "-s", "02:00.0"});
    EXPECT_EQ(doc(r.out), kHead + "\"operation\":\"query\",\"cards\":[" +
                              card_json("0000:02:00.0", 0, "K1A00342", "00:0d:4f:a0:03:42",
                                        fwl2_json(t.e1, 0, t.k1.size(), false)) +
                              "],\"totals\":{\"cards\":1,\"ok\":1,\"failed\":0},\"result\":\"ok\"}\n");

    // An area erased but for the start of one sector (an erase that stopped after the first sector, or
    // before the last): its length word reads erased, as after a whole erase.
    for (uint32_t at : {kFwl2 + 0x10000, 0x1F0000u}) {
        std::string st = t.m.state("02-00.0", "eeprom");
        Bytes ee = slurp(st);
        std::fill(ee.begin() + kFwl2, ee.end(), 0xFF);
        ee[at] = 0x5A;
        spill(st, ee);
        for (const char *crc : {"--query", "--no-crc"}) {
            r = nicflash(t.m, {"--query", crc, "-s", "02:00.0"});
            EXPECT_EQ(r.out,
                      head1 + "  fwl2       partly erased: its first bytes are erased, later ones are not\n")
                << crc << " " << at;
        }
    }
    r = nicflash(t.m, {"--query", "--json", "-s", "02:00.0"});
    EXPECT_NE(
        r.out.find("\"fwl2\":{\"state\":\"partly erased\",\"reason\":\"its first bytes are erased, later "
                   "ones are not\"}"),
        std::string::npos)
        << r.out;
}

std::string bundle_line(const Bytes &e) {
    return "Bundle sz=" + std::to_string(e.size() - 8) + ", crc32=" + hex(be32(&e[e.size() - 4]), "0x%08x") +
           "\n";
}

// --verify compares without writing: equal on the card programmed, different on the other (which holds an
// older bundle) with the first differing offsets, status 0 only when all are equal. --skip-current then
// leaves the programmed card alone (no erase) and programs the other.
TEST(NicflashOps, VerifyAndSkipCurrent) {
    Tq2 t;
    program_older(t.m, "03-00.0", 1);
    ASSERT_EQ(nicflash(t.m, {"-b", "0", t.path}).status, 0);
    Bytes before1 = t.m.eeprom("02-00.0"), before2 = t.m.eeprom("03-00.0");
    uint32_t diffs = 0;
    std::string first;
    for (uint32_t i = 0; i < t.e2.size(); i++)
        if (t.e2[i] != before2[kFwl2 + i] && diffs++ < 8) first += (first.empty() ? "" : ", ") + hex(i);
    const std::string head1 = card_head("02:00.0", kK1Strings) + "Comparing with image: (XB-CARD*-K1) VXFW" +
                              kVersion + "\n" + bundle_line(t.e1);
    const std::string head2 = card_head("03:00.0", kK2Strings) + "Comparing with image: (XB-CARD*-K2) VXFW" +
                              kVersion + "\n" + bundle_line(t.e2);
    const std::string equal1 = "0000:02:00.0: FWL2 equals the bundle (len=" + std::to_string(t.e1.size()) +
                               ", crc32=" + hex(be32(&t.e1[t.e1.size() - 4]), "0x%08x") + ")\n";
    RunResult r = nicflash(t.m, {"--verify", t.path});
    EXPECT_EQ(r.out, equal1 + "0000:03:00.0: FWL2 differs from the bundle in " + std::to_string(diffs) +
                         " of " + std::to_string(t.e2.size()) + " bytes, first at bundle offsets " + first +
                         ", ...\n");
    EXPECT_EQ(r.err, head1 + head2);
    EXPECT_EQ(r.status, 1);
    r = nicflash(t.m, {"--verify", t.path, "-s", "02:00.0"});
    EXPECT_EQ(r.out, equal1);
    EXPECT_EQ(r.status, 0);
    // The file as --verify=FILE, or as the last operand after the options (as an upgrade takes it); a
    // partial address selects every card it matches, as a run that only reads.
    const std::string diff2 = "0000:03:00.0: FWL2 differs from the bundle in " + std::to_string(diffs) +
                              " of " + std::to_string(t.e2.size()) + " bytes, first at bundle offsets " +
                              first + ", ...\n";
    struct Order {
        std::vector<std::string> args;
        std::string out;
        int status;
    } orders[] = {
        {{"--verify=" + t.path, "-s", "02:00.0"}, equal1, 0},
        {{"--verify", "-s", "02:00.0", t.path}, equal1, 0},
        {{"-s", "02:00.0", "--verify", t.path}, equal1, 0},
        {{"--verify", "-s", "02:", t.path}, equal1, 0},
        {{"--verify", "--card", "03:00", t.path}, diff2, 1},
        {{"--verify", "-s", "00.0", t.path}, equal1 + diff2, 1},
        {{"--verify", "-s", "0000:*:00.0,02:00.0", "--card", "2:0.0", t.path}, equal1 + diff2, 1},
    };
    for (auto &o : orders) {
        SCOPED_TRACE(o.args[0] + " " + o.args[1] + " " + o.args[2]);
        r = nicflash(t.m, o.args);
        EXPECT_EQ(r.out, o.out);
        EXPECT_EQ(r.status, o.status) << r.err;
    }
    // With a feature option between --verify and the file: a bundle with that bit, which no card holds.
    r = nicflash(t.m, {"--verify", "-S", "-s", "02:00.0", t.path});
    EXPECT_EQ(r.out.rfind("0000:02:00.0: FWL2 differs from the bundle", 0), 0u) << r.out << r.err;
    EXPECT_EQ(r.status, 1);
    const Order refused[] = {
        {{"--verify"}, "nicflash: --verify needs an image file: --verify=FILE, or the file last\n", 1},
        {{"--verify", "-s", "02:00.0"},
         "nicflash: --verify needs an image file: --verify=FILE, or the file last\n",
         1},
        {{"--verify", t.path, t.path}, "nicflash: --verify takes one image file, the last operand\n", 1},
        {{"--verify=" + t.path, t.path}, "nicflash: --verify takes no image file\n", 1},
        {{"--ver", t.path}, bin_path("nicflash") + ": unrecognized option '--ver'\n", 1},
        {{"--verif=" + t.path}, bin_path("nicflash") + ": unrecognized option '--verif=" + t.path + "'\n", 1},
    };
    for (auto &o : refused) {
        SCOPED_TRACE(o.args[0]);
        r = nicflash(t.m, o.args);
        EXPECT_EQ(r.err, o.out + kUsage);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.status, 1);
    }
    r = nicflash(t.m, {"--verify", t.path, "-s", "02:00.0", "--json"});
    EXPECT_EQ(doc(r.out),
              kHead + "\"operation\":\"verify\",\"file\":\"" + t.path +
                  "\",\"cards\":[{\"address\":\"0000:02:00.0\",\"model\":\"XB-CARD-K1\",\"old_version\":"
                  "\"4.1.7 (factory, 2009-03-02)\",\"new_version\":\"5.0.2\",\"bundle_length\":" +
                  std::to_string(t.e1.size()) + ",\"crc\":" + std::to_string(be32(&t.e1[t.e1.size() - 4])) +
                  ",\"differing_bytes\":0,\"first_differences\":[],\"result\":\"equal\"}],\"totals\":{"
                  "\"cards\":1,\"equal\":1,\"different\":0,\"failed\":0},\"result\":\"ok\"}\n");
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(t.m.eeprom("02-00.0") == before1);
    EXPECT_TRUE(t.m.eeprom("03-00.0") == before2);

    r = nicflash(t.m, {"--skip-current", t.path});
    EXPECT_EQ(r.out, "2 Quorbel devices found\n");
    EXPECT_EQ(normalized(r.err),
              card_head("02:00.0", kK1Strings) + upgrading(0, kVersion) + bundle_lines(t.e1, false, false) +
                  "FWL2 of 02:00.0 already holds this bundle: skipped\n\n" + card2(t.e2) + ok_end(2));
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(t.m.eeprom("02-00.0") == before1);
    expect_fwl2(t.m.eeprom("03-00.0"), t.e2);
}

// A bundle without firmware for the K2, on cards that hold older bundles: the dry run reports the second
// card's refusal after checking the first, and erases nothing; an upgrade with --json programs the first,
// reports the second as refused, and keeps standard error as the run without it.
TEST(NicflashOps, DryRunAndJsonResults) {
    Tq2 t(false);
    program_older(t.m, "02-00.0", 0);
    program_older(t.m, "03-00.0", 1);
    Bytes before1 = t.m.eeprom("02-00.0"), before2 = t.m.eeprom("03-00.0");
    const std::string refusal = t.path + "(XB-CARD-K1) does not match device 03:00.0 (XB-CARD-K2)";
    RunResult r = nicflash(t.m, {"--dry-run", t.path});
    EXPECT_EQ(r.out, "2 Quorbel devices found\n");
    EXPECT_EQ(normalized(r.err),
              card_head("02:00.0", kK1Strings) + upgrading(0, kVersion) + bundle_lines(t.e1, true) +
                  "Dry run: 02:00.0 passed every check; 1 sectors from 0x100000 would be "
                  "erased\n\n" +
                  card_head("03:00.0", kK2Strings) + "ERROR:kiv_upgrade.cpp:N:" + refusal +
                  "\n\nDry run: 1 of 2 devices refused; nothing was erased\n\t0000:03:00.0: " + refusal +
                  "\n");
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(t.m.eeprom("02-00.0") == before1);
    EXPECT_TRUE(t.m.eeprom("03-00.0") == before2);

    Tq2 plain(false);
    RunResult p = nicflash(plain.m, {t.path});
    r = nicflash(t.m, {"--json", t.path});
    // The same lines, but for the command to run again, which keeps --json.
    std::string err = normalized(r.err);
    if (size_t at = err.find(" --json "); at != std::string::npos) err.erase(at, 7);
    EXPECT_EQ(err, normalized(p.err));
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(
        doc(r.out),
        kHead + "\"operation\":\"upgrade\",\"file\":\"" + t.path +
            "\",\"cards\":[{\"address\":\"0000:02:00.0\",\"model\":\"XB-CARD-K1\",\"old_version\":\"4.1.7 "
            "(factory, 2009-03-02)\",\"new_version\":\"5.0.2\",\"bundle_length\":" +
            std::to_string(t.e1.size()) + ",\"crc\":" + std::to_string(be32(&t.e1[t.e1.size() - 4])) +
            ",\"sectors_erased\":1,\"result\":\"programmed\"},{\"address\":\"0000:03:00.0\",\"model\":"
            "\"XB-CARD-K2\",\"old_version\":\"4.1.7 (factory, "
            "2009-03-02)\",\"result\":\"refused\",\"message\":\"" +
            refusal +
            "\"}],\"totals\":{\"cards\":2,\"programmed\":1,\"skipped\":0,\"refused\":1,\"failed\":0,"
            "\"not_started\":0},\"result\":\"failed\"}\n");
    expect_fwl2(t.m.eeprom("02-00.0"), t.e1);
    EXPECT_TRUE(t.m.eeprom("03-00.0") == before2);

    // A file that does not load is still a complete document.
    spill(t.path, Bytes(100, 0));
    r = nicflash(t.m, {"--json", t.path});
    EXPECT_EQ(doc(r.out),
              kHead + "\"operation\":\"upgrade\",\"file\":\"" + t.path +
                  "\",\"cards\":[],\"totals\":{\"cards\":0},\"result\":\"failed\",\"message\":\"" + t.path +
                  " is not a valid image (too small)\"}\n");
    EXPECT_EQ(normalized(r.err),
              "ERROR:kiv_image_load.cpp:N:" + t.path + " is not a valid image (too small)\n\n");
    EXPECT_EQ(r.status, 1);
}

// Backups before an upgrade, then restores: matched by SN and MAC whatever the file is called, another
// card's backup refused without --force, sectors already equal skipped, and the EEPROM back byte for
// byte. The cards hold older bundles before, so a restore that only erased would leave other bytes. A
// 256 KiB EEPROM keeps the whole-EEPROM reads short.
TEST(NicflashOps, BackupAndRestore) {
    Tq2 t(true, "eeprom_size = 0x40000\n");
    constexpr uint32_t fwl2 = 0x20000;
    Bytes old1 = program_older(t.m, "02-00.0", 0), old2 = program_older(t.m, "03-00.0", 1);
    Bytes before1 = t.m.eeprom("02-00.0"), before2 = t.m.eeprom("03-00.0");
    std::string dir = t.m.file("saved");
    std::string f1 = dir + "/0000:02:00.0.eeprom", f2 = dir + "/0000:03:00.0.eeprom";
    auto crc = [](const Bytes &b) { return hex((uint32_t)crc32(0, b.data(), (uInt)b.size()), "0x%08x"); };
    RunResult r = nicflash(t.m, {"--backup", dir, t.path});
    EXPECT_EQ(r.out, "2 Quorbel devices found\n");
    EXPECT_EQ(normalized(r.err),
              "Saving EEPROM of 02:00.0 (262144 bytes)\nSaved EEPROM of 02:00.0 to " + f1 + " (crc32=" +
                  crc(before1) + ")\nSaving EEPROM of 03:00.0 (262144 bytes)\nSaved EEPROM of 03:00.0 to " +
                  f2 + " (crc32=" + crc(before2) + ")\n" + card_head("02:00.0", kK1Strings) +
                  upgrading(0, kVersion) + card_write("02:00.0", t.e1, fwl2) +
                  card_head("03:00.0", kK2Strings) + upgrading(1, kVersion) +
                  card_write("03:00.0", t.e2, fwl2) + ok_end(2));
    EXPECT_EQ(r.status, 0);
    std::string head1 = "KIV-EEPROM-BACKUP 1\naddress: 0000:02:00.0\nmodel: XB-CARD-K1\nsn: K1A00342\nmac: "
                        "00:0d:4f:a0:03:42\nsize: 262144\ncrc32: " +
                        crc(before1) + "\n\n";
    EXPECT_EQ(read_file(f1), head1 + std::string(before1.begin(), before1.end()));
    Bytes programmed2 = t.m.eeprom("03-00.0");

    // The first card's backup is not the second card's: that card is left alone, and with no card of
    // the backup among the selected ones the run fails.
    r = nicflash(t.m, {"--restore", f1, "-s", "03:00.0"});
    EXPECT_EQ(normalized(r.err),
              "\nLeaving 03:00.0 alone: backup " + f1 +
                  " is of an XB-CARD-K1, the card an XB-CARD-K2\nnicflash: no selected card "
                  "is the one backup " +
                  f1 + " was taken from\n");
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(t.m.eeprom("03-00.0") == programmed2);

    // Whatever the files are called, each card gets its own backup back.
    std::filesystem::rename(f1, dir + "/x.eeprom");
    std::filesystem::rename(f2, f1);
    std::filesystem::rename(dir + "/x.eeprom", f2);
    r = nicflash(t.m, {"--restore", dir});
    auto restored = [&](const char *dev, const std::string &from) {
        return std::string("\nRestoring FWL2 area of ") + dev + " from " + from +
               "\nerasing sector at addr " + hex(fwl2) + "\nErased sector " + hex(fwl2) +
               " in Nms\nRestored " + dev + ": 1 sectors written, 1 already equal\n\n";
    };
    EXPECT_EQ(normalized(r.err), restored("02:00.0", f2) + restored("03:00.0", f1));
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(t.m.eeprom("02-00.0") == before1);
    EXPECT_TRUE(t.m.eeprom("03-00.0") == before2);
    // The older bundles, written by the test, are back where they were.
    EXPECT_TRUE(std::equal(old1.begin(), old1.end(), t.m.eeprom("02-00.0").begin() + fwl2));
    EXPECT_TRUE(std::equal(old2.begin(), old2.end(), t.m.eeprom("03-00.0").begin() + fwl2));
}

} // namespace
