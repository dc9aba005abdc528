// A backup file as nicflash --restore reads it: the text header (magic line, fields, the blank line), the
// EEPROM bytes no more than the header announces, their size and CRC against it, the model's card type,
// and the identity and firmware models inside the bytes against the header's. The input is the file.
#include <cstdint>
#include <cstdlib>
#include <sys/mman.h>
#include <unistd.h>

#include "kiv_backup.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static int fd = memfd_create("fuzz-backup-file", MFD_CLOEXEC);
    if (fd < 0) abort();
    if (ftruncate(fd, 0) != 0 || pwrite(fd, data, size, 0) != (ssize_t)size) abort();
    kiv_backup bk;
    kiv_err_t err{};
    int rc = kiv_backup_read(fd, size, &bk, &err);
    // A backup read whole agrees with its header: its size, its model, and the state of its FWL2 area can
    // be judged (as the restore does before it writes).
    if (rc == 0) {
        if (bk.type < 0 || bk.data.empty()) abort();
        kiv_fwl2_state s = kiv_eeprom_fwl2_state(bk.data, bk.type);
        if (kiv_fwl2_restorable(s) && s.state != "valid" && s.state != "erased") abort();
    } else if (!err.text[0]) {
        abort();
    }
    return 0;
}
