// The network JTAG-box client. Not part of this build yet: every entry ends the process with a report
// that says so.
#include "kiv.h"

#include <cstring>

namespace {

[[noreturn]] void unavailable(const char *what) {
    kiv_fatal("%s: the JTAG-box client is not available in this build", what);
    __builtin_unreachable();
}

} // namespace

void lram_open_q9(lram_t *lram, const char * /*host*/, int /*slot*/, int /*port*/) {
    memset(lram, 0, sizeof *lram);
    lram->type = LRAM_Q9;
    unavailable("lram_open_q9");
}

void jq9_cmd(lram_t *, uint32_t, const void *, unsigned, unsigned, int) {
    unavailable("jq9_cmd");
}

int jq9_flush(lram_t *, int) {
    unavailable("jq9_flush");
}

void lram_q9_write(lram_t *, uint32_t, const void *, unsigned) {
    unavailable("lram_memcpy_write");
}

void lram_q9_read(lram_t *, void *, uint32_t, unsigned) {
    unavailable("lram_memcpy_read");
}

void lram_q9_close(lram_t *) {
    unavailable("lram_close");
}
