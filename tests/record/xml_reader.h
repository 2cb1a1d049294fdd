// A strict reader of a small XML document (the chart): it fails on what a browser's XML parser
// refuses (unclosed or crossed tags, unquoted or repeated attributes, a bare & or <, text after
// the root) and gives the elements back so that tests can count and look at them.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kl::test {

// One element with its subtree, held by value, so copying it copies everything below. Text on both
// sides of a child is joined: "a<b/>c" gives "ac", and the child's place between the letters is
// lost.
struct XmlElement {
  std::string name;
  std::map<std::string, std::string> attributes;
  std::vector<XmlElement> children;
  std::string text;  // the character data directly inside, entities resolved

  // A missing attribute and an empty one both give "". Look in attributes where the difference
  // matters.
  std::string attribute(const std::string& key) const {
    auto found = attributes.find(key);
    return found == attributes.end() ? "" : found->second;
  }
  // Every element below this one (depth first) for which `match` holds.
  template <typename Match>
  void collect(Match match, std::vector<const XmlElement*>& out) const {
    // A child is added before its own descendants, which gives document order, and the element
    // itself is never tested. The pointers lead into this tree and hold only while it is neither
    // changed nor destroyed.
    for (const XmlElement& child : children) {
      if (match(child)) out.push_back(&child);
      child.collect(match, out);
    }
  }
  // Compares whole names in the space-separated list: "mark late" has the class "mark" but not
  // "mar".
  bool hasClass(std::string_view wanted) const {
    std::string_view classes =
        attributes.count("class") ? std::string_view{attributes.at("class")} : "";
    while (!classes.empty()) {
      // On the last name find returns npos, and substr then takes all that is left, so that name
      // is compared too before the loop ends.
      const size_t end = classes.find(' ');
      if (classes.substr(0, end) == wanted) return true;
      if (end == std::string_view::npos) break;
      classes.remove_prefix(end + 1);
    }
    return false;
  }
};

// A recursive descent over one string. The reading functions move pos_ forward past what they
// accept and return false at the first error; their callers return at once, so pos_ and why_ still
// describe that error when parse builds its message.
class XmlReader {
 public:
  static std::optional<XmlElement> parse(std::string_view text, std::string* error = nullptr) {
    XmlReader reader(text);
    XmlElement root;
    const bool ok = reader.document(root);
    if (!ok) {
      if (error) *error = "bad XML at byte " + std::to_string(reader.pos_) + ": " + reader.why_;
      return std::nullopt;
    }
    return root;
  }

 private:
  // Just a view is kept, so the text has to live as long as the reader. The elements given back
  // own copies of their strings and do not depend on it.
  explicit XmlReader(std::string_view text) : s_(text) {}

  bool fail(std::string why) {
    why_ = std::move(why);
    return false;
  }
  // At the end of the text this compares an empty piece and gives false. pos_ must not pass the
  // end, because substr would then throw.
  bool startsWith(std::string_view word) const { return s_.substr(pos_, word.size()) == word; }
  void skipSpace() {
    while (pos_ < s_.size() &&
           (s_[pos_] == ' ' || s_[pos_] == '\n' || s_[pos_] == '\t' || s_[pos_] == '\r'))
      ++pos_;
  }
  bool skipMisc() {
    for (;;) {
      skipSpace();
      if (startsWith("<!--")) {
        // The search starts after the four opening characters, so that the dashes of "<!-->"
        // cannot close the comment they open.
        const size_t end = s_.find("-->", pos_ + 4);
        if (end == std::string_view::npos) return fail("unclosed comment");
        pos_ = end + 3;
        continue;
      }
      return true;
    }
  }

  bool document(XmlElement& root) {
    // Tested before any space is skipped: a declaration counts only at the very first byte. Later
    // on, its "?" is refused as a bad name.
    if (startsWith("<?xml")) {
      const size_t end = s_.find("?>");
      if (end == std::string_view::npos) return fail("unclosed declaration");
      pos_ = end + 2;
    }
    if (!skipMisc()) return false;
    if (!element(root, 0)) return false;
    if (!skipMisc()) return false;
    // After the root only space and comments may follow, so a second root element ends up here as
    // well.
    if (pos_ != s_.size()) return fail("text after the root element");
    return true;
  }

  // Names are limited to ASCII characters, a narrower set than XML allows.
  static bool nameStart(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_' || c == ':';
  }
  static bool nameChar(char c) {
    return nameStart(c) || (c >= '0' && c <= '9') || c == '-' || c == '.';
  }
  bool name(std::string& out) {
    if (pos_ >= s_.size() || !nameStart(s_[pos_])) return fail("bad name");
    const size_t start = pos_;
    while (pos_ < s_.size() && nameChar(s_[pos_])) ++pos_;
    out = std::string{s_.substr(start, pos_ - start)};
    return true;
  }

