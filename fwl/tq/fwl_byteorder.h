// Byte-order helpers for the card's formats.
//
// Every multi-byte field of the firmware image, the image files and the EEPROM is stored big-endian. The
// records in this directory keep their fields exactly as stored; code converts with ntohl/ntohs on read and
// htonl/htons on write. These helpers load and store through unaligned byte pointers.
#pragma once

#include <arpa/inet.h>
#include <cstdint>
#include <cstring>

inline uint32_t kiv_get_be32(const void *p) {
    uint32_t v;
    memcpy(&v, p, 4);
    return ntohl(v);
}
inline uint16_t kiv_get_be16(const void *p) {
    uint16_t v;
    memcpy(&v, p, 2);
    return ntohs(v);
}
inline void kiv_put_be32(void *p, uint32_t v) {
    v = htonl(v);
    memcpy(p, &v, 4);
}
inline void kiv_put_be16(void *p, uint16_t v) {
    v = htons(v);
    memcpy(p, &v, 2);
}

// Four ASCII characters compared as a big-endian word ("T2BN" -> 0x5432424E).
constexpr uint32_t kiv_fourcc(const char (&s)[5]) {
    return (uint32_t)(uint8_t)s[0] << 24 | (uint32_t)(uint8_t)s[1] << 16 | (uint32_t)(uint8_t)s[2] << 8 |
           (uint32_t)(uint8_t)s[3];
}
