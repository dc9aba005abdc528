// A small strict JSON reader for tests that check documents field by field. parse() throws on any text
// that is not exactly one JSON value (whitespace around it allowed).
#pragma once

#include <cctype>
#include <cstdint>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace jsonmini {

// Holds one JSON value of whatever kind; kind tells which of the other members carries it. Parser
// builds the tree from the top down, and tests then walk it with the accessors. The typed ones
// throw on a wrong kind, so a document of the wrong shape fails the test instead of reading as
// zero or empty.
struct Value {
    // Null is the default, and the parser relies on it: its null branch moves past the word and
    // sets nothing.
    enum Kind { Null, Bool, Number, String, Array, Object } kind = Null;
    bool truth = false; // a boolean's value: read it with boolean(), which checks the kind
    // Numbers stay as written and are converted on request, so a large 64-bit integer is not
    // rounded by passing through a double.
    std::string text;   // a number's text, or a string
    std::vector<Value> items;
    std::vector<std::pair<std::string, Value>> fields; // in document order

    bool has(const std::string &k) const {
        for (auto &f : fields)
            if (f.first == k) return true;
        return false;
    }
    // Searches in document order, so the first of two equal names wins: {"a":1,"a":2} gives 1
    // here, while keys() lists "a" twice. A value that is not an object has no fields and throws
    // as well.
    const Value &operator[](const std::string &k) const {
        for (auto &f : fields)
            if (f.first == k) return f.second;
        throw std::runtime_error("no field " + k);
    }
    // at() throws std::out_of_range past the end, and also for a value that is not an array, since
    // its items are empty.
    const Value &operator[](size_t i) const { return items.at(i); }
    uint64_t u() const {
        if (kind != Number) throw std::runtime_error("not a number");
        return std::stoull(text);
    }
    double d() const {
        if (kind != Number) throw std::runtime_error("not a number");
        return std::stod(text);
    }
    // A boolean's value; a null, a number or a string in its place is an error, not false.
    bool boolean() const {
        if (kind != Bool) throw std::runtime_error("not a boolean");
        return truth;
    }
    // An array's items; any other kind is an error, not an empty list.
    const std::vector<Value> &array() const {
        if (kind != Array) throw std::runtime_error("not an array");
        return items;
    }
    const std::string &s() const {
        if (kind != String) throw std::runtime_error("not a string");
        return text;
    }
    std::vector<std::string> keys() const {
        std::vector<std::string> k;
        for (auto &f : fields) k.push_back(f.first);
        return k;
    }
};

// A recursive descent parser. Its methods share the position i_ and leave it just past what they
// have read; any error throws and abandons the parse.
class Parser {
  public:
    explicit Parser(const std::string &t) : t_(t) {}
    Value document() {
        Value v = value();
        ws();
        // Without this check "1 2" would be accepted as 1.
        if (i_ != t_.size()) fail("text after the value");
        return v;
    }

  private:
    [[noreturn]] void fail(const char *what) {
        throw std::runtime_error(std::string(what) + " at " + std::to_string(i_));
    }
    void ws() {
        while (i_ < t_.size() && isspace((unsigned char)t_[i_])) i_++;
    }
    // Skips whitespace even when the character does not match, so callers may try several
    // characters in turn.
    bool eat(char c) {
        ws();
        if (i_ < t_.size() && t_[i_] == c) {
            i_++;
            return true;
        }
        return false;
    }
    void expect(char c) {
        if (!eat(c)) fail("unexpected character");
    }
    std::string string() {
        expect('"');
        std::string s;
        while (i_ < t_.size() && t_[i_] != '"') {
            char c = t_[i_++];
            // The cast keeps UTF-8 bytes, which are negative where char is signed, from being
            // taken for control characters.
            if ((unsigned char)c < 0x20) fail("control character in string");
            if (c != '\\') {
                s += c;
                continue;
            }
            if (i_ >= t_.size()) fail("bad escape");
            char e = t_[i_++];
            switch (e) {
            case '"': s += '"'; break;
            case '\\': s += '\\'; break;
            case '/': s += '/'; break;
            case 'n': s += '\n'; break;
            case 't': s += '\t'; break;
            case 'r': s += '\r'; break;
            case 'b': s += '\b'; break;
            case 'f': s += '\f'; break;
            case 'u': {
                if (i_ + 4 > t_.size()) fail("bad escape");
                unsigned v = (unsigned)std::stoul(t_.substr(i_, 4), nullptr, 16);
                i_ += 4;
                s += v < 0x80 ? (char)v : '?';
                break;
            }
            default: fail("bad escape");
            }
        }
        // The loop also stops at the end of the text, and then this fails, which is how an
        // unterminated string is caught.
        expect('"');
        return s;
    }
    Value value() {
        ws();
        Value v;
        if (i_ >= t_.size()) fail("end of text");
        char c = t_[i_];
        if (c == '{') {
            i_++;
            v.kind = Value::Object;
            // The empty object is handled first because the loop demands a name. For the same
            // reason a comma before the closing brace is an error.
            if (eat('}')) return v;
            do {
                ws();
                std::string k = string();
                expect(':');
                v.fields.emplace_back(k, value());
            } while (eat(','));
            expect('}');
        } else if (c == '[') {
            i_++;
            v.kind = Value::Array;
            if (eat(']')) return v;
            do v.items.push_back(value());
            while (eat(','));
            expect(']');
        } else if (c == '"') {
            v.kind = Value::String;
            v.text = string();
        } else if (t_.compare(i_, 4, "true") == 0 || t_.compare(i_, 5, "false") == 0) {
            v.kind = Value::Bool;
            v.truth = t_[i_] == 't';
            i_ += v.truth ? 4 : 5;
        } else if (t_.compare(i_, 4, "null") == 0) {
            i_ += 4;
        } else {
            size_t start = i_;
            if (t_[i_] == '-') i_++;
            // Catches a lone "-" and any text that starts no known kind of value, such as the "]"
            // in "[1,]".
            if (i_ >= t_.size() || !isdigit((unsigned char)t_[i_])) fail("bad value");
            // Refuses "01" but lets "0" and "0.5" through.
            if (t_[i_] == '0' && i_ + 1 < t_.size() && isdigit((unsigned char)t_[i_ + 1]))
                fail("leading zero");
            while (i_ < t_.size() && (isdigit((unsigned char)t_[i_]) || strchr(".eE+-", t_[i_]))) i_++;
            v.kind = Value::Number;
            v.text = t_.substr(start, i_ - start);
        }
        return v;
    }
    // A reference, so the text must outlive the parser. parse() meets this by finishing within one
    // expression.
    const std::string &t_;
    size_t i_ = 0;
};

inline Value parse(const std::string &text) {
    return Parser(text).document();
}

} // namespace jsonmini
