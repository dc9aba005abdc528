// The JTAG-box protocol (cards in a remote chassis) and the scan chains of the card chips.
//
// An LRAM_Q9 handle queues requests and sends them in batches: a batch is a header block followed by the
// concatenated payloads, and the box answers every request in order with a status word and the reply
// bytes. Memory reads and writes and scan-chain reads travel as sub-commands of request command 101.
#pragma once

#include "kiv.h"

// TCP ports of the box: current protocol, older (connection-per-batch) protocol.
#define KIV_JQ9_PORT 1975
#define KIV_JQ9_OLD_PORT 1971
// Client identifier sent ahead of every batch of the older protocol.
#define KIV_JQ9_CLIENT_ID 1515
// Request commands.
#define KIV_JQ9_CMD_GRAB 1
#define KIV_JQ9_CMD_RELEASE 2
#define KIV_JQ9_CMD_CHIP 101
// Largest memory read or write carried by one request.
#define KIV_JQ9_CHUNK 256
// Grab attempts of the older protocol.
#define KIV_JQ9_GRAB_TRIES 20

// lram_open_q9, jq9_cmd, jq9_flush and the close of an LRAM_Q9 handle (lram_q9_close) are declared with the
// handle in kiv_lram.h; its memory goes through the copy operations there. Open takes the box's host name,
// the card's slot in the box and the chip port used inside the sub-commands; KIV_P7_OLD (set, not empty)
// selects the older protocol; KIV_JQ9_PORT and KIV_JQ9_OLD_PORT name other TCP ports for the box.

// Seconds the box may keep a connection attempt or an answer waiting; KIV_JQ9_TIMEOUT names another.
#define KIV_JQ9_TIMEOUT_DEFAULT 10
// Memory reads sent in one batch: as many as the queue holds (its 32 requests; 32 reads of 256 bytes
// ask for 8,224 reply bytes). No box documents how much it answers at once: KIV_JQ9_READS_PER_BATCH
// (1 to 32) names another number, and 4 is the rule of earlier releases. The older protocol keeps 4.
#define KIV_JQ9_READS_PER_BATCH_DEFAULT 32
#define KIV_JQ9_OLD_READS_PER_BATCH 4

// ---------------------------------------------------------------------------------------------------------
// The returning forms beneath the fatal ones: 0, or -1 with the report in err (err may be null when the
// report is not wanted); how the last batch ended is kept in the handle (kiv_jq9::failure).

enum jq9_failure {
    JQ9_OK = 0,         // the last batch was answered
    JQ9_GRAB_RESET = 1, // the older protocol's grab was answered by a reset (only when can_fail)
    JQ9_EIO = 2,        // the connection failed or timed out
    JQ9_EBOX = 3,       // the box answered wrongly
};
// After a failure the queue is empty and the connection closed; the next batch opens a new one, so a handle
// goes on when the box answers again.
int jq9_cmd(lram_t *lram, uint32_t command, const void *payload, unsigned txlen, unsigned rxlen,
            int rx0_is_status, kiv_err_t *err);
int jq9_flush(lram_t *lram, int can_fail, kiv_err_t *err);
// Memory through the box (card addresses as sent, the handle's offset not added: lram_memcpy_read and
// lram_memcpy_write add it and call these); a write is queued (jq9_flush sends it), a read sends
// everything queued.
int lram_q9_read(lram_t *lram, void *dst, uint32_t addr, unsigned size, kiv_err_t *err);
int lram_q9_write(lram_t *lram, uint32_t addr, const void *src, unsigned size, kiv_err_t *err);
// Ends the process with the report of a failure of this handle; a box that answered wrongly (its failure
// JQ9_EBOX) has its handle closed first, which releases the box or ends the persistent connection.
[[noreturn]] void lram_q9_report(lram_t *lram, const kiv_err_t *err);

// Encoding and decoding of a batch, without input or output. The encoder writes the batch header (with
// the client identifier first in the older protocol) and the payloads: 8 + 16 x commands + payload bytes
// at most.
size_t jq9_encode(const kiv_jq9 *q, uint8_t *out, size_t cap);

