// What a card tells of itself: the firmware it runs and its identity strings (through card memory), and
// its EEPROM header, taken at its word only where it can be.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "kiv.h"
#include "kiv_fwl.h"
#include "kiv_lram.h"

// Image size bound when identifying the firmware running on a card.
#define KIV_RUNNING_BOUND 0x100000

// The firmware a card runs: its type and header, and its identity strings ("PC=...", "SN=...", "MAC=...",
// in their order) with the values of SN= and MAC= ("" when absent).
struct kiv_card_identity {
    int type = -1;
    fwl_gen_header_t running{};
    std::vector<std::string> specs;
    std::string sn, mac;
};
// Identifies the firmware running on the card through its configuration-space PIO and reads its identity
// strings. 0, or -1 with the report in err.
int kiv_card_identify(kiv_nic *nic, kiv_card_identity *id, kiv_err_t *err);
// The identity strings of the firmware whose header (in card memory) is hdr, in their order.
int kiv_card_string_specs(lram_t *sram, const fwl_gen_header_t *hdr, std::vector<std::string> *v,
                          kiv_err_t *err);
// The value of "KEY=" (key given with its '=') among identity strings, "" when absent.
std::string kiv_spec_value(const std::vector<std::string> &v, const char *key);

// A firmware header's texts, as they are (not escaped): its four type characters, its version; and the
// two run together as the upgrade shows them (the type characters straight into the version, 132 at
// most), escaped.
std::string kiv_fwl_type_text(const fwl_gen_header_t *hdr);
std::string kiv_fwl_version_text(const fwl_gen_header_t *hdr);
std::string kiv_fwl_shown(const fwl_gen_header_t *hdr);

// The refusals of an EEPROM header, in words for the card at addr: one that reads as all zeros (a chip
// busy with an erase that never completed), and a chip of size bytes that its header claims to be of
// claimed.
std::string kiv_eeprom_unreadable_text(const std::string &addr);
std::string kiv_eeprom_wrap_text(const std::string &addr, uint32_t size, uint32_t claimed);

// Reads the EEPROM header through the capability into hdr (in host order). A header that reads as all
// zeros is refused: KIV_UPGRADE_HEADER_UNREADABLE with its report in err (its code KIV_EEPROM_BUSY). So is
// one that claims a larger chip than the card has (KIV_UPGRADE_HEADER_WRAPS), unless wrap is given: it then
// receives the chip's size (0 when the header's holds) and the read returns 0. -1 with err when a read
// failed.
int kiv_eeprom_header_read(kiv_nic *nic, eeprom_header_tq *hdr, uint32_t *wrap, kiv_err_t *err);
