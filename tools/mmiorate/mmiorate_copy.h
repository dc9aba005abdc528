// The block copies of mmiorate: plain moves of exactly the stated width (the target may be a card
// window), optional 16-byte vector moves, and store fences at a chosen interval. The benchmark and the
// tests use them too.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <emmintrin.h>

namespace mmio {

inline void mv8(uint8_t *d, const uint8_t *s) {
    *(volatile uint8_t *)d = *(const volatile uint8_t *)s;
}
// A 32-bit word at any byte address: one 32-bit load or store, which x86 performs unaligned, and defined
// for the compiler (a plain uint32_t at a misaligned address is not).
typedef uint32_t u32_unaligned __attribute__((aligned(1), may_alias));
inline void mv32(uint8_t *d, const uint8_t *s) {
    *(volatile u32_unaligned *)d = *(const volatile u32_unaligned *)s;
}
template <bool Aligned> inline void mv128(uint8_t *d, const uint8_t *s) {
    if constexpr (Aligned)
        *(volatile __m128i *)d = *(const volatile __m128i *)s;
    else
        *(volatile __m128i_u *)d = *(const volatile __m128i_u *)s;
}

// Whether a write of n bytes takes the vector path.
inline bool vector_write(int n, int stbar, bool use_asm) {
    return use_asm && n > 15 && stbar > 31;
}

// The bytes a block copy of n bytes touches from its start at either end: steps run while their start
// is below n, so a size that is not a multiple of the step is rounded up to a whole step; some vector
// cases move less than the block.
inline int span(int n, bool write, int stbar, bool use_asm) {
    auto up = [](int v, int step) { return (v + step - 1) / step * step; };
    if (write) {
        if (vector_write(n, stbar, use_asm)) return n >= 64 ? up(n, 64) : n == 32 ? 32 : 16;
        if (n > 7 && stbar > 7) return up(n, 8);
    } else if (use_asm) {
        return n >= 64 ? up(n, 64) : n >= 32 ? 32 : n >= 16 ? 16 : 0;
    } else if (n > 7) {
        return up(n, 8);
    }
    return n > 3 ? up(n, 4) : n;
}

// Copies one block of n bytes from s to the target t; every block ends with a store fence. stbar is 0 or a
// power of two, so "a multiple of stbar" is a mask test rather than a division in the inner loop.
template <bool Aligned> void write_block(uint8_t *t, const uint8_t *s, int n, int stbar, bool use_asm) {
    if (vector_write(n, stbar, use_asm)) {
        if (n >= 64) {
            for (int k = 0; k < n; k += 64) {
                mv128<Aligned>(t + k, s + k);
                mv128<Aligned>(t + k + 16, s + k + 16);
                if (stbar == 32) _mm_sfence();
                mv128<Aligned>(t + k + 32, s + k + 32);
                mv128<Aligned>(t + k + 48, s + k + 48);
                if (((k + 64) & (stbar - 1)) == 0) _mm_sfence();
            }
        } else if (n == 32) {
            mv128<Aligned>(t, s);
            mv128<Aligned>(t + 16, s + 16);
            _mm_sfence();
        } else {
            mv128<Aligned>(t, s);
        }
    } else if (n > 7 && stbar > 7) {
        for (int k = 0; k < n; k += 8) {
            mv32(t + k, s + k);
            mv32(t + k + 4, s + k + 4);
            if (((k + 8) & (stbar - 1)) == 0) _mm_sfence();
        }
    } else if (n > 3) {
        // The same ascending 4-byte moves, four to a loop turn.
        int k = 0;
        for (; k + 16 <= n; k += 16) {
            mv32(t + k, s + k);
            mv32(t + k + 4, s + k + 4);
            mv32(t + k + 8, s + k + 8);
            mv32(t + k + 12, s + k + 12);
        }
        for (; k < n; k += 4) mv32(t + k, s + k);
        if (stbar && ((k + 4) & (stbar - 1)) == 0) _mm_sfence();
    } else {
        for (int k = 0; k < n; k++) mv8(t + k, s + k);
    }
    _mm_sfence();
}

// Copies one block of n bytes from the target t to s, without fences.
template <bool Aligned> void read_block(const uint8_t *t, uint8_t *s, int n, bool use_asm) {
    if (use_asm) {
        if (n >= 64) {
            for (int k = 0; k < n; k += 64) {
                mv128<Aligned>(s + k, t + k);
                mv128<Aligned>(s + k + 16, t + k + 16);
                mv128<Aligned>(s + k + 32, t + k + 32);
                mv128<Aligned>(s + k + 48, t + k + 48);
            }
        } else if (n >= 32) {
            mv128<Aligned>(s, t);
            mv128<Aligned>(s + 16, t + 16);
        } else if (n >= 16) {
            mv128<Aligned>(s, t);
        }
    } else if (n > 7) {
        // The same ascending 8-byte steps, two to a loop turn.
        int k = 0;
        for (; k + 16 <= n; k += 16) {
            mv32(s + k, t + k);
            mv32(s + k + 4, t + k + 4);
            mv32(s + k + 8, t + k + 8);
            mv32(s + k + 12, t + k + 12);
        }
        for (; k < n; k += 8) {
            mv32(s + k, t + k);
            mv32(s + k + 4, t + k + 4);
        }
    } else if (n > 3) {
        int k = 0;
        for (; k + 16 <= n; k += 16) {
            mv32(s + k, t + k);
            mv32(s + k + 4, t + k + 4);
            mv32(s + k + 8, t + k + 8);
            mv32(s + k + 12, t + k + 12);
        }
        for (; k < n; k += 4) mv32(s + k, t + k);
    } else {
        for (int k = 0; k < n; k++) mv8(s + k, t + k);
    }
}

inline uint64_t now_usecs() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (uint64_t)ts.tv_sec * 1000000 + (uint64_t)ts.tv_nsec / 1000;
}

