// Build tool: compiles the string-table sources of one language into the table that the language
// module carries, and the assembly file that wraps the table into the module's note.
//
//   string_table_gen <language id> <out.bin> <out.S> <source.strings>...
//
// Source lines are "<decimal id><TAB><text>" in UTF-8; "#" lines and empty lines are ignored; the
// escapes \n, \t, \\ and \x{HEX} stand for a line feed, a tab, a backslash and any code point. A
// duplicate id, a malformed line or invalid UTF-8 stops the build with the file and line named.
//
// Table layout (little-endian), shared with src/lang/string_table.h:
//   u32 magic "PSTB", u32 language id, u32 entry count,
//   entries sorted by id: u32 id, u32 offset (UTF-16 units into the text pool), u32 length,
//   the text pool (UTF-16LE).
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace {

[[noreturn]] void die(const std::string& where, const std::string& what) {
  std::fprintf(stderr, "%s: error: %s\n", where.c_str(), what.c_str());
  std::exit(1);
}

void append_code_point(std::u16string& out, uint32_t cp, const std::string& where) {
  if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) die(where, "code point out of range");
  if (cp == 0) die(where, "a text cannot hold U+0000");
  if (cp < 0x10000) {
    out += static_cast<char16_t>(cp);
  } else {
    cp -= 0x10000;
    out += static_cast<char16_t>(0xD800 + (cp >> 10));
    out += static_cast<char16_t>(0xDC00 + (cp & 0x3FF));
  }
}

// Decodes one UTF-8 sequence at s[i]; advances i.
uint32_t decode_utf8(const std::string& s, size_t& i, const std::string& where) {
  const auto b = static_cast<unsigned char>(s[i]);
  int extra;
  uint32_t cp;
  if (b < 0x80) {
    ++i;
    return b;
  } else if ((b & 0xE0) == 0xC0) {
    extra = 1, cp = b & 0x1F;
  } else if ((b & 0xF0) == 0xE0) {
    extra = 2, cp = b & 0x0F;
  } else if ((b & 0xF8) == 0xF0) {
    extra = 3, cp = b & 0x07;
  } else {
    die(where, "invalid UTF-8");
  }
  if (i + static_cast<size_t>(extra) >= s.size()) die(where, "truncated UTF-8");
  for (int k = 1; k <= extra; ++k) {
    const auto c = static_cast<unsigned char>(s[i + static_cast<size_t>(k)]);
    if ((c & 0xC0) != 0x80) die(where, "invalid UTF-8");
    cp = (cp << 6) | (c & 0x3F);
  }
  static constexpr uint32_t kMin[] = {0, 0x80, 0x800, 0x10000};
  if (cp < kMin[extra]) die(where, "overlong UTF-8");
  i += static_cast<size_t>(extra) + 1;
  return cp;
}

std::u16string parse_text(const std::string& s, const std::string& where) {
  std::u16string out;
  size_t i = 0;
  while (i < s.size()) {
    if (s[i] != '\\') {
      append_code_point(out, decode_utf8(s, i, where), where);
      continue;
    }
    if (i + 1 >= s.size()) die(where, "a line cannot end in a lone backslash");
    const char e = s[i + 1];
    if (e == 'n') {
      out += u'\n';
      i += 2;
    } else if (e == 't') {
      out += u'\t';
      i += 2;
    } else if (e == '\\') {
      out += u'\\';
      i += 2;
    } else if (e == 'x' && i + 2 < s.size() && s[i + 2] == '{') {
      const size_t close = s.find('}', i + 3);
      if (close == std::string::npos || close == i + 3 || close - (i + 3) > 6) die(where, "malformed \\x{HEX}");
      uint32_t cp = 0;
      for (size_t k = i + 3; k < close; ++k) {
        const char c = s[k];
        int v;
        if (c >= '0' && c <= '9') v = c - '0';
        else if (c >= 'a' && c <= 'f') v = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F') v = c - 'A' + 10;
        else die(where, "malformed \\x{HEX}");
        cp = cp * 16 + static_cast<uint32_t>(v);
      }
      append_code_point(out, cp, where);
      i = close + 1;
    } else {
      die(where, std::string("unknown escape \\") + e);
    }
  }
  return out;
}

void put32(std::string& out, uint32_t v) {
  for (int k = 0; k < 4; ++k) out += static_cast<char>((v >> (8 * k)) & 0xFF);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: string_table_gen <language id> <out.bin> <out.S> <source.strings>...\n");
    return 2;
  }
  const unsigned long language = std::strtoul(argv[1], nullptr, 10);
  if (language == 0 || language > 0xFFFF) die(argv[1], "language id must be 1..65535");
  std::map<uint32_t, std::pair<std::u16string, std::string>> table;  // id -> text, where defined
  for (int a = 4; a < argc; ++a) {
    std::ifstream in(argv[a], std::ios::binary);
    if (!in) die(argv[a], "cannot read");
    std::string line;
    unsigned number = 0;
    while (std::getline(in, line)) {
      ++number;
      const std::string where = std::string(argv[a]) + ":" + std::to_string(number);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      if (line.empty() || line[0] == '#') continue;
      const size_t tab = line.find('\t');
      if (tab == std::string::npos || tab == 0 || tab > 10) die(where, "expected <decimal id><TAB><text>");
      uint64_t id = 0;
      for (size_t k = 0; k < tab; ++k) {
        if (line[k] < '0' || line[k] > '9') die(where, "the id must be decimal");
        id = id * 10 + static_cast<uint64_t>(line[k] - '0');
      }
      if (id > 0xFFFFFFFFu) die(where, "id out of range");
      std::u16string text = parse_text(line.substr(tab + 1), where);
      auto [it, inserted] = table.emplace(static_cast<uint32_t>(id), std::make_pair(std::move(text), where));
      if (!inserted) die(where, "duplicate id " + std::to_string(id) + " (first defined at " + it->second.second + ")");
    }
  }
  std::string blob;
  put32(blob, 0x42545350u);  // "PSTB"
  put32(blob, static_cast<uint32_t>(language));
  put32(blob, static_cast<uint32_t>(table.size()));
  uint32_t offset = 0;
  for (const auto& [id, entry] : table) {
    put32(blob, id);
    put32(blob, offset);
    put32(blob, static_cast<uint32_t>(entry.first.size()));
    offset += static_cast<uint32_t>(entry.first.size());
  }
  for (const auto& [id, entry] : table)
    for (char16_t c : entry.first) {
      blob += static_cast<char>(c & 0xFF);
      blob += static_cast<char>(c >> 8);
    }
  {
    std::ofstream out(argv[2], std::ios::binary | std::ios::trunc);
    out << blob;
    if (!out) die(argv[2], "cannot write");
  }
  std::ostringstream s;
  s << "/* Generated by string_table_gen: the string table of language " << language << ". */\n"
    << "  .section .note.pelbase.strings,\"a\",@note\n"
    << "  .balign 4\n"
    << "  .long 7\n"
    << "  .long " << blob.size() << "\n"
    << "  .long 0x50535452\n"
    << "  .asciz \"PELSTR\"\n"
    << "  .balign 4\n"
    << "  .incbin \"" << argv[2] << "\"\n"
    << "  .balign 4\n"
    << "  .section .note.GNU-stack,\"\",@progbits\n";
  std::ofstream out(argv[3], std::ios::trunc);
  out << s.str();
  if (!out) die(argv[3], "cannot write");
  return 0;
}