// Decodes the box's answers to the queued requests from bytes of any length and content, in pieces of any
// size: each request's 4-byte status (big-endian; its reply length when not negative) and then that many
// reply bytes into q->rxdata and q->rxlen.
struct jq9_decoder {
    uint32_t index;  // the request being decoded
    uint32_t have;   // bytes of its status word or of its reply so far
    uint32_t status; // its status word
    int phase;       // 0 status word, 1 reply bytes
};
void jq9_decode_start(jq9_decoder *d);
// Bytes the current step still needs (0 once every request is decoded); a receive of at most this many
// never takes bytes beyond the batch.
size_t jq9_decode_need(const kiv_jq9 *q, const jq9_decoder *d);
// Bytes the rest of the batch can still have at most (every remaining reply as long as asked for); a
// receive of at most this many never takes bytes beyond the batch, and usually takes the whole answer.
size_t jq9_decode_max(const kiv_jq9 *q, const jq9_decoder *d);
// Consumes bytes: 0 while more are needed, 1 once every request is decoded, -1 when an answer is not one
// the queue allows (a negative status, a reply longer than asked for or than the buffer, a busy status
// byte, a chip reply of another length), with the report's text in err. *used, when not null, receives
// the bytes taken.
int jq9_decode(kiv_jq9 *q, jq9_decoder *d, const uint8_t *bytes, size_t n, size_t *used, kiv_err_t *err);

// ---------------------------------------------------------------------------------------------------------
// Scan chains
//
// A chain of n bits is handled as (n + 7) / 8 bytes; bit 0 is the least significant bit of the first byte.
// The records below name the fields of each chain in that order (GCC and Clang allocate bit-fields from the
// least significant bit up on x86-64, and packed bit-fields cross byte boundaries without padding).

#define KIV_SCAN_H6_READ_BITS 636
#define KIV_SCAN_H6ES_READ_BITS 896
#define KIV_SCAN_H6E_WRITE_BITS 420
#define KIV_SCAN_H6ES_WRITE_BITS 582
#define KIV_SCAN_JQ9_RDWR_BITS 610
#define KIV_SCAN_JQ9_WRITE_BITS 394

// Card addresses just above the chains mirrored in card memory (local paths).
#define KIV_SCAN_H6_READ_END 0x1DFFBC
#define KIV_SCAN_H6ES_READ_END 0x1DFF9C
#define KIV_SCAN_WRITE_END 0x1DFFFC

// Read chain of the H6 chip (one port).
struct __attribute__((packed)) h6_rscan_bits_t {
    u64 tx_event : 8;      // transmit events
    u64 rx_event : 8;      // receive events
    u64 crc_err_cnt : 16;  // frames received with a bad CRC
    u64 lane0_err_cnt : 8; // per-lane error counters
    u64 lane1_err_cnt : 8;
    u64 lane2_err_cnt : 8;
    u64 lane3_err_cnt : 8;
    u64 lane_sync : 4;  // one bit per lane: synchronised
    u64 loop_cnt : 32;  // loop counter
    u64 cycle_cnt : 32; // cycle counter
    u64 pcie_ltssm : 6; // PCIe link-training state
    u64 pcie_link_up : 1;
    u64 pcie_link_width : 6;
    u64 pcie_link_speed : 2;
    u64 pcie_debug0 : 64; // PCIe core debug data
    u64 pcie_debug1 : 64;
    u64 pcie_debug2 : 64;
    u64 pcie_debug3 : 64;
    u64 pcie_debug4 : 64;
    u64 cfg_vendor_id : 16; // copy of the PCIe configuration fields
    u64 cfg_device_id : 16;
    u64 cfg_command : 16;
    u64 cfg_status : 16;
    u64 cfg_revision : 8;
    u64 cfg_class : 24;
    u64 cfg_bar0 : 32;
    u64 cfg_bar2 : 32;
    u64 cfg_max_payload : 3;
    u64 cfg_max_read_req : 3;
    u64 spare : 3; // up to bit 635
};
static_assert(sizeof(h6_rscan_bits_t) == 80);

