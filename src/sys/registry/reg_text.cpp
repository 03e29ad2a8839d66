/*
 * Converts between the .reg text form and the config store. Export reads a key's subtree with
 * read_tree, builds each key's full path from its parent's path, and writes the header, one
 * bracketed line per key and one line per value through append_value. Import decodes the bytes to
 * UTF-16 with decode_text and turns the text into a flat list of text_operation with parser,
 * without touching the store. It then opens one transaction per database and applies the
 * operations in file order, committing only after all of them succeed. The parser keeps the last
 * created key in current_, so each value line needs a preceding key line.
 */
#include "sys/registry/reg_text.h"

#include <optional>

#include "sys/text/case_fold.h"
#include "sys/registry/registry_key_path.h"
#include "sys/registry/registry_tree.h"
#include "sys/text/trim.h"
#include "sys/text/utf.h"
#include "sys/core/win_codes.h"

namespace qmo::sys::reg {

namespace {

// Accepted as a header by the parser and written as the first line of every export.
constexpr std::u16string_view kHeader = u"Windows Registry Editor Version 5.00";
// The header of the older form: the same syntax in the ANSI code page (Windows-1252 here).
constexpr std::u16string_view kAnsiHeader = u"REGEDIT4";
constexpr std::u16string_view kNewline = u"\r\n";

// A negative result means the character is not a hex digit; both callers treat it as failure.
int hex_digit(char16_t c) {
  if (c >= u'0' && c <= u'9') return c - u'0';
  if (c >= u'a' && c <= u'f') return c - u'a' + 10;
  if (c >= u'A' && c <= u'F') return c - u'A' + 10;
  return -1;
}

// Nothing but a comment may follow a complete value.
bool only_comment(std::u16string_view rest) {
  // Blanks may sit between the value and its comment, as in "x" ; note.
  rest = trim(rest, kSpaceTab);
  return rest.empty() || rest.front() == u';';
}

// A quoted text starting at s[0] == '"'; only \\ and \" are escapes. Leaves s after the closing quote.
bool parse_quoted(std::u16string_view& s, std::u16string& out) {
  out.clear();
  size_t i = 1;
  while (i < s.size()) {
    char16_t c = s[i];
    if (c == u'"') {
      s.remove_prefix(i + 1);
      return true;
    }
    if (c == u'\\') {
      // A backslash before any other character, or as the last character, fails the whole text
      // instead of being kept, so "a\b" is rejected.
      if (i + 1 >= s.size() || (s[i + 1] != u'\\' && s[i + 1] != u'"')) return false;
      c = s[i + 1];
      ++i;
    }
    out.push_back(c);
    ++i;
  }
  // Without a closing quote the result is false, and s is left untouched.
  return false;
}

bool parse_hex_number(std::u16string_view s, uint32_t& n) {
  // Up to 8 digits keeps the value inside 32 bits; an empty string fails, so "dword:" with nothing
  // after it is rejected.
  if (s.empty() || s.size() > 8) return false;
  n = 0;
  for (char16_t c : s) {
    int d = hex_digit(c);
    if (d < 0) return false;
    // Each digit shifts the earlier ones up one nibble: "2a" gives 0x2 and then 0x2a, which is 42.
    n = n << 4 | static_cast<uint32_t>(d);
  }
  return true;
}

bool parse_hex_bytes(std::u16string_view s, std::vector<uint8_t>& out) {
  out.clear();
  s = trim(s, kSpaceTab);
  if (s.empty()) return true;
  size_t i = 0;
  while (true) {
    size_t j = s.find(u',', i);
    std::u16string_view token = trim(s.substr(i, j == std::u16string_view::npos ? s.npos : j - i), kSpaceTab);
    bool last = j == std::u16string_view::npos;
    // "01,02," parses to two bytes because only the final token is empty; "01,,02" and a lone ","
    // both fail.
    if (token.empty()) return last && !out.empty();  // only a trailing comma may leave a gap
    uint32_t n = 0;
    // A token such as "100" fails instead of being truncated to one byte.
    if (token.size() > 2 || !parse_hex_number(token, n)) return false;
    out.push_back(static_cast<uint8_t>(n));
    if (last) return true;
    i = j + 1;
  }
}

// Each backslash-separated part is checked against detail::kMaxKeyNameLength; the loop runs while
// i <= size, so the part after a final backslash is checked too, and an empty path passes.
bool valid_key_path(std::u16string_view key) {
  size_t i = 0;
  while (i <= key.size()) {
    size_t j = key.find(u'\\', i);
    if (j == std::u16string_view::npos) j = key.size();
    if (j - i > detail::kMaxKeyNameLength) return false;
    i = j + 1;
  }
  return true;
}

// An empty path, or one made only of backslashes, names the hive's root.
bool has_nonempty_level(std::u16string_view key) { return key.find_first_not_of(u'\\') != key.npos; }

class parser {
 public:
  explicit parser(std::u16string_view text) : text_(text) {
    // A leading U+FEFF is dropped so that the first line can match the header exactly.
    if (!text_.empty() && text_.front() == u'\uFEFF') text_.remove_prefix(1);
  }

