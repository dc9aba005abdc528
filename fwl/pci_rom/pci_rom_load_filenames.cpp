#include "pci_rom_internal.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

int pci_rom_load_filenames(const char *_filenames, uint8_t **rom, size_t *rom_len) {
    size_t n = strlen(_filenames);
    char *work = static_cast<char *>(malloc(n + 1));
    // One pointer per character bounds the number of names.
    char **names = static_cast<char **>(malloc((n ? n : 1) * sizeof *names));
    if (!work || !names) {
        free(work);
        free(names);
        return ENOMEM;
    }
    memcpy(work, _filenames, n + 1);

    int cnt = 0;
    if (n) {
        for (char *p = work;;) {
            names[cnt++] = p;
            char *comma = strchr(p, ',');
            if (!comma) break;
            *comma = 0;
            p = comma + 1;
            if (!*p) break; // a comma at the very end adds no name
        }
    }
    int rc = pci_rom_load_multiple(cnt, names, rom, rom_len);
    free(work);
    free(names);
    return rc;
}