// Write chain of the H6 chip.
struct __attribute__((packed)) h6_wscan_bits_t {
    u64 pcie_mem_size : 5; // PCIe core configuration
    u64 pcie_bar0_size : 5;
    u64 pcie_bar2_size : 5;
    u64 pcie_bar_addr : 32;
    u64 pcie_device_id : 16;
    u64 pcie_max_payload : 3;
    u64 pcie_tc_mask_tx : 8; // traffic-class masks
    u64 pcie_tc_mask_rx : 8;
    u64 pcie_ecrc_gen : 1; // CRC enables
    u64 pcie_ecrc_check : 1;
    u64 pcie_lt_disable : 1; // link-training controls
    u64 pcie_lt_retrain : 1;
    u64 pcie_lt_max_width : 6;
    u64 cpu_mem_low : 32; // processor memory bounds
    u64 cpu_mem_high : 32;
    u64 pad_impedance : 8;
    u64 sram_size : 4;
    u64 sram_delay : 4;
    u64 reboot_enable : 1;
    u64 port0_framing : 4; // the port
    u64 port0_crc_mode : 2;
    u64 port0_mac : 48;
    u64 port0_timeout : 16;
    u64 port0_test_mode : 4;
    u64 reserved0 : 64;
    u64 reserved1 : 64;
    u64 reserved2 : 45; // up to bit 419
};
static_assert(sizeof(h6_wscan_bits_t) == 53);

// Read chain of the H6ES chip (two ports).
struct __attribute__((packed)) h6es_rscan_bits_t {
    u64 p0_tx_event : 8;
    u64 p0_rx_event : 8;
    u64 p0_crc_err_cnt : 16;
    u64 p0_lane_err_cnt : 32; // four 8-bit lane counters
    u64 p0_lane_sync : 4;
    u64 p1_tx_event : 8;
    u64 p1_rx_event : 8;
    u64 p1_crc_err_cnt : 16;
    u64 p1_lane_err_cnt : 32;
    u64 p1_lane_sync : 4;
    u64 loop_cnt : 32;
    u64 cycle_cnt : 32;
    u64 pcie_ltssm : 6;
    u64 pcie_link_up : 1;
    u64 pcie_link_width : 6;
    u64 pcie_link_speed : 2;
    u64 pcie_debug0 : 64;
    u64 pcie_debug1 : 64;
    u64 pcie_debug2 : 64;
    u64 pcie_debug3 : 64;
    u64 pcie_debug4 : 64;
    u64 pcie_debug5 : 64;
    u64 pcie_debug6 : 64;
    u64 pcie_debug7 : 64;
    u64 cfg_vendor_id : 16;
    u64 cfg_device_id : 16;
    u64 cfg_command : 16;
    u64 cfg_status : 16;
    u64 cfg_revision : 8;
    u64 cfg_class : 24;
    u64 cfg_bar0 : 32;
    u64 cfg_bar2 : 32;
    u64 cfg_max_payload : 3;
    u64 cfg_max_read_req : 3;
    u64 spare : 3; // up to bit 895
};
static_assert(sizeof(h6es_rscan_bits_t) == 112);

