// pelbase support pack: files and folders into one package with the package writer, on its own.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "cli.h"
#include "sys/files/file_io.h"
#include "sys/files/folder_listing.h"
#include "sys/archive/zip.h"

namespace pelbase_cli {

namespace {

namespace zip = qmo::sys::zip;

const char* const kPackHelp =
    "Usage:\n"
    "  pelbase support pack OUT.zip PATH... [--password P] [--zip64] [--threads N] [--stats]\n\n"
    "Packs the files and folders PATH (folders with everything below them) into the package OUT.zip,\n"
    "written as a support package is: entry names relative to the folder that holds each PATH,\n"
    "deflated on every processor (--threads N to use N), encrypted with --password, with ZIP64\n"
    "records with --zip64. Symbolic links below a folder are left out; a name holding a backslash is\n"
    "refused (readers would take it for a folder separator). OUT.zip appears only when the package\n"
    "is complete, readable by its maker only (mode 0600). On a terminal a progress line shows\n"
    "entries, bytes in and out and the time. Ctrl-C stops at once and leaves a valid package of the\n"
    "files complete by then (exit 1, code 995); when none was complete, nothing is written and an\n"
    "existing OUT.zip stays. --stats prints where the time went (reading, deflating, writing) to\n"
    "standard error. The result is one line: OUT.zip, the entries and the bytes in and out.\n";

// Attaches kPackHelp to "support pack" in the help index.
const bool help_registered = register_sub_help("support", "pack", kPackHelp);

using clock_type = std::chrono::steady_clock;

// Set by on_interrupt and read by the package writer through options.cancel. It is not reset once
// set.
std::atomic<bool> g_interrupted{false};

void on_interrupt(int) { g_interrupted.store(true); }

// Ctrl-C and SIGTERM raise the writer's cancel flag for as long as this lives.
class interrupt_to_cancel {
 public:
  // Installs on_interrupt for SIGINT and SIGTERM with an empty mask and no flags, keeping the
  // previous actions for the destructor.
  interrupt_to_cancel() {
    struct sigaction sa {};
    sa.sa_handler = on_interrupt;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, &old_int_);
    sigaction(SIGTERM, &sa, &old_term_);
  }
  // Restores the earlier SIGINT and SIGTERM actions; g_interrupted keeps its value.
  ~interrupt_to_cancel() {
    sigaction(SIGINT, &old_int_, nullptr);
    sigaction(SIGTERM, &old_term_, nullptr);
  }
  interrupt_to_cancel(const interrupt_to_cancel&) = delete;
  interrupt_to_cancel& operator=(const interrupt_to_cancel&) = delete;

 private:
  struct sigaction old_int_ {};
  struct sigaction old_term_ {};
};

// The name a given path's entries start with: its last part, after "." and ".." are resolved.
std::string base_name_of(const std::string& path) {
  // absolute plus lexically_normal resolves "." and "..". For example, "logs/" becomes ".../logs/"
  // with an empty filename, so the parent gives "logs". For "/" both are empty and the caller
  // refuses the name.
  std::filesystem::path p = std::filesystem::absolute(path).lexically_normal();
  if (!p.has_filename()) p = p.parent_path();
  return p.filename().string();
}

// Adds `path` (a file, or a folder with everything below it) to the items as `name`.
void collect(const std::string& path, const std::string& name, std::vector<zip::package_item>& items) {
  // A path that list_folder cannot list is taken as a file. A folder is walked depth-first with an
  // explicit stack of pairs: folder path and entry-name prefix.
  std::vector<std::pair<std::string, std::string>> folders;
  std::vector<qmo::sys::folder_entry> listing;
  if (qmo::sys::list_folder(path, listing) != 0) {
    items.push_back({name, path});  // a file; the writer says what is wrong with it, if anything
    return;
  }
  folders.emplace_back(path, name);
  while (!folders.empty()) {
    // The pair is copied before pop_back, so folder and prefix outlive the removal.
    auto [folder, prefix] = folders.back();
    folders.pop_back();
    std::vector<qmo::sys::folder_entry> listing;
    // A folder that fails to list during the walk is reported, unlike the top-level path, which
    // falls back to a file item.
    if (const uint32_t rc = qmo::sys::list_folder(folder, listing); rc != 0) fail_on_file(rc, folder);
    // Sorting by name makes the entry order independent of the order list_folder returns.
    std::sort(listing.begin(), listing.end(),
              [](const qmo::sys::folder_entry& a, const qmo::sys::folder_entry& b) { return a.name < b.name; });
    // Folders go on the stack in reverse so that the package lists them in name order.
    for (auto it = listing.rbegin(); it != listing.rend(); ++it) {
      // Pushed in reverse, so the smallest name is popped first. The files of a folder are added
      // before any subfolder's files: with "b/", "a/" and "z.txt", z.txt comes first, then a, then
      // b.
      if (it->is_folder) folders.emplace_back(folder + "/" + it->name, prefix + "/" + it->name);
    }
    for (const qmo::sys::folder_entry& e : listing) {
      // Entries that are neither regular files nor folders are skipped.
      if (!e.is_regular && !e.is_folder) continue;
      // Readers take a backslash in an entry name for a folder separator: such a file cannot come
      // back under its own name, so it is refused rather than packed as another name.
      if (e.name.find('\\') != std::string::npos)
        fail_explained(123, folder + "/" + e.name + ": a name with a backslash cannot be kept in a package");
      // Only regular files become items. Folders appear only through their files, so an empty
      // folder adds nothing.
      if (e.is_regular) items.push_back({prefix + "/" + e.name, folder + "/" + e.name});
    }
  }
}

// now_at is kept even off a terminal, so the final summary has the bytes read. Drawing is limited
// to once per 100 ms unless forced.
struct progress_line {
  bool terminal = false;
  bool drawn = false;
  clock_type::time_point start = clock_type::now();
  clock_type::time_point last {};
  zip::package_progress now_at {};

