// Firmware images of the card's processor: CRC-32, DEFLATE decoding, image files and their trailers, the
// EEPROM bundle, identification of a firmware image and loading of firmware files.
//
// The functions whose names end in _check, _find, _layout and so on are pure: they take buffers and
// values, report through their result and never print or end the process, so the upgrade program and the
// bundle tool share them. fwl_id and the record-less kiv_read_raw_file and kiv_get_fwl are the fatal
// forms: a failure is one error line and exit status 1.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "tq/eeprom_header_tq.h"
#include "tq/fwl_gen_header.h"
#include "tq/tq_fwl_defs.h"
#include "xcalls.h"

// ---------------------------------------------------------------------------------------------------------
// CRC-32 (kiv_crc32.cpp)

// Polynomial 0x04C11DB7, initial value all ones, result complemented. big_endian non-zero: bits enter most
// significant first (CRC-32/BZIP2). big_endian zero: the IEEE 802.3 CRC-32 (zlib's) with its four bytes in
// reverse order.
uint32_t kiv_crc32(const void *ptr, uint32_t len, int big_endian);
// The same without ISA-L (zlib and the code of kiv_crc32.cpp): what builds without ISA-L use.
uint32_t kiv_crc32_portable(const void *ptr, uint32_t len, int big_endian);

// ---------------------------------------------------------------------------------------------------------
// Raw DEFLATE decoding (tinf.cpp)

// The kinds of failure, in kiv_err_t's code (the numbers the handoff's report prints).
#define TINF_OK 0
#define TINF_DATA_ERROR (-3)    // malformed stream (block type 3, NLEN, bad code, distance too far back)
#define TINF_MEM_ERROR (-4)     // the decoder could not get its working memory
#define TINF_DEST_OVERFLOW (-5) // the stream would write more than *destLen bytes
#define TINF_SRC_TRUNCATED (-6) // the stream needs more than sourceLen bytes

void tinf_init();
// Decodes one raw DEFLATE stream (no zlib or gzip framing) up to and including its final block. On entry
// *destLen is the room at dest; on return it is the number of bytes written. Returns 0, or -1 with the
// kind (one of the negative codes above) in err->code; bytes after the final block are ignored. err may
// be null.
int tinf_uncompress(void *dest, uint32_t *destLen, const void *source, uint32_t sourceLen, kiv_err_t *err);

// ---------------------------------------------------------------------------------------------------------
// Image types and card models (kiv_burn_info.cpp)

#define KIV_FWL_NUM_TYPES 2
// "XB-CARD-K1" / "XB-CARD-K2"; "Invalid" for any other type.
const char *kiv_fwl_model_name(int type);
// "XB-CARD*-K1" / "XB-CARD*-K2"; "Invalid" for any other type.
const char *kiv_fwl_model_pattern(int type);
// Flag of kiv_crc32 for the EEPROM bundle and the legacy payload of a type: set for type 0.
inline int kiv_fwl_crc_big_endian(int type) {
    return type == 0;
}

// ---------------------------------------------------------------------------------------------------------
// Input files: the bundle file and the legacy image file (kiv_burn_info.cpp)

#define KIV_FWL2_TRAILER_SIZE 308
#define KIV_LEGACY_TRAILER_SIZE 8

enum kiv_img_kind {
    KIV_IMG_NONE = 0,   // no usable trailer
    KIV_IMG_BUNDLE = 1, // "T2BN"
    KIV_IMG_LEGACY = 2, // "T2BU"
};

// The last 308 bytes of an input file, converted to host order (names stay as stored).
void kiv_burn_info2_ntoh(const void *raw, kiv_fwl2_burn_info2 *bi);
// A host-order record written out as stored (big-endian); used to build bundle files.
void kiv_burn_info2_hton(const kiv_fwl2_burn_info2 *bi, void *raw);
// The kind of input a host-order trailer announces: its magic, and a len that is a multiple of 8 and at
// least 1024. Any other trailer is KIV_IMG_NONE.
int kiv_burn_info_kind(const kiv_fwl2_burn_info2 *bi);
// CRC of a bundle: img holds the len + 308 bytes that end at the end of the file (body and trailer, as
// stored). Non-zero when the CRC (flag set) over the body and trailer bytes 0..295 equals the recorded one.
int kiv_bundle_crc_ok(const uint8_t *img, const kiv_fwl2_burn_info2 *bi);
// Legacy payload: the len bytes before the 8-byte trailer, that is blen, the firmware, its CRC. img_type is
// the firmware's image type. Non-zero when blen == len - 8 and the CRC (flag by type) matches.
int kiv_legacy_ok(const uint8_t *payload, uint32_t len, int img_type);

