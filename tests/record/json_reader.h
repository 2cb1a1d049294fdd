// A strict reader of one JSON value, for checking the log's lines: it fails on anything RFC 8259
// does not allow (bad escapes, raw control characters, invalid UTF-8, trailing text) and gives
// the members back so that tests can look at them.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kl::test {

// Declared ahead because JsonValue holds a vector of members while JsonMember holds a JsonValue.
// C++17 lets a vector have an element type that is completed later, which is also why the lookups
// are defined below JsonMember and not inside JsonValue.
struct JsonMember;

struct JsonValue {
  enum class Type { null, boolean, number, string, array, object } type = Type::null;
  bool boolean = false;
  double number = 0;
  std::string text;  // strings, unescaped, UTF-8
  std::vector<JsonValue> items;
  std::vector<JsonMember> members;  // in their order

  const JsonValue* find(std::string_view name) const;
  // The member's string or number; fails the lookup quietly with a value no test expects.
  std::string str(std::string_view name) const;
  double num(std::string_view name) const;
  std::vector<std::string> names() const;
};

// A member of an object. Not a std::pair: a pair of a type still being defined cannot be a
// vector's element with every standard library.
struct JsonMember {
  std::string first;
  JsonValue second;
};

// A plain search in order. A value that is not an object has no members and gives nullptr. The
// pointer leads into members and is good as long as this value stays alive and unchanged.
inline const JsonValue* JsonValue::find(std::string_view name) const {
  for (const auto& [key, value] : members) {
    if (key == name) return &value;
  }
  return nullptr;
}
inline std::string JsonValue::str(std::string_view name) const {
  const JsonValue* value = find(name);
  return value && value->type == Type::string ? value->text : "<missing>";
}
inline double JsonValue::num(std::string_view name) const {
  const JsonValue* value = find(name);
  return value && value->type == Type::number ? value->number : -12345;
}
inline std::vector<std::string> JsonValue::names() const {
  std::vector<std::string> out;
  for (const auto& member : members) out.push_back(member.first);
  return out;
}

class JsonReader {
 public:
  // The value `text` holds, or nothing with `error` set.
  static std::optional<JsonValue> parse(std::string_view text, std::string* error = nullptr) {
    JsonReader reader(text);
    JsonValue value;
    // value stops after one value, so the rest of the text is checked here: for "1 2" it ends at
    // byte 1, the space is skipped, and byte 2 is not the end. When value fails, the || keeps
    // skipSpace from running, so the position in the error is where reading stopped.
    if (!reader.value(value, 0) || (reader.skipSpace(), reader.pos_ != text.size())) {
      if (error) *error = "bad JSON at byte " + std::to_string(reader.pos_);
      return std::nullopt;
    }
    return value;
  }

 private:
  explicit JsonReader(std::string_view text) : s_(text) {}

  void skipSpace() {
    while (pos_ < s_.size() &&
           (s_[pos_] == ' ' || s_[pos_] == '\t' || s_[pos_] == '\n' || s_[pos_] == '\r')) {
      ++pos_;
    }
  }
  bool literal(std::string_view word) {
    // No check of what follows the word: "trueish" passes here and the caller fails on the rest.
    // substr shortens the count near the end but throws if pos_ is past it, which the bounds
    // checks before each step prevent.
    if (s_.substr(pos_, word.size()) != word) return false;
    pos_ += word.size();
    return true;
  }

  bool value(JsonValue& out, int depth) {
    // Bounds the recursion through object and array. The outermost value has depth 0, so 65 levels
    // are read and a value at depth 65 is refused.
    if (depth > 64) return false;
    skipSpace();
    if (pos_ >= s_.size()) return false;
    const char c = s_[pos_];
    if (c == '{') return object(out, depth);
    if (c == '[') return array(out, depth);
    if (c == '"') {
      out.type = JsonValue::Type::string;
      return string(out.text);
    }
    if (literal("true")) {
      out.type = JsonValue::Type::boolean;
      out.boolean = true;
      return true;
    }
    if (literal("false")) {
      out.type = JsonValue::Type::boolean;
      return true;
    }
    // Nothing to store, as out arrives freshly made with type null.
    if (literal("null")) return true;
    return number(out);
  }

