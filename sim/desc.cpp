// Reading machine descriptions.
#include "desc.h"

#include <sstream>

namespace kivsim::desc {

// Turns nodes of a parsed TOML tree into checked C++ values. Each getter looks its key up in a
// table and returns the caller's default, or an empty vector, when the key is absent. A wrong
// type, an integer out of range or an unknown key ends in a thrown Error with the line where the
// offending node begins. Callers test no results, but somewhere above them Error must be caught.
void fail(const toml::node &n, const std::string &what) {
    throw Error{(int64_t)n.source().begin.line, what};
}

int64_t integer(const toml::node &n, const char *key, int64_t lo, int64_t hi) {
    auto v = n.value<int64_t>();
    if (!v) fail(n, std::string(key) + ": expected an integer");
    if (*v < lo || *v > hi) {
        std::ostringstream s;
        s << key << ": " << *v << " is out of range (" << lo << " to " << hi << ")";
        fail(n, s.str());
    }
    return *v;
}

// The default is returned as it is, without the range check.
int64_t get_int(const toml::table &t, const char *key, int64_t lo, int64_t hi, int64_t dflt) {
    const toml::node *n = t.get(key);
    return n ? integer(*n, key, lo, hi) : dflt;
}

bool get_bool(const toml::table &t, const char *key, bool dflt) {
    const toml::node *n = t.get(key);
    if (!n) return dflt;
    auto v = n->value<bool>();
    if (!v) fail(*n, std::string(key) + ": expected true or false");
    return *v;
}

std::string get_string(const toml::table &t, const char *key, const std::string &dflt) {
    const toml::node *n = t.get(key);
    if (!n) return dflt;
    auto v = n->value<std::string>();
    if (!v) fail(*n, std::string(key) + ": expected a string");
    return *v;
}

std::vector<uint8_t> get_bytes(const toml::table &t, const char *key) {
    std::vector<uint8_t> out;
    // The cast loses nothing: get_ints has already refused values outside 0 to 255.
    for (int64_t v : get_ints(t, key, 0, 255)) out.push_back((uint8_t)v);
    return out;
}

std::vector<int64_t> get_ints(const toml::table &t, const char *key, int64_t lo, int64_t hi) {
    std::vector<int64_t> out;
    const toml::node *n = t.get(key);
    if (!n) return out;
    const toml::array *a = n->as_array();
    if (!a) fail(*n, std::string(key) + ": expected an array");
    for (const toml::node &e : *a) out.push_back(integer(e, key, lo, hi));
    return out;
}

void check_keys(const toml::table &t, const std::vector<std::string> &known, const char *where) {
    for (auto &&[k, v] : t) {
        bool ok = false;
        for (const std::string &kn : known) ok = ok || k.str() == kn;
        // The line reported is that of the key's value.
        if (!ok) fail(v, std::string(where) + ": unknown key \"" + std::string(k.str()) + "\"");
    }
}

} // namespace kivsim::desc