  uint32_t run(std::vector<text_operation>& ops, size_t* error_line) {
    ops.clear();
    std::u16string_view line;
    while (next_line(line)) {
      line = trim(line, kSpaceTab);
      if (line.empty()) continue;
      bool ok;
      if (!header_seen_) {
        // The first non-blank line must equal one of the two headers after trimming; any other
        // text there fails at that line.
        ok = header_seen_ = line == kHeader || line == kAnsiHeader;
      } else if (line.front() == u';') {
        ok = true;
      } else if (line.front() == u'[') {
        ok = key_line(line, ops);
      } else if (line.front() == u'"' || line.front() == u'@') {
        ok = value_line(line, ops);
      } else {
        ok = false;
      }
      // The first bad line ends the parse, and fail clears ops, so a caller never sees a partial
      // list.
      if (!ok) return fail(error_line, ops);
    }
    if (!header_seen_) {
      line_no_ = 1;
      return fail(error_line, ops);
    }
    if (error_line) *error_line = 0;
    return win::kSuccess;
  }

 private:
  uint32_t fail(size_t* error_line, std::vector<text_operation>& ops) {
    ops.clear();
    // line_no_ is the last line read; for a broken hex continuation that is the continuation line,
    // not the line where the value began.
    if (error_line) *error_line = line_no_;
    return win::kInvalidData;
  }

  bool next_line(std::u16string_view& line) {
    // The line_no_ check lets an empty text yield one empty line, while a text ending in '\n'
    // stops there instead of yielding an extra empty line.
    if (pos_ > text_.size() || (pos_ == text_.size() && line_no_ > 0)) return false;
    size_t end = text_.find(u'\n', pos_);
    if (end == std::u16string_view::npos) end = text_.size();
    line = text_.substr(pos_, end - pos_);
    // Dropping a trailing '\r' makes CRLF and LF line ends read alike.
    if (!line.empty() && line.back() == u'\r') line.remove_suffix(1);
    pos_ = end + 1;
    ++line_no_;
    return true;
  }

  bool key_line(std::u16string_view line, std::vector<text_operation>& ops) {
    if (line.back() != u']') return false;
    // Only the text between the brackets is kept; "[]" leaves it empty, and parse_hive then
    // decides.
    std::u16string_view inner = line.substr(1, line.size() - 2);
    bool remove = !inner.empty() && inner.front() == u'-';
    if (remove) inner.remove_prefix(1);
    size_t sep = inner.find(u'\\');
    // The part before the first backslash must name a hive, so "[HKEY_CURRENT_USER\a]" splits into
    // the hive and "a".
    auto h = parse_hive(inner.substr(0, sep));
    if (!h) return false;
    std::u16string_view key = sep == inner.npos ? std::u16string_view() : inner.substr(sep + 1);
    if (!valid_key_path(key)) return false;
    if (remove && !has_nonempty_level(key)) return false;  // a hive's root cannot be deleted
    text_operation op{remove ? text_operation::delete_key : text_operation::create_key, *h, std::u16string(key),
                      {}, {}, line_no_};
    // A delete-key line clears current_, so value lines after it fail until the next create-key
    // line.
    current_ = remove ? std::nullopt : std::optional<text_operation>(op);
    ops.push_back(std::move(op));
    return true;
  }

