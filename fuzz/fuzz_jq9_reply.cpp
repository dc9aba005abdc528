// The JTAG-box client's reply decoder: a queue built from the first bytes, then replies of any length and
// content against it, fed in pieces of any size, up to what the decoder needs or up to the most the
// rest of the batch can be (as the client receives). Nothing may be stored outside the reply buffers, no
// reply may be accepted that the queue does not allow, and a receive of what the decoder needs never
// takes bytes beyond the batch.
#include "kiv.h"
#include "kiv_jq9.h"

#include <arpa/inet.h>
#include <cstdlib>
#include <cstring>
#include <memory>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 2) return 0;
    auto h = std::make_unique<lram_t>();
    memset(h.get(), 0, sizeof *h);
    kiv_jq9 &q = h->jq9;
    size_t at = 0;
    unsigned n = 1 + data[at++] % KIV_JQ9_MAX_COMMANDS;
    for (unsigned i = 0; i < n && at + 2 <= size; i++) {
        uint8_t kind = data[at++], len = data[at++];
        uint32_t cmd = kind & 1 ? KIV_JQ9_CMD_CHIP : kind & 2 ? KIV_JQ9_CMD_GRAB : kind;
        uint32_t rxlen = (kind & 4) ? 257 : len;
        q.reqs[i].command = htonl(cmd);
        q.reqs[i].rxlen = htonl(rxlen);
        q.rx0_is_status[i] = (kind & 8) ? 1 : 0;
        q.nb_commands = i + 1;
    }
    if (q.nb_commands == 0) return 0;
    jq9_decoder d;
    jq9_decode_start(&d);
    kiv_err_t err;
    kiv_err_clear(&err);
    unsigned seed = at < size ? data[at++] : 0;
    int r = 0;
    while (at < size && r == 0) {
        size_t need = jq9_decode_need(&q, &d), most = jq9_decode_max(&q, &d);
        if (need == 0 || most < need) abort(); // the batch is not complete yet
        seed = seed * 1103515245 + 12345;
        size_t piece = 1 + (seed >> 16) % 9000;
        size_t bound = seed & 0x100 ? most : need;
        if (piece > bound) piece = bound;
        if (piece > size - at) piece = size - at;
        size_t used = 0;
        r = jq9_decode(&q, &d, data + at, piece, &used, &err);
        if (used > piece) abort();
        if (r == 0 && used != piece) abort();
        at += used;
    }
    if (r == 1) {
        if (jq9_decode_need(&q, &d) != 0) abort();
        for (unsigned i = 0; i < q.nb_commands; i++) {
            uint32_t want = ntohl(q.reqs[i].rxlen);
            if (q.rxlen[i] > want || q.rxlen[i] > KIV_JQ9_RXBUF) abort();
            if (ntohl(q.reqs[i].command) == KIV_JQ9_CMD_CHIP && q.rxlen[i] != want) abort();
            if (q.rx0_is_status[i] && q.rxlen[i] > 0 && q.rxdata[i][0] != 0) abort();
        }
    }
    if (r < 0 && !err.text[0]) abort();
    return 0;
}
