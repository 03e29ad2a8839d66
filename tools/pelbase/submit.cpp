// pelbase submit: samples into the spool, and containers read back.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cli.h"
#include "pelbase/internal/host_interface.h"
#include "pelbase/pelbase.h"
#include "pelbase/submit.h"
#include "sys/files/file_io.h"

namespace pelbase_cli {

namespace {
// Help for the submit command. run_submit picks the form by the first word: inspect, hash-user and
// should are subcommands, and any other word is taken as FILE.
const char* const kSubmitHelp =
    "Usage:\n"
    "  pelbase submit FILE [--kind N] [--flags F] [--type TEXT] [--prop TAG=VALUE]... [--file-prop TAG=PATH]...\n"
    "  pelbase submit inspect CONTAINER\n"
    "  pelbase submit hash-user\n"
    "  pelbase submit should KIND\n\n"
    "submit writes FILE as a container into the spool folder of the installation (kind 1, manual, by\n"
    "default; --flags takes a number, 0x prefix for hex). inspect lists the records of a container,\n"
    "with texts shown, scrambled content undone and the hash checked. hash-user shows the user hash;\n"
    "should tells whether this installation takes part in a kind of submission.\n";

// number_argument is given the upper bound 0xFFFFFFFF, so the cast to uint32_t keeps every bit of
// an accepted value. --kind, --flags and the KIND of should are read this way.
uint32_t number(const std::string& text) { return static_cast<uint32_t>(number_argument(text, 0xFFFFFFFFu, "the number")); }

// Scoped library session. The constructor initialises the library without its crash handler and
// reports a nonzero code through fail_init; the destructor frees it. Commands create one before
// any bas* call; inspect creates none because it calls only pbh* functions.
struct library {
  library() {
    if (int32_t rc = basInitLibraryExt(PB_INIT_NO_CRASH_HANDLER); rc != 0)
      fail_init(rc);
  }
  ~library() { basFreeLibraryExt(nullptr); }
};

// Replaces each byte outside 0x20..0x7E with '.'. The length test comes before each append, so a
// value of 66 or more bytes shows its first 65 characters followed by "...", while a 65-byte value
// shows in full.
std::string printable(const std::string& value) {
  std::string out;
  for (unsigned char c : value) {
    if (out.size() > 64) return out + "...";
    out += (c >= 0x20 && c < 0x7F) ? static_cast<char>(c) : '.';
  }
  return out;
}

// Deleter that lets the unique_ptr in inspect hand the container to pbhFreeContainer when the
// pointer leaves scope.
struct container_free {
  void operator()(pbh_container* c) const noexcept { pbhFreeContainer(c); }
};

// A record's value of the container's text encoding: UTF-16LE, the terminator left out.
std::string wide_text(const std::string& value) {
  // Code units are built low byte first. The loop needs i + 1 < size, so an odd last byte is
  // dropped: for example, the bytes 41 00 42 00 00 00 give "AB" once the trailing zero unit is
  // popped.
  std::u16string text;
  for (size_t i = 0; i + 1 < value.size(); i += 2)
    text.push_back(static_cast<char16_t>(static_cast<uint8_t>(value[i]) | (static_cast<uint8_t>(value[i + 1]) << 8)));
  while (!text.empty() && text.back() == 0) text.pop_back();
  return to_utf8(text);
}

// A number of the container's encodings: exactly `sizeof(T)` bytes, little-endian.
template <typename T>
std::optional<T> number_of(const std::string& value) {
  // Any other length gives nullopt, and inspect then tries the next display form. memcpy reads the
  // bytes without any alignment requirement.
  if (value.size() != sizeof(T)) return std::nullopt;
  T v;
  std::memcpy(&v, value.data(), sizeof v);
  return v;
}

// Prints one line per record: the tag, the length right-aligned in eight columns, and the value in
// a form chosen by the tag. A hash verdict follows when the container carries one.
int inspect(const args& a) {
  if (a.size() != 1) usage_error("inspect takes one CONTAINER");
  pbh_container* read = nullptr;
  if (int32_t rc = pbhReadContainer(a[0].c_str(), &read); rc != 0) {
    // Code 1392 gets its own explanation; every other nonzero code is reported through
    // fail_on_file with the path.
    if (rc == 1392) fail_explained(1392, a[0] + ": not a submission container, or a damaged one");
    fail_on_file(static_cast<uint32_t>(rc), a[0]);
  }
  // The container is owned only after a read that returned 0.
  const std::unique_ptr<pbh_container, container_free> c(read);
  for (uint32_t i = 0; i < c->record_count; ++i) {
    const pbh_container_record& r = c->records[i];
    const std::string tag = r.tag;
    // The value is copied into a string, so DATA can be unscrambled in place without writing into
    // the container's buffer.
    std::string value(reinterpret_cast<const char*>(r.value), r.length);
    std::string shown;
    // These four tags hold UTF-16LE text, which is shown in quotes.
    const bool wide = tag == "NAME" || tag == "TYPE" || tag == "SURL" || tag == "CHNL";
    if (wide) {
      shown = '"' + wide_text(value) + '"';
    } else if (tag == "HASH") {
      char hex[3];
      // Each byte is written as two lowercase hex digits. The three-character buffer holds two
      // digits and the terminator.
      for (unsigned char b : value) snprintf(hex, sizeof hex, "%02x", b), shown += hex;
    } else if (tag == "DATA") {
      (void)pbhUnscrambleContainerValue(reinterpret_cast<uint8_t*>(value.data()), r.length);
      shown = printable(value);
    } else if (auto v = number_of<uint32_t>(value); v && tag != "HTYP") {
      char buf[32];
      snprintf(buf, sizeof buf, "%u (0x%x)", *v, *v);
      shown = buf;
    } else if (auto q = number_of<uint64_t>(value)) {
      shown = std::to_string(*q);
    } else {
      shown = printable(value);
    }
    printf("%s  %8u  %s\n", tag.c_str(), r.length, shown.c_str());
  }
  // A negative hash_matches prints no verdict line; zero and any other value choose between the
  // two messages.
  if (c->hash_matches >= 0) printf("hash %s\n", c->hash_matches ? "matches the content" : "DOES NOT match the content");
  return 0;
}

// Takes args by value because take_option removes each option it finds. Every argument and file
// check runs before the library is initialised.
int submit_file(args a) {
  // Without options, kind 1 and flags 0 are used.
  std::string kind = "1", flags = "0", type, value;
  const bool has_type = take_option(a, "--type", type);
  take_option(a, "--kind", kind);
  take_option(a, "--flags", flags);
  // storage holds every property value as UTF-16. The lists keep indices into it rather than
  // pointers, because push_back may move the strings; pointers are taken only once storage has
  // stopped growing.
  std::vector<std::u16string> storage;
  std::vector<std::pair<std::u16string, size_t>> text_props, file_props;
  // Pulls every occurrence of the option. It splits at the first '=', so "ABC=x=y" gives the tag
  // ABC and the value "x=y". A missing '=' or an empty tag is a usage error.
  auto collect = [&](const char* option, std::vector<std::pair<std::u16string, size_t>>& list) {
    while (take_option(a, option, value)) {
      const size_t eq = value.find('=');
      if (eq == std::string::npos || eq == 0) usage_error(std::string(option) + " takes TAG=VALUE");
      // A record's tag is four characters at most; a longer one would be cut to another tag.
      const std::string tag = value.substr(0, eq);
      // Every tag character must lie above 0x20 and below 0x7F, and a tag has one to four of them;
      // "LONGER" is refused.
      if (tag.size() > 4 || std::any_of(tag.begin(), tag.end(), [](char c) { return c <= 0x20 || c >= 0x7F; }))
        fail_explained(87, "'" + tag + "' is not a tag (one to four printable ASCII characters)");
      storage.push_back(text_argument(value.substr(eq + 1), std::string(option) + " " + tag));
      list.push_back({to_utf16(tag), storage.size() - 1});
    }
  };
  // Text properties are collected first. The array built below keeps that order: first
  // text_props.size() text entries, then the file entries, which is how basSubmitFile gets both
  // counts over one array.
  collect("--prop", text_props);
  collect("--file-prop", file_props);
  // After the options are removed, exactly one word, FILE, must remain.
  if (a.size() != 1) usage_error("submit takes one FILE");
  // The library leaves out a file property it cannot open, as a caller expects of a best-effort
  // attachment; a file named on the command line that is not there is a mistake to report.
  for (const auto& [tag, index] : file_props) {
    const std::string path = to_utf8(storage[index]);
    qmo::sys::unique_fd fd;
    qmo::sys::file_facts facts;
    uint32_t rc = qmo::sys::open_for_reading(path, fd, facts);
    // A path that opens but is not a data file is given code 5 for a folder and 2 for anything
    // else, so fail_on_file reports it like an open failure.
    if (rc == 0 && !qmo::sys::is_data_file(facts)) rc = facts.kind == qmo::sys::file_kind::folder ? 5u : 2u;
    if (rc != 0) fail_on_file(rc, path);
  }
  std::vector<PB_SUBMIT_PROPERTY> props;
  for (auto* list : {&text_props, &file_props}) {
    for (const auto& [tag, index] : *list) {
      PB_SUBMIT_PROPERTY p{};
      // The tag is copied into p.tag, at most 7 units. Tags were already limited to four
      // characters, and the rest of p.tag stays zero from the value initialisation.
      for (size_t i = 0; i < tag.size() && i < 7; ++i) p.tag[i] = tag[i];
      // The pointer refers into storage, which no longer grows, so it stays valid through
      // basSubmitFile.
      p.value = storage[index].c_str();
      props.push_back(p);
    }
  }
  library lib;
  const std::u16string path = text_argument(a[0], "FILE");
  // Converted even without --type, but passed only when has_type is set; otherwise null.
  const std::u16string type16 = text_argument(type, "--type");
  PB_SUBMIT_REQUEST request{};
  request.path = path.c_str();
  // Refusals (filtered out, too large, a full spool) are reported, whatever the flags given: the
  // command says "Submitted" only when a container is in the spool.
  const uint32_t all_flags = number(flags) | PB_SUBMIT_REPORT_REFUSALS;
  // A null array is passed when there are no properties at all.
  const int32_t rc = basSubmitFile(&request, has_type ? type16.c_str() : nullptr, number(kind), all_flags, nullptr,
                                   static_cast<uint32_t>(text_props.size()), props.empty() ? nullptr : props.data(),
                                   nullptr, static_cast<uint32_t>(file_props.size()));
  // Only code 0 reaches the "Submitted" line. The three known refusals get their own explanations,
  // and any other code is reported against FILE.
  switch (rc) {
    case 0: break;
    case 1223: fail_explained(1223, a[0] + ": not submitted: this installation does not take part in submissions of kind " + kind);
    case 223: fail_explained(223, a[0] + ": not submitted: larger than the 32000000 bytes a sample may have");
    case 4: fail_explained(4, a[0] + ": not submitted: the spool holds too many containers already");
    default: fail_on_file(static_cast<uint32_t>(rc), a[0]);
  }
  printf("Submitted %s\n", a[0].c_str());
  return 0;
}

// Any first word other than a subcommand sends the whole input, that word included, to submit_file
// as the FILE and its options.
int run_submit(const args& input) {
  if (input.empty()) usage_error("submit needs FILE or a subcommand");
  args rest(input.begin() + 1, input.end());
  if (input[0] == "inspect") return inspect(rest);
  if (input[0] == "hash-user") {
    library lib;
    // The buffer size, 33 units, is passed along. A false result is reported with code 31.
    char16_t hash[33];
    if (!basGetUserHash(hash, 33)) fail(31, "the user hash");
    printf("%s\n", to_utf8(hash).c_str());
    return 0;
  }
  if (input[0] == "should") {
    if (rest.size() != 1) usage_error("should takes KIND");
    library lib;
    // A nonzero result means the installation takes part in that kind.
    const int32_t yes = basShouldSubmit(number(rest[0]), nullptr);
    printf("kind %s: %s\n", rest[0].c_str(), yes ? "takes part" : "does not take part");
    return 0;
  }
  return submit_file(input);
}

// Registers the command during static initialisation; the flag is not read afterwards.
const bool registered = register_command({"submit", "submit a sample, inspect a container", kSubmitHelp, run_submit});
}  // namespace

}  // namespace pelbase_cli
