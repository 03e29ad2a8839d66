/*
 * Pulls a four-part version out of the text of a <version> element that is a direct child of a
 * <product-info> root element. A byte-level scanner does the work, with one position cursor over
 * the input. version() walks the tags and tracks nesting depth. read_product_info_version trims
 * the text and checks it, then rewrites it as "a.b.c.d". Every malformed or unexpected shape
 * yields an empty result rather than an exception.
 */
#include <cstdio>
#include <string>
#include <string_view>

#include "base/installer_state.h"
#include "base/text.h"

// The framework's product-info.xml is written by its installer; the library needs one element of it.
// A reader of that much XML avoids a document parser for a file that a local administrator or a
// damaged installation may have changed: anything unexpected yields "no version".
namespace qmo::product {

namespace {

class reader {
 public:
  explicit reader(std::string_view xml) : s_(xml) {}

  std::string_view version() {
    // Skips a UTF-8 byte order mark so the root tag can be found.
    if (s_.substr(0, 3) == "\xEF\xBB\xBF") pos_ = 3;
    // Blanks, processing instructions and comments may come before the root.
    if (!skip_misc()) return {};
    std::string_view name;
    bool empty_tag = false;
    // The root must be a non-empty <product-info> element; anything else means no version.
    if (!start_tag(name, empty_tag) || name != "product-info" || empty_tag) return {};
    // The root sits at depth 1, so its direct children open at depth 2.
    int depth = 1;
    size_t text_begin = 0;
    bool in_version = false, version_clean = true;
    std::string_view found;
    while (pos_ < s_.size()) {
      const size_t lt = s_.find('<', pos_);
      if (lt == std::string_view::npos) return {};
      pos_ = lt;
      if (starts("<!--")) {
        if (!skip_past("-->")) return {};
        // A comment or CDATA section inside <version> marks its text unclean. The text is then not
        // taken, because raw bytes would include the markup.
        if (in_version) version_clean = false;
      } else if (starts("<![CDATA[")) {
        if (!skip_past("]]>")) return {};
        if (in_version) version_clean = false;
      } else if (starts("<?")) {
        if (!skip_past("?>")) return {};
      } else if (starts("<!")) {
        // Any other "<!" construct, such as a DOCTYPE, rejects the whole document.
        return {};
      } else if (starts("</")) {
        const size_t end_of_text = pos_;
        pos_ += 2;
        const std::string_view closing = read_name();
        skip_blanks();
        if (closing.empty() || !eat('>')) return {};
        // Closing names are checked only for <version>; other mismatched closing tags just lower
        // the depth.
        if (in_version && depth == 2) {
          if (closing != "version") return {};
          // Only the first clean <version> is kept, as raw bytes with no entity decoding; later
          // ones are ignored.
          if (version_clean && found.empty()) found = s_.substr(text_begin, end_of_text - text_begin);
          in_version = false;
        }
        // The root closed: the result is whatever was found, possibly empty.
        if (--depth == 0) return found;
      } else {
        if (!start_tag(name, empty_tag)) return {};
        // A child element inside <version> also marks its text unclean.
        if (in_version) version_clean = false;
        // Self-closing tags do not change the depth.
        if (empty_tag) continue;
        ++depth;
        if (depth == 2 && name == "version") {
          in_version = true;
          version_clean = true;
          text_begin = pos_;
        }
        // Caps nesting at 64 so deep input is rejected early.
        if (depth > 64) return {};
      }
    }
    // The input ended before the root closed.
    return {};
  }

 private:
  bool starts(std::string_view p) const { return s_.substr(pos_, p.size()) == p; }
  bool eat(char c) {
    if (pos_ < s_.size() && s_[pos_] == c) {
      ++pos_;
      return true;
    }
    return false;
  }
  bool skip_past(std::string_view end) {
    const size_t at = s_.find(end, pos_);
    if (at == std::string_view::npos) return false;
    pos_ = at + end.size();
    return true;
  }
  void skip_blanks() {
    while (pos_ < s_.size() && (s_[pos_] == ' ' || s_[pos_] == '\t' || s_[pos_] == '\r' || s_[pos_] == '\n')) ++pos_;
  }
  bool skip_misc() {
    for (;;) {
      skip_blanks();
      if (starts("<?")) {
        if (!skip_past("?>")) return false;
      } else if (starts("<!--")) {
        if (!skip_past("-->")) return false;
      } else {
        return true;
      }
    }
  }
  std::string_view read_name() {
    const size_t b = pos_;
    while (pos_ < s_.size()) {
      const char c = s_[pos_];
      if (c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '>' || c == '/' || c == '<' || c == '=' ||
          c == '"' || c == '\'')
        break;
      ++pos_;
    }
    return s_.substr(b, pos_ - b);
  }
  // At "<": reads the name and skips the attributes (quoted values may hold ">").
  bool start_tag(std::string_view& name, bool& empty_tag) {
    if (!eat('<')) return false;
    name = read_name();
    if (name.empty()) return false;
    while (pos_ < s_.size()) {
      const char c = s_[pos_];
      if (c == '"' || c == '\'') {
        // A quoted attribute value is skipped whole, so a ">" inside it does not end the tag.
        const size_t close = s_.find(c, pos_ + 1);
        if (close == std::string_view::npos) return false;
        pos_ = close + 1;
      } else if (c == '<') {
        // A "<" inside a tag means the markup is broken.
        return false;
      } else if (c == '/' && pos_ + 1 < s_.size() && s_[pos_ + 1] == '>') {
        pos_ += 2;
        empty_tag = true;
        return true;
      } else if (c == '>') {
        ++pos_;
        empty_tag = false;
        return true;
      } else {
        ++pos_;
      }
    }
    return false;
  }

  std::string_view s_;
  size_t pos_ = 0;
};

}  // namespace

std::u16string read_product_info_version(std::string_view xml) {
  std::string_view text = reader(xml).version();
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t' || text.front() == '\r' || text.front() == '\n'))
    text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' || text.back() == '\n'))
    text.remove_suffix(1);
  unsigned parts[4] = {};
  size_t i = 0;
  for (int n = 0; n < 4; ++n) {
    if (n > 0) {
      if (i >= text.size() || text[i] != '.') return {};
      ++i;
    }
    size_t digits = 0;
    unsigned long value = 0;
    // The six-digit cap keeps `value` below 1,000,000, so it cannot overflow before the range
    // check. A seventh digit then fails the dot or end check.
    while (i < text.size() && text[i] >= '0' && text[i] <= '9' && digits < 6) {
      value = value * 10 + static_cast<unsigned long>(text[i] - '0');
      ++i;
      ++digits;
    }
    if (digits == 0 || value > 0xFFFF) return {};
    parts[n] = static_cast<unsigned>(value);
  }
  if (i != text.size()) return {};
  // Four five-digit parts and three dots need 23 characters plus the terminator, well inside 32.
  char buf[32];
  std::snprintf(buf, sizeof buf, "%u.%u.%u.%u", parts[0], parts[1], parts[2], parts[3]);
  return to_wide(std::string_view(buf));
}

}  // namespace qmo::product
