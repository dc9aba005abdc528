// kiv_crc32 in both bit orders against zlib's crc32 over the same 64 MiB buffer, in one run.
// Prints MB/s of each and the ratio to zlib (goal: at least 5 for each order), and the same for the code
// that builds without ISA-L use.
#include <zlib.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <vector>

#include "kiv_fwl.h"

namespace {

constexpr size_t kSize = 64u << 20;
constexpr int kRounds = 5;

// Best of kRounds passes, in MB/s (10^6 bytes per second).
template <class F> double best_mbps(F &&f, uint32_t *result) {
    double best = 0;
    for (int r = 0; r < kRounds; r++) {
        auto t0 = std::chrono::steady_clock::now();
        *result = f();
        double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        best = std::max(best, kSize / s / 1e6);
    }
    return best;
}

} // namespace

int main() {
    std::vector<uint8_t> buf(kSize);
    std::mt19937_64 rng(42);
    for (size_t i = 0; i < kSize; i += 8) {
        uint64_t v = rng();
        memcpy(&buf[i], &v, 8);
    }

    uint32_t z = 0, be = 0, le = 0;
    double zlib_mbps = best_mbps([&] { return (uint32_t)crc32(0L, buf.data(), (uInt)kSize); }, &z);
    double be_mbps = best_mbps([&] { return kiv_crc32(buf.data(), kSize, 1); }, &be);
    double le_mbps = best_mbps([&] { return kiv_crc32(buf.data(), kSize, 0); }, &le);
    uint32_t pbe = 0, ple = 0;
    double pbe_mbps = best_mbps([&] { return kiv_crc32_portable(buf.data(), kSize, 1); }, &pbe);
    double ple_mbps = best_mbps([&] { return kiv_crc32_portable(buf.data(), kSize, 0); }, &ple);

    printf("crc32 over %zu MiB, best of %d passes\n", kSize >> 20, kRounds);
    printf("  zlib crc32              %8.0f MB/s  (0x%08x)\n", zlib_mbps, z);
    printf("  kiv_crc32 big_endian=1  %8.0f MB/s  ratio %.2f (goal 5)\n", be_mbps, be_mbps / zlib_mbps);
    printf("  kiv_crc32 big_endian=0  %8.0f MB/s  ratio %.2f (goal 5)  (0x%08x, %s)\n", le_mbps,
           le_mbps / zlib_mbps, le,
           le == __builtin_bswap32(z) ? "equals zlib's, bytes reversed" : "DIFFERS from zlib");
    printf("  without ISA-L: big_endian=1 %8.0f MB/s  ratio %.2f  (%s)\n", pbe_mbps, pbe_mbps / zlib_mbps,
           pbe == be ? "same value" : "DIFFERS");
    printf("  without ISA-L: big_endian=0 %8.0f MB/s  ratio %.2f  (%s)\n", ple_mbps, ple_mbps / zlib_mbps,
           ple == le ? "same value" : "DIFFERS");
    return le == __builtin_bswap32(z) && pbe == be && ple == le ? 0 : 1;
}
