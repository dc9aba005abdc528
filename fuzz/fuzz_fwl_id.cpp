// Identification of arbitrary buffers as firmware images, and what follows a successful one: the NETD
// payload rules with the inflater, feature bits.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "kiv_fwl.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size > UINT32_MAX) return 0;
    uint32_t n = (uint32_t)size;
    fwl_gen_header_t hdr;
    uint32_t off = 0;
    int type = fwl_hdr_find_buf(data, n, &hdr, &off, nullptr);
    if (type < 0) return 0;
    if (type > 1 || off <= 64 || off > n - 152) __builtin_trap();
    // The fatal form agrees when the image is valid.
    if (fwl_id(data, n, nullptr) != type) __builtin_trap();

    if (kiv_fwl_is_netd(&hdr)) {
        static std::vector<uint8_t> out(FWL_NETD_MAX_UNPACKED);
        uint32_t out_len = (uint32_t)out.size();
        zfwl_info d;
        int irc = 0;
        if (kiv_zfwl_unpack(data, n, ntohl(hdr.fwl_private), out.data(), &out_len, &d, &irc, nullptr) == 0) {
            if (out_len > out.size()) __builtin_trap();
            fwl_hdr_find_buf(out.data(), out_len, nullptr, nullptr, nullptr);
        }
    }
    std::vector<uint8_t> copy(data, data + size);
    kiv_fwl_set_features(copy.data(), n, &hdr, off, FWL_FEAT_HANDOFF_CHEAT | FWL_FEAT_MPS128);
    return 0;
}
