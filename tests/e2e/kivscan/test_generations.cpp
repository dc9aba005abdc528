// kivscan names each card's generation from the generation table.
#include <gtest/gtest.h>

#include "testutil.h"

#include <string>

namespace {

// kivscan's line for each generation's card, and for a card of the family of no known generation.
TEST(KivscanGenerations, FamilyLinePerGeneration) {
    struct Case {
        std::string card;
        const char *line;
    } cases[] = {
        {card("01:00.0", "cuv"), "\tVorn network card, CUV generation\n"},
        {card("01:00.0", "bry"), "\tVorn network card, BRY generation\n"},
        {card("01:00.0", "doq"), "\tVorn network card, DOQ generation\n"},
        {card("01:00.0", "doq", "revision = 4\n"), "\tVorn network card, DOQ generation\n"},
        {card("01:00.0", "doq", "revision = 6\n"), "\tVorn network card, DOQ generation\n"},
        {card("01:00.0", "tq"), "\tVorn network card, TQ generation (current)\n"},
        {card("01:00.0", "bry", "revision = 2\n"), "\tVorn network card of an unknown generation\n"},
        {card("01:00.0", "bry", "revision = 8\n"), "\tVorn network card of an unknown generation\n"},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.line);
        Machine m(kHost + c.card);
        RunResult r = m.run({"kivscan", "-v", "-s", "01:00.0"});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_NE(r.out.find(c.line), std::string::npos) << r.out;
        // One family line, no other.
        EXPECT_EQ(r.out.find("\tVorn network card"), r.out.rfind("\tVorn network card")) << r.out;
    }
}

} // namespace
