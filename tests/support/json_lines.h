// A small JSON reader and writer for the test servers' logs and control files.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace dvx_test {

// The servers write text as one code point per byte (\u00XX escapes), so a
// decoded string holds the original bytes; code points above 0xFF become UTF-8.
struct JsonValue {
    enum class Kind { Null, Bool, Number, String, Array, Object };
    Kind kind = Kind::Null;
    bool boolean = false;
    double number = 0;
    std::string text;
    std::vector<JsonValue> items;
    std::vector<std::pair<std::string, JsonValue>> members;

    // Member of an object; nullptr when absent or when this is no object.
    const JsonValue *get(std::string_view key) const;
    // The member's text when it is a string, else "".
    std::string string_at(std::string_view key) const;
    bool is(Kind k) const { return kind == k; }
};

// Parses one JSON document (surrounding blanks allowed); false on any error.
bool json_parse(std::string_view text, JsonValue *out);

// Calls fn(const JsonValue &) for each complete line of a JSON-lines file
// that holds an object; a last line without its newline is still being written.
template <typename Fn>
void json_for_each_line(const std::string &content, Fn fn) {
    size_t pos = 0;
    while (pos < content.size()) {
        size_t end = content.find('\n', pos);
        if (end == std::string::npos) break;
        JsonValue v;
        if (json_parse(std::string_view(content).substr(pos, end - pos), &v) &&
            v.is(JsonValue::Kind::Object))
            fn(v);
        pos = end + 1;
    }
}

// A JSON string literal for arbitrary bytes: every byte outside printable
// ASCII is written as \u00XX, so the text is plain ASCII.
std::string json_quote(std::string_view bytes);

// Builds one JSON object member by member.
class JsonObject {
   public:
    JsonObject &add(std::string_view key, std::string_view value);
    JsonObject &add(std::string_view key, const char *value) {
        return add(key, std::string_view(value));
    }
    JsonObject &add(std::string_view key, long long value);
    JsonObject &add(std::string_view key, int value) {
        return add(key, static_cast<long long>(value));
    }
    JsonObject &add(std::string_view key, bool value);
    // value must already be JSON text.
    JsonObject &add_raw(std::string_view key, std::string_view value);
    std::string text() const { return "{" + body_ + "}"; }

   private:
    std::string body_;
};

}  // namespace dvx_test
