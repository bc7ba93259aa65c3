// A small JSON reader and writer: enough for the test servers' logs and control files.
#include "tests/support/json_lines.h"

#include <cstdlib>

namespace dvx_test {

namespace {

// A recursive-descent parser over a string_view in which pos_ only moves forward; each method
// returns false at the first mismatch, possibly leaving its output half filled, and json_parse
// then throws that output away.
class Parser {
   public:
    explicit Parser(std::string_view s) : s_(s) {}

    bool document(JsonValue *out) {
        // The whole input must be used apart from trailing blanks, so "1 2" fails.
        if (!value(out, 0)) return false;
        blanks();
        return pos_ == s_.size();
    }

   private:
    // Each nested array or object adds one level of depth; going past 64 levels fails instead of
    // recursing further.
    static constexpr int kMaxDepth = 64;

    void blanks() {
        while (pos_ < s_.size() &&
               (s_[pos_] == ' ' || s_[pos_] == '\t' || s_[pos_] == '\r' || s_[pos_] == '\n'))
            ++pos_;
    }

    bool literal(std::string_view word) {
        // substr clamps at the end of the input, so a short remainder simply fails to match; pos_
        // is unchanged on a mismatch.
        if (s_.substr(pos_, word.size()) != word) return false;
        pos_ += word.size();
        return true;
    }

    bool value(JsonValue *out, int depth) {
        if (depth > kMaxDepth) return false;
        blanks();
        if (pos_ >= s_.size()) return false;
        char c = s_[pos_];
        if (c == '{') return object(out, depth);
        if (c == '[') return array(out, depth);
        if (c == '"') {
            out->kind = JsonValue::Kind::String;
            return string(&out->text);
        }
        if (literal("true")) {
            out->kind = JsonValue::Kind::Bool;
            out->boolean = true;
            return true;
        }
        if (literal("false")) {
            out->kind = JsonValue::Kind::Bool;
            return true;
        }
        if (literal("null")) {
            out->kind = JsonValue::Kind::Null;
            return true;
        }
        // Anything that is not a container, a string or one of the three literals is tried as a
        // number.
        return number(out);
    }

    bool number(JsonValue *out) {
        size_t start = pos_;
        // Gathers any run of sign, dot, exponent and digit characters, then strtod must use all of
        // it: "1-2" is gathered but strtod stops at '-', so it fails, while "+1" and "01" are
        // accepted.
        while (pos_ < s_.size() &&
               (s_[pos_] == '-' || s_[pos_] == '+' || s_[pos_] == '.' || s_[pos_] == 'e' ||
                s_[pos_] == 'E' || (s_[pos_] >= '0' && s_[pos_] <= '9')))
            ++pos_;
        if (pos_ == start) return false;
        std::string text(s_.substr(start, pos_ - start));
        char *end = nullptr;
        out->kind = JsonValue::Kind::Number;
        out->number = strtod(text.c_str(), &end);
        return end == text.c_str() + text.size();
    }

    // Reads exactly four hex digits, so "00e9" gives 0xE9; pos_ moves past the digits already read
    // even when a later one is bad.
    bool hex4(unsigned *out) {
        if (pos_ + 4 > s_.size()) return false;
        unsigned v = 0;
        for (int i = 0; i < 4; ++i) {
            char c = s_[pos_++];
            v <<= 4;
            if (c >= '0' && c <= '9')
                v |= unsigned(c - '0');
            else if (c >= 'a' && c <= 'f')
                v |= unsigned(c - 'a' + 10);
            else if (c >= 'A' && c <= 'F')
                v |= unsigned(c - 'A' + 10);
            else
                return false;
        }
        *out = v;
        return true;
    }

    // Writes a 2-, 3- or 4-byte sequence; for example, 0x20AC becomes E2 82 AC. The caller passes
    // only code points above 0xFF.
    static void utf8(unsigned cp, std::string *out) {
        if (cp < 0x800) {
            *out += char(0xC0 | (cp >> 6));
        } else if (cp < 0x10000) {
            *out += char(0xE0 | (cp >> 12));
            *out += char(0x80 | ((cp >> 6) & 0x3F));
        } else {
            *out += char(0xF0 | (cp >> 18));
            *out += char(0x80 | ((cp >> 12) & 0x3F));
            *out += char(0x80 | ((cp >> 6) & 0x3F));
        }
        *out += char(0x80 | (cp & 0x3F));
    }

