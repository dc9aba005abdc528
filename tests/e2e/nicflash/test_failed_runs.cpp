// End-to-end tests of a run that writes and fails on a card in the middle: after the failure's own line,
// every card's state (programmed, failed and why, not started) and one line of what to do next, which
// names the backup to restore when one was taken; serially and with --jobs.
#include "test_nicflash_util.h"

#include <algorithm>
#include <filesystem>
#include <iostream>

namespace {

using namespace nftest;

std::string card(int i) {
    return hex((uint32_t)i + 2, "0000:%02x:00.0");
}
std::string dev(int i) {
    return hex((uint32_t)i + 2, "%02x-00.0");
}

// What follows the failure's own line in a run of 4 cards whose second (03:00.0) fails.
struct FailCase {
    const char *name;
    std::vector<std::string> args; // before the image file; BACKUPS is the backup directory
    std::string odd;               // the second card's fault
    std::string tail;              // standard error from "Programming stopped", @F the image, @B the backup
    std::vector<int> written;      // the cards whose FWL2 area holds the new bundle afterwards
};

TEST(NicflashFailedRuns, StatesAndNextStepAfterAFailure) {
    const std::string never_erases = "eeprom_never_erases = [0x100000]\n";
    const std::string stopped = "the run stopped before this card: its EEPROM is as it was";
    const std::string erase = "Cannot erase sector at addr 0x100000, reread=0x0, retries=500";
    const FailCase cases[] = {
        {"serial, no backup",
         {},
         never_erases,
         "Programming stopped after a failure:\n\t" + card(0) + ": programmed\n\t" + card(1) +
             ": failed: " + erase + "\n\t" + card(2) + ": not_started: " + stopped + "\n\t" + card(3) +
             ": not_started: " + stopped + "\nNext: power-cycle the host, then run it again on " + card(1) +
             ": nicflash -s " + card(1) + " @F; " + card(2) + ", " + card(3) +
             " were not "
             "written; once the cause is mended: nicflash -s " +
             card(2) + "," + card(3) + " @F\n",
         {0}},
        {"serial, with a backup",
         {"--backup", "BACKUPS"},
         never_erases,
         "Programming stopped after a failure:\n\t" + card(0) + ": programmed\n\t" + card(1) +
             ": failed: " + erase + "\n\t" + card(2) + ": not_started: " + stopped + "\n\t" + card(3) +
             ": not_started: " + stopped + "\nNext: power-cycle the host, then restore " + card(1) +
             " from the backup taken before it: nicflash -s " + card(1) + " --restore @B; " + card(2) + ", " +
             card(3) + " were not written; once the cause is mended: nicflash -s " + card(2) + "," + card(3) +
             " --backup @D @F\n",
         {0}},
        {"--jobs 4, with a backup",
         {"--jobs", "4", "--backup", "BACKUPS"},
         never_erases,
         "Programming stopped after a failure:\n\t" + card(0) + ": programmed\n\t" + card(1) +
             ": failed: " + erase + "\n\t" + card(2) + ": programmed\n\t" + card(3) +
             ": programmed\nNext: power-cycle the "
             "host, then restore " +
             card(1) + " from the backup taken before it: nicflash -s " + card(1) + " --restore @B\n",
         {0, 2, 3}},
        // A refusal writes nothing: the advice is to run again once the cause is mended.
        {"serial, a refusal",
         {"-s", card(0) + "," + card(1) + "," + card(2) + "," + card(3)},
         "K2",
         "Programming stopped after a failure:\n\t" + card(0) + ": programmed\n\t" + card(1) +
             ": refused: @F(XB-CARD-K1) does not match device 03:00.0 (XB-CARD-K2)\n\t" + card(2) +
             ": not_started: " + stopped + "\n\t" + card(3) + ": not_started: " + stopped +
             "\nNext: " + card(1) + ", " + card(2) + ", " + card(3) +
             " were not written; once the cause "
             "is mended: nicflash -s " +
             card(1) + "," + card(2) + "," + card(3) + " @F\n",
         {0}},
    };
    Bytes fw = firmware(0, kVersion);
    Bundle b;
    b.fwl[0] = fw;
    Bytes e = eeprom_bundle(fw, {}, 0);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Machine m(tq_cards(4, 1, c.odd));
        std::string path = m.file("vorn.bin"), backups = m.file("backups");
        spill(path, b.file());
        std::vector<Bytes> before;
        for (int i = 0; i < 4; i++) before.push_back(m.eeprom(dev(i)));
        std::vector<std::string> args;
        for (auto &a : c.args) args.push_back(a == "BACKUPS" ? backups : a);
        args.push_back(path);
        RunResult r = nicflash(m, args);
        EXPECT_EQ(r.status, 1);
        std::string err = normalized(r.err);
        size_t at = err.find("Programming stopped after a failure:\n");
        ASSERT_NE(at, std::string::npos) << err;
        std::string want = c.tail;
        for (size_t p; (p = want.find("@F")) != std::string::npos;) want.replace(p, 2, path);
        for (size_t p; (p = want.find("@D")) != std::string::npos;) want.replace(p, 2, backups);
        if (size_t p = want.find("@B"); p != std::string::npos) {
            want.replace(p, 2, backups + "/" + card(1) + ".eeprom");
        }
        EXPECT_EQ(err.substr(at), want);
        // The Part's line comes first, as it was.
        if (c.odd == never_erases) {
            EXPECT_NE(err.find("ERROR:kiv_tq.cpp:N:" + erase + "\n"), std::string::npos) << err;
        }
        for (int i = 0; i < 4; i++) {
            bool w = std::find(c.written.begin(), c.written.end(), i) != c.written.end();
            Bytes now = m.eeprom(dev(i));
            if (w) {
                expect_fwl2(now, e);
            } else if (i != 1) {
                EXPECT_TRUE(now == before[i]) << card(i) << " was written";
            }
        }
    }
}