  bool value_line(std::u16string_view line, std::vector<text_operation>& ops) {
    if (!current_) return false;  // a value outside a key, or under a key being deleted
    std::u16string name;
    // '@' leaves name empty, which names the default value.
    if (line.front() == u'@') {
      line.remove_prefix(1);
    } else if (!parse_quoted(line, name)) {
      return false;
    }
    line = trim(line, kSpaceTab);
    if (line.empty() || line.front() != u'=') return false;
    line = trim(line.substr(1), kSpaceTab);
    // The operation starts as set_value; only the '-' branch below turns it into delete_value.
    text_operation op{text_operation::set_value, current_->h, current_->key, std::move(name), {}, line_no_};
    if (line.empty()) return false;
    if (line.front() == u'-') {
      if (!only_comment(line.substr(1))) return false;
      op.kind = text_operation::delete_value;
    } else if (line.front() == u'"') {
      std::u16string text;
      if (!parse_quoted(line, text) || !only_comment(line)) return false;
      op.val = value::sz(text);
    } else if (starts_with_ascii_nocase(line, u"dword:")) {
      line.remove_prefix(6);
      // With no ';' present, end is npos and the substring runs to the end of the line, so a
      // trailing comment is cut off before parsing.
      size_t end = line.find(u';');
      uint32_t n = 0;
      // "dword:0000002a" gives 42; more than 8 digits fails.
      if (!parse_hex_number(trim(line.substr(0, end), kSpaceTab), n)) return false;
      op.val = value::dword(n);
    } else if (starts_with_ascii_nocase(line, u"hex")) {
      line.remove_prefix(3);
      // "hex:" means REG_BINARY; "hex(N):" reads N in hex, so "hex(7):" gives type 7 and "hex(b):"
      // gives type 11.
      uint32_t type = REG_BINARY;
      if (!line.empty() && line.front() == u'(') {
        size_t close = line.find(u')');
        // "hex():" fails because the empty number is rejected.
        if (close == line.npos || !parse_hex_number(line.substr(1, close - 1), type)) return false;
        line.remove_prefix(close + 1);
      }
      if (line.empty() || line.front() != u':') return false;
      line.remove_prefix(1);
      // Long lists continue on the next line after a trailing backslash. Only the new piece is
      // looked at and appended, so that a long list costs its length, not its length squared.
      std::u16string bytes;
      std::u16string_view piece = trim(line, kSpaceTab);
      while (!piece.empty() && piece.back() == u'\\') {
        piece.remove_suffix(1);
        bytes += piece;
        std::u16string_view more;
        // A trailing backslash on the last line of the text leaves the list unfinished and fails
        // the value.
        if (!next_line(more)) return false;
        piece = trim(more, kSpaceTab);
      }
      bytes += piece;
      op.val.type = type;
      // Pieces are joined without a separator, so the comma must come before each backslash:
      // "01,\" followed by "02" joins to "01,02".
      if (!parse_hex_bytes(bytes, op.val.data)) return false;
    } else {
      return false;
    }
    ops.push_back(std::move(op));
    return true;
  }

