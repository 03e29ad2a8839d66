// pelbase protect|unprotect|encode|decode: protected and encoded texts.
#include <cstdio>
#include <string>
#include <vector>

#include "cli.h"
#include "pelbase/pelbase.h"

namespace pelbase_cli {

namespace {
// The help text printed for "pelbase protect"; it promises that the same --entropy must be given
// again when unprotecting, which run_unprotect relies on the caller to do.
const char* const kProtectHelp =
    "Usage: pelbase protect [--machine] [--entropy TEXT] TEXT\n\n"
    "Prints TEXT protected for the calling user (with --machine: for every user of this machine)\n"
    "as Base64 text. The same --entropy must be given again to unprotect it.\n";
const char* const kUnprotectHelp =
    "Usage: pelbase unprotect [--entropy TEXT] PROTECTED\n\n"
    "Prints the text of a protected text made by \"pelbase protect\" or strCrypt.\n";
const char* const kEncodeHelp =
    "Usage: pelbase encode TEXT\n\nPrints TEXT encoded as \"b?\" and Base64 (printable, not secret).\n";
const char* const kDecodeHelp = "Usage: pelbase decode ENCODED\n\nPrints the text of an encoded text.\n";

// Runs one of the four functions with the size protocol: ask, then retry with what it said it needs.
// The result is the whole text the function reported: a U+0000 inside it (what characters outside
// the Base64 alphabet decode to) would cut the text short where it is printed, so such a result is
// no text and is refused (13).
template <typename Call>
std::u16string with_buffer(Call call, const char* what, const char* refused = nullptr) {
  // Starts with 64 code units; a longer result is learned from the first call, which reports the
  // size it needs through cap.
  std::vector<char16_t> out(64);
  // At most two calls: one with the first buffer, one with the size the first call asked for. A
  // second "too small" (122) leaves the loop and fails with 122.
  for (int attempt = 0; attempt < 2; ++attempt) {
    // cap goes in as the buffer's capacity and comes back as the size the function wrote or needs.
    uint32_t cap = static_cast<uint32_t>(out.size());
    const int32_t rc = call(out.data(), &cap);
    if (rc == 0) {
      // The text is taken up to the first U+0000 only, whatever cap says.
      std::u16string text(out.data());
      // The result is refused when cap reports more units than the text plus its terminator, and
      // cap still fits the buffer. Example: cap comes back as 6 (five units and a terminator), but
      // a U+0000 at index 2 makes the text 2 units long; 2 + 1 < 6, so it is refused.
      if (cap > 0 && text.size() + 1 < cap && cap <= out.size()) fail_explained(13, std::string(what) + ": the result is not a text");
      return text;
    }
    // 1392 gets the caller's own explanation when one was given; without one, as for protect and
    // encode, it fails like any other code.
    if (rc == 1392 && refused) fail_explained(1392, refused);
    // Any code other than 122, or a 122 that names no size, ends the command.
    if (rc != 122 || cap == 0) fail(static_cast<uint32_t>(rc), what);
    // Resizes the buffer to the size the function asked for, zero-filled, for the second attempt.
    out.assign(cap, 0);
  }
  fail(122, what);
}

// Every one of the four commands takes exactly one positional text; the options must already have
// been removed from a.
std::u16string single_text(const args& a) {
  if (a.size() != 1) usage_error("expected one TEXT argument");
  return text_argument(a[0], "TEXT");
}
}  // namespace

static int run_protect(const args& input) {
  args a = input;
  // Flags and options are taken out of the copy first, so that single_text sees only the TEXT that
  // remains, wherever the options stood.
  const bool machine = take_flag(a, "--machine");
  std::string entropy;
  const bool has_entropy = take_option(a, "--entropy", entropy);
  // The entropy text is converted in every case, but it is passed to strCrypt only when --entropy
  // was given; otherwise a null pointer goes in.
  const std::u16string text = single_text(a), e = text_argument(entropy, "the entropy");
  const auto out = with_buffer(
      [&](char16_t* o, uint32_t* cap) { return strCrypt(o, text.c_str(), cap, has_entropy ? e.c_str() : nullptr, machine ? 1 : 0); },
      "protecting the text");
  printf("%s\n", to_utf8(out).c_str());
  return 0;
}

static int run_unprotect(const args& input) {
  args a = input;
  std::string entropy;
  const bool has_entropy = take_option(a, "--entropy", entropy);
  const std::u16string text = single_text(a), e = text_argument(entropy, "the entropy");
  const auto out = with_buffer(
      [&](char16_t* o, uint32_t* cap) { return strDecrypt(o, text.c_str(), cap, has_entropy ? e.c_str() : nullptr); },
      "unprotecting the text",
      "the text cannot be unprotected: it was protected with another entropy, for another user or machine, or is damaged");
  printf("%s\n", to_utf8(out).c_str());
  return 0;
}

static int run_encode(const args& a) {
  const std::u16string text = single_text(a);
  printf("%s\n", to_utf8(with_buffer([&](char16_t* o, uint32_t* cap) { return strEncode(o, text.c_str(), cap); },
                                     "encoding the text")).c_str());
  return 0;
}

static int run_decode(const args& a) {
  const std::u16string text = single_text(a);
  printf("%s\n", to_utf8(with_buffer([&](char16_t* o, uint32_t* cap) { return strDecode(o, text.c_str(), cap); },
                                     "decoding the text", "not an encoded text (\"b?\" and Base64)")).c_str());
  return 0;
}

namespace {
// With &&, a register_command that returns false stops the registrations after it.
const bool registered = register_command({"protect", "protect a text for this user or machine", kProtectHelp, run_protect}) &&
                        register_command({"unprotect", "read a protected text", kUnprotectHelp, run_unprotect}) &&
                        register_command({"encode", "encode a text as \"b?\" and Base64", kEncodeHelp, run_encode}) &&
                        register_command({"decode", "decode a \"b?\" text", kDecodeHelp, run_decode});
}  // namespace

}  // namespace pelbase_cli
