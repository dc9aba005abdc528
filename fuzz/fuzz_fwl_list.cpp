// Any file as kivbundle list describes it: a bundle file, a legacy image file, a firmware image (NETD ones
// unpacked and described in turn) or an option ROM, with its slots and images walked.
#include <cstdint>
#include <cstdlib>

#include "kiv_fwl_build.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    std::string text;
    kiv_err_t err{};
    int rc = kiv_file_list(data, size, &text, &err);
    // Every listing says what the file is; one that is not valid says why.
    if (text.empty()) abort();
    if (rc != 0 && !err.text[0]) abort();
    return 0;
}
