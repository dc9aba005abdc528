// Reading machine descriptions: typed values with the line of every mistake.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

#include <toml++/toml.h>

namespace kivsim::desc {

struct Error {
    int64_t line;
    std::string what;
};

[[noreturn]] void fail(const toml::node &n, const std::string &what);
int64_t integer(const toml::node &n, const char *key, int64_t lo, int64_t hi);
int64_t get_int(const toml::table &t, const char *key, int64_t lo, int64_t hi, int64_t dflt);
bool get_bool(const toml::table &t, const char *key, bool dflt);
std::string get_string(const toml::table &t, const char *key, const std::string &dflt);
std::vector<uint8_t> get_bytes(const toml::table &t, const char *key);
// Integers of an array (each within [lo, hi]); empty when the key is absent.
std::vector<int64_t> get_ints(const toml::table &t, const char *key, int64_t lo, int64_t hi);
void check_keys(const toml::table &t, const std::vector<std::string> &known, const char *where);

} // namespace kivsim::desc