// Whole-file check, for tools that hold the whole input in memory (the upgrade program reads only the
// parts it needs and reports with its own messages). Returns 0, or -1 with one of these kinds in err's
// code and kiv_img_strerror's text; img tells as much as was found (kind, len, start).
enum kiv_img_err {
    KIV_IMG_ETOOSMALL = 1, // 308 bytes or less
    KIV_IMG_ETRAILER,      // no usable magic or len
    KIV_IMG_ETRUNCATED,    // len larger than the file allows
    KIV_IMG_ECRC,          // bundle CRC mismatch
    KIV_IMG_EFWL,          // legacy firmware whose header breaks the image rules
    KIV_IMG_ELEGACY,       // legacy blen or CRC mismatch
};
struct kiv_img_file {
    int kind;                 // kiv_img_kind
    kiv_fwl2_burn_info2 burn; // host order; for a legacy file all zero but h6_len[type]
    const uint8_t *body;      // inside the file buffer
    uint32_t body_len;
    int legacy;     // set for a legacy image file (the EEPROM bundle then has the legacy form)
    uint32_t len;   // the trailer's len
    uint64_t start; // file offset of the body's first byte (bundle) or of the payload (legacy)
};
int kiv_img_parse(const uint8_t *file, uint64_t size, kiv_img_file *img, kiv_err_t *err);
// The text of a kind ("valid" for 0).
const char *kiv_img_strerror(int err);

// ---------------------------------------------------------------------------------------------------------
// The upgrade's input file (kiv_image_load.cpp)

// A loaded bundle or legacy image: the trailer record (host order; for a legacy file all zero but
// h6_len[type]) and the body the trailer describes (for a legacy file, the firmware alone).
struct kiv_image {
    kiv_fwl2_burn_info2 burn{};
    std::vector<uint8_t> body;
    int legacy = 0; // a legacy image file: the EEPROM bundle then has the legacy form
    int legacy_type = -1;
    fwl_gen_header_t legacy_hdr{};
};
enum { KIV_IMAGE_NO_TRAILER = 1 };
// Reads the trailer, checks the lengths it gives against the file before each read, reads the body and
// checks its CRC; the file must not change meanwhile. filename names the file in the reports;
// rom_slot_wanted refuses a legacy file (it has no ROM slots). Returns 0, or -1 with the report in err,
// whose code is KIV_IMAGE_NO_TRAILER when the file carries neither kind of trailer.
int kiv_image_load_fd(int fd, const char *filename, int rom_slot_wanted, kiv_image *img, kiv_err_t *err);
int kiv_image_load(const char *path, const char *filename, int rom_slot_wanted, kiv_image *img,
                   kiv_err_t *err);
// The same checks on a whole file already read into memory (size bytes at file).
int kiv_image_load_mem(const uint8_t *file, size_t size, const char *filename, int rom_slot_wanted,
                       kiv_image *img, kiv_err_t *err);
// Unpacks and identifies every compressed firmware of the image: without a handoff nothing else would
// unpack it, and a broken one would be burned. Firmware whose place or header is wrong is left to each
// card's checks.
int kiv_image_check_compressed(const kiv_image *img, const char *filename, kiv_err_t *err);

// ---------------------------------------------------------------------------------------------------------
// Option-ROM slots of a bundle (kiv_burn_info.cpp)

enum kiv_rom_find_kind {
    KIV_ROM_NOT_FOUND = 1, // no slot of that name among the eight
    KIV_ROM_PAST_BODY = 2, // a slot examined before the match runs past the body (burn->len)
};
// Looks for the slot named name in a host-order record. Slots are examined in order; each must end inside
// the body before its name is compared. Returns 0 with *offp the slot's body offset and *lenp its length
// (possibly 0), or -1 with one of the kinds above in err's code; on KIV_ROM_PAST_BODY *slotp (when not
// null) is the slot that ran past.
int kiv_burn_find_rom(const kiv_fwl2_burn_info2 *burn, const char *name, uint32_t *offp, uint32_t *lenp,
                      int *slotp, kiv_err_t *err);

