// kivphys: reads or writes physical memory through the library's own mapping (the /dev/mem mapping, or
// the sysfs resource file of the function whose BAR covers the range). A helper of the machine test
// stage, run inside the emulated PC; it is not installed.
//
//   kivphys read ADDR LEN      LEN bytes at ADDR, in hexadecimal, 16 to a line
//   kivphys write ADDR TEXT    the bytes of TEXT at ADDR
#include "kiv.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

int main(int argc, char **argv) {
    if (argc != 4 || (strcmp(argv[1], "read") != 0 && strcmp(argv[1], "write") != 0)) {
        fprintf(stderr, "usage: kivphys read ADDR LEN | kivphys write ADDR TEXT\n");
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