template <bool Aligned>
uint64_t timed_copies(uint8_t *target, uint8_t *src, int ram_size, int bytes, int iter, bool write, int stbar,
                      bool use_asm) {
    // The walking position wraps before a block would run past the end of the buffer; for a block size
    // that divides the buffer that is exactly at its end.
    uint8_t *const end = src + ram_size;
    int need = std::max(span(bytes, write, stbar, use_asm), bytes);
    uint64_t t0 = now_usecs();
    uint8_t *s = src;
    for (int i = 0; i < iter; i++) {
        if (write)
            write_block<Aligned>(target, s, bytes, stbar, use_asm);
        else
            read_block<Aligned>(target, s, bytes, use_asm);
        s += bytes;
        if (end - s < need) s = src;
    }
    return now_usecs() - t0;
}

// Times iter copies of bytes between target and a walking position in src[0, ram_size); microseconds.
// Vector moves take the aligned form when target and walking position stay 16-byte aligned.
inline uint64_t copy_usecs(uint8_t *target, uint8_t *src, int ram_size, int bytes, int iter, bool write,
                           int stbar, bool use_asm) {
    bool aligned = (uintptr_t)target % 16 == 0 && (uintptr_t)src % 16 == 0 && bytes % 16 == 0;
    return aligned ? timed_copies<true>(target, src, ram_size, bytes, iter, write, stbar, use_asm)
                   : timed_copies<false>(target, src, ram_size, bytes, iter, write, stbar, use_asm);
}

// The fill of src: the low byte of one number of the runtime's reentrant generator per byte. Called
// once per byte, rand_r is most of a run's time (a fill is ten million calls, two per block size); the C
// library's rand_r is three steps of the standard's example generator x = x * 1103515245 + 12345, and the
// low byte of its number is bits 16 to 23 of the third step. So one call is one step of x = x * A3 + C3,
// and eight independent lanes that each jump eight calls at a time give the same bytes in the same order.
// Where the runtime's rand_r is another generator (checked on its first numbers for this seed), the fill
// calls it.
namespace rng {
struct Step {
    uint32_t a, c; // x -> x * a + c
};
constexpr Step after(Step f, Step g) { // g, then f
    return {f.a * g.a, f.a * g.c + f.c};
}
constexpr Step kStep = {1103515245u, 12345u};
constexpr Step kCall = after(kStep, after(kStep, kStep));
constexpr Step calls(int n) {
    Step s = {1, 0};
    for (int i = 0; i < n; i++) s = after(kCall, s);
    return s;
}
constexpr int kLanes = 8;
constexpr Step kJump = calls(kLanes);
} // namespace rng

// Whether the runtime's rand_r is the generator above, on 64 numbers from seed.
inline bool runtime_rand_is_known(unsigned seed) {
    unsigned r = seed;
    uint32_t x = seed;
    for (int i = 0; i < 64; i++) {
        unsigned v = (unsigned)rand_r(&r);
        x = x * rng::kCall.a + rng::kCall.c;
        if ((uint8_t)v != (uint8_t)(x >> 16) || r != x) return false;
    }
    return true;
}

// Eight lanes, each eight calls ahead of the last: bytes [0, n & ~7) of the fill from state x, which it
// leaves n & ~7 calls on.
typedef uint32_t rng_lanes __attribute__((vector_size(32)));
__attribute__((target_clones("avx2", "default"))) static inline void fill_lanes(uint8_t *p, size_t n,
                                                                                uint32_t &x) {
    if (n < (size_t)rng::kLanes) return;
    rng_lanes lane;
    for (int j = 0; j < rng::kLanes; j++) lane[j] = x = x * rng::kCall.a + rng::kCall.c;
    const rng_lanes a = rng::kJump.a - rng_lanes{}, c = rng::kJump.c - rng_lanes{};
    for (size_t i = 0; i + rng::kLanes <= n; i += rng::kLanes) {
        x = lane[rng::kLanes - 1];
        rng_lanes b = lane >> 16;
        for (int j = 0; j < rng::kLanes; j++) p[i + j] = (uint8_t)b[j];
        lane = lane * a + c;
    }
}

// Fills n bytes with the low bytes of n successive rand_r(&seed) numbers, and leaves seed where n calls
// would.
inline void fill_random(uint8_t *p, size_t n, unsigned &seed) {
    static const bool known = runtime_rand_is_known(seed);
    if (!known) {
        for (size_t i = 0; i < n; i++) p[i] = (uint8_t)rand_r(&seed);
        return;
    }
    uint32_t x = seed;
    fill_lanes(p, n, x);
    for (size_t i = n & ~(size_t)(rng::kLanes - 1); i < n; i++) {
        x = x * rng::kCall.a + rng::kCall.c;
        p[i] = (uint8_t)(x >> 16);
    }
    seed = x;
}

} // namespace mmio
