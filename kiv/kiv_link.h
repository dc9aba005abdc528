// Re-enabling PCI Express links that an Intel chipset's ports have disabled.
#pragma once

#include "kiv.h"

#include <string>
#include <vector>

// What a repair found and did, as far as it got.
struct kiv_link_repair_t {
    enum Stage {
        KIV_LINK_NOTHING, // nothing was listed (the first scan failed)
        KIV_LINK_LISTED,  // the cards were listed; repaired holds the links re-enabled so far
        KIV_LINK_WAITED,  // every disabled link was re-enabled, and the wait and the rescan are done
        KIV_LINK_DONE,    // the cards were listed again
    };
    Stage stage = KIV_LINK_NOTHING;
    std::vector<std::string> cards_before; // the cards (1e5a:8xxx) before, by name, in scan order
    std::vector<std::string> repaired;     // the Intel functions whose link was re-enabled, in scan order
    std::vector<std::string> cards_after;  // the cards after the rescan
};
// Called as the repair goes, with what it has so far: before the first listing (stage KIV_LINK_NOTHING), once
// every disabled link is re-enabled and before the second's wait that lets the links train
// (KIV_LINK_LISTED), and after the rescan, before the second listing (KIV_LINK_WAITED).
typedef void (*kiv_link_step_fn)(const kiv_link_repair_t *r, void *ctx);

// Lists the cards; then, for every Intel function (8086:xxxx) whose first PCI Express capability has Link
// Disable set in Link Control, takes the function's card lock, reads the register again under it, and when
// the bit is still set sets bit 11 of the register at 0x144 and writes Link Control back with the bit
// clear; waits a second, drops the device list and lists the cards again. step, when not null, is called at
// each of these steps. Functions without the capability, or whose link is enabled, are not written. Returns
// 0, or -1 with the report in err (a scan that fails, a lock held elsewhere): r then says how far it got, and
// the links re-enabled until then stay so.
int kiv_link_repair(kiv_link_repair_t *r, kiv_link_step_fn step, void *ctx, kiv_err_t *err);
