// mmiorate's RAM column against memcpy: the same 10 MiB walking host buffer, the same fixed 4096-byte
// target and the same number of copies, measured side by side in one run.
#include "../tools/mmiorate/mmiorate_copy.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

constexpr int kRamSize = 10485760, kBytes = 4096, kIter = 8192, kRounds = 25;

// memcpy with the program's walk: a fixed target, the host position advancing block by block.
uint64_t memcpy_usecs(uint8_t *target, uint8_t *src, bool write) {
    uint64_t t0 = mmio::now_usecs();
    uint8_t *s = src;
    for (int i = 0; i < kIter; i++) {
        if (write)
            memcpy(target, s, kBytes);
        else
            memcpy(s, target, kBytes);
        __asm__ __volatile__("" ::: "memory"); // every copy happens
        s += kBytes;
        if (s == src + kRamSize) s = src;
    }
    return mmio::now_usecs() - t0;
}

double rate(uint64_t usecs) {
    return (double)kIter * kBytes / (double)(usecs ? usecs : 1);
}

} // namespace

int main() {
    std::vector<uint8_t> raw(kRamSize + 8192);
    uint8_t *src = raw.data() + (4096 - (uintptr_t)raw.data() % 4096) % 4096;
    alignas(64) static uint8_t target[kBytes];
    unsigned seed = 1;
    for (int i = 0; i < kRamSize; i++) src[i] = (uint8_t)rand_r(&seed);

    struct Case {
        const char *name;
        bool write;
        int stbar;
        bool use_asm;
        double goal;
    } cases[] = {
        {"write, plain moves", true, 0, false, 0.3},
        {"write, vector moves (-m -s 4096)", true, 4096, true, 0.7},
        {"read, plain moves (-r)", false, 0, false, 0.3},
        {"read, vector moves (-r -m)", false, 0, true, 0.7},
    };
    printf("mmiorate RAM column against memcpy: %d-byte blocks, %d copies per measurement, best of %d\n",
           kBytes, kIter, kRounds);
    for (auto &c : cases) {
        double best = 0, best_memcpy = 0;
        for (int r = 0; r < kRounds; r++) {
            best = std::max(best, rate(mmio::copy_usecs(target, src, kRamSize, kBytes, kIter, c.write,
                                                        c.stbar, c.use_asm)));
            best_memcpy = std::max(best_memcpy, rate(memcpy_usecs(target, src, c.write)));
        }
        double ratio = best / best_memcpy;
        printf("%-34s %9.0f MB/s   memcpy %9.0f MB/s   ratio %.2f (goal %.1f)%s\n", c.name, best, best_memcpy,
               ratio, c.goal, ratio < c.goal ? "  BELOW GOAL" : "");
    }
    return 0;
}
