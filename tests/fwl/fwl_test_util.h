// Helpers shared by the firmware-image tests.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <unistd.h>
#include <vector>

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

// A private temporary directory, removed with everything in it.
struct TempDir {
    std::string path;
    TempDir() {
        char t[] = "/tmp/kiv_fwl_test.XXXXXX";
        path = mkdtemp(t) ? t : "";
    }
    ~TempDir() {
        std::error_code ec;
        std::filesystem::remove_all(path, ec);
    }
    std::string file(const std::string &name, const Bytes &data) const {
        std::string p = path + "/" + name;
        FILE *f = fopen(p.c_str(), "wb");
        if (f) {
            if (!data.empty()) fwrite(data.data(), 1, data.size(), f);
            fclose(f);
        }
        return p;
    }
};

inline Bytes read_file(const std::string &path) {
    Bytes b;
    FILE *f = fopen(path.c_str(), "rb");
    if (!f) return b;
    int c;
    while ((c = fgetc(f)) != EOF) b.push_back((uint8_t)c);
    fclose(f);
    return b;
}

} // namespace fwltest