// ---------------------------------------------------------------------------------------------------------
// Feature bits (kiv_burn_info.cpp)

// The feature bits requested by the upgrade program's options -S, -B, -x, -P (its opt_handoff_cheat,
// opt_no_prefetch, opt_msix_32, opt_mps128 are passed in).
uint32_t kiv_features_requested(int handoff_cheat, int no_prefetch, int msix_32, int mps128);
// ORs bits into hdr->features (big-endian) and writes the word back into the image at hdr_off + 176.
// Refused (-1, nothing changed) when bits is not 0 and the header is too short to hold features
// (header_length below 180) or the word would lie beyond the image. Returns 0 otherwise.
int kiv_fwl_set_features(uint8_t *fwl, uint32_t fwl_size, fwl_gen_header_t *hdr, uint32_t hdr_off,
                         uint32_t bits);

// ---------------------------------------------------------------------------------------------------------
// The EEPROM bundle written into the FWL2 area (kiv_burn_info.cpp)

struct kiv_eeprom_bundle {
    uint32_t fwl_size;
    uint32_t rom_sz;
    uint32_t rom_part; // rom_sz + 4 with a ROM, else 0
    uint32_t len_part; // 4, or 0 in legacy form
    uint32_t blen;     // fwl_size + rom_part + len_part
    uint32_t size;     // blen + 8
    int legacy;
};
// Computes the geometry. Returns 0, or -1 when a ROM is combined with the legacy form (the upgrade
// program's "opt_legacy == 0 || rom_sz == 0") or the size does not fit 32 bits.
int kiv_eeprom_bundle_layout(uint32_t fwl_size, uint32_t rom_sz, int legacy, kiv_eeprom_bundle *b);
// Fills img (b->size bytes): blen, the firmware, [rom_sz, the ROM], [fwl_size], the CRC of bytes
// 4..4+blen-1 with the flag chosen by the card type. Returns the CRC.
uint32_t kiv_eeprom_bundle_build(uint8_t *img, const kiv_eeprom_bundle *b, const uint8_t *fwl,
                                 const uint8_t *rom, int nic_type);

// EEPROM header checks, on a host-order header and the bundle size: 0, or -1 with the rule broken in err
// (its code one of these kinds).
enum kiv_eeprom_hdr_kind {
    KIV_EE_VERSION = 1, // version other than 1
    KIV_EE_SEGMENT0,    // eeprom_segment_len 0
    KIV_EE_ALIGN,       // fwl2_offset not a multiple of eeprom_segment_len
    KIV_EE_TOO_BIG,     // fwl2_offset + size >= eeprom_len
};
void kiv_eeprom_header_ntoh(const void *raw, eeprom_header_tq *hdr);
int kiv_eeprom_header_check(const eeprom_header_tq *hdr, uint32_t size, kiv_err_t *err);

// ---------------------------------------------------------------------------------------------------------
// Compressed ("NETD") firmware (kiv_burn_info.cpp)

int kiv_fwl_is_netd(const fwl_gen_header_t *hdr);

// The kinds of failure of a NETD image, in the error record's code.
enum kiv_zfwl_kind {
    KIV_ZFWL_EPRIVATE = 1, // the 16 bytes at fwl_private are not inside the image
    KIV_ZFWL_ERANGE,       // "zfwl_desc.zfwl_addr + zfwl_desc.zfwl_len <= fwl_size"
    KIV_ZFWL_ESHORT,       // "zfwl_desc.zfwl_len >= 64"
    KIV_ZFWL_EINFLATE,     // the inflater's result is not 0 (in *inflate_rc)
    KIV_ZFWL_EEDATA,       // "zfwl_desc.fwl_edata == 0 || out_len == zfwl_desc.fwl_edata"
};
// Reads the payload descriptor at fwl_private into desc (host order), with the rules for a missing
// descriptor (first word 0x10000 or more). Returns 0, or -1 with _EPRIVATE, _ERANGE or _ESHORT in err's code.
int kiv_zfwl_desc(const uint8_t *fwl, uint32_t fwl_size, uint32_t fwl_private, zfwl_info *desc,
                  kiv_err_t *err);
