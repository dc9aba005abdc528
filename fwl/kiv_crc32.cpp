// CRC-32 over the generator polynomial 0x04C11DB7 in both bit orders.
//
// Least significant bits first is the reflected CRC-32 of IEEE 802.3, which zlib computes; reversing the
// bits inside each byte of the non-reflected register, as the definition asks, gives exactly that value
// with its four bytes swapped. Most significant bits first runs a non-reflected register: carry-less
// multiplication folds 64 bytes per step where the processor has it, tables of eight bytes per step
// elsewhere and for the short ends. Where the build has ISA-L, its folds (which pick the widest
// carry-less multiplication the processor offers at run time) compute both orders; the code here serves
// builds without it.
#include "kiv_fwl.h"

#if defined(KIV_HAVE_ISAL)
#include <isa-l/crc.h>
#endif

#include <array>
#include <cstring>
#include <zlib.h>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace {

constexpr uint32_t POLY = 0x04C11DB7u;

using crc_tables = std::array<std::array<uint32_t, 256>, 8>;

constexpr crc_tables make_msb_tables() {
    crc_tables t{};
    for (uint32_t b = 0; b < 256; b++) {
        uint32_t c = b << 24;
        for (int k = 0; k < 8; k++) c = (c & 0x80000000u) ? (c << 1) ^ POLY : c << 1;
        t[0][b] = c;
    }
    for (int k = 1; k < 8; k++)
        for (uint32_t b = 0; b < 256; b++) t[k][b] = (t[k - 1][b] << 8) ^ t[0][t[k - 1][b] >> 24];
    return t;
}

constexpr crc_tables msb = make_msb_tables();

// Register c after feeding n more bytes, most significant bit of each byte first.
uint32_t crc_msb_tables(uint32_t c, const uint8_t *p, size_t n) {
    for (; n >= 8; p += 8, n -= 8) {
        uint32_t a = c ^ kiv_get_be32(p);
        uint32_t b = kiv_get_be32(p + 4);
        c = msb[7][a >> 24] ^ msb[6][(a >> 16) & 0xFF] ^ msb[5][(a >> 8) & 0xFF] ^ msb[4][a & 0xFF] ^
            msb[3][b >> 24] ^ msb[2][(b >> 16) & 0xFF] ^ msb[1][(b >> 8) & 0xFF] ^ msb[0][b & 0xFF];
    }
    for (; n; p++, n--) c = (c << 8) ^ msb[0][(c >> 24) ^ *p];
    return c;
}

#if defined(__x86_64__)

// x^n mod P, the multiplier that moves a block n bits further towards the end of the message.
constexpr uint64_t xpow_mod(unsigned n) {
    uint32_t r = 1;
    for (unsigned i = 0; i < n; i++) r = (r & 0x80000000u) ? (r << 1) ^ POLY : r << 1;
    return r;
}

// Folding a 128-bit block X = hi * x^64 + lo over d bits: hi * (x^(d+64) mod P) + lo * (x^d mod P).
constexpr uint64_t K512_HI = xpow_mod(512 + 64), K512_LO = xpow_mod(512);
constexpr uint64_t K128_HI = xpow_mod(128 + 64), K128_LO = xpow_mod(128);

bool have_clmul() {
    static const bool yes = __builtin_cpu_supports("pclmul") && __builtin_cpu_supports("ssse3");
    return yes;
}

__attribute__((target("pclmul,ssse3"))) inline __m128i bswap128() {
    return _mm_set_epi8(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
}

__attribute__((target("pclmul,ssse3"))) inline __m128i load_be128(const uint8_t *p) {
    return _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i *>(p)), bswap128());
}

__attribute__((target("pclmul,ssse3"))) inline __m128i fold(__m128i x, __m128i k, __m128i next) {
    // k holds x^(d+64) mod P in its high half and x^d mod P in its low half.
    return _mm_xor_si128(_mm_xor_si128(_mm_clmulepi64_si128(x, k, 0x11), _mm_clmulepi64_si128(x, k, 0x00)),
                         next);
}

// Register c after feeding n >= 64 bytes; returns the bytes consumed through *used (a multiple of 16).
__attribute__((target("pclmul,ssse3"))) uint32_t crc_msb_clmul(uint32_t c, const uint8_t *p, size_t n,
                                                               size_t *used) {
    const __m128i k512 = _mm_set_epi64x((long long)K512_HI, (long long)K512_LO);
    const __m128i k128 = _mm_set_epi64x((long long)K128_HI, (long long)K128_LO);

    // The register enters as an XOR over the first four message bytes.
    __m128i a0 = _mm_xor_si128(load_be128(p), _mm_set_epi32((int)c, 0, 0, 0));
    __m128i a1 = load_be128(p + 16), a2 = load_be128(p + 32), a3 = load_be128(p + 48);
    size_t off = 64;
    for (; n - off >= 64; off += 64) {
        a0 = fold(a0, k512, load_be128(p + off));
        a1 = fold(a1, k512, load_be128(p + off + 16));
        a2 = fold(a2, k512, load_be128(p + off + 32));
        a3 = fold(a3, k512, load_be128(p + off + 48));
    }
    __m128i x = fold(fold(fold(a0, k128, a1), k128, a2), k128, a3);
    for (; n - off >= 16; off += 16) x = fold(x, k128, load_be128(p + off));

    // What remains is a 128-bit block of message with a zero register: reduce it with the tables.
    uint8_t rest[16];
    _mm_storeu_si128(reinterpret_cast<__m128i *>(rest), _mm_shuffle_epi8(x, bswap128()));
    *used = off;
    return crc_msb_tables(0, rest, 16);
}

#endif

uint32_t crc_msb(uint32_t c, const uint8_t *p, size_t n) {
#if defined(__x86_64__)
    if (n >= 256 && have_clmul()) {
        size_t used;
        c = crc_msb_clmul(c, p, n, &used);
        p += used;
        n -= used;
    }
#endif
    return crc_msb_tables(c, p, n);
}

} // namespace

uint32_t kiv_crc32(const void *ptr, uint32_t len, int big_endian) {
    const uint8_t *p = static_cast<const uint8_t *>(ptr);
#if defined(KIV_HAVE_ISAL)
    // crc32_ieee is the register run most significant bit first, crc32_gzip_refl zlib's reflected one;
    // both start from and end with the complement as here.
    if (big_endian) return crc32_ieee(0, p, len);
    return __builtin_bswap32(crc32_gzip_refl(0, p, len));
#else
    if (big_endian) return ~crc_msb(0xFFFFFFFFu, p, len);
    return __builtin_bswap32((uint32_t)crc32(0L, p, len));
#endif
}

uint32_t kiv_crc32_portable(const void *ptr, uint32_t len, int big_endian) {
    const uint8_t *p = static_cast<const uint8_t *>(ptr);
    if (big_endian) return ~crc_msb(0xFFFFFFFFu, p, len);
    return __builtin_bswap32((uint32_t)crc32(0L, p, len));
}