  bool object(JsonValue& out, int depth) {
    out.type = JsonValue::Type::object;
    ++pos_;
    skipSpace();
    // The empty object is settled before the loop. Inside the loop a name must come next, so
    // {"a":1,} fails after its comma.
    if (pos_ < s_.size() && s_[pos_] == '}') {
      ++pos_;
      return true;
    }
    for (;;) {
      skipSpace();
      std::string key;
      if (pos_ >= s_.size() || s_[pos_] != '"' || !string(key)) return false;
      for (const auto& member : out.members) {
        if (member.first == key) return false;  // a repeated name is a fault in the writer
      }
      skipSpace();
      if (pos_ >= s_.size() || s_[pos_] != ':') return false;
      ++pos_;
      JsonValue member;
      if (!value(member, depth + 1)) return false;
      out.members.push_back({std::move(key), std::move(member)});
      skipSpace();
      if (pos_ < s_.size() && s_[pos_] == ',') {
        ++pos_;
        continue;
      }
      if (pos_ < s_.size() && s_[pos_] == '}') {
        ++pos_;
        return true;
      }
      return false;
    }
  }

  bool array(JsonValue& out, int depth) {
    out.type = JsonValue::Type::array;
    ++pos_;
    skipSpace();
    if (pos_ < s_.size() && s_[pos_] == ']') {
      ++pos_;
      return true;
    }
    for (;;) {
      JsonValue item;
      if (!value(item, depth + 1)) return false;
      out.items.push_back(std::move(item));
      skipSpace();
      if (pos_ < s_.size() && s_[pos_] == ',') {
        ++pos_;
        continue;
      }
      if (pos_ < s_.size() && s_[pos_] == ']') {
        ++pos_;
        return true;
      }
      return false;
    }
  }

  // Walks the grammar by hand, since std::stod alone would also take forms JSON forbids, such as
  // "+1", "0x10", ".5" or "inf". stod then gets just the checked characters.
  bool number(JsonValue& out) {
    const size_t start = pos_;
    if (pos_ < s_.size() && s_[pos_] == '-') ++pos_;
    if (pos_ >= s_.size() || !isDigit(s_[pos_])) return false;
    // A leading zero stands alone: "012" ends after the 0, and the caller fails on the "12" left
    // over.
    if (s_[pos_] == '0') {
      ++pos_;
    } else {
      while (pos_ < s_.size() && isDigit(s_[pos_])) ++pos_;
    }
    if (pos_ < s_.size() && s_[pos_] == '.') {
      ++pos_;
      if (pos_ >= s_.size() || !isDigit(s_[pos_])) return false;
      while (pos_ < s_.size() && isDigit(s_[pos_])) ++pos_;
    }
    if (pos_ < s_.size() && (s_[pos_] == 'e' || s_[pos_] == 'E')) {
      ++pos_;
      if (pos_ < s_.size() && (s_[pos_] == '+' || s_[pos_] == '-')) ++pos_;
      if (pos_ >= s_.size() || !isDigit(s_[pos_])) return false;
      while (pos_ < s_.size() && isDigit(s_[pos_])) ++pos_;
    }
    out.type = JsonValue::Type::number;
    out.number = std::stod(std::string{s_.substr(start, pos_ - start)});
    return true;
  }

  static bool isDigit(char c) { return c >= '0' && c <= '9'; }

