// pelbase reg: the config store from the command line.
#include <cstdio>
#include <cstdlib>

#include "cli.h"
#include "sys/core/errors.h"
#include "sys/files/file_io.h"
#include "sys/text/number_text.h"
#include "sys/registry/reg_text.h"
#include "sys/registry/registry_store.h"

namespace reg = qmo::sys::reg;

namespace pelbase_cli {

namespace {
const char* const kRegHelp =
    "Usage:\n"
    "  pelbase reg query KEY [--value NAME] [--view 32|64]\n"
    "  pelbase reg add KEY [--value NAME] [--type TYPE] [--data DATA] [--view 32|64]\n"
    "  pelbase reg delete KEY [--value NAME] [--view 32|64]\n"
    "  pelbase reg export KEY FILE [--view 32|64]\n"
    "  pelbase reg import FILE [--view 32|64]\n\n"
    "KEY starts with its hive: HKEY_LOCAL_MACHINE (HKLM), HKEY_CURRENT_USER (HKCU),\n"
    "HKEY_CLASSES_ROOT (HKCR) or HKEY_USERS (HKU), for example HKLM\\SOFTWARE\\Norve Software.\n"
    "TYPE is REG_SZ (the default), REG_EXPAND_SZ, REG_DWORD, REG_QWORD, REG_BINARY (DATA in hex\n"
    "digits) or REG_MULTI_SZ (texts separated by \\0). Without --value, add creates the key and\n"
    "delete removes the key with everything below it. --value \"\" names the default value.\n"
    "export writes the key's subtree in the .reg text form (UTF-16 with a byte-order mark);\n"
    "import applies a .reg file, all of it or, on any error, nothing.\n";
}  // namespace

namespace {
// A hive together with the path below it; key is empty when the argument names the hive alone.
struct key_path {
  reg::hive h;
  std::u16string key;
};

// Splits at the first backslash. "HKLM\SOFTWARE\X" gives the hive text "HKLM" and the key
// "SOFTWARE\X". "HKCU" alone has no backslash, so substr(0, npos) takes all of it and the key is
// empty.
key_path parse_key(const std::string& text) {
  const std::u16string t = text_argument(text, "KEY");
  const size_t slash = t.find(u'\\');
  auto h = reg::parse_hive(t.substr(0, slash));
  if (!h) fail(87, "unknown hive in '" + text + "'");
  return {*h, slash == std::u16string::npos ? u"" : t.substr(slash + 1)};
}

// Removes --view and its value from the arguments. Without the option, the native view is used.
reg::view parse_view(args& a) {
  std::string v;
  if (!take_option(a, "--view", v)) return reg::view::native;
  if (v == "64") return reg::view::wow64_64;
  if (v == "32") return reg::view::wow64_32;
  fail(87, "--view takes 32 or 64");
}

// Maps a stored type number to its name; any other number prints as REG_UNKNOWN.
const char* type_name(uint32_t t) {
  switch (t) {
    case reg::REG_NONE: return "REG_NONE";
    case reg::REG_SZ: return "REG_SZ";
    case reg::REG_EXPAND_SZ: return "REG_EXPAND_SZ";
    case reg::REG_BINARY: return "REG_BINARY";
    case reg::REG_DWORD: return "REG_DWORD";
    case reg::REG_MULTI_SZ: return "REG_MULTI_SZ";
    case reg::REG_QWORD: return "REG_QWORD";
    default: return "REG_UNKNOWN";
  }
}

// Tries the forms in order: text, DWORD, QWORD, text list, and finally the raw bytes. Example: a
// DWORD of 255 prints as "0xff".
std::string show(const reg::value& v) {
  char buf[32];
  if (auto t = v.text()) return to_utf8(*t);
  if (auto d = v.dword_value()) {
    snprintf(buf, sizeof buf, "0x%x", *d);
    return buf;
  }
  if (auto q = v.qword_value()) {
    snprintf(buf, sizeof buf, "0x%llx", static_cast<unsigned long long>(*q));
    return buf;
  }
  if (auto list = v.texts()) {
    std::string out;
    // Joins the texts with the two characters backslash and 0, the same separator parse_data
    // splits on, so printed lists can be given back to add.
    for (size_t i = 0; i < list->size(); ++i) out += (i ? "\\0" : "") + to_utf8((*list)[i]);
    return out;
  }
  // Anything that fit none of the forms above is shown as hex of its bytes; for example, 0x01 0xAB
  // shows as "01AB".
  std::string out;
  for (uint8_t b : v.data) {
    snprintf(buf, sizeof buf, "%02X", b);
    out += buf;
  }
  return out;
}

// Turns --type and --data into a value. The type is compared exactly as written, and an unknown
// type ends the command with 87.
reg::value parse_data(const std::string& type, const std::string& data) {
  // Each numeric type gives its own upper bound, and the error names the type, for example
  // "REG_DWORD data".
  auto number = [&](uint64_t max) { return number_argument(data, max, type + " data"); };
  if (type == "REG_SZ") return reg::value::sz(text_argument(data, "the data"));
  if (type == "REG_EXPAND_SZ") return reg::value::sz(text_argument(data, "the data"), reg::REG_EXPAND_SZ);
  // The bound 0xFFFFFFFF keeps the cast to 32 bits lossless.
  if (type == "REG_DWORD") return reg::value::dword(static_cast<uint32_t>(number(0xFFFFFFFFull)));
  if (type == "REG_QWORD") return reg::value::qword(number(~0ull));
  if (type == "REG_MULTI_SZ") {
    std::vector<std::u16string> list;
    size_t start = 0;
    // Splits on the two-character text backslash-0. "a\0b" gives ["a", "b"]; data without a
    // separator gives one element, and empty data gives one empty text.
    for (;;) {
      size_t sep = data.find("\\0", start);
      list.push_back(text_argument(data.substr(start, sep - start), "the data"));
      if (sep == std::string::npos) break;
      // Skips both characters of the separator.
      start = sep + 2;
    }
    // A list that multi_sz_keeps rejects cannot be stored as it was given, so it is refused rather
    // than written changed.
    if (!reg::value::multi_sz_keeps(list)) fail(87, "REG_MULTI_SZ data cannot hold an empty text");
    return reg::value::multi_sz(list);
  }
  if (type == "REG_BINARY") {
    // Two hex digits per byte; "ABC" is refused before any parsing.
    if (data.size() % 2) fail(87, "REG_BINARY data needs an even number of hex digits");
    std::vector<uint8_t> bytes;
    for (size_t i = 0; i < data.size(); i += 2) {
      const std::string pair = data.substr(i, 2);
      // Each pair is prefixed with "0x" and bounded at 0xFF before it becomes one byte.
      const auto b = qmo::sys::parse_unsigned("0x" + pair, 0xFF);
      if (!b) fail(87, "'" + pair + "' is not a hex byte");
      bytes.push_back(static_cast<uint8_t>(*b));
    }
    return reg::value::binary(bytes.data(), bytes.size());
  }
  fail(87, "unknown type '" + type + "'");
}

void check(uint32_t rc, const std::string& what) {
  if (rc != 0) fail(rc, what);
}

// Options are removed before the positional count is checked, so they may stand before or after
// KEY.
int query(args a) {
  const reg::view view = parse_view(a);
  std::string name;
  const bool one_value = take_option(a, "--value", name);
  if (a.size() != 1) usage_error("query takes one KEY");
  const key_path k = parse_key(a[0]);
  if (one_value) {
    reg::value v;
    check(reg::read_value(k.h, k.key, to_utf16(name), v, view), a[0] + " " + name);
    // An empty value name is shown as "(Default)", the name used for the key's default value.
    printf("%s\n    %s    %s    %s\n", a[0].c_str(), name.empty() ? "(Default)" : name.c_str(), type_name(v.type),
           show(v).c_str());
    return 0;
  }
  // Values and subkeys are both read before anything is printed, so a failure in either prints
  // nothing but the error.
  std::vector<reg::named_value> values;
  check(reg::enum_values(k.h, k.key, values, view), a[0]);
  std::vector<std::u16string> subkeys;
  check(reg::enum_subkeys(k.h, k.key, subkeys, view), a[0]);
  printf("%s\n", a[0].c_str());
  for (const auto& v : values)
    printf("    %s    %s    %s\n", v.name.empty() ? "(Default)" : to_utf8(v.name).c_str(), type_name(v.val.type),
           show(v.val).c_str());
  // A blank line separates the value list from the subkey list only when there are subkeys.
  if (!subkeys.empty()) printf("\n");
  for (const auto& s : subkeys) printf("%s\\%s\n", a[0].c_str(), to_utf8(s).c_str());
  return 0;
}

int add(args a) {
  const reg::view view = parse_view(a);
  std::string name, type = "REG_SZ", data;
  const bool has_value = take_option(a, "--value", name);
  const bool has_type = take_option(a, "--type", type);
  const bool has_data = take_option(a, "--data", data);
  if (a.size() != 1) usage_error("add takes one KEY");
  const key_path k = parse_key(a[0]);
  // A hive alone cannot be created, so a key below it is required.
  if (k.key.empty()) usage_error("add needs a key below the hive");
  // Without any of the three options, only the key is created. Any one of them writes a value
  // instead: "--data 5" alone writes the REG_SZ "5" to the value named by an empty name, the
  // default value.
  if (!has_value && !has_type && !has_data) {
    check(reg::create_key(k.h, k.key, view), a[0]);
  } else {
    check(reg::write_value(k.h, k.key, text_argument(name, "the value name"), parse_data(type, data), view), a[0] + " " + name);
  }
  printf("The operation completed successfully.\n");
  return 0;
}

// Without --value the whole subtree is removed; with it, only that one value.
int remove(args a) {
  const reg::view view = parse_view(a);
  std::string name;
  const bool one_value = take_option(a, "--value", name);
  if (a.size() != 1) usage_error("delete takes one KEY");
  const key_path k = parse_key(a[0]);
  if (one_value)
    check(reg::delete_value(k.h, k.key, to_utf16(name), view), a[0] + " " + name);
  else
    check(reg::delete_tree(k.h, k.key, view), a[0]);
  printf("The operation completed successfully.\n");
  return 0;
}

int export_key(args a) {
  const reg::view view = parse_view(a);
  if (a.size() != 2) usage_error("export takes KEY and FILE");
  const key_path k = parse_key(a[0]);
  std::u16string text;
  check(reg::export_text(k.h, k.key, text, view), a[0]);
  // UTF-16LE with a byte-order mark, the usual encoding of .reg files; replaced atomically, so a
  // reader never sees half a file.
  std::string bytes = "\xFF\xFE";
  // Low byte first for each UTF-16 unit, after the FF FE mark, which is little-endian order.
  for (char16_t c : text) {
    bytes.push_back(static_cast<char>(c & 0xFF));
    bytes.push_back(static_cast<char>(c >> 8));
  }
  // The export goes through replace_file, so the file is replaced as a whole.
  check(qmo::sys::replace_file(a[1], bytes, qmo::sys::unwritable_file::replace, {.bits = 0666}), a[1]);
  printf("The operation completed successfully.\n");
  return 0;
}

int import_file(args a) {
  const reg::view view = parse_view(a);
  if (a.size() != 1) usage_error("import takes FILE");
  std::string bytes;
  // The read is bounded by kMaxImportSize; file errors are reported through fail_on_file with the
  // path.
  if (const uint32_t rc = qmo::sys::read_whole_file(a[0], bytes, reg::kMaxImportSize); rc != 0) fail_on_file(rc, a[0]);
  size_t line = 0;
  // import_bytes sets line to the line that failed. A line of 0 adds nothing to the message.
  if (uint32_t rc = reg::import_bytes(bytes, &line, view); rc != 0)
    fail(rc, a[0] + (line ? " (line " + std::to_string(line) + ")" : std::string()));
  printf("The operation completed successfully.\n");
  return 0;
}
}  // namespace

// The subcommand word is dropped, and each handler gets its own copy of the remaining arguments to
// take options from.
static int run_reg(const args& a) {
  if (a.empty()) usage_error("reg needs a subcommand (query, add, delete, export, import)");
  args rest(a.begin() + 1, a.end());
  if (a[0] == "query") return query(rest);
  if (a[0] == "add") return add(rest);
  if (a[0] == "delete") return remove(rest);
  if (a[0] == "export") return export_key(rest);
  if (a[0] == "import") return import_file(rest);
  usage_error("unknown reg subcommand '" + a[0] + "'");
}

namespace {
const bool registered = register_command({"reg", "query and change the config store", kRegHelp, run_reg});
}  // namespace

}  // namespace pelbase_cli
