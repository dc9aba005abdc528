// kivphys: reads or writes physical memory through the library's own mapping (the /dev/mem mapping, or
// the sysfs resource file of the function whose BAR covers the range). A helper of the machine test
// stage, run inside the emulated PC; it is not installed.
//
//   kivphys read ADDR LEN      LEN bytes at ADDR, in hexadecimal, 16 to a line
//   kivphys write ADDR TEXT    the bytes of TEXT at ADDR
//   kivphys bench DIR N        microseconds per access to the PCI function whose sysfs directory is DIR:
//                              N 32-bit reads of its configuration space through DIR/config, and N 32-bit
//                              reads and writes of its BAR0 through DIR/resource0, at offset 0x1f0000
#include "kiv.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/mman.h>
#include <time.h>
#include <unistd.h>

static double now_us() {
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (double)t.tv_sec * 1e6 + (double)t.tv_nsec / 1e3;
}

static int bench(const char *dir, const char *count) {
    char *end;
    long n = strtol(count, &end, 0);
    if (*end || n < 1 || n > 10000000) {
        fprintf(stderr, "kivphys: %s: not a count\n", count);
        return 1;
    }
    std::string cfg = std::string(dir) + "/config", res = std::string(dir) + "/resource0";
    int cf = open(cfg.c_str(), O_RDONLY), rf = open(res.c_str(), O_RDWR | O_SYNC);
    if (cf < 0 || rf < 0) {
        perror("kivphys: open");
        return 1;
    }
    const size_t off = 0x1f0000;
    void *map = mmap(nullptr, off + 4096, PROT_READ | PROT_WRITE, MAP_SHARED, rf, 0);
    if (map == MAP_FAILED) {
        perror("kivphys: mmap");
        return 1;
    }
    auto *word = (volatile u32 *)((char *)map + off);
    u32 v = 0, sum = 0;
    double t0 = now_us();
    for (long i = 0; i < n; i++)
        if (pread(cf, &v, 4, 0) != 4) return perror("kivphys: pread"), 1;
    double t1 = now_us();
    for (long i = 0; i < n; i++) sum += *word;
    double t2 = now_us();
    for (long i = 0; i < n; i++) *word = (u32)i;
    double t3 = now_us();
    printf("config read %.1f us\nBAR read %.1f us\nBAR write %.1f us\n", (t1 - t0) / (double)n,
           (t2 - t1) / (double)n, (t3 - t2) / (double)n);
    (void)sum;
    return 0;
}

int main(int argc, char **argv) {
    if (argc == 4 && strcmp(argv[1], "bench") == 0) return bench(argv[2], argv[3]);
    if (argc != 4 || (strcmp(argv[1], "read") != 0 && strcmp(argv[1], "write") != 0)) {
        fprintf(stderr, "usage: kivphys read ADDR LEN | kivphys write ADDR TEXT | kivphys bench DIR N\n");
        return 1;
    }
    char *end;
    u64 addr = strtoull(argv[2], &end, 0);
    if (*end || end == argv[2]) {
        fprintf(stderr, "kivphys: %s: not an address\n", argv[2]);
        return 1;
    }
    if (strcmp(argv[1], "read") == 0) {
        unsigned long len = strtoul(argv[3], &end, 0);
        if (*end || len == 0 || len > (1u << 20)) {
            fprintf(stderr, "kivphys: %s: not a length (1 to 1 MiB)\n", argv[3]);
            return 1;
        }
        auto *p = (volatile u8 *)ioremap_dev(nullptr, addr, len, 0);
        for (unsigned long i = 0; i < len; i++)
            printf("%02x%s", kiv_readb(p + i), i % 16 == 15 || i + 1 == len ? "\n" : " ");
        return 0;
    }
    size_t len = strlen(argv[3]);
    auto *p = (volatile u8 *)ioremap_dev(nullptr, addr, len ? len : 1, 0);
    for (size_t i = 0; i < len; i++) kiv_writeb(p + i, (u8)argv[3][i]);
    kiv_mb();
    return 0;
}