// Unpacks a NETD image: the descriptor rules, then the raw DEFLATE data 2 bytes after zfwl_addr,
// zfwl_len - 6 bytes long, into out (room *out_len, normally FWL_NETD_MAX_UNPACKED); *out_len becomes the
// unpacked length. *inflate_rc receives the inflater's kind when it ran (TINF_OK, or its failure's code).
// Returns 0, or -1 with the kind in err's code and, but for _EINFLATE, kiv_zfwl_strerror's text.
int kiv_zfwl_unpack(const uint8_t *fwl, uint32_t fwl_size, uint32_t fwl_private, uint8_t *out,
                    uint32_t *out_len, zfwl_info *desc, int *inflate_rc, kiv_err_t *err);
// The text of a descriptor rule (the condition that failed), or null for 0 and _EINFLATE.
const char *kiv_zfwl_strerror(int err);
// Checks a compressed image as the handoff would before it runs it: an image whose header says NETD must
// unpack (descriptor rules, stream, unpacked length) to a firmware that identifies, of the same type.
// Returns 0 when the image is sound or not compressed (or has no header: its identification reports
// that); else 1, with the reason in why.
int kiv_netd_check(const uint8_t *fwl, uint32_t fwl_size, char *why, size_t whylen);

// ---------------------------------------------------------------------------------------------------------
// String-specs area of a running firmware (kiv_burn_info.cpp)

#define FWL_STRING_SPECS_READ 256
// Forces the last two bytes of the 256-byte area to NUL and calls fn for every string before the first
// empty one that begins with "PC=", "SN=" or "MAC=".
void fwl_string_specs_walk(char ss[FWL_STRING_SPECS_READ], void (*fn)(const char *s, void *ctx), void *ctx);

// ---------------------------------------------------------------------------------------------------------
// Identification of a firmware image (kiv_fwl_hdr.cpp)

// The kinds of identification failure, in the error record's code.
enum fwl_hdr_kind {
    FWL_HDR_ESIZE = 1,  // image below 1024 bytes: "fwl_size >= 1024"
    FWL_HDR_ENOHDR = 2, // pointer 0, not a multiple of 4, or not below 0x100000
    FWL_HDR_EOFF = 3,   // pointer 64 or less, or beyond fwl_size - 152
    FWL_HDR_ELEN = 4,   // header_length above 1216
    FWL_HDR_ETYPE = 5,  // image type 2 or more
};
// Reads len bytes at image offset off into dst.
typedef void (*fwl_read_fn)(void *ctx, uint32_t off, void *dst, uint32_t len);

// The identification steps on any reader: returns the image type (0 or 1), or -1 with the report in err
// (fwl_hdr_err's) and its kind in err's code. hdr (192 bytes, zero beyond header_length) and *hdr_offp
// are filled when not null; *hdr_offp is also set on FWL_HDR_ENOHDR and FWL_HDR_EOFF so the report can
// show it. Never reads outside [0, fwl_size).
int fwl_hdr_find(fwl_read_fn read, void *ctx, uint32_t fwl_size, fwl_gen_header_t *hdr, uint32_t *hdr_offp,
                 kiv_err_t *err);
// The same over a host buffer.
int fwl_hdr_find_buf(const void *fwl, uint32_t fwl_size, fwl_gen_header_t *hdr, uint32_t *hdr_offp,
                     kiv_err_t *err);
// Text of an identification failure of a kind as the fatal report shows it (hdr_off fills the pointer
// message).
const char *fwl_hdr_strerror(int kind, uint32_t hdr_off, char *buf, size_t buflen);
// Fills e with the report of a kind (unit kiv_fwl_hdr, its fixed lines; the kind in its code) and
// returns -1.
int fwl_hdr_err(int kind, uint32_t hdr_off, kiv_err_t *e);

// Identifies the image in a host buffer of fwl_size bytes; hdr_img, when not null, receives the
// header copy. Returns the image type; a broken image is a fatal report.
int fwl_id(const void *fwl, uint32_t fwl_size, fwl_gen_header_t *hdr_img);

