/*
 * Reads and rewrites INI-style settings files so that every line left untouched is written back
 * exactly as it was read. The bytes are decoded into UTF-16 (UTF-16LE with a BOM, or UTF-8 with or
 * without one) and split into lines, each classified as a section header, a key or other text. A
 * document keeps those lines together with the encoding, the line-end style and whether the file
 * ended with a line end. serialize writes unchanged lines from their original text and rewritten
 * ones from their name and value. Section and key lookups take the first match by
 * equals_latin1_nocase. The free functions load a document on every call, and a successful save
 * bumps the file's change counter.
 */
#include "sys/files/ini_file.h"

#include <algorithm>
#include <atomic>

#include "sys/text/case_fold.h"
#include "sys/files/change_counter.h"
#include "sys/core/errors.h"
#include "sys/files/file_io.h"
#include "sys/text/trim.h"
#include "sys/text/utf.h"

namespace qmo::sys::ini {

namespace {
// Both parse and save refuse anything larger than this, so a file that was written can always be
// read back.
constexpr size_t kMaxFileSize = 16u * 1024 * 1024;
// Whoever may change the folder may replace a settings file in it, as with any rename.
constexpr auto kIfUnwritable = sys::unwritable_file::replace;

// Blanks around names and values; a stray byte order mark counts as one, and so does the CR of a
// CRLF line end at the end of a line.
std::u16string_view trim(std::u16string_view s) noexcept {
  // The CR is only stripped at the back, so "k=v\r" gives the value "v".
  return sys::trim_back(sys::trim_front(s, u" \t\uFEFF"), u" \t\uFEFF\r");
}

// Strict decoding: a file that does not decode is reported, never guessed at, so that a rewrite can
// never turn it into something else. A NUL would cut the text short for the profile functions.
bool decode_utf8(std::string_view in, std::u16string& out) {
  auto text = sys::utf8_to_utf16_strict(in);
  if (!text || text->find(u'\0') != std::u16string::npos) return false;
  out = std::move(*text);
  return true;
}

// Reads byte pairs low byte first, for example 0x41 0x00 gives u'A'. An odd byte count, a
// malformed surrogate pair or a NUL fails the decode.
bool decode_utf16le(std::string_view in, std::u16string& out) {
  if (in.size() % 2 != 0) return false;
  out.resize(in.size() / 2);
  for (size_t i = 0; i < out.size(); ++i)
    out[i] = static_cast<char16_t>(static_cast<unsigned char>(in[2 * i]) | (static_cast<unsigned char>(in[2 * i + 1]) << 8));
  return sys::is_well_formed_utf16(out) && out.find(u'\0') == std::u16string::npos;
}

void encode_utf8(std::u16string_view in, std::string& out) { out += sys::utf16_to_utf8(in); }

enum class line_kind : uint8_t { other, section, key };

// One physical line. kind, name and value come from classify; text keeps the exact original so
// that untouched lines round-trip.
struct line {
  line_kind kind = line_kind::other;
  bool rewritten = false;  // render from name and value instead of the original text
  std::u16string text;     // the original line, without its line end
  std::u16string name;     // section or key name, trimmed
  std::u16string value;    // key value, trimmed, quotes kept
};

// A header needs '[' first and a ']' somewhere after it, and anything past the ']' is ignored: "[
// Main ] ;x" gives "Main". A key is split at its first '=': "a = b=c" gives name "a" and value
// "b=c". Lines starting with ';' or '#', or with neither a bracket nor an '=', stay other.
line classify(std::u16string text) {
  line l;
  std::u16string_view t = trim(text);
  if (!t.empty() && t.front() == u'[') {
    size_t close = t.find(u']');
    if (close != std::u16string_view::npos) {
      l.kind = line_kind::section;
      l.name = trim(t.substr(1, close - 1));
    }
  } else if (!t.empty() && t.front() != u';' && t.front() != u'#') {
    size_t eq = t.find(u'=');
    if (eq != std::u16string_view::npos) {
      l.kind = line_kind::key;
      l.name = trim(t.substr(0, eq));
      l.value = trim(t.substr(eq + 1));
    }
  }
  l.text = std::move(text);
  return l;
}

// Strips one pair of matching quotes only: 'x' gives x, but "x' and a lone " come back unchanged.
std::u16string unquote(std::u16string_view v) {
  if (v.size() >= 2 && (v.front() == u'"' || v.front() == u'\'') && v.back() == v.front())
    return std::u16string(v.substr(1, v.size() - 2));
  return std::u16string(v);
}

bool has_break(std::u16string_view s) noexcept {
  // The explicit length of 3 keeps the NUL in the searched set.
  return s.find_first_of(std::u16string_view(u"\r\n\0", 3)) != std::u16string_view::npos;
}
}  // namespace

struct document::impl {
  std::vector<line> lines;
  encoding enc = encoding::utf8;
  bool crlf = false;
  bool final_newline = true;

