// The diagnostic programs' JSON documents as the end-to-end tests read them: a run's document, a field's
// value of exactly the kind the document promises, and the head every document starts with.
#pragma once

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <stdexcept>
#include <string>
#include <vector>

#include "testutil.h"

inline std::string tq(const std::string &extra = "") {
    return std::string(kHost) + "\n[[card]]\naddress = \"02:00.0\"\ntype = \"tq\"\n" + extra;
}

using Json = nlohmann::ordered_json;

// The document a run printed (null, and a failure, when the output is not exactly one JSON text).
inline Json doc(const RunResult &r) {
    try {
        return Json::parse(r.out);
    } catch (std::exception &e) {
        ADD_FAILURE() << e.what() << " in: " << r.out;
        return {};
    }
}

// A field's value of the kind the document promises, without conversion: a boolean, a string or a number
// in the place of another kind fails the test instead of reading as false, 0 or empty.
inline uint64_t u(const Json &v) {
    if (!v.is_number_unsigned()) throw std::runtime_error("not an unsigned integer: " + v.dump());
    return v.get<uint64_t>();
}
inline double d(const Json &v) {
    if (!v.is_number()) throw std::runtime_error("not a number: " + v.dump());
    return v.get<double>();
}
inline const std::string &s(const Json &v) {
    return v.get_ref<const std::string &>();
}
inline bool boolean(const Json &v) {
    return v.get_ref<const bool &>();
}
inline const Json::array_t &array(const Json &v) {
    return v.get_ref<const Json::array_t &>();
}
inline std::vector<std::string> keys(const Json &v) {
    std::vector<std::string> k;
    for (auto &f : v.get_ref<const Json::object_t &>()) k.push_back(f.first);
    return k;
}

// The head every document starts with.
inline void expect_head(const Json &j, const char *program) {
    ASSERT_TRUE(j.is_object());
    std::vector<std::string> k = keys(j);
    ASSERT_GE(k.size(), 3u);
    EXPECT_EQ(k[0], "program");
    EXPECT_EQ(k[1], "version");
    EXPECT_EQ(k[2], "schema");
    EXPECT_EQ(s(j.at("program")), program);
    EXPECT_EQ(u(j.at("schema")), 1u);
    std::string v = run_program({program, "--version"}).out;
    EXPECT_EQ(std::string(program) + " (kiv) " + s(j.at("version")) + "\n", v);
}

// 200 words whose bit 0 reads 1 from 0x118000, every 64 bytes: patterns 0 and 0xAA.. fail there.
inline constexpr char kStuck[] =
    "stuck = [ { at = 0x118000, mask = 0x01, value = 1, count = 200, stride = 64 } ]\n";
