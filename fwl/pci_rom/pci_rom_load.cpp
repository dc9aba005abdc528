/*
 * Reads a whole file into a heap buffer and hands it out only after pci_rom_validate accepts it;
 * on failure the outputs stay untouched.
 */
#include "pci_rom_internal.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <sys/stat.h>

int pci_rom_load(const char *filename, uint8_t **_rom, size_t *rom_len) {
    FILE *f = fopen(filename, "rb");
    if (!f) return errno;
    // The error is passed by value, so fclose cannot change it; 0 becomes EIO so that a failure
    // never returns success.
    auto fail = [f](int e) {
        fclose(f);
        return e ? e : EIO;
    };
    struct stat st;
    if (fstat(fileno(f), &st) != 0) return fail(errno);
    if (S_ISDIR(st.st_mode)) return fail(EISDIR);
    if (fseek(f, 0, SEEK_END) != 0) return fail(errno);
    long n = ftell(f);
    if (n < 0) return fail(errno);
    if (fseek(f, 0, SEEK_SET) != 0) return fail(errno);
    // Larger than any ROM: refused without reading it.
    if ((unsigned long)n > PCI_ROM_MAX_LEN) return fail(EINVAL);

    size_t len = (size_t)n;
    // calloc(0) may return null, which would report ENOMEM; an empty file should reach validation
    // and give EINVAL.
    uint8_t *buf = static_cast<uint8_t *>(calloc(len ? len : 1, 1));
    if (!buf) return fail(ENOMEM);
    errno = 0;
    if (fread(buf, 1, len, f) != len) {
        if (ferror(f)) {
            int e = errno;
            free(buf);
            return fail(e);
        }
        // The file shrank while being read: what remains is an empty ROM.
        len = 0;
    }
    fclose(f);

    int rc = pci_rom_validate(buf, len, 1);
    if (rc) {
        free(buf);
        return rc;
    }
    *_rom = buf;
    if (rom_len) *rom_len = len;
    return 0;
}