  // Index of the section header line, or npos.
  size_t find_section(std::u16string_view section) const {
    // Only the first header with a matching name is found, so keys under a later duplicate header
    // are never reached by get or set.
    for (size_t i = 0; i < lines.size(); ++i)
      if (lines[i].kind == line_kind::section && sys::equals_latin1_nocase(lines[i].name, section)) return i;
    return std::u16string::npos;
  }
  // Returns the index of the next header, or lines.size() if there is none. Lines before the first
  // header belong to no section.
  size_t section_end(size_t header) const {
    size_t i = header + 1;
    while (i < lines.size() && lines[i].kind != line_kind::section) ++i;
    return i;
  }
  size_t find_key(size_t header, std::u16string_view key) const {
    size_t end = section_end(header);
    for (size_t i = header + 1; i < end; ++i)
      if (lines[i].kind == line_kind::key && sys::equals_latin1_nocase(lines[i].name, key)) return i;
    return std::u16string::npos;
  }
};

document::document() : impl_(new impl) {}
document::~document() { delete impl_; }
document::document(const document& o) : impl_(new impl(*o.impl_)) {}
document& document::operator=(const document& o) {
  if (this != &o) *impl_ = *o.impl_;
  return *this;
}
// The source is given a new empty impl in place of the one taken over. Move assignment instead
// swaps, so this document's old contents are freed when the source is destroyed.
document::document(document&& o) noexcept : impl_(o.impl_) { o.impl_ = new (std::nothrow) impl; }
document& document::operator=(document&& o) noexcept {
  std::swap(impl_, o.impl_);
  return *this;
}

// Everything is built in fresh and only moved into out on success, so out is left as it was when
// this returns 223 (over kMaxFileSize) or 13 (the bytes do not decode).
uint32_t document::parse(std::string_view bytes, document& out) {
  impl fresh;
  if (bytes.size() > kMaxFileSize) return 223;
  std::u16string text;
  bool ok;
  if (bytes.size() >= 2 && static_cast<unsigned char>(bytes[0]) == 0xFF && static_cast<unsigned char>(bytes[1]) == 0xFE) {
    fresh.enc = encoding::utf16le_bom;
    ok = decode_utf16le(bytes.substr(2), text);
  } else if (bytes.size() >= 3 && bytes.substr(0, 3) == "\xEF\xBB\xBF") {
    fresh.enc = encoding::utf8_bom;
    ok = decode_utf8(bytes.substr(3), text);
  } else if (bytes.size() >= 2 && static_cast<unsigned char>(bytes[0]) == 0xFE && static_cast<unsigned char>(bytes[1]) == 0xFF) {
    ok = false;  // UTF-16BE: not a form the profile functions write
  } else {
    fresh.enc = encoding::utf8;
    ok = decode_utf8(bytes, text);
  }
  if (!ok) return 13;
  // Only the first line end is checked. For "a\r\nb\nc" crlf is true, and every line is written
  // back with CRLF.
  size_t first_lf = text.find(u'\n');
  fresh.crlf = first_lf != std::u16string::npos && first_lf > 0 && text[first_lf - 1] == u'\r';
  fresh.final_newline = text.empty() || text.back() == u'\n';
  size_t start = 0;
  // "a\n\n" splits into "a" and "". Text after a final '\n' adds no line. A CR is removed only
  // directly before an LF, so a CR in the middle of a line stays in its text.
  while (start < text.size()) {
    size_t end = text.find(u'\n', start);
    if (end == std::u16string::npos) end = text.size();
    size_t stop = end;
    if (stop > start && text[stop - 1] == u'\r') --stop;
    fresh.lines.push_back(classify(text.substr(start, stop - start)));
    start = end + 1;
  }
  *out.impl_ = std::move(fresh);
  return 0;
}

// If the read fails, out is reset to an empty document, and a code of 3 from read_whole_file is
// returned as 2.
uint32_t document::load(const std::string& path, document& out) {
  std::string bytes;
  uint32_t rc = sys::read_whole_file(path, bytes, kMaxFileSize);
  if (rc != 0) {
    *out.impl_ = impl{};
    return rc == 3 ? 2 : rc;
  }
  return parse(bytes, out);
}

std::string document::serialize() const {
  std::u16string text;
  const char16_t* eol = impl_->crlf ? u"\r\n" : u"\n";
  for (size_t i = 0; i < impl_->lines.size(); ++i) {
    const line& l = impl_->lines[i];
    if (!l.rewritten) {
      text += l.text;
    } else if (l.kind == line_kind::section) {
      text += u"[" + l.name + u"]";
    } else {
      text += l.name + u"=" + l.value;
    }
    // A line end follows every line except the last, which gets one only when final_newline is
    // set: the lines "a" and "b" without it give "a\nb".
    if (i + 1 < impl_->lines.size() || impl_->final_newline) text += eol;
  }
  std::string out;
  switch (impl_->enc) {
    case encoding::utf16le_bom:
      out.reserve(2 + text.size() * 2);
      out += "\xFF\xFE";
      for (char16_t c : text) {
        // Each UTF-16 unit is written low byte first, matching decode_utf16le.
        out.push_back(static_cast<char>(c & 0xFF));
        out.push_back(static_cast<char>(c >> 8));
      }
      break;
    case encoding::utf8_bom:
      out += "\xEF\xBB\xBF";
      encode_utf8(text, out);
      break;
    case encoding::utf8:
      encode_utf8(text, out);
      break;
  }
  return out;
}

uint32_t document::save(const std::string& path) const {
  const std::string bytes = serialize();
  // A file that every later read would refuse must not be written in the first place.
  if (bytes.size() > kMaxFileSize) return 223;
  uint32_t rc = sys::replace_file(path, bytes, kIfUnwritable);
  if (rc == 0) detail::note_change(path);
  return rc;
}

// The pointer points into the line vector, so a later set, remove or remove_section can invalidate
// it. The value still has its quotes.
const std::u16string* document::get(std::u16string_view section, std::u16string_view key) const {
  size_t s = impl_->find_section(trim(section));
  if (s == std::u16string::npos) return nullptr;
  size_t k = impl_->find_key(s, trim(key));
  if (k == std::u16string::npos) return nullptr;
  return &impl_->lines[k].value;
}

bool document::has_section(std::u16string_view section) const {
  return impl_->find_section(trim(section)) != std::u16string::npos;
}

// The checks ensure that a rewritten line parses back to the same section and key: no line breaks
// or NULs, no ']' in the section, and no '=' in the key or '[', ';' or '#' at its start. Otherwise
// 87 is returned and nothing changes.
uint32_t document::set(std::u16string_view section, std::u16string_view key, std::u16string_view value) {
  section = trim(section);
  key = trim(key);
  if (has_break(section) || section.find(u']') != std::u16string_view::npos || has_break(key) ||
      key.find(u'=') != std::u16string_view::npos || (!key.empty() && (key[0] == u'[' || key[0] == u';' || key[0] == u'#')) ||
      has_break(value))
    return 87;
  auto& lines = impl_->lines;
  size_t s = impl_->find_section(section);
  // A missing section is appended at the end of the file, and the file is then made to end with a
  // line end.
  if (s == std::u16string::npos) {
    line header;
    header.kind = line_kind::section;
    header.rewritten = true;
    header.name = section;
    lines.push_back(std::move(header));
    s = lines.size() - 1;
    impl_->final_newline = true;
  }
  size_t k = impl_->find_key(s, key);
  if (k != std::u16string::npos) {
    // The line is rendered again as name=value with the name as stored, so the original spacing
    // around the '=' is lost.
    lines[k].value = value;
    lines[k].rewritten = true;
    return 0;
  }
  // After the section's last key, so that comments and blank lines that lead into the next section
  // stay with it.
  size_t end = impl_->section_end(s);
  // If the header is at 3, a key at 4, a comment at 5 and the next header at 6, then at is 5 and
  // the comment stays before the next section. A section without keys takes the new key directly
  // after its header.
  size_t at = s + 1;
  for (size_t i = s + 1; i < end; ++i)
    if (lines[i].kind == line_kind::key) at = i + 1;
  line l;
  l.kind = line_kind::key;
  l.rewritten = true;
  l.name = key;
  l.value = value;
  lines.insert(lines.begin() + static_cast<ptrdiff_t>(at), std::move(l));
  // A key added as the very last line makes the file end with a line end.
  if (at == lines.size() - 1) impl_->final_newline = true;
  return 0;
}

bool document::remove(std::u16string_view section, std::u16string_view key) {
  size_t s = impl_->find_section(trim(section));
  if (s == std::u16string::npos) return false;
  size_t k = impl_->find_key(s, trim(key));
  if (k == std::u16string::npos) return false;
  // Only the first matching key is removed; later duplicates in the section remain.
  impl_->lines.erase(impl_->lines.begin() + static_cast<ptrdiff_t>(k));
  return true;
}

bool document::remove_section(std::u16string_view section) {
  size_t s = impl_->find_section(trim(section));
  if (s == std::u16string::npos) return false;
  size_t end = impl_->section_end(s);
  // Everything from the header up to the next header is erased, including comments and blank lines
  // that come just before that next header.
  impl_->lines.erase(impl_->lines.begin() + static_cast<ptrdiff_t>(s), impl_->lines.begin() + static_cast<ptrdiff_t>(end));
  return true;
}

std::vector<std::u16string> document::sections() const {
  std::vector<std::u16string> out;
  for (const line& l : impl_->lines)
    if (l.kind == line_kind::section) out.push_back(l.name);
  return out;
}

std::vector<std::u16string> document::keys(std::u16string_view section) const {
  std::vector<std::u16string> out;
  for (auto& [k, v] : entries(section)) out.push_back(k);
  return out;
}

std::vector<std::pair<std::u16string, std::u16string>> document::entries(std::u16string_view section) const {
  std::vector<std::pair<std::u16string, std::u16string>> out;
  size_t s = impl_->find_section(trim(section));
  if (s == std::u16string::npos) return out;
  size_t end = impl_->section_end(s);
  for (size_t i = s + 1; i < end; ++i) {
    const line& l = impl_->lines[i];
    // Keys keep their file order and duplicates, and their values come back unquoted.
    if (l.kind == line_kind::key) out.emplace_back(l.name, unquote(l.value));
  }
  return out;
}

encoding document::file_encoding() const noexcept { return impl_->enc; }
// This changes only how the next serialize writes the text.
void document::set_encoding(encoding e) noexcept { impl_->enc = e; }

std::u16string unquoted(const std::u16string& raw) { return unquote(raw); }

namespace detail {
file_lock::file_lock(const std::string& file) : status_(lock_.acquire(file)) {}

void note_change(const std::string& path) noexcept {
  // Runs only after a successful save, so readers of the counter see it rise once per completed
  // write.
  sys::change_counter(path)->fetch_add(1, std::memory_order_acq_rel);
}
}  // namespace detail

std::u16string read_string(const std::string& file, std::u16string_view section, std::u16string_view key,
                           std::u16string_view default_value) {
  document doc;
  // Any load failure, including a missing or undecodable file, gives the default.
  if (document::load(file, doc) != 0) return std::u16string(default_value);
  const std::u16string* v = doc.get(section, key);
  return v ? unquote(*v) : std::u16string(default_value);
}

// An optional sign is read, then a "0x" prefix followed by at least one more character. Parsing
// stops at the first non-digit: "12ab" gives 12, "-0x10" gives -16. The arithmetic wraps modulo
// 2^32, so "0xFFFFFFFF" gives -1 and "4294967297" gives 1. With no digits at all the default is
// returned.
int32_t parse_int(std::u16string_view v, int32_t default_value) noexcept {
  v = trim(v);
  bool negative = false;
  if (!v.empty() && (v[0] == u'-' || v[0] == u'+')) {
    negative = v[0] == u'-';
    v.remove_prefix(1);
  }
  unsigned base = 10;
  if (v.size() > 2 && v[0] == u'0' && (v[1] == u'x' || v[1] == u'X')) {
    base = 16;
    v.remove_prefix(2);
  }
  uint32_t n = 0;
  size_t digits = 0;
  for (char16_t c : v) {
    unsigned d;
    if (c >= u'0' && c <= u'9') d = c - u'0';
    else if (base == 16 && c >= u'a' && c <= u'f') d = c - u'a' + 10;
    else if (base == 16 && c >= u'A' && c <= u'F') d = c - u'A' + 10;
    else break;
    n = n * base + d;
    ++digits;
  }
  // "0x" alone is not treated as a prefix because it is only two characters, so it parses as 0.
  if (digits == 0) return default_value;
  return static_cast<int32_t>(negative ? 0u - n : n);
}

int32_t read_int(const std::string& file, std::u16string_view section, std::u16string_view key, int32_t default_value) {
  document doc;
  if (document::load(file, doc) != 0) return default_value;
  const std::u16string* v = doc.get(section, key);
  return v ? parse_int(unquote(*v), default_value) : default_value;
}

uint32_t write_string(const std::string& file, std::u16string_view section, std::u16string_view key,
                      std::u16string_view value) {
  uint32_t refused = 0;
  // refused keeps set's code so that a rejected argument is returned instead of update's result.
  // The lambda returns false whenever set refused.
  uint32_t rc = document::update(file, [&](document& doc) {
    refused = doc.set(section, key, value);
    return refused == 0;
  });
  return refused != 0 ? refused : rc;
}

uint32_t delete_key(const std::string& file, std::u16string_view section, std::u16string_view key) {
  uint32_t rc = document::update(file, [&](document& doc) { return doc.remove(section, key); });
  // A result of 2 from update counts as success here.
  return rc == 2 ? 0 : rc;
}

uint32_t delete_section(const std::string& file, std::u16string_view section) {
  uint32_t rc = document::update(file, [&](document& doc) { return doc.remove_section(section); });
  return rc == 2 ? 0 : rc;
}

std::vector<std::u16string> section_names(const std::string& file) {
  document doc;
  // A failed load gives an empty list, the same as a file without sections.
  if (document::load(file, doc) != 0) return {};
  return doc.sections();
}

std::vector<std::u16string> key_names(const std::string& file, std::u16string_view section) {
  document doc;
  if (document::load(file, doc) != 0) return {};
  return doc.keys(section);
}

}  // namespace qmo::sys::ini
