// pelbase password: the settings password store of the installation.
#include <cstdio>
#include <optional>
#include <string>

#include "cli.h"
#include "pelbase/pelbase.h"
#include "sys/files/file_io.h"
#include "sys/text/utf.h"

namespace pelbase_cli {

namespace {
const char* const kPasswordHelp =
    "Usage:\n"
    "  pelbase password set PASSWORD|-        store the password (\"-\": read one line from stdin)\n"
    "  pelbase password check PASSWORD|-      exit 0 when it matches, 1 when it does not\n"
    "  pelbase password delete                remove the password (the flags stay on disk)\n"
    "  pelbase password hash [HASHTEXT]       show the stored hash as text, or store one\n"
    "  pelbase password flags [VALUE]         show the protection flags, or store them\n\n"
    "The store is \"qmoResp.dat\" in the data folder. A password on the command line is visible to\n"
    "other users of the machine while the command runs; prefer \"-\" and standard input.\n";

// A password is text: bytes that are not UTF-8 would all fold to one replacement character, so
// that different passwords would match each other, and a NUL would cut it short unseen.
std::u16string password_text(const std::string& bytes) {
  std::optional<std::u16string> text = qmo::sys::utf8_to_utf16_strict(bytes);
  if (!text || text->find(u'\0') != std::u16string::npos) fail(87, "the password must be UTF-8 text without NUL");
  return std::move(*text);
}

std::u16string password_argument(const args& a) {
  if (a.size() != 2) usage_error("expected one PASSWORD argument");
  if (a[1] != "-") return password_text(a[1]);
  // Standard input may be anything (a device that never ends a line, a pipe without a writer that
  // ends at once): one line, bounded, is all that is taken from it.
  constexpr size_t kMaxPasswordLine = 4096;
  std::string line;
  if (const uint32_t rc = qmo::sys::read_line(0, kMaxPasswordLine, line); rc != 0) {
    if (rc == 223) fail_explained(rc, "the password read from standard input is longer than 4096 bytes");
    fail(rc, "reading the password from standard input");
  }
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return password_text(line);
}

// Keeps the library initialised and the store open for the life of the command.
struct open_store {
  open_store() {
    if (int32_t rc = basInitLibraryExt(PB_INIT_NO_CRASH_HANDLER); rc != 0)
      fail_init(rc);
    if (int32_t rc = basResPwdOpen(); rc != 0) {
      basFreeLibraryExt(nullptr);
      fail(static_cast<uint32_t>(rc), "opening the password store");
    }
  }
  ~open_store() {
    basResPwdClose();
    basFreeLibraryExt(nullptr);
  }
};

void check_code(int32_t rc, const char* what) {
  if (rc != 0) fail(static_cast<uint32_t>(rc), what);
}
}  // namespace

static int run_password(const args& a) {
  if (a.empty()) usage_error("expected set, check, delete, hash or flags");
  const std::string& verb = a[0];
  if (verb == "set") {
    const std::u16string pw = password_argument(a);
    open_store store;
    check_code(basResPwdSet(pw.c_str()), "storing the password");
    printf("The password is set.\n");
    return 0;
  }
  if (verb == "check") {
    const std::u16string pw = password_argument(a);
    open_store store;
    if (basResPwdIsEmpty()) printf("No password is set.\n");
    const bool match = basResPwdCheck(pw.c_str()) == 1;
    printf(match ? "The password matches.\n" : "The password does not match.\n");
    return match ? 0 : 1;
  }
  if (verb == "delete") {
    if (a.size() != 1) usage_error("delete takes no argument");
    open_store store;
    check_code(basResPwdDeletePassword(), "deleting the password");
    printf("The password is deleted.\n");
    return 0;
  }
  if (verb == "hash") {
    if (a.size() > 2) usage_error("hash takes at most one HASHTEXT");
    open_store store;
    if (a.size() == 2) {
      check_code(basResPwdHashSet(to_utf16(a[1]).c_str()), "storing the hash");
      printf("The hash is set.\n");
      return 0;
    }
    char16_t text[33];
    check_code(basResPwdHashGet(text, sizeof text), "reading the hash");
    printf("%s%s\n", to_utf8(text).c_str(), basResPwdIsEmpty() ? " (no password set)" : "");
    return 0;
  }
  if (verb == "flags") {
    if (a.size() > 2) usage_error("flags takes at most one VALUE");
    uint32_t value = 0;
    if (a.size() == 2) {
      value = static_cast<uint32_t>(number_argument(a[1], 0xFFFFFFFFu, "VALUE"));
    }
    open_store store;
    if (a.size() == 2) check_code(basResPwdFlagsSet(value), "storing the flags");
    printf("0x%08x\n", basResPwdFlagsGet());
    return 0;
  }
  usage_error("unknown action '" + verb + "'");
}

namespace {
const bool registered =
    register_command({"password", "set, check or delete the settings password", kPasswordHelp, run_password});
}  // namespace

}  // namespace pelbase_cli