// A restore goes on past a card that fails; the list names each card's state and the restore to run again.
// Serially and with --jobs 4 (every card in a worker of its own), the same states.
TEST(NicflashFailedRuns, RestoreWithACardThatDoesNotErase) {
    for (const std::vector<std::string> &jobs : {std::vector<std::string>{}, {"--jobs", "4"}}) {
        SCOPED_TRACE(jobs.empty() ? "serial" : "--jobs 4");
        Machine m(tq_cards(4, 1, "eeprom_never_erases = [0x100000]\n"));
        std::string backups = m.file("backups");
        for (int i : {0, 2, 3}) program_older(m, dev(i), 0);
        // The backups: with --jobs, taken by four workers at once.
        std::vector<std::string> bargs = {"--backup", backups};
        bargs.insert(bargs.end(), jobs.begin(), jobs.end());
        RunResult bk = nicflash(m, bargs);
        ASSERT_EQ(bk.status, 0) << bk.err;
        for (int i = 0; i < 4; i++) {
            std::string line = "Saved EEPROM of " + hex((uint32_t)i + 2, "%02x:00.0") + " to " + backups +
                               "/" + card(i) + ".eeprom";
            EXPECT_NE(bk.err.find((jobs.empty() ? "" : "[" + card(i) + "] ") + line), std::string::npos)
                << bk.err;
        }
        std::vector<Bytes> saved;
        for (int i = 0; i < 4; i++) saved.push_back(m.eeprom(dev(i)));
        // 03:00.0 was backed up erased; its area now holds a bundle, laid down by the test.
        program_older(m, dev(1), 0);
        // Every card's FWL2 area changes after its backup, so that the restore writes it back.
        Bytes fw = firmware(0, kVersion);
        Bundle b;
        b.fwl[0] = fw;
        std::string path = m.file("vorn.bin");
        spill(path, b.file());
        for (int i : {0, 2, 3}) ASSERT_EQ(nicflash(m, {"-s", card(i), path}).status, 0);
        std::vector<std::string> args = {"--restore", backups};
        args.insert(args.end(), jobs.begin(), jobs.end());
        RunResult r = nicflash(m, args);
        EXPECT_EQ(r.status, 1);
        std::string err = normalized(r.err);
        const std::string erase = "Cannot erase sector at addr 0x100000, reread=0x0, retries=500";
        // With --jobs each card's lines come from its own worker, prefixed with its address.
        EXPECT_EQ(err.find("[" + card(2) + "] Restoring FWL2 area of 04:00.0") != std::string::npos,
                  !jobs.empty())
            << err;
        size_t at = err.find("\t" + card(0) + ": ");
        ASSERT_NE(at, std::string::npos) << err;
        EXPECT_EQ(err.substr(at),
                  "\t" + card(0) + ": restored\n\t" + card(1) + ": failed: " + erase + "\n\t" + card(2) +
                      ": restored\n\t" + card(3) +
                      ": restored\nNext: power-cycle the host, then run the restore again on " + card(1) +
                      ": nicflash -s " + card(1) + " --restore " + backups + "/" + card(1) + ".eeprom\n");
        for (int i : {0, 2, 3}) EXPECT_TRUE(m.eeprom(dev(i)) == saved[i]) << card(i) << " was not restored";
    }
}

} // namespace
