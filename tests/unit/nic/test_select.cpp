// Recognising the Vorn cards and selecting PCI functions.
#include <gtest/gtest.h>

#include "kiv.h"
#include "kiv_cli.h"
#include "kiv_internal.h"
#include "testutil.h"

#include <cstdlib>

namespace {

std::string function(const std::string &addr, unsigned vendor, unsigned device, unsigned rev) {
    char b[160];
    snprintf(
        b, sizeof b,
        "\n[[function]]\naddress = \"%s\"\nvendor = 0x%x\ndevice = 0x%x\nrevision = %u\nclass = 0x020000\n",
        addr.c_str(), vendor, device, rev);
    return b;
}

std::vector<std::string> names(pci_dev_t *devs, int n) {
    std::vector<std::string> v;
    for (int i = 0; i < n; i++) v.push_back(devs[i]->name);
    return v;
}

TEST(CardSelect, GenerationOfEachIdentity) {
    struct Id {
        unsigned vendor, device, rev;
        int plain, did12, vid1234; // generation by default, with KIV_H6_DID=0x0012, with KIV_H6_VID=0x1234
    } ids[] = {
        {0x10E8, 0x6C29, 1, KIV_CUV, KIV_CUV, KIV_CUV},
        {0x10E8, 0x6C29, 2, KIV_UNKNOWN, KIV_UNKNOWN, KIV_UNKNOWN},
        {0x10E8, 0x6C29, 3, KIV_BRY, KIV_BRY, KIV_BRY},
        {0x10E8, 0x6C29, 4, KIV_DOQ, KIV_DOQ, KIV_DOQ},
        {0x10E8, 0x6C29, 5, KIV_DOQ, KIV_DOQ, KIV_DOQ},
        {0x10E8, 0x6C29, 6, KIV_DOQ, KIV_DOQ, KIV_DOQ},
        {0x10E8, 0x6C29, 7, KIV_TQ, KIV_TQ, KIV_TQ},
        {0x10E8, 0x6C29, 8, KIV_UNKNOWN, KIV_UNKNOWN, KIV_UNKNOWN},
        {0x1E5A, 0x6C29, 3, KIV_BRY, KIV_BRY, 0},
        {0x1E5A, 0x0008, 1, KIV_TQ, 0, 0},
        {0x1E5A, 0x0009, 1, KIV_TQ, KIV_TQ, 0},
        {0x1E5A, 0x0012, 1, 0, KIV_TQ, 0},
        {0x10E8, 0x0008, 1, KIV_TQ, 0, KIV_TQ},
        {0x1234, 0x0008, 1, 0, 0, KIV_TQ},
        {0x8086, 0x6C29, 3, 0, 0, 0},
    };
    std::string toml = kHost;
    int slot = 0;
    for (auto &id : ids)
        toml += function("01:" + std::to_string(slot++) + ".0", id.vendor, id.device, id.rev);
    SimMachine m(toml);
    pci_access *pci = pci_alloc();
    pci_scan_bus(pci);
    struct Env {
        const char *var, *value;
        int Id::*expected;
    } envs[] = {{nullptr, nullptr, &Id::plain},
                {"KIV_H6_DID", "0x0012", &Id::did12},
                {"KIV_H6_VID", "1234", &Id::vid1234}};
    for (auto &e : envs) {
        if (e.var) setenv(e.var, e.value, 1);
        kiv_select_reset();
        pci_dev_t d = pci->devices->next; // after the host bridge
        for (auto &id : ids) {
            ASSERT_NE(d, nullptr);
            EXPECT_EQ(kiv_dev_nic_type(d), id.*e.expected)
                << (e.var ? e.var : "defaults") << " " << std::hex << id.vendor << ":" << id.device << " rev "
                << id.rev;
            d = d->next;
        }
        if (e.var) unsetenv(e.var);
    }
    kiv_select_reset();
}

TEST(CardSelect, ByGenerationIdentityAndSlot) {
    std::string toml = std::string(kHost) + "\n[[card]]\naddress = \"05:00.0\"\ntype = \"tq\"\n" +
                       "\n[[card]]\naddress = \"02:00.0\"\ntype = \"tq\"\n" +
                       "\n[[card]]\naddress = \"05:01.0\"\ntype = \"doq\"\n" +
                       function("05:02.0", 0x8086, 0x10d3, 0);
    SimMachine m(toml);
    pci_dev_t *devs;
    int n;
    kiv_criteria_t c;
    struct Case {
        kiv_criteria_type_t type;
        const char *str;
        int mask;
        std::vector<std::string> expected;
    } cases[] = {
        {PCI_SELECT_VORN_GENERATION, nullptr, KIV_TQ, {"02:00.0", "05:00.0"}},
        {PCI_SELECT_VORN_GENERATION, nullptr, KIV_BRY | KIV_DOQ, {"05:01.0"}},
        {PCI_SELECT_VORN_GENERATION, nullptr, KIV_UNKNOWN, {}},
        {PCI_SELECT_VORN_GENERATION, nullptr, 0, {}},
        {PCI_SELECT_ID, "8086:", 0, {"00:00.0", "05:02.0"}},
        {PCI_SELECT_ID, "10e8:6c29", 0, {"05:01.0"}},
        {PCI_SELECT_SLOT, "5:", 0, {"05:00.0", "05:01.0", "05:02.0"}},
        {PCI_SELECT_SLOT, "0:0.0", 0, {"00:00.0"}},
        {PCI_SELECT_SLOT, "junk", 0, {"00:00.0", "02:00.0", "05:00.0", "05:01.0", "05:02.0"}},
        {(kiv_criteria_type_t)7, nullptr, 0, {"00:00.0", "02:00.0", "05:00.0", "05:01.0", "05:02.0"}},
    };
    for (auto &k : cases) {
        std::string text = k.str ? k.str : "";
        if (k.type == PCI_SELECT_VORN_GENERATION)
            c.mask = k.mask;
        else
            c.str = text.data();
        kiv_select(k.type, c, &devs, &n);
        EXPECT_EQ(names(devs, n), k.expected) << k.type << " " << text << " " << k.mask;
        if (k.expected.empty()) {
            EXPECT_EQ(devs, nullptr);
        }
        free(devs);
    }
    EXPECT_EQ(kiv_nic_count(KIV_TQ), 2);
    EXPECT_EQ(kiv_nic_count(KIV_BRY | KIV_DOQ | KIV_TQ), 3);
}

TEST(CardSelect, NoCardsCountsZero) {
    SimMachine m(preset_toml("basic"));
    EXPECT_EQ(kiv_nic_count(KIV_BRY | KIV_DOQ | KIV_TQ), 0);
}

// The PCI address of the programs' options: [DOMAIN:]BUS:DEV.FN, hexadecimal, each field in its range.
TEST(CardSelect, AddressText) {
    struct Case {
        const char *text;
        int rc;
        kiv_pci_addr a;
    } cases[] = {
        {"02:00.0", 0, {0, 2, 0, 0}},
        {"0000:05:1f.7", 0, {0, 5, 0x1F, 7}},
        {"ffff:FF:1F.7", 0, {0xFFFF, 0xFF, 0x1F, 7}},
        {"2:0.1", 0, {0, 2, 0, 1}},
        {"1:2:00.0", 0, {1, 2, 0, 0}},
        {"02:20.0", -1, {}},  // device past 1f
        {"02:00.8", -1, {}},  // function past 7
        {"02:00.00", -1, {}}, // the function is one digit
        {"100:00.0", -1, {}}, // a bus of three digits
        {"10000:02:00.0", -1, {}},
        {"1:2:3:00.0", -1, {}},
        {"02:00", -1, {}},
        {"0200.0", -1, {}},
        {":00.0", -1, {}},
        {"02:.0", -1, {}},
        {"02:00.", -1, {}},
        {"0x2:00.0", -1, {}},
        {"02:00.0 ", -1, {}},
        {"", -1, {}},
    };
    for (auto &c : cases) {
        kiv_pci_addr a = {9, 9, 9, 9};
        EXPECT_EQ(kiv_parse_pci_addr(c.text, &a), c.rc) << c.text;
        kiv_pci_addr want = c.rc == 0 ? c.a : kiv_pci_addr{9, 9, 9, 9};
        EXPECT_EQ(a.domain, want.domain) << c.text;
        EXPECT_EQ(a.bus, want.bus) << c.text;
        EXPECT_EQ(a.dev, want.dev) << c.text;
        EXPECT_EQ(a.fn, want.fn) << c.text;
    }
}

// The list of cards present that refusals print fills the buffer given: a list that fits is whole; one
// that does not (by one byte, or by many) ends in "..." at the buffer's last bytes.
TEST(CardSelect, CardsPresentFitOrAreMarkedCut) {
    pci_dev a{}, b{};
    a.bus = 2;
    b.bus = 3;
    b.func = 1;
    pci_dev_t devs[] = {&a, &b};
    const std::string whole = "Quorbel cards present: 0000:02:00.0, 0000:03:00.1";
    for (size_t len :
         {whole.size() + 10, whole.size() + 1, whole.size(), whole.size() - 1, (size_t)26, (size_t)5}) {
        SCOPED_TRACE(len);
        std::vector<char> buf(len + 8, 'x');
        kiv_cards_present(devs, 2, buf.data(), len);
        std::string got = buf.data();
        if (len > whole.size()) {
            EXPECT_EQ(got, whole);
        } else {
            EXPECT_EQ(got.size(), len - 1);
            EXPECT_EQ(got, whole.substr(0, len - 4) + "...");
        }
        EXPECT_EQ(buf[len], 'x'); // nothing past the buffer
    }
    char none[64];
    kiv_cards_present(devs, 0, none, sizeof none);
    EXPECT_STREQ(none, "no Quorbel card is present");
}

// Addresses whole and partial, as lspci -s takes them: a field left out (or "*") matches any value, the
// domain left out is 0000; widths and ranges as the whole address has them.
TEST(CardSelection, AddressPatterns) {
    struct Case {
        const char *text;
        int rc;
        kiv_pci_pattern p;
        const char *shown;
    } cases[] = {
        {"02:00.0", 0, {0, 2, 0, 0}, "0000:02:00.0"},
        {"0000:05:1f.7", 0, {0, 5, 0x1F, 7}, "0000:05:1f.7"},
        {"02:", 0, {0, 2, -1, -1}, "0000:02:"},
        {"02:00", 0, {0, 2, 0, -1}, "0000:02:00"},
        {"0000:02:00", 0, {0, 2, 0, -1}, "0000:02:00"},
        {"ABCD:02:", 0, {0xABCD, 2, -1, -1}, "abcd:02:"},
        {"02:00.", 0, {0, 2, 0, -1}, "0000:02:00"},
        {"00.0", 0, {0, -1, 0, 0}, "0000:*:00.0"},
        {".1", 0, {0, -1, -1, 1}, "0000:*:*.1"},
        {"*:*:03", 0, {-1, -1, 3, -1}, "*:*:03"},
        {"5", 0, {0, -1, 5, -1}, "0000:*:05"},
        {"", -1, {}, ""},
        {"02:20.0", -1, {}, ""},
        {"02:00.8", -1, {}, ""},
        {"02:00.00", -1, {}, ""},
        {"100:", -1, {}, ""},
        {"10000:02:00", -1, {}, ""},
        {"1:2:3:00.0", -1, {}, ""},
        {"02:00.0.1", -1, {}, ""},
        {"0x2:", -1, {}, ""},
        {"02:00.0 ", -1, {}, ""},
        {"02-00", -1, {}, ""},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.text);
        kiv_pci_pattern p = {9, 9, 9, 9};
        ASSERT_EQ(kiv_parse_pci_pattern(c.text, &p), c.rc);
        if (c.rc != 0) {
            EXPECT_EQ(p.domain, 9);
            continue;
        }
        EXPECT_EQ(p.domain, c.p.domain);
        EXPECT_EQ(p.bus, c.p.bus);
        EXPECT_EQ(p.dev, c.p.dev);
        EXPECT_EQ(p.fn, c.p.fn);
        char t[64];
        kiv_pci_pattern_text(&p, t, sizeof t);
        EXPECT_STREQ(t, c.shown);
        EXPECT_EQ(kiv_pci_pattern_whole(&p), c.p.domain >= 0 && c.p.bus >= 0 && c.p.dev >= 0 && c.p.fn >= 0);
    }
    // Lists: every item parsed, a bad item anywhere refuses the list.
    kiv_pci_pattern l[4];
    int n = 0;
    EXPECT_EQ(kiv_parse_pci_patterns("02:,03:00.0", l, 4, &n), 0);
    EXPECT_EQ(n, 2);
    EXPECT_EQ(l[1].bus, 3);
    for (const char *bad : {"02:,", ",02:", "02:,,03:", "02:,zz", "1,2,3,4,5"}) {
        n = 0;
        EXPECT_EQ(kiv_parse_pci_patterns(bad, l, 4, &n), -1) << bad;
    }
}