struct kiv_lram;
typedef kiv_lram lram_t;
// The same through an open NIC-memory handle whose offset 0 is the image's first byte (a host buffer, the
// card's memory through any path); *offp, when not null, receives the header offset. Every read goes
// through lram_memcpy_read and stays inside [0, fwl_size); a broken image is a fatal report.
int fwl_id_from_lram(lram_t *lram, uint32_t fwl_size, fwl_gen_header_t *hdrp, uint32_t *offp);
// The returning form: the image type, or -1 with the report in err (a broken image, a failed read).
int fwl_id_from_lram(lram_t *lram, uint32_t fwl_size, fwl_gen_header_t *hdrp, uint32_t *offp, kiv_err_t *err);

// ---------------------------------------------------------------------------------------------------------
// Firmware files (kiv_pexe.cpp)

// Directory appended to PATH for the object-copy tool.
#define KIV_PELIX_TOOLS_DIR "/nfs/common/pelix-tools/ia32-linux/bin"
#define KIV_PELIX_OBJCOPY "pelix-objcopy"

// Reads the whole file into a new buffer (xmalloc); the caller owns it. Returns 0, or -1 with the report in
// err (nothing allocated).
int kiv_read_raw_file(const char *filename, uint8_t **bytes, uint32_t *sizep, kiv_err_t *err);
void kiv_read_raw_file(const char *filename, uint8_t **bytes, uint32_t *sizep);
// argv[0] names the firmware file; argv[1], when present, would be a parameter for the firmware, which
// cannot be passed. raw: the file is a raw image; otherwise it is an executable of the card's processor,
// converted to a raw memory image with the object-copy tool. check, when not null, is called on the bytes
// read from the file named (it ends the process to refuse them) before anything else is done with them; an
// executable is then converted from a private copy of those very bytes, never read from its name again.
// Returns 0, or -1 with the report in err (no buffer, no temporary file left).
typedef void (*kiv_file_check)(const uint8_t *bytes, size_t size, void *ctx);
int kiv_get_fwl(char *const argv[], int raw, uint8_t **bytes, uint32_t *sizep, kiv_file_check check,
                void *ctx, kiv_err_t *err);
// The fatal form, unchecked.
void kiv_get_fwl(char *const argv[], int raw, uint8_t **bytes, uint32_t *sizep);

// ---------------------------------------------------------------------------------------------------------
// Firmware handoff (kiv_handoff.cpp): running a firmware image from the card's SRAM before it is burned

struct kiv_nic;

#define KIV_HANDOFF_WAIT_MS 1000      // fixed wait after posting the request; there is no polling
#define KIV_HANDOFF_RUN_BOUND 0x80000 // size bound when reading the header of the firmware now running
#define KIV_SREG_OFFSET 0xFFFFFE00u   // handle offset that puts the processor's special registers at 0
#define KIV_SREG_P0_STATE 0x1E8       // + card type: bit 0x1 set means P0 may be up
#define KIV_SREG_P0_ACTIVITY 0x12     // 16 bits, non-zero with the bit above: P0 is up (a driver uses it)
#define KIV_BAR2_CFG_MIRROR 0x80000   // the configuration-space mirror in BAR2

// Posts the request to start an image of fwl_size bytes placed at the load address: sixteen 32-bit stores
// to BAR0 + TQ_HANDOFF_MAILBOX in ascending order, so the last word (the one the firmware acts on) is
// stored last, then two full fences.
void kiv_handoff_start(kiv_nic *nic, uint32_t fwl_size);
// The handoff returns 0, or -1 with the report in err; its steps' lines go to the log (kiv_log,
// KIV_LOG_INFO).
// Copies the image to card address TQ_HANDOFF_LOAD_ADDR through sram, fences, logs "Verifying Load",
// reads it back into fwl (the host copy becomes what the card holds) and compares the CRCs of both; a
// difference is a failure.
int kiv_handoff_load(lram_t *sram, uint8_t *fwl, uint32_t fwl_size, kiv_err_t *err);
// The whole handoff of one card to the image fwl (its header hdr_img; nic_type is the card's type as its
// running firmware says): refuses a card whose P0 is up, loads and verifies the image, sets bus
// mastering, posts the request, waits, works out the header the new firmware must show (unpacking a NETD
// image on the host), checks the card's IDs and the running header, then switches the card's
// configuration access to its BAR2 mirror. Needs BAR0 and BAR2 mapped. Nothing of it touches the
// EEPROM.
int kiv_handoff_run(kiv_nic *nic, uint8_t *fwl, uint32_t fwl_size, const fwl_gen_header_t *hdr_img,
                    int nic_type, kiv_err_t *err);