  void show(const zip::package_progress& p, bool force = false) {
    now_at = p;
    if (!terminal) return;
    const auto now = clock_type::now();
    // last starts at the clock's epoch, so the first call always draws.
    if (!force && now - last < std::chrono::milliseconds(100)) return;
    last = now;
    // "\r" redraws the same line; the byte counts are divided by 1 << 20 to show MiB.
    std::fprintf(stderr, "\r%" PRIu64 " entries, %.1f MiB in, %.1f MiB out, %.1f s ", p.entries,
                 static_cast<double>(p.bytes_in) / (1 << 20), static_cast<double>(p.bytes_out) / (1 << 20),
                 std::chrono::duration<double>(now - start).count());
    drawn = true;
  }
};

}  // namespace

// Options are parsed and every path collected and name-checked before the output is opened or
// interrupts are caught. Then comes the writing, the check of each result, close, and only then
// commit.
int run_support_pack(const args& given) {
  if (wants_help(given)) {
    std::fputs(kPackHelp, stdout);
    return 0;
  }
  args a = given;
  zip::package_options options;
  std::string threads;
  take_option(a, "--password", options.password);
  options.zip64 = take_flag(a, "--zip64");
  const bool stats = take_flag(a, "--stats");
  // --threads accepts values up to 4096.
  if (take_option(a, "--threads", threads)) options.threads = static_cast<unsigned>(number_argument(threads, 4096, "--threads"));
  if (a.size() < 2) usage_error("support pack takes OUT.zip and at least one PATH");
  const std::string out = a[0];

  std::vector<zip::package_item> items;
  for (size_t i = 1; i < a.size(); ++i) {
    const std::string name = base_name_of(a[i]);
    if (name.empty()) fail(87, a[i] + ": no name to pack it under");
    if (name.find('\\') != std::string::npos)
      fail_explained(123, a[i] + ": a name with a backslash cannot be kept in a package");
    collect(a[i], name, items);
  }

  // From here on, Ctrl-C and SIGTERM only raise g_interrupted instead of ending the process.
  interrupt_to_cancel interrupts;
  qmo::sys::pending_file file;
  // Packages hold what their maker could read: private to the maker, as support packages are.
  if (const uint32_t rc = file.open(out, qmo::sys::unwritable_file::refuse, {.bits = 0600, .exact = true}); rc != 0)
    fail_on_file(rc, out);
  progress_line progress;
  progress.terminal = isatty(STDERR_FILENO) == 1;
  options.progress = [&](const zip::package_progress& p) { progress.show(p); };
  options.cancel = &g_interrupted;
  const auto start = clock_type::now();
  // The writer's output goes straight into the pending file; the writer takes the value the write
  // returns.
  zip::package_writer writer([&](std::string_view bytes) { return file.write(bytes); }, options);
  // One result per item, in item order.
  const std::vector<uint32_t> results = writer.add_files(items);
  bool cancelled = false;
  // Cancelled items are skipped here. The first other nonzero result abandons the file and ends
  // the progress line before the message.
  for (size_t i = 0; i < items.size(); ++i) {
    if (results[i] == zip::kZipCancelled) {
      cancelled = true;
      continue;
    }
    if (results[i] != 0) {
      file.abandon();
      if (progress.drawn) std::fputs("\n", stderr);
      fail_explained(results[i], items[i].source + ": " + zip::package_result_text(results[i]));
    }
  }
  if (cancelled && writer.entries() == 0) {
    // Nothing was complete: an existing OUT.zip stays as it was.
    file.abandon();
    if (progress.drawn) std::fputs("\n", stderr);
    fail_explained(995, out + ": cancelled before any entry was complete; nothing was written");
  }
  // The stats are taken before close.
  const zip::package_stats st = writer.stats();
  if (const uint32_t rc = writer.close(); rc != 0) {
    file.abandon();
    fail_explained(rc, out + ": " + zip::package_result_text(rc));
  }
  const uint64_t size = writer.size();
  // A forced final redraw shows the entry count and the size after close, with bytes in from the
  // last progress report.
  progress.show({writer.entries(), progress.now_at.bytes_in, size}, true);
  if (progress.drawn) std::fputs("\n", stderr);
  // The pending file becomes OUT.zip only here.
  if (const uint32_t rc = file.commit(); rc != 0) fail_on_file(rc, out);
  const double seconds = std::chrono::duration<double>(clock_type::now() - start).count();
  if (stats) {
    std::fprintf(stderr, "read %.3f s, deflate %.3f s on %u threads, write %.3f s, wall %.3f s\n",
                 static_cast<double>(st.read_ns) / 1e9, static_cast<double>(st.deflate_ns) / 1e9, st.threads,
                 static_cast<double>(st.write_ns) / 1e9, seconds);
  }
  std::printf("%s: %" PRIu64 " entries, %" PRIu64 " bytes in, %" PRIu64 " bytes out\n", out.c_str(), writer.entries(),
              progress.now_at.bytes_in, size);
  std::fflush(stdout);
  // A cancelled run that kept some entries still commits and prints its summary, then reports 995.
  if (cancelled) fail(995, out);
  return 0;
}

}  // namespace pelbase_cli
