// Recognising the Vorn cards and selecting PCI functions.
#include <gtest/gtest.h>

#include "kiv.h"
#include "kiv_cli.h"
#include "kiv_internal.h"
#include "testutil.h"

#include <cstdlib>

namespace {

// Describes simulated machines as TOML text and checks which of their PCI functions the library
// takes for Vorn cards, how its selection filters them, and how an address typed by a user is
// parsed. Bare functions come from function(), which sets the identity fields directly, and cards
// come from card tables. Recognition also depends on two environment variables, so the tests call
// kiv_select_reset() after changing them and again at the end. The address cases need no machine.
std::string function(const std::string &addr, unsigned vendor, unsigned device, unsigned rev) {
    char b[160];
    snprintf(
        b, sizeof b,
        "\n[[function]]\naddress = \"%s\"\nvendor = 0x%x\ndevice = 0x%x\nrevision = %u\nclass = 0x020000\n",
        addr.c_str(), vendor, device, rev);
    return b;
}

// Keeps the order of the array, so comparing the result also checks the order of a selection. With
// n at 0 the pointer is not touched and may be null.
std::vector<std::string> names(pci_dev_t *devs, int n) {
    std::vector<std::string> v;
    for (int i = 0; i < n; i++) v.push_back(devs[i]->name);
    return v;
}

TEST(CardSelect, GenerationOfEachIdentity) {
    struct Id {
        unsigned vendor, device, rev;
        // An override replaces the default identity instead of adding to it: with
        // KIV_H6_DID=0x0012, device 0x0008 drops from KIV_TQ to 0 and 0x0012 rises to KIV_TQ,
        // while 0x0009 keeps its generation.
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
    // The slots are written in decimal, 0 to 14. Read as hexadecimal they still ascend and stay
    // below 1f, so the functions are listed in the order of ids.
    for (auto &id : ids)
        toml += function("01:" + std::to_string(slot++) + ".0", id.vendor, id.device, id.rev);
    SimMachine m(toml);
    pci_access *pci = pci_alloc();
    pci_scan_bus(pci);
    struct Env {
        const char *var, *value;
        // A pointer to member picks the column of ids that holds the expected generations for this
        // environment.
        int Id::*expected;
    } envs[] = {{nullptr, nullptr, &Id::plain},
                {"KIV_H6_DID", "0x0012", &Id::did12},
                {"KIV_H6_VID", "1234", &Id::vid1234}};
    for (auto &e : envs) {
        if (e.var) setenv(e.var, e.value, 1);
        // The reset follows setenv, so that nothing kept from the previous pass decides this one.
        kiv_select_reset();
        pci_dev_t d = pci->devices->next; // after the host bridge
        for (auto &id : ids) {
            ASSERT_NE(d, nullptr);
            EXPECT_EQ(kiv_dev_nic_type(d), id.*e.expected)
                << (e.var ? e.var : "defaults") << " " << std::hex << id.vendor << ":" << id.device << " rev "
                << id.rev;
            d = d->next;
        }
        // Each override is tested alone; a variable left set would also change the passes and
        // tests that follow.
        if (e.var) unsetenv(e.var);
    }
    // Drops what the last pass selected under KIV_H6_VID before another test runs in this process.
    kiv_select_reset();
}

TEST(CardSelect, ByGenerationIdentityAndSlot) {
    // The card at 05:00.0 is described before the one at 02:00.0, yet the expected lists ascend by
    // address. The plain function at 05:02.0 shows that generation selection leaves other devices
    // out.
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
        // Only the criterion that belongs to the type is set. The string is a local copy that
        // outlives the call, and a null str becomes an empty string, also for the unknown type 7,
        // which selects every function.
        if (k.type == PCI_SELECT_VORN_GENERATION)
            c.mask = k.mask;
        else
            c.str = text.data();
        kiv_select(k.type, c, &devs, &n);
        EXPECT_EQ(names(devs, n), k.expected) << k.type << " " << text << " " << k.mask;
        // A selection that matches nothing hands back a null array, which free() accepts.
        if (k.expected.empty()) {
            EXPECT_EQ(devs, nullptr);
        }
        // The array belongs to the caller; the devices it points to are not freed here.
        free(devs);
    }
    // The mask is a set of generations: two tq cards alone, three once the doq card's bit is
    // included.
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
        // The nines are a marker: a refused text must leave the caller's address as it was, so
        // they are expected back whenever rc is -1.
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

} // namespace
