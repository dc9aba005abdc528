// Every machine preset, as the presets' own table lists them (a new preset is tried with no edit here):
// kivsim lists it and creates it, kivscan lists every function the library finds on it, and nicflash
// --query answers for every TQ card on it and for nothing else.
#include <gtest/gtest.h>

#include "kiv.h"
#include "sim.h"
#include "testutil.h"

#include <set>

namespace {

// What the library sees of a machine, in-process: every function, and the TQ cards among them.
struct Seen {
    std::vector<std::string> functions;
    std::set<std::string> tq_cards;
};

Seen library_view(const std::string &toml) {
    SimMachine m(toml);
    kiv_pci_rescan();
    pci_access *pci = pci_alloc();
    pci_scan_bus(pci);
    Seen s;
    for (pci_dev_t d = pci->devices; d; d = d->next) {
        s.functions.push_back(d->name);
        if (kiv_dev_nic_type(d) == KIV_TQ) s.tq_cards.insert(std::string("0000:") + d->name);
    }
    return s;
}

// The environment a preset's summary says it needs ("needs KIV_MM_BASE=0xF0000000").
std::map<std::string, std::string> preset_env(const kivsim::Preset &p, const std::string &dir) {
    std::map<std::string, std::string> env = {{"KIV_SIM", dir}};
    std::string summary = p.summary;
    size_t at = summary.find("needs ");
    if (at != std::string::npos) {
        std::string var = summary.substr(at + 6, summary.find_first_of(" )", at + 6) - at - 6);
        size_t eq = var.find('=');
        if (eq != std::string::npos) env[var.substr(0, eq)] = var.substr(eq + 1);
    }
    return env;
}

std::vector<std::string> lines(const std::string &text) {
    std::vector<std::string> v;
    for (size_t at = 0, e; (e = text.find('\n', at)) != std::string::npos; at = e + 1)
        v.push_back(text.substr(at, e - at));
    return v;
}

TEST(KivsimPresets, EveryPresetIsListedInOrder) {
    RunResult r = run_program({"kivsim", "presets"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    std::vector<std::string> names, want;
    for (auto &l : lines(r.out)) names.push_back(l.substr(0, l.find(' ')));
    for (auto &p : kivsim::presets()) want.push_back(p.name);
    EXPECT_EQ(names, want);
    EXPECT_GE(want.size(), 2u);
}

TEST(KivsimPresets, EveryPresetBuildsAndItsCardsAnswer) {
    for (auto &p : kivsim::presets()) {
        SCOPED_TRACE(p.name);
        TempDir t;
        const std::string dir = t.file("m");
        RunResult r = run_program({"kivsim", "create", dir, p.name});
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, "created " + dir + " (" + p.name + ")\n");
        EXPECT_EQ(r.err, "");
        const Seen seen = library_view(p.toml);
        const auto env = preset_env(p, dir);

        // kivscan: a line per function, the ones the library finds, in its order.
        r = run_program({"kivscan"}, env);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.err, "");
        std::vector<std::string> listed;
        for (auto &l : lines(r.out))
            if (l.rfind("method: ", 0) != 0) listed.push_back(l.substr(0, l.find(' ')));
        EXPECT_EQ(listed, seen.functions);
        EXPECT_FALSE(listed.empty());

        // nicflash --query: a block for each TQ card, headed by its address; none where there is none.
        r = run_program({"nicflash", "--query"}, env);
        EXPECT_EQ(r.status, 0) << r.err;
        std::set<std::string> answered;
        for (auto &l : lines(r.out))
            if (l.rfind("0000:", 0) == 0) answered.insert(l.substr(0, l.find(' ')));
        EXPECT_EQ(answered, seen.tq_cards);
        if (seen.tq_cards.empty()) {
            EXPECT_EQ(r.out, "");
            EXPECT_EQ(r.err, "nicflash: no Quorbel card found\n");
        }
        EXPECT_EQ(take_faults(dir), "");
    }
}

} // namespace
