// mmiorate: programmed-I/O copy bandwidth between host memory and a card's BAR0 window.
//
//   mmiorate [-N iterations] [-l max-bytes] [-b board] [-a] [-o offset] [-r] [-s stbar] [-m]
//
// For each block size, times copies of one block between a fixed target and a walking position in a 10 MiB
// host buffer, with a host-memory target (RAM) and a target in the card's window (PIO), by plain moves.
#include "kiv.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <emmintrin.h>
#include <unistd.h>

// Ends the program with the condition's own text when it does not hold.
#define CHECK(cond) handle_error_func(!(cond), __FILE__, __LINE__, "%s", #cond)

namespace {

constexpr int kMaxBytes = 4096;
constexpr u64 kWindow = 0x1000000; // 16 MiB of the card's BAR0
constexpr int ram_size = 10485760;

int bytes;
int iter = 8192;
u8 *src;
alignas(16) u8 ram_area[kMaxBytes + 16];
u8 *ram_target;
u8 *pio_target;

// One move of each width. The target may be a card window: every move is exactly one access of its width.
inline void mv8(u8 *d, const u8 *s) {
    *(volatile u8 *)d = *(const volatile u8 *)s;
}
inline void mv32(u8 *d, const u8 *s) {
    *(volatile u32 *)d = *(const volatile u32 *)s;
}
template <bool Aligned> inline void mv128(u8 *d, const u8 *s) {
    if constexpr (Aligned)
        *(volatile __m128i *)d = *(const volatile __m128i *)s;
    else
        *(volatile __m128i_u *)d = *(const volatile __m128i_u *)s;
}

// The bytes a block copy touches at each end: a size that is not a multiple of the step is rounded up
// to a whole step, and some vector cases move less than the block.
int span(int n, bool write, int stbar, bool use_asm) {
    auto up = [](int v, int step) { return (v + step - 1) / step * step; };
    if (write) {
        if (use_asm && n > 15 && stbar > 31) return n >= 64 ? up(n, 64) : n == 32 ? 32 : 16;
        if (n > 7 && stbar > 7) return up(n, 8);
    } else if (use_asm) {
        return n >= 64 ? up(n, 64) : n >= 32 ? 32 : n >= 16 ? 16 : 0;
    } else if (n > 7) {
        return up(n, 8);
    }
    return n > 3 ? up(n, 4) : n;
}

template <bool Aligned> void write_block(u8 *t, const u8 *s, int n, int stbar, bool use_asm) {
    if (use_asm && n > 15 && stbar > 31) {
        if (n >= 64) {
            for (int k = 0; k < n; k += 64) {
                mv128<Aligned>(t + k, s + k);
                mv128<Aligned>(t + k + 16, s + k + 16);
                if (stbar == 32) _mm_sfence();
                mv128<Aligned>(t + k + 32, s + k + 32);
                mv128<Aligned>(t + k + 48, s + k + 48);
                if ((k + 64) % stbar == 0) _mm_sfence();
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
            if ((k + 8) % stbar == 0) _mm_sfence();
        }
    } else if (n > 3) {
        int k = 0;
        for (; k < n; k += 4) mv32(t + k, s + k);
        if (stbar && (k + 4) % stbar == 0) _mm_sfence();
    } else {
        for (int k = 0; k < n; k++) mv8(t + k, s + k);
    }
    _mm_sfence();
}

// Maps 16 MiB from BAR0 of the board_id-th function of the card maker's vendor ID.
u8 *map_window(int board_id) {
    pci_dev_t *devs;
    int num_devs;
    kiv_criteria_t crit;
    crit.str = (char *)"1e5a:";
    kiv_select(PCI_SELECT_ID, crit, &devs, &num_devs);
    CHECK(board_id < num_devs);
    CHECK(devs[board_id]->base_addr[0] & ~0x1fULL);
    return (u8 *)ioremap_dev(nullptr, devs[board_id]->base_addr[0] & ~0x1fULL, kWindow, 0);
}

template <bool Aligned> void read_block(const u8 *t, u8 *s, int n, bool use_asm) {
    if (use_asm) {
        int len = n >= 64 ? n : n >= 32 ? 32 : n >= 16 ? 16 : 0;
        for (int k = 0; k < len; k += 64) {
            mv128<Aligned>(s + k, t + k);
            if (len - k > 16) mv128<Aligned>(s + k + 16, t + k + 16);
            if (len - k > 32) mv128<Aligned>(s + k + 32, t + k + 32);
            if (len - k > 48) mv128<Aligned>(s + k + 48, t + k + 48);
        }
    } else if (n > 7) {
        for (int k = 0; k < n; k += 8) {
            mv32(s + k, t + k);
            mv32(s + k + 4, t + k + 4);
        }
    } else if (n > 3) {
        for (int k = 0; k < n; k += 4) mv32(s + k, t + k);
    } else {
        for (int k = 0; k < n; k++) mv8(s + k, t + k);
    }
}

u64 now_usecs() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (u64)ts.tv_sec * 1000000 + (u64)ts.tv_nsec / 1000;
}

template <bool Aligned> u64 timed_copies(u8 *target, bool write, int stbar, bool use_asm) {
    // The walking position wraps before a block would run past the end of the buffer; for block sizes
    // that divide the buffer that is exactly at its end.
    u8 *const end = src + ram_size;
    int need = std::max(span(bytes, write, stbar, use_asm), bytes);
    u64 t0 = now_usecs();
    u8 *s = src;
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

void dotest(u8 *target, const char *string, int write, int stbar, int use_asm) {
    for (int i = 0; i < ram_size; i++) src[i] = (u8)rand();
    // Vector moves use the aligned form when target and walking position stay 16-byte aligned.
    bool aligned = (uintptr_t)target % 16 == 0 && bytes % 16 == 0;
    u64 usec = aligned ? timed_copies<true>(target, write, stbar, use_asm)
                       : timed_copies<false>(target, write, stbar, use_asm);
    if (usec == 0) usec = 1; // below the clock's resolution
    printf("%s %s: %7.2f MB/sec", write ? "Write" : "Read", string, (double)iter * bytes / (double)usec);
}

[[noreturn]] void bad_number(char opt, const char *s) {
    fprintf(stderr, "invalid number for -%c: %s\n", opt, s);
    exit(1);
}

// A decimal number (-N, -l, -b, -s).
int decimal(char opt, const char *s) {
    char *end;
    errno = 0;
    long v = strtol(s, &end, 10);
    if (end == s || *end || errno || v < -2147483647 || v > 2147483647) bad_number(opt, s);
    return (int)v;
}

} // namespace

int main(int argc, char **argv) {
    ram_target = ram_area + (16 - (uintptr_t)ram_area % 16) % 16;
    srand((unsigned)time(nullptr));
    int board_id = 0, do_range = 0, max_bytes = kMaxBytes, write = 1, stbar = 0, use_asm = 0;
    unsigned long offset = 0x100000;
    int c;
    while ((c = getopt(argc, argv, "N:l:b:ao:rs:m")) != -1) {
        switch (c) {
        case 'N':
            iter = decimal('N', optarg);
            if (iter < 1) {
                fprintf(stderr, "iterations must be at least 1\n");
                return 1;
            }
            break;
        case 'l':
            max_bytes = decimal('l', optarg);
            if (max_bytes > kMaxBytes) {
                printf("bytes must be less than %ld\n", (long)kMaxBytes);
                return 1;
            }
            break;
        case 'b':
            board_id = decimal('b', optarg);
            if (board_id < 0) bad_number('b', optarg);
            break;
        case 'a': do_range = 1; break;
        case 'o': {
            char *end;
            errno = 0;
            offset = strtoul(optarg, &end, 0);
            if (end == optarg || *end || errno || *optarg == '-') bad_number('o', optarg);
            break;
        }
        case 'r': write = 0; break;
        case 's':
            stbar = decimal('s', optarg);
            if (stbar < 0 || (stbar & (stbar - 1)) != 0) {
                fprintf(stderr, "invalid stbar value %d\n", stbar);
                return 1;
            }
            break;
        case 'm': use_asm = 1; break;
        default: fprintf(stderr, "bad args %c\n", c); return 1;
        }
    }
    if (optind < argc) {
        fprintf(stderr, "bad args %s\n", argv[optind]);
        return 1;
    }
    if (max_bytes < 1 && !do_range) {
        fprintf(stderr, "bytes must be at least 1\n");
        return 1;
    }
    // The largest block measured must stay inside the mapped 16 MiB.
    int largest = 1;
    if (!do_range) largest = max_bytes;
    while (do_range && largest * 2 <= max_bytes) largest *= 2;
    u64 reach = (u64)std::max(span(largest, write, stbar, use_asm), largest);
    if (offset > kWindow || reach > kWindow - offset) {
        fprintf(stderr, "offset 0x%lx leaves the 16 MiB window for blocks of %d bytes\n", offset, largest);
        return 1;
    }

    auto *raw = (u8 *)malloc((size_t)ram_size + 8192);
    if (!raw) {
        perror("malloc");
        return 1;
    }
    src = raw + (4096 - (uintptr_t)raw % 4096) % 4096;
    memset(src, 0, ram_size);

    pio_target = map_window(board_id);

    bytes = do_range ? 1 : max_bytes;
    do {
        printf("%d:\t", bytes);
        dotest(ram_target, "RAM", write, stbar, use_asm);
        printf("\t");
        dotest(pio_target + offset, "PIO", write, stbar, use_asm);
        printf("\n");
        bytes *= 2;
    } while (bytes <= max_bytes);
    return 0;
}
