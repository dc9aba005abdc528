// The firmware of a simulated TQ card as the card itself knows it: the image layout (the header pointer at
// 0x3C, the generic header, the string-specs area), compressed NETD images, the EEPROM bundle that the
// card boots from its FWL2 area, and the factory firmware the card generates from its description.
//
// The simulator stands in for the hardware the library is tested against, so none of this uses the
// library or its record layouts: the card reads and writes the bytes at their documented offsets, with the
// few definitions below, so that a wrong offset on either side shows in the tests.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace kivsim::fw {

// The image: a big-endian word at 0x3C holds the offset of the generic header.
constexpr uint32_t kHdrPtr = 0x3C;

// The generic header: byte offsets of the fields the card reads or writes (all big-endian).
namespace hdr {
constexpr uint32_t kLength = 0;       // u32 header_length: bytes present, at most kSize + kMaxExtra
constexpr uint32_t kType = 4;         // four ASCII characters ("NETD": compressed)
constexpr uint32_t kVersion = 8;      // char[128], NUL-terminated
constexpr uint32_t kVersionLen = 128; // its size
constexpr uint32_t kPrivate = 136;    // u32 fwl_private: NETD descriptor or stream
constexpr uint32_t kSramSize = 140;   // u32
constexpr uint32_t kSpecs = 144;      // u32 card address of the string-specs area
constexpr uint32_t kSpecsLen = 148;   // u32
constexpr uint32_t kImageType = 164;  // u16 handoff_id_major: 0 (K1) or 1 (K2)
constexpr uint32_t kFeatures = 176;   // u32, present when header_length >= 180
constexpr uint32_t kSize = 192;       // what readers interpret
constexpr uint32_t kMaxExtra = 1024;  // a header may announce this much more
constexpr uint32_t kMinInImage = 152; // header bytes that must lie inside the image
} // namespace hdr

// The descriptor of a NETD payload at fwl_private, present when its first word is below kMaxInfo.
namespace zinfo {
constexpr uint32_t kAddr = 4;          // u32 image offset of the zlib stream
constexpr uint32_t kLen = 8;           // u32 stream length with its 2-byte header and 4-byte Adler-32
constexpr uint32_t kSize = 16;         // of the descriptor
constexpr uint32_t kMaxInfo = 0x10000; // a first word from here on: no descriptor
constexpr uint32_t kMinStream = 64;    // a shorter stream is refused
} // namespace zinfo

constexpr uint32_t kMinImage = 1024;       // smallest firmware image
constexpr uint32_t kMaxUnpacked = 0x80000; // largest firmware a NETD image unpacks to
constexpr uint32_t kFactorySize = 0x2000;  // size of the factory firmware image
constexpr unsigned kSpecsRead = 256;       // the string-specs area as readers take it
constexpr unsigned kSpecsRoom = 254;       // what strings may fill of it (the last two bytes are NUL)
constexpr uint32_t kFactoryHdrOff = 0x100; // where the factory image keeps its header
constexpr uint32_t kFactorySpecs = 0x1C0;  // and its string-specs area

// What the header of an image says.
struct Identity {
    uint32_t hdr_off = 0;
    uint32_t header_length = 0;
    std::string fwl_type; // the four type characters (NULs dropped)
    std::string version;
    uint32_t fwl_private = 0;
    uint32_t string_specs = 0; // card address of the string-specs area when the image runs
    int type = 0;              // image type: 0 (K1) or 1 (K2)
    uint32_t features = 0;
    bool netd() const { return fwl_type == "NETD"; }
    // "VXFW 5.0.2 (type 0)"
    std::string describe() const;
};

// The header of the image in [img, img + size), by the image rules: a header pointer at 0x3C that is not
// 0, a multiple of 4 above 64 and below 0x100000 leaving 152 header bytes in the image, a header length
// of at most 1216 and a type of 0 or 1. False with the reason otherwise.
bool identify(const uint8_t *img, uint32_t size, Identity &id, std::string *why);

// Unpacks a NETD image: the zlib stream at fwl_private (after a 16-byte descriptor when its first word is
// below 0x10000, else running to the end of the image), at most kMaxUnpacked bytes.
bool unpack(const uint8_t *img, uint32_t size, const Identity &id, std::vector<uint8_t> &out,
            std::string *why);

// The strings of the string-specs area of an image running from card address 0, held in mem (mem_size
// bytes from address 0): up to the first empty string, within the first 254 bytes of the area.
std::vector<std::string> strings(const uint8_t *mem, uint32_t mem_size, const Identity &id);

// The CRC that stamps an EEPROM bundle for a card of the given type: CRC-32/BZIP2 for type 0, the IEEE
// 802.3 CRC-32 with its bytes reversed for type 1 (both stored big-endian).
uint32_t bundle_crc(const uint8_t *p, uint32_t len, int type);

// An EEPROM bundle as a card's boot code reads it: blen, the firmware, [rom_sz, the ROM], [fwl_size],
// the CRC of the blen bytes after the length word.
struct Bundle {
    enum State { Erased, Invalid, Valid } state = Erased;
    std::string why; // for Invalid
    uint32_t blen = 0, size = 0, fwl_size = 0, rom_sz = 0, crc = 0;
    bool legacy = false;          // no ROM and no trailing length word
    const uint8_t *fwl = nullptr; // inside the area
    Identity id;                  // of the firmware
};
// The bundle at area, avail bytes up to the end of the EEPROM, for a card of model model_type: valid only
// when its layout holds, its firmware identifies as an image of the card's type and its CRC matches.
Bundle parse_bundle(const uint8_t *area, uint32_t avail, int model_type);
// An EEPROM bundle in legacy form holding fwl, an image of the given type.
std::vector<uint8_t> make_bundle(const std::vector<uint8_t> &fwl, int type);

// The factory firmware of a card.
struct Factory {
    int type = 0;
    std::string fwl_type = "VXFW";
    std::string version;
    std::vector<std::string> strings; // the string-specs area, in order
    uint32_t seed = 1;                // fills the code part of the image
};
// A kFactorySize-byte image: 8 zero bytes at 0, the header pointer at 0x3C, the header at kFactoryHdrOff, the
// string-specs area at kFactorySpecs, a pattern elsewhere. The caller has checked the strings' room.
std::vector<uint8_t> factory_image(const Factory &f);

// Room the strings take in a string-specs area, with the empty string that ends them.
size_t strings_room(const std::vector<std::string> &strings);

} // namespace kivsim::fw
