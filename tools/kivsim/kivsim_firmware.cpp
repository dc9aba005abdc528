// kivsim firmware and power: the cards' firmware.
#include "card_tq.h"
#include "kiv.h"
#include "kiv_cli.h"
#include "kivsim.h"
#include "sim.h"

#include <cstdio>
#include <cstring>
#include <string>

using kivsim::Machine;

// Reports what each TQ card of a machine runs and the state of its FWL2 bundle, after a power
// cycle when asked. firmware() loads the machine, passes over other cards, and for each TQ card
// prints a board line, then print_running, then print_fwl2. load_or_report also serves kivsim
// qemu.
static const char *source_text(kivsim::TqCard::Source s) {
    using S = kivsim::TqCard::Source;
    switch (s) {
    case S::Factory: return "the factory firmware (the boot code's copy)";
    case S::FirstArea: return "the factory firmware (first firmware area)";
    case S::Fwl2: return "the FWL2 bundle";
    case S::Handoff: return "SRAM, handed over (until the next power cycle)";
    default: return "nothing";
    }
}

// One line: what the card runs and where it came from.
static void print_running(const kivsim::TqCard &tq) {
    kivsim::fw::Identity id;
    std::vector<std::string> strings;
    std::string why;
    // On false, why holds the reason and id is not used.
    if (!tq.running(id, &strings, &why)) {
        printf("  running   nothing: %s\n", why.c_str());
        return;
    }
    printf("  running   %s, from %s\n", kiv_escaped(id.describe()).c_str(), source_text(tq.source()));
    if (!strings.empty()) {
        printf("           ");
        for (auto &s : strings) printf(" %s", kiv_escaped(s).c_str());
        printf("\n");
    }
}

static void print_fwl2(kivsim::TqCard &tq) {
    uint32_t off = 0;
    // Fills off as well, so it has to run before the offset is printed.
    kivsim::fw::Bundle b = tq.fwl2(&off);
    printf("  FWL2      at 0x%x: ", off);
    // The state decides which fields are read: why for an invalid bundle, sizes, CRC and identity
    // for a valid one.
    switch (b.state) {
    case kivsim::fw::Bundle::Erased: printf("erased\n"); break;
    case kivsim::fw::Bundle::Invalid: printf("INVALID bundle: %s\n", b.why.c_str()); break;
    case kivsim::fw::Bundle::Valid:
        printf("valid bundle of %u bytes, CRC 0x%08x%s\n", b.size, b.crc, b.legacy ? " (legacy form)" : "");
        printf("            firmware %s, %u bytes; ", kiv_escaped(b.id.describe()).c_str(), b.fwl_size);
        if (b.rom_sz)
            printf("option ROM of %u bytes\n", b.rom_sz);
        else
            printf("no option ROM\n");
        break;
    }
}

std::unique_ptr<Machine> load_or_report(const std::string &dir) {
    std::string err;
    auto m = Machine::load(dir, &err);
    if (!m) fprintf(stderr, "kivsim: %s\n", err.c_str());
    return m;
}

int firmware(const std::string &dir, bool power) {
    auto m = load_or_report(dir);
    if (!m) return 1;
    int shown = 0;
    for (auto &card : m->cards()) {
        kivsim::TqCard *tq = card->as_tq();
        if (!tq) continue;
        // Must precede the printing, so that the report shows what the card runs after the cycle.
        if (power) tq->power_cycle();
        // Models count from 0, so model 0 prints as K1.
        printf("%s XB-CARD-K%d board\n", card->fn().name().c_str(), tq->model() + 1);
        print_running(*tq);
        print_fwl2(*tq);
        shown++;
    }
    // A machine without a TQ card counts as a failure, even for power.
    if (!shown) {
        fprintf(stderr, "kivsim: the machine has no TQ card\n");
        return 1;
    }
    return 0;
}
