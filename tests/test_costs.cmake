# Read by ctest after the discovered tests: what each of the longest tests costs, in seconds on two
# processors. ctest starts the costliest tests first once it has timed a run of its own; in a fresh build
# it has none, and a test of several seconds started last would leave the other processors idle. A name
# that no longer exists is passed over.
set(kiv_test_costs
    Nicdbgd.SilentConnectionsAreClosed 4.5
    NicflashSignals.WorkersOfAKilledRun 4.0
    ProgramLocks.ConcurrentUpgrades 3.1
    NicflashTerminal.CtrlCAsAPersonTypesIt 2.4
    NicflashReadOnly.RunsThatPromiseNoWriteWriteNothing 2.3
    NicflashHandoffOk.WaitsForTheFirmwareToStart 2.1
    Cases/NicflashSkipEqual.WritesOnlyWhatDiffersAndLeavesTheFullUpgradesBytes/OneSectorInTheMiddle 1.7
    Cases/NicflashSkipEqual.WritesOnlyWhatDiffersAndLeavesTheFullUpgradesBytes/VersionBump 1.5
    NicflashRestore.CardsWithoutIdentity 1.5
    Cases/NicflashSkipEqual.WritesOnlyWhatDiffersAndLeavesTheFullUpgradesBytes/TrailingByteNotErased 1.0
    Cases/NicflashSkipEqual.WritesOnlyWhatDiffersAndLeavesTheFullUpgradesBytes/AlreadyCurrent 0.8
    Nicdbgd.PacketsSplitAcrossReadsAreHandledOnce 1.0
    NicflashCards.RefusalsLeaveTheEepromAlone 0.8
    Mmiorate.Runs 0.8
    DiagPictures.MapsAndPlotRenderAndShowTheFaults 0.8
    NicdbgdBoxTimeout.SilentBox 0.7
    NicflashCards.BoardSelection 0.5
    KivbundleTest.AppendToProgram 0.5
    Memsweep.CleanRunPerGeneration 0.4)
while(kiv_test_costs)
  list(POP_FRONT kiv_test_costs name cost)
  set_tests_properties(${name} PROPERTIES COST ${cost})
endwhile()