    bool string(std::string *out) {
        // Called with pos_ on the opening quote. Unescaped bytes, control bytes included, are
        // copied as they are, and running out of input before the closing quote fails.
        ++pos_;  // opening quote
        out->clear();
        while (pos_ < s_.size()) {
            char c = s_[pos_++];
            if (c == '"') return true;
            if (c != '\\') {
                *out += c;
                continue;
            }
            if (pos_ >= s_.size()) return false;
            char e = s_[pos_++];
            switch (e) {
                case '"':
                    *out += '"';
                    break;
                case '\\':
                    *out += '\\';
                    break;
                case '/':
                    *out += '/';
                    break;
                case 'b':
                    *out += '\b';
                    break;
                case 'f':
                    *out += '\f';
                    break;
                case 'n':
                    *out += '\n';
                    break;
                case 'r':
                    *out += '\r';
                    break;
                case 't':
                    *out += '\t';
                    break;
                case 'u': {
                    unsigned cp = 0;
                    if (!hex4(&cp)) return false;
                    if (cp >= 0xD800 && cp < 0xDC00 && s_.substr(pos_, 2) == "\\u") {
                        size_t save = pos_;
                        pos_ += 2;
                        unsigned low = 0;
                        if (hex4(&low) && low >= 0xDC00 && low < 0xE000)
                            cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
                        else
                            pos_ = save;
                    }
                    if (cp <= 0xFF)
                        *out += char(cp);  // one byte per code point, as the servers write
                    else
                        utf8(cp, out);
                    break;
                }
                default:
                    return false;
            }
        }
        return false;
    }

    bool array(JsonValue *out, int depth) {
        ++pos_;
        out->kind = JsonValue::Kind::Array;
        blanks();
        // "[]" is handled before the loop. After each item only ',' or ']' may follow, so "[1,]"
        // fails because value() meets ']'.
        if (pos_ < s_.size() && s_[pos_] == ']') {
            ++pos_;
            return true;
        }
        for (;;) {
            JsonValue item;
            if (!value(&item, depth + 1)) return false;
            out->items.push_back(std::move(item));
            blanks();
            if (pos_ >= s_.size()) return false;
            char c = s_[pos_++];
            if (c == ']') return true;
            if (c != ',') return false;
        }
    }

    bool object(JsonValue *out, int depth) {
        ++pos_;
        out->kind = JsonValue::Kind::Object;
        blanks();
        if (pos_ < s_.size() && s_[pos_] == '}') {
            ++pos_;
            return true;
        }
        for (;;) {
            blanks();
            std::string key;
            // Keys must be strings, and duplicate keys are all kept in input order.
            if (pos_ >= s_.size() || s_[pos_] != '"' || !string(&key)) return false;
            blanks();
            if (pos_ >= s_.size() || s_[pos_++] != ':') return false;
            JsonValue item;
            if (!value(&item, depth + 1)) return false;
            out->members.emplace_back(std::move(key), std::move(item));
            blanks();
            if (pos_ >= s_.size()) return false;
            char c = s_[pos_++];
            if (c == '}') return true;
            if (c != ',') return false;
        }
    }

    std::string_view s_;
    size_t pos_ = 0;
};

}  // namespace

const JsonValue *JsonValue::get(std::string_view key) const {
    if (kind != Kind::Object) return nullptr;
    // A linear scan that returns the first member with the key; a non-object or an absent key
    // gives nullptr.
    for (const auto &m : members)
        if (m.first == key) return &m.second;
    return nullptr;
}

std::string JsonValue::string_at(std::string_view key) const {
    const JsonValue *v = get(key);
    // An absent key and a non-string value both give an empty string, the same as a present empty
    // string.
    return v && v->kind == Kind::String ? v->text : std::string();
}

bool json_parse(std::string_view text, JsonValue *out) {
    if (!out) return false;
    JsonValue v;
    // The parse goes into a local value, so *out is left untouched when parsing fails.
    if (!Parser(text).document(&v)) return false;
    *out = std::move(v);
    return true;
}

std::string json_quote(std::string_view bytes) {
    static const char hex[] = "0123456789abcdef";
    std::string out = "\"";
    for (char ch : bytes) {
        unsigned char c = static_cast<unsigned char>(ch);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += ch;
        } else if (c < 0x20 || c >= 0x7F) {
            out += "\\u00";
            out += hex[c >> 4];
            out += hex[c & 0x0F];
        } else {
            out += ch;
        }
    }
    out += '"';
    return out;
}

JsonObject &JsonObject::add_raw(std::string_view key, std::string_view value) {
    // The value goes in verbatim and must already be valid JSON; a comma is written before every
    // member except the first.
    if (!body_.empty()) body_ += ',';
    body_ += json_quote(key);
    body_ += ':';
    body_ += value;
    return *this;
}

JsonObject &JsonObject::add(std::string_view key, std::string_view value) {
    return add_raw(key, json_quote(value));
}

JsonObject &JsonObject::add(std::string_view key, long long value) {
    // Numbers are written as decimal integers.
    return add_raw(key, std::to_string(value));
}

JsonObject &JsonObject::add(std::string_view key, bool value) {
    return add_raw(key, value ? "true" : "false");
}

}  // namespace dvx_test