  bool reference(std::string& out) {
    const size_t end = s_.find(';', pos_);
    // The limit keeps a bare & from being paired with a semicolon far behind it. For "&quot;" the
    // distance is 5; a name of 9 characters is the longest accepted.
    if (end == std::string_view::npos || end - pos_ > 10) return fail("bare &");
    const std::string_view entity = s_.substr(pos_ + 1, end - pos_ - 1);
    if (entity == "amp") {
      out += '&';
    } else if (entity == "lt") {
      out += '<';
    } else if (entity == "gt") {
      out += '>';
    } else if (entity == "quot") {
      out += '"';
    } else if (entity == "apos") {
      out += '\'';
    } else if (entity.size() > 1 && entity[0] == '#') {
      out += '?';  // a character reference; its value does not matter here
    } else {
      return fail("unknown entity");
    }
    pos_ = end + 1;
    return true;
  }

  bool element(XmlElement& out, int depth) {
    // The root has depth 0 and a child one more than its parent. The limit stops deeply nested
    // input before the recursion uses up the stack.
    if (depth > 100) return fail("too deep");
    if (pos_ >= s_.size() || s_[pos_] != '<') return fail("element expected");
    ++pos_;
    if (!name(out.name)) return false;
    for (;;) {
      // Remembered to see whether space was skipped: a="1"b="2" is refused at the b. The tag's end
      // is tested first, so <a> and <a/> need no space.
      const size_t before = pos_;
      skipSpace();
      if (pos_ >= s_.size()) return fail("unclosed tag");
      if (startsWith("/>")) {
        pos_ += 2;
        return true;
      }
      if (s_[pos_] == '>') {
        ++pos_;
        break;
      }
      if (pos_ == before) return fail("attributes need space between them");
      std::string key;
      if (!name(key)) return false;
      skipSpace();
      if (pos_ >= s_.size() || s_[pos_] != '=') return fail("attribute without =");
      ++pos_;
      skipSpace();
      if (pos_ >= s_.size() || (s_[pos_] != '"' && s_[pos_] != '\''))
        return fail("unquoted attribute");
      // The value runs to the same kind of quote that opened it, so the other kind may stand
      // inside.
      const char quote = s_[pos_++];
      std::string value;
      while (pos_ < s_.size() && s_[pos_] != quote) {
        if (s_[pos_] == '<') return fail("< in an attribute");
        if (s_[pos_] == '&') {
          if (!reference(value)) return false;
          continue;
        }
        value += s_[pos_++];
      }
      if (pos_ >= s_.size()) return fail("unclosed attribute");
      ++pos_;
      // emplace adds nothing when the key is already there and says so in second, which is how a
      // repeated attribute is found.
      if (!out.attributes.emplace(key, value).second) return fail("repeated attribute " + key);
    }
    // Content up to the matching end tag.
    for (;;) {
      if (pos_ >= s_.size()) return fail("unclosed element " + out.name);
      // The end tag and the comment are tested before the plain "<" further down, which would
      // otherwise take them for a child and fail on its name.
      if (startsWith("</")) {
        pos_ += 2;
        std::string closing;
        if (!name(closing)) return false;
        // An end tag must match the innermost open element, so <a><b></a> fails here while b is
        // being read.
        if (closing != out.name) return fail("</" + closing + "> closes <" + out.name + ">");
        skipSpace();
        if (pos_ >= s_.size() || s_[pos_] != '>') return fail("bad end tag");
        ++pos_;
        return true;
      }
      if (startsWith("<!--")) {
        const size_t end = s_.find("-->", pos_ + 4);
        if (end == std::string_view::npos) return fail("unclosed comment");
        pos_ = end + 3;
        continue;
      }
      if (s_[pos_] == '<') {
        XmlElement child;
        // The child is read completely before it is added, so a failure inside it leaves no
        // half-read element in the list.
        if (!element(child, depth + 1)) return false;
        out.children.push_back(std::move(child));
        continue;
      }
      if (s_[pos_] == '&') {
        if (!reference(out.text)) return false;
        continue;
      }
      // Where char is signed, bytes from 0x80 up would be negative and look like control
      // characters. The cast lets the bytes of UTF-8 text through.
      const auto c = static_cast<unsigned char>(s_[pos_]);
      if (c < 0x20 && c != '\n' && c != '\t' && c != '\r') return fail("control character");
      out.text += s_[pos_++];
    }
  }

  std::string_view s_;
  size_t pos_ = 0;
  std::string why_;
};

}  // namespace kl::test