// The one selection of every program: the cards the addresses name, each once, in the order named; a
// partial address takes every card it matches, or, when each must name one card, refuses one that names
// several (naming them); an address that names none is refused with the cards present.
TEST(CardSelection, MatchingCards) {
    const kiv_pci_addr cards[] = {{0, 2, 0, 0}, {0, 2, 0, 1}, {0, 3, 0, 0}, {0, 5, 1, 0}};
    const char *present = "Quorbel cards present: 0000:02:00.0, 0000:02:00.1, 0000:03:00.0, 0000:05:01.0";
    struct Case {
        const char *list;
        int flags;
        std::vector<int> ranks; // or the error
        std::string err;
    } cases[] = {
        {"03:00.0", 0, {2}, ""},                              // whole
        {"03:00.0", KIV_MATCH_ONE, {2}, ""},                  // whole, one card needed
        {"0000:05:01.0", KIV_MATCH_ONE, {3}, ""},             // the last card
        {"02:", 0, {0, 1}, ""},                               // a bus: both functions
        {"03:", KIV_MATCH_ONE, {2}, ""},                      // a bus with one card
        {"05:01", KIV_MATCH_ONE, {3}, ""},                    // bus and device
        {"0000:03:00", KIV_MATCH_ONE, {2}, ""},               // domain, bus and device
        {"00.0", 0, {0, 2}, ""},                              // any bus
        {"03:00.0,02:", 0, {2, 0, 1}, ""},                    // the order named
        {"02:00.1,02:", 0, {1, 0}, ""},                       // a card named twice, once
        {"03:00.0,3:0.0,0000:03:00", KIV_MATCH_ONE, {2}, ""}, // the same card three ways
        {"02:",
         KIV_MATCH_ONE,
         {},
         "0000:02: matches 2 Quorbel cards: 0000:02:00.0, 0000:02:00.1; give the whole address of one"},
        {"03:00.0,00.0",
         KIV_MATCH_ONE,
         {},
         "0000:*:00.0 matches 2 Quorbel cards: 0000:02:00.0, 0000:03:00.0; give the whole address of one"},
        {"04:", 0, {}, std::string("no Quorbel card at 0000:04:\n") + present},
        {"02:00.0,06:00.0", 0, {}, std::string("no Quorbel card at 0000:06:00.0\n") + present},
        {"0001:02:00.0", 0, {}, std::string("no Quorbel card at 0001:02:00.0\n") + present},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.list);
        kiv_pci_pattern pats[8];
        int np = 0;
        ASSERT_EQ(kiv_parse_pci_patterns(c.list, pats, 8, &np), 0);
        int ranks[4] = {-1, -1, -1, -1}, nr = -1;
        kiv_err_t err;
        kiv_err_clear(&err);
        int rc = kiv_match_cards(cards, 4, pats, np, c.flags, ranks, &nr, &err);
        if (!c.err.empty()) {
            EXPECT_EQ(rc, -1);
            EXPECT_EQ(std::string(err.text), c.err);
            EXPECT_EQ(nr, 0);
            continue;
        }
        EXPECT_EQ(rc, 0) << err.text;
        EXPECT_EQ(std::vector<int>(ranks, ranks + std::max(nr, 0)), c.ranks);
    }
    // No card at all.
    kiv_pci_pattern p;
    ASSERT_EQ(kiv_parse_pci_pattern("02:", &p), 0);
    int r[1], nr = 0;
    kiv_err_t err;
    EXPECT_EQ(kiv_match_cards(cards, 0, &p, 1, 0, r, &nr, &err), -1);
    EXPECT_STREQ(err.text, "no Quorbel card at 0000:02:\nno Quorbel card is present");
}

} // namespace