  // Splits the code point into groups of six bits from the right, with the lead byte taking what
  // is left: 0xE9 becomes C3 A9, and 0x20AC becomes E2 82 AC. string passes in no surrogate and
  // nothing above 0x10FFFF.
  static void appendUtf8(std::string& out, uint32_t code) {
    if (code < 0x80) {
      out += static_cast<char>(code);
    } else if (code < 0x800) {
      out += static_cast<char>(0xC0 | (code >> 6));
      out += static_cast<char>(0x80 | (code & 0x3F));
    } else if (code < 0x10000) {
      out += static_cast<char>(0xE0 | (code >> 12));
      out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (code & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (code >> 18));
      out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (code & 0x3F));
    }
  }

  bool hex4(uint32_t& code) {
    if (pos_ + 4 > s_.size()) return false;
    code = 0;
    for (int i = 0; i < 4; ++i) {
      const char c = s_[pos_++];
      code <<= 4;
      if (c >= '0' && c <= '9') {
        code |= static_cast<uint32_t>(c - '0');
      } else if (c >= 'a' && c <= 'f') {
        code |= static_cast<uint32_t>(c - 'a' + 10);
      } else if (c >= 'A' && c <= 'F') {
        code |= static_cast<uint32_t>(c - 'A' + 10);
      } else {
        return false;
      }
    }
    return true;
  }

  // A UTF-8 sequence, checked as strictly as the writer promises.
  bool utf8(std::string& out) {
    const auto lead = static_cast<uint8_t>(s_[pos_]);
    size_t length = 0;
    uint32_t code = 0;
    uint32_t lowest = 0;
    // C0 and C1 are left out because they could only start an overlong form of ASCII, 80 to BF
    // because they continue a sequence, and F5 upwards because they lie past 0x10FFFF.
    if (lead >= 0xC2 && lead <= 0xDF) {
      length = 2, code = lead & 0x1F, lowest = 0x80;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      length = 3, code = lead & 0x0F, lowest = 0x800;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      length = 4, code = lead & 0x07, lowest = 0x10000;
    } else {
      return false;
    }
    if (pos_ + length > s_.size()) return false;
    for (size_t i = 1; i < length; ++i) {
      const auto next = static_cast<uint8_t>(s_[pos_ + i]);
      if ((next & 0xC0) != 0x80) return false;
      code = (code << 6) | (next & 0x3F);
    }
    // Catches what the byte patterns let through: E0 80 80 decodes to 0, below the 0x800 that
    // needs three bytes; ED A0 80 is the surrogate 0xD800; F4 90 80 80 is 0x110000.
    if (code < lowest || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return false;
    out += s_.substr(pos_, length);
    pos_ += length;
    return true;
  }

  bool string(std::string& out) {
    ++pos_;  // the opening quote
    while (pos_ < s_.size()) {
      // Unsigned, because where char is signed a byte from 0x80 up would be negative and be taken
      // for a control character below.
      const auto c = static_cast<uint8_t>(s_[pos_]);
      if (c == '"') {
        ++pos_;
        return true;
      }
      if (c < 0x20) return false;
      if (c >= 0x80) {
        if (!utf8(out)) return false;
        continue;
      }
      if (c != '\\') {
        out += static_cast<char>(c);
        ++pos_;
        continue;
      }
      ++pos_;
      if (pos_ >= s_.size()) return false;
      const char escape = s_[pos_++];
      switch (escape) {
        case '"':
        case '\\':
        case '/':
          out += escape;
          break;
        case 'b':
          out += '\b';
          break;
        case 'f':
          out += '\f';
          break;
        case 'n':
          out += '\n';
          break;
        case 'r':
          out += '\r';
          break;
        case 't':
          out += '\t';
          break;
        case 'u': {
          uint32_t code = 0;
          if (!hex4(code)) return false;
          if (code >= 0xD800 && code <= 0xDBFF) {
            uint32_t low = 0;
            if (!literal("\\u") || !hex4(low) || low < 0xDC00 || low > 0xDFFF) return false;
            code = 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00);
          } else if (code >= 0xDC00 && code <= 0xDFFF) {
            return false;
          }
          appendUtf8(out, code);
          break;
        }
        default:
          return false;
      }
    }
    return false;
  }

  std::string_view s_;
  size_t pos_ = 0;
};

// The bytes a "hex" field gives back.
inline std::string bytesFromHex(std::string_view hex) {
  // Takes two digits at a time, so "3c0a" gives the bytes 3C 0A. A digit left over at the end adds
  // nothing.
  std::string bytes;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    bytes += static_cast<char>(std::stoi(std::string{hex.substr(i, 2)}, nullptr, 16));
  }
  return bytes;
}

}  // namespace kl::test
