// Helpers shared by the firmware-image tests.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "testutil.h"

namespace fwltest {

using Bytes = std::vector<uint8_t>;

// A pattern matching text literally.
inline std::string literal_re(const std::string &text) {
    std::string re;
    for (char c : text) {
        if (strchr(".[]()*+?{}|^$\\", c)) re += '\\';
        re += c;
    }
    return re;
}

// A pattern that matches exactly text as the whole of standard error.
inline std::string exact_re(const std::string &text) {
    return "^" + literal_re(text) + "$";
}

// Temporary directories and whole files come from the shared fixtures.
using ::slurp;
using ::TempDir;

} // namespace fwltest
