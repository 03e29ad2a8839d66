// pelbase text: the formatting functions of the library from the command line, in the language of
// the installation.
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>

#include "cli.h"
#include "pelbase/pelbase.h"

namespace pelbase_cli {

namespace {
// The help printed for the text command; it is handed to register_command together with run_text
// at the end of this file.
const char* const kTextHelp =
    "Usage:\n"
    "  pelbase text version A.B.C.D | HIGH LOW\n"
    "  pelbase text label FIRST-SECOND | FIRST SECOND [--time SECONDS] [--flags N]\n"
    "  pelbase text bytes COUNT\n"
    "  pelbase text os [--major N --minor N --build N --platform N --sp TEXT --product-type N --size N]\n"
    "  pelbase text friendly TARGET | --task NAME | --shield COMPONENT\n"
    "  pelbase text fit-path PATH WIDTH [--font FILE] [--px HEIGHT] [--fixed ADVANCE]\n"
    "  pelbase text fit-url ADDRESS WIDTH [--font FILE] [--px HEIGHT] [--fixed ADVANCE]\n\n"
    "version  a four-part version, from its text (checked) or from its two numbers\n"
    "label    a definition label: the numbers in hexadecimal and the date of --time (default now)\n"
    "         in the user's date format; --flags 2 two-digit year, 4 date only, 8 no date, 16 no year\n"
    "bytes    a byte count with its unit\n"
    "os       the name of this system, or of the system the record options describe (platform 2,\n"
    "         product type 1 and a full record unless given)\n"
    "friendly the name shown for a scan target (*MBR0, *BOOTC:, *PROCESS:..., a path), a task or a\n"
    "         protection component\n"
    "fit-path, fit-url  shorten to WIDTH pixels, measured with the font (DejaVu Sans, 13 px by\n"
    "         default) or with ADVANCE pixels per character\n"
    "Numbers are decimal or hexadecimal with 0x. Texts follow the installation's language.\n";

// Scope guard for one subcommand: the library is initialised without its crash handler, and a
// nonzero code goes to fail_init. Copying is deleted so each successful initialisation is freed
// exactly once.
struct library {
  library() {
    if (int32_t rc = basInitLibraryExt(PB_INIT_NO_CRASH_HANDLER); rc != 0)
      fail_init(rc);
  }
  // The free result is discarded because a destructor has no way to report it.
  ~library() { (void)basFreeLibraryExt(nullptr); }
  library(const library&) = delete;
  library& operator=(const library&) = delete;
};

// Unsigned and bounded by max, with decimal or 0x hexadecimal text as the help describes. The
// third argument is the name used in its error text.
uint64_t parse_number(const std::string& text, uint64_t max) { return number_argument(text, max, "the number"); }

// Takes the full signed 64-bit range, so a --time before the epoch can be given as a negative
// number.
int64_t parse_signed(const std::string& text) {
  return signed_argument(text, INT64_MIN, INT64_MAX, "the number");
}

// Library output is UTF-16; it is converted to UTF-8 and printed with a newline.
void print(const char16_t* text) { printf("%s\n", to_utf8(text).c_str()); }

int run_version(args& a) {
  uint32_t high = 0, low = 0;
  if (a.size() == 1) {
    // The library reads the first four parts and ignores what follows them, as stored versions
    // expect; a version given here is all of its text, so anything after the fourth part is refused.
    const bool four_parts = std::count(a[0].begin(), a[0].end(), '.') == 3;
    // Counting exactly three dots rejects '1.2.3.4.5' (four dots) and '1.2.3' (two) before the
    // library parses anything; the failure exits with code 13.
    if (!four_parts || !basString2Version(to_utf16(a[0]).c_str(), &high, &low))
      fail_explained(13, "'" + a[0] + "' is not a four-part version A.B.C.D (each part 0 to 65535)");
  } else if (a.size() == 2) {
    // Each half is bounded to 32 bits, so a larger value is refused instead of being cut down by
    // the cast.
    high = static_cast<uint32_t>(parse_number(a[0], 0xFFFFFFFFu));
    low = static_cast<uint32_t>(parse_number(a[1], 0xFFFFFFFFu));
  } else {
    usage_error("version needs A.B.C.D or HIGH LOW");
  }
  // The library is initialised only after the arguments have been accepted.
  library lib;
  char16_t out[64];
  // The buffer and its length of 64 units are passed together; no result is checked.
  basVersion2String(out, 64, high, low);
  print(out);
  return 0;
}

int run_label(args& a) {
  std::string time_text, flags_text;
  // The options are taken out first, so a keeps only the positional arguments that the count below
  // checks.
  const bool has_time = take_option(a, "--time", time_text);
  const bool has_flags = take_option(a, "--flags", flags_text);
  uint32_t first = 0, second = 0;
  // With a single argument, the text is parsed as FIRST-SECOND. The parser's result is discarded,
  // so no error is raised for text that does not parse.
  if (a.size() == 1) {
    (void)basVPSString2Version(to_utf16(a[0]).c_str(), &first, &second);
  } else if (a.size() == 2) {
    first = static_cast<uint32_t>(parse_number(a[0], 0xFFFFFFFFu));
    second = static_cast<uint32_t>(parse_number(a[1], 0xFFFFFFFFu));
  } else {
    usage_error("label needs FIRST-SECOND or FIRST SECOND");
  }
  // Without --time, std::time gives the current seconds since the epoch.
  const int64_t stamp = has_time ? parse_signed(time_text) : static_cast<int64_t>(std::time(nullptr));
  // Without --flags, 0 is passed, meaning none of the help's flag bits (2, 4, 8, 16) are set.
  const auto flags = has_flags ? static_cast<uint32_t>(parse_number(flags_text, 0xFFFFFFFFu)) : 0u;
  library lib;
  char16_t out[300];
  basVPS2Label(first, second, stamp, out, 300, flags);
  print(out);
  return 0;
}

int run_bytes(args& a) {
  if (a.size() != 1) usage_error("bytes needs one COUNT");
  // A count of bytes has no sign; the library's signed argument only carries it.
  const auto value = static_cast<int64_t>(parse_number(a[0], INT64_MAX));
  library lib;
  char16_t out[64];
  basFormatNumber(value, out, 64);
  print(out);
  return 0;
}

int run_os(args& a) {
  // The record starts zeroed, with size set to the whole record and product type 1, the defaults
  // the help names.
  pb_os_version_info record{};
  record.size = sizeof(record);
  record.product_type = 1;
  bool described = false;
  std::string v;
  // Every field given marks the record as described. The text buffer v is reused for each option.
  auto field = [&](const char* name, uint32_t& target) {
    if (take_option(a, name, v)) {
      target = static_cast<uint32_t>(parse_number(v, 0xFFFFFFFFu));
      described = true;
    }
  };
  field("--major", record.major);
  field("--minor", record.minor);
  field("--build", record.build);
  field("--platform", record.platform);
  // --size replaces the record size, so a shorter record can be described.
  field("--size", record.size);
  if (take_option(a, "--product-type", v)) {
    record.product_type = static_cast<uint8_t>(parse_number(v, 0xFF));
    described = true;
  }
  if (take_option(a, "--sp", v)) {
    const std::u16string sp = to_utf16(v);
    // At most 127 UTF-16 units are copied; a longer service-pack text is cut there.
    for (size_t i = 0; i < sp.size() && i < 127; ++i) record.service_pack[i] = sp[i];
    described = true;
  }
  if (!a.empty()) usage_error("unexpected argument '" + a[0] + "'");
  // An unset platform becomes PB_OS_PLATFORM_NT, but only when some field was given.
  if (described && record.platform == 0) record.platform = PB_OS_PLATFORM_NT;
  library lib;
  char16_t out[256];
  // A null record asks for the running system instead of a described one.
  if (uint32_t rc = basCreateOSString(described ? &record : nullptr, out, 256); rc != 0)
    fail(rc, "reading the system's description");
  print(out);
  return 0;
}

int run_friendly(args& a) {
  std::string name;
  // All three forms need the library, so it is initialised before their options are read.
  library lib;
  if (take_option(a, "--task", name)) {
    if (!a.empty()) usage_error("unexpected argument '" + a[0] + "'");
    std::u16string task = to_utf16(name);
    // Resizing to 260 zero-pads a short name, or cuts a longer one, so the library can rewrite it
    // in place within 260 units. c_str then prints up to the first zero.
    task.resize(260);
    basFriendlyTaskName(task.data(), 260);
    print(task.c_str());
    return 0;
  }
  if (take_option(a, "--shield", name)) {
    if (!a.empty()) usage_error("unexpected argument '" + a[0] + "'");
    char16_t out[260];
    // A result of 0 means no component has that name; this exits with code 2.
    if (basFriendlyShieldName(to_utf16(name).c_str(), out, 260) == 0) fail(2, "no component is named '" + name + "'");
    print(out);
    return 0;
  }
  if (a.size() != 1) usage_error("friendly needs one TARGET");
  char16_t out[1024];
  basCreateFriendFileName(nullptr, to_utf16(a[0]).c_str(), out, 1024);
  print(out);
  return 0;
}

int run_fit(args& a, bool url) {
  std::string font, px, fixed;
  const bool has_font = take_option(a, "--font", font);
  const bool has_px = take_option(a, "--px", px);
  const bool has_fixed = take_option(a, "--fixed", fixed);
  if (a.size() != 2) usage_error(url ? "fit-url needs ADDRESS WIDTH" : "fit-path needs PATH WIDTH");
  // Bounded to the int32 maximum, so the cast to int32_t cannot turn negative.
  const auto width = static_cast<int32_t>(parse_number(a[1], 0x7FFFFFFF));
  library lib;
  // --fixed takes precedence over --font and --px. A null font or a height of 0 leaves the choice
  // to the library; --px is capped at 1000.
  pb_measure_context* context =
      has_fixed ? basCreateFixedMeasureContext(static_cast<uint32_t>(parse_number(fixed, 0xFFFF)))
                : basCreateFontMeasureContext(has_font ? font.c_str() : nullptr,
                                              has_px ? static_cast<uint32_t>(parse_number(px, 1000)) : 0);
  if (context == nullptr) fail(2, "the font cannot be loaded");
  std::u16string text = to_utf16(a[0]);
  // Both fit functions shorten text in place. A result of 0 means the text already fit and is
  // reported as "fits".
  const int32_t result = url ? basDoFitURL(context, text.data(), width) : basDoFitFileName(context, text.data(), width);
  // This measures the possibly shortened text, so it must come before the context is freed on the
  // next line.
  const int64_t measured = basMeasureText(context, text.c_str());
  basFreeMeasureContext(context);
  printf("%s\n%s, %lld px\n", to_utf8(text.c_str()).c_str(), result == 0 ? "fits" : "shortened",
         static_cast<long long>(measured));
  return 0;
}

// The first argument picks the subcommand, and the rest are copied into a, which the handlers
// consume as they take options.
int run_text(const args& in) {
  if (in.empty()) usage_error("text needs a subcommand (see pelbase text --help)");
  args a(in.begin() + 1, in.end());
  const std::string& sub = in[0];
  if (sub == "version") return run_version(a);
  if (sub == "label") return run_label(a);
  if (sub == "bytes") return run_bytes(a);
  if (sub == "os") return run_os(a);
  if (sub == "friendly") return run_friendly(a);
  if (sub == "fit-path") return run_fit(a, false);
  if (sub == "fit-url") return run_fit(a, true);
  usage_error("unknown subcommand '" + sub + "'");
}

// Registration runs during static initialisation, through the initialiser of this otherwise unused
// constant.
const bool registered = register_command(
    {"text", "format versions, labels, byte counts, system names, friendly names; fit paths and addresses",
     kTextHelp, run_text});
}  // namespace

}  // namespace pelbase_cli