  std::u16string_view text_;
  size_t pos_ = 0;
  size_t line_no_ = 0;
  bool header_seen_ = false;
  std::optional<text_operation> current_;
};

void append_escaped(std::u16string& out, std::u16string_view s) {
  for (char16_t c : s) {
    // The same two escapes parse_quoted accepts, so names and texts read back unchanged.
    if (c == u'\\' || c == u'"') out.push_back(u'\\');
    out.push_back(c);
  }
}

bool has_line_break(std::u16string_view s) { return s.find_first_of(u"\r\n") != s.npos; }

// A REG_SZ that reads back identically from the quoted form: one terminator, nothing after it, and
// no line break inside.
bool quotable(const value& v) {
  // REG_SZ data needs at least one two-byte terminator and an even length.
  if (v.type != REG_SZ || v.data.size() < 2 || v.data.size() % 2) return false;
  auto t = v.text();
  // The text plus exactly one two-byte terminator must fill the data; anything extra after the
  // terminator sends the value to the hex form.
  return t && (t->size() + 1) * 2 == v.data.size() && !has_line_break(*t);
}

void append_hex(std::u16string& out, uint32_t n, int digits) {
  static constexpr char16_t kDigits[] = u"0123456789abcdef";
  // Writes the lowest digits nibbles, most significant first: n = 42 with 8 digits gives 0000002a.
  for (int i = digits - 1; i >= 0; --i) out.push_back(kDigits[(n >> (4 * i)) & 0xF]);
}

void append_value(std::u16string& out, const named_value& nv) {
  size_t line_start = out.size();
  if (nv.name.empty()) {
    out += u'@';
  } else {
    out += u'"';
    append_escaped(out, nv.name);
    out += u'"';
  }
  out += u'=';
  const value& v = nv.val;
  if (quotable(v)) {
    out += u'"';
    append_escaped(out, *v.text());
    out += u'"';
  } else if (auto n = v.dword_value()) {
    out += u"dword:";
    append_hex(out, *n, 8);
  } else {
    if (v.type == REG_BINARY) {
      out += u"hex:";
    } else {
      out += u"hex(";
      uint32_t t = v.type;
      int digits = 1;
      while (digits < 8 && (t >> (4 * digits))) ++digits;
      append_hex(out, t, digits);
      out += u"):";
    }
    // The column counts from the start of the line, so the name and prefix count toward the wrap.
    size_t column = out.size() - line_start;
    for (size_t i = 0; i < v.data.size(); ++i) {
      append_hex(out, v.data[i], 2);
      column += 2;
      if (i + 1 == v.data.size()) break;
      out += u',';
      ++column;
      // Once a comma takes the column past 76, the line ends in "\" and the next one starts with a
      // two-space indent, which the parser trims when it rejoins the pieces.
      if (column > 76) {
        out += u"\\";
        out += kNewline;
        out += u"  ";
        column = 2;
      }
    }
  }
  out += kNewline;
}

}  // namespace

uint32_t export_text(hive h, std::u16string_view key, std::u16string& text, view v) {
  std::vector<detail::tree_key> keys;
  std::u16string top;
  // paths[0] is the subtree's root; each later key builds its path from paths[keys[i].parent], so
  // a parent must come before its children in keys.
  if (uint32_t rc = detail::read_tree(h, key, v, keys, top)) return rc;
  std::u16string out(kHeader);
  out += kNewline;
  std::vector<std::u16string> paths(keys.size());
  paths[0] = hive_name(h);
  // An empty top leaves just the hive's name, for example when a whole hive is exported.
  if (!top.empty()) paths[0] += u'\\' + top;
  if (has_line_break(top)) return win::kInvalidData;
  for (size_t i = 0; i < keys.size(); ++i) {
    if (i > 0) paths[i] = paths[keys[i].parent] + u'\\' + keys[i].name;
    // A line break in a name has no .reg spelling; refusing beats writing a file that reads back
    // as something else.
    if (has_line_break(keys[i].name)) return win::kInvalidData;
    out += kNewline;
    out += u'[';
    out += paths[i];
    out += u']';
    out += kNewline;
    for (const auto& nv : keys[i].values) {
      if (has_line_break(nv.name)) return win::kInvalidData;
      append_value(out, nv);
    }
  }
  out += kNewline;
  text = std::move(out);
  return win::kSuccess;
}

uint32_t parse_text(std::u16string_view text, std::vector<text_operation>& operations, size_t* error_line) {
  return parser(text).run(operations, error_line);
}

uint32_t decode_text(std::string_view bytes, std::u16string& text) {
  text.clear();
  // After an FF FE mark, each pair of bytes is read low byte first to form one UTF-16 unit.
  if (bytes.size() >= 2 && static_cast<uint8_t>(bytes[0]) == 0xFF && static_cast<uint8_t>(bytes[1]) == 0xFE) {
    bytes.remove_prefix(2);
    if (bytes.size() % 2) return win::kInvalidData;
    text.resize(bytes.size() / 2);
    for (size_t i = 0; i < text.size(); ++i)
      text[i] = static_cast<char16_t>(static_cast<uint8_t>(bytes[2 * i]) | static_cast<uint8_t>(bytes[2 * i + 1]) << 8);
    return win::kSuccess;
  }
  if (bytes.size() >= 3 && bytes.substr(0, 3) == "\xEF\xBB\xBF") {
    bytes.remove_prefix(3);
  } else if (bytes.starts_with("REGEDIT4")) {
    text = windows1252_to_utf16(bytes);
    return win::kSuccess;
  }
  text = utf8_to_utf16(bytes);
  // The conversion replaces bad sequences; a file that does not convert back exactly was not UTF-8.
  if (utf16_to_utf8(text) != bytes) {
    text.clear();
    return win::kInvalidData;
  }
  return win::kSuccess;
}

uint32_t import_bytes(std::string_view bytes, size_t* error_line, view v) {
  if (error_line) *error_line = 0;
  // The size check comes before any decoding, so an oversized file costs no conversion.
  if (bytes.size() > kMaxImportSize) return win::kFileTooLarge;
  std::u16string text;
  if (uint32_t rc = decode_text(bytes, text)) {
    if (error_line) *error_line = 1;
    return rc;
  }
  std::vector<text_operation> ops;
  if (uint32_t rc = parse_text(text, ops, error_line)) return rc;

  bool machine = false, user = false;
  // Every hive other than current_user goes into the machine flag and so into the local_machine
  // transaction.
  for (const auto& op : ops) (op.h == hive::current_user ? user : machine) = true;
  // Always the machine database first, so two importers never wait for each other crosswise.
  std::optional<transaction> machine_txn, user_txn;
  if (machine) {
    machine_txn.emplace(hive::local_machine);
    // A transaction that fails to start ends the import before any operation runs.
    if (machine_txn->status()) return machine_txn->status();
  }
  if (user) {
    user_txn.emplace(hive::current_user);
    if (user_txn->status()) return user_txn->status();
  }
  for (const auto& op : ops) {
    uint32_t rc = 0;
    switch (op.kind) {
      case text_operation::create_key:
        rc = create_key(op.h, op.key, v);
        break;
      case text_operation::delete_key:
        rc = delete_tree(op.h, op.key, v);
        // Deleting a key that is already absent counts as done, and so does deleting an absent
        // value below.
        if (rc == win::kFileNotFound) rc = 0;
        break;
      case text_operation::set_value:
        rc = write_value(op.h, op.key, op.name, op.val, v);
        break;
      case text_operation::delete_value:
        rc = delete_value(op.h, op.key, op.name, v);
        if (rc == win::kFileNotFound) rc = 0;
        break;
    }
    if (rc) {
      if (error_line) *error_line = op.line;
      // The store's invalid-parameter code is reported as invalid data, together with the line of
      // the operation that failed.
      return rc == win::kInvalidParameter ? win::kInvalidData : rc;
    }
  }
  if (machine_txn)
    if (uint32_t rc = machine_txn->commit()) return rc;
  if (user_txn)
    if (uint32_t rc = user_txn->commit()) return rc;
  return win::kSuccess;
}

}  // namespace qmo::sys::reg