// Write chain of the H6ES chip (adds virtual-function and power-state controls).
struct __attribute__((packed)) h6es_wscan_bits_t {
    u64 pcie_mem_size : 5;
    u64 pcie_bar0_size : 5;
    u64 pcie_bar2_size : 5;
    u64 pcie_bar_addr : 32;
    u64 pcie_device_id : 16;
    u64 pcie_max_payload : 3;
    u64 pcie_tc_mask_tx : 8;
    u64 pcie_tc_mask_rx : 8;
    u64 pcie_ecrc_gen : 1;
    u64 pcie_ecrc_check : 1;
    u64 pcie_lt_disable : 1;
    u64 pcie_lt_retrain : 1;
    u64 pcie_lt_max_width : 6;
    u64 pcie_num_vf : 8; // virtual functions
    u64 pcie_vf_bar_size : 5;
    u64 pcie_pm_d3_enable : 1; // power states
    u64 pcie_pm_aspm : 2;
    u64 cpu_mem_low : 32;
    u64 cpu_mem_high : 32;
    u64 pad_impedance : 8;
    u64 sram_size : 4;
    u64 sram_delay : 4;
    u64 reboot_enable : 1;
    u64 port0_framing : 4;
    u64 port0_crc_mode : 2;
    u64 port0_mac : 48;
    u64 port0_timeout : 16;
    u64 port0_test_mode : 4;
    u64 port1_framing : 4;
    u64 port1_crc_mode : 2;
    u64 port1_mac : 48;
    u64 port1_timeout : 16;
    u64 port1_test_mode : 4;
    u64 reserved0 : 64;
    u64 reserved1 : 64;
    u64 reserved2 : 64;
    u64 reserved3 : 53; // up to bit 581
};
static_assert(sizeof(h6es_wscan_bits_t) == 73);

// Read/write chain of the two-port Q9 chip behind the JTAG box.
struct __attribute__((packed)) jq9_rscan_bits_t {
    u64 p0_tx_event : 8;
    u64 p0_rx_event : 8;
    u64 p0_crc_err_cnt : 16;
    u64 p0_lane_sync : 4;
    u64 p1_tx_event : 8;
    u64 p1_rx_event : 8;
    u64 p1_crc_err_cnt : 16;
    u64 p1_lane_sync : 4;
    u64 loop_cnt : 32;
    u64 cycle_cnt : 32;
    u64 pcie_ltssm : 6;
    u64 pcie_link_up : 1;
    u64 pcie_link_width : 6;
    u64 pcie_link_speed : 2;
    u64 debug0 : 64;
    u64 debug1 : 64;
    u64 debug2 : 64;
    u64 debug3 : 64;
    u64 debug4 : 64;
    u64 debug5 : 42;
    u64 p0_mac : 48;
    u64 p1_mac : 48;
    u64 spare : 1; // up to bit 609
};
static_assert(sizeof(jq9_rscan_bits_t) == 77);

// Write chain of the Q9 chip (not moved by the scan operations).
struct __attribute__((packed)) jq9_wscan_bits_t {
    u64 cpu_mem_low : 32;
    u64 cpu_mem_high : 32;
    u64 sram_size : 4;
    u64 sram_delay : 4;
    u64 reboot_enable : 1;
    u64 p0_framing : 4;
    u64 p0_crc_mode : 2;
    u64 p0_mac : 48;
    u64 p0_timeout : 16;
    u64 p0_test_mode : 4;
    u64 p1_framing : 4;
    u64 p1_crc_mode : 2;
    u64 p1_mac : 48;
    u64 p1_timeout : 16;
    u64 p1_test_mode : 4;
    u64 reserved0 : 64;
    u64 reserved1 : 64;
    u64 reserved2 : 45; // up to bit 393
};
static_assert(sizeof(jq9_wscan_bits_t) == 50);

// Moves a whole chain between the card and a host buffer of (bits + 7) / 8 bytes. Fatal on an unsupported
// bit count, chain or handle type.
void lram_scan_read(lram_t *lram, void *dst, unsigned bits, int chain);
void lram_scan_write(lram_t *lram, const void *src, unsigned bits);
// Their returning forms: 0, or -1 with the report in err (an unsupported request, a failed copy, a box that
// answered wrongly). The fatal read closes a box's handle after a failure of the box; these leave that to
// the caller (lram_q9_close), as the box's other returning forms do.
int lram_scan_read(lram_t *lram, void *dst, unsigned bits, int chain, kiv_err_t *err);
int lram_scan_write(lram_t *lram, const void *src, unsigned bits, kiv_err_t *err);
