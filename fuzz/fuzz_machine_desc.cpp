// Machine descriptions as kivsim and every program pointed at a machine read them: any text ends in a
// machine or in one error that names the file and the line ("<file>:<line>: <what>"), never in a crash,
// a hang or a huge allocation.
#include <cctype>
#include <cstdint>
#include <cstring>
#include <string>

#include "sim.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static const std::string path = "/fuzz/machine.toml";
    std::string text((const char *)data, size), err;
    if (kivsim::Machine::check_description(text, path, &err) == 0) return 0;
    // "<file>:<line>: " and a text after it.
    if (err.compare(0, path.size() + 1, path + ":") != 0) __builtin_trap();
    size_t i = path.size() + 1, digits = i;
    while (i < err.size() && isdigit((unsigned char)err[i])) i++;
    if (i == digits || err.compare(i, 2, ": ") != 0 || err.size() == i + 2) __builtin_trap();
    return 0;
}
