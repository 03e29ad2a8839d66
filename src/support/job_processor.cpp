/*
 * Loads a job description, an XML tree whose root element is "root" with "items" elements per
 * category and a "variables" element, and walks it with XmlProcessor, which turns elements into
 * report folders and runs the actions of "item" elements. "variable" elements read registry text
 * into the shared Environment, and later %name% expansion of paths and command lines reads from
 * it, so a variable only affects the items processed after it. Actions copy files, run the system
 * collectors, write health reports, enumerate files or registry keys, or execute commands; without
 * a package the processor only records in categories_ what would be gathered. Work that writes
 * into the package or into a leaf goes through run_task, either onto the task module or inline,
 * and wait_all, called at the end of ProcessCategory and in the destructor, waits for it before
 * folders and the processor go away.
 */
#include "support/job_processor.h"

#include <algorithm>
#include <cstdio>

#include "base/exceptions.h"
#include "base/modules.h"
#include "base/placeholder_expansion.h"
#include "base/product_folders.h"
#include "base/settings_access.h"
#include "base/command_line.h"
#include "base/temporary_names.h"
#include "net/net_diag.h"
#include "qmoCmnBS/qmoCmnBS.h"
#include "support/collectors.h"
#include "support/support_package.h"
#include "support/support_log.h"
#include "sys/text/case_fold.h"
#include "sys/process/environment.h"
#include "sys/files/file_io.h"
#include "sys/files/folder_listing.h"
#include "sys/modules/image_notes.h"
#include "sys/files/ini_file.h"
#include "sys/files/machine_root.h"
#include "sys/archive/lzma_alone.h"
#include "sys/process/process_spawn.h"
#include "sys/registry/reg_text.h"
#include "sys/text/utf.h"
#include "sys/text/wildcard.h"
#include "sys/core/win_codes.h"

namespace {
// Element and attribute names of job descriptions compare without regard to ASCII case.
bool names_equal(const char* a, std::string_view b) { return qmo::sys::equals_ascii_nocase(a, b); }
}  // namespace

namespace qmo::support {

// Any earlier tree is dropped first, so a failed load leaves no document; pugixml detects the
// encoding. A root element other than "root" (any case) gives kInvalidData.
uint32_t job_description::load(std::string_view xml) {
  doc_.reset();
  if (!doc_.load_buffer(xml.data(), xml.size(), pugi::parse_default, pugi::encoding_auto)) return sys::win::kInvalidData;
  if (!names_equal(doc_.document_element().name(), "root")) {
    doc_.reset();
    return sys::win::kInvalidData;
  }
  return 0;
}

uint32_t job_description::load_from_resource() {
  std::string_view data;
  // The built-in description is XML resource 200; a lookup error code is passed back unchanged.
  if (const uint32_t rc = sys::find_resource("XML", 200, data); rc != 0) return rc;
  return load(data);
}

pugi::xml_node job_description::root() const { return doc_.document_element(); }

// Returns the first "items" element whose category attribute matches name ignoring ASCII case, or
// a null node, which tests false, when none does.
pugi::xml_node job_description::category(std::string_view name) const {
  for (pugi::xml_node items = root().first_child(); items; items = items.next_sibling()) {
    if (items.type() != pugi::node_element || !names_equal(items.name(), "items")) continue;
    for (pugi::xml_attribute a = items.first_attribute(); a; a = a.next_attribute()) {
      if (names_equal(a.name(), "category") && sys::equals_ascii_nocase(a.value(), name)) return items;
    }
  }
  return {};
}

// The first "variables" element below the root, or a null node.
pugi::xml_node job_description::variables() const {
  for (pugi::xml_node n = root().first_child(); n; n = n.next_sibling())
    if (n.type() == pugi::node_element && names_equal(n.name(), "variables")) return n;
  return {};
}

// Every category value in document order; duplicates are kept.
std::vector<std::string> job_description::category_names() const {
  std::vector<std::string> out;
  for (pugi::xml_node items = root().first_child(); items; items = items.next_sibling()) {
    if (items.type() != pugi::node_element || !names_equal(items.name(), "items")) continue;
    for (pugi::xml_attribute a = items.first_attribute(); a; a = a.next_attribute())
      if (names_equal(a.name(), "category")) out.emplace_back(a.value());
  }
  return out;
}

}  // namespace qmo::support

namespace qmo::support_fwk {

using support::SupportLog;
using support::SupportLogWin32Error;

namespace {

// Task name handed to the task module and also the log context for failures inside tasks.
constexpr char kTaskName[] = "qmo::support_fwk::XmlProcessor::processItem";
// Limits: 120 s when no timeout is set or configured, 4095 bytes of command output kept in a leaf,
// 64 MiB for output saved as a file or report, 256 MiB for a decoded resource.
constexpr int64_t kDefaultTimeoutSeconds = 120;
constexpr size_t kExecuteOutputBytes = 4095;
constexpr size_t kCapturedFileBytes = 64 << 20;
constexpr size_t kResourceBytes = 256 << 20;

// The value of an attribute, its name compared without regard to ASCII case; "" when absent.
std::string attr(const pugi::xml_node& element, std::string_view name, bool* present = nullptr) {
  // The first matching attribute wins; present tells an absent attribute from an empty one, e.g.
  // os="" is present.
  for (pugi::xml_attribute a = element.first_attribute(); a; a = a.next_attribute()) {
    if (sys::equals_ascii_nocase(a.name(), name)) {
      if (present) *present = true;
      return a.value();
    }
  }
  if (present) *present = false;
  return {};
}
std::u16string wattr(const pugi::xml_node& element, std::string_view name, bool* present = nullptr) {
  return sys::utf8_to_utf16(attr(element, name, present));
}

// ASCII case folding makes Environment names case-insensitive: "Path" and "PATH" are one entry.
std::u16string lower(std::u16string_view text) {
  std::u16string out(text);
  for (char16_t& c : out) c = sys::ascii_fold(c);
  return out;
}

// What an action threw, in the support log: its code and message.
void log_current_failure(const char* context) {
  // Rethrows the exception being handled, so it must be called inside a catch block; framework
  // errors keep their own code, other exceptions are logged with code 31.
  try {
    throw;
  } catch (const exceptions::detail::base& e) {
    SupportLog("%s failed: error %d: %s", context, e.code(), e.what());
  } catch (const std::exception& e) {
    SupportLog("%s failed: error 31: %s", context, e.what());
  } catch (...) {
    SupportLog("%s failed: error 31", context);
  }
}

// Both "/" and "\\" end a folder: "a\\b/c.txt" gives "c.txt", and folder_of gives "a\\b/" with the
// slash kept, or "" for a bare name.
std::string file_name_of(std::string_view path) {
  const size_t slash = path.find_last_of("/\\");
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}
std::string folder_of(std::string_view path) {
  const size_t slash = path.find_last_of("/\\");
  return slash == std::string_view::npos ? std::string() : std::string(path.substr(0, slash + 1));
}
// Package folders use "/" between levels. A folder below the machine root is named from there, as a
// Windows path is named below its drive: the package shows "var/lib/...", never where a sandbox's
// root happens to lie.
std::u16string package_folder(std::string_view folder) {
  // Example: with machine root "/srv/m", "/srv/m/var/lib" gives "var/lib", while "/srv/mx/y" keeps
  // its prefix, since the next character is not "/", and gives "srv/mx/y". Leading slashes always
  // go, so the name is relative.
  std::string f(folder);
  std::replace(f.begin(), f.end(), '\\', '/');
  const std::string root = sys::machine_root();
  if (root != "/" && f.starts_with(root) && (f.size() == root.size() || f[root.size()] == '/')) f.erase(0, root.size());
  while (f.starts_with('/')) f.erase(0, 1);
  return sys::utf8_to_utf16(f);
}

std::string new_temp_file(const std::string& folder, std::string_view extension = {}) {
  // A fresh name in folder from the product's temporary-name scheme, with the extension, e.g.
  // ".reg", appended.
  std::string name = sys::utf16_to_utf8(product::temp_file_name(sys::utf8_to_utf16(folder)));
  if (!extension.empty()) name += extension;
  return name;
}

// A listing of the files below a folder: path, size, modification time, and the SHA-256 of
// programs and libraries.
std::string file_listing(const std::string& root) {
  // Walks depth-first on its own stack instead of recursing and stops taking folders once 100000
  // entries have been seen; the folder in progress is still finished.
  std::string out;
  std::vector<std::string> pending{root};
  size_t visited = 0;
  while (!pending.empty() && visited < 100000) {
    const std::string folder = pending.back();
    pending.pop_back();
    std::vector<sys::folder_entry> entries;
    if (sys::list_folder(folder, entries) != 0) continue;
    // Names sort descending: files of a folder are written from Z to A, while subfolders, pushed
    // in that order, are popped and listed from A to Z.
    std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.name > b.name; });
    for (const auto& e : entries) {
      ++visited;
      const std::string path = folder + "/" + e.name;
      if (e.is_folder) {
        pending.push_back(path);
        continue;
      }
      char line[128];
      // Each line is path, tab, size in bytes, tab, modification time in whole seconds, then
      // optionally a tab and the hash.
      std::snprintf(line, sizeof line, "\t%llu\t%lld", static_cast<unsigned long long>(e.size),
                    static_cast<long long>(e.modified_ns / 1000000000));
      out += path + line;
      static constexpr std::string_view kHashed[] = {".dll", ".exe", ".sys", ".so"};
      // Hashed are regular files ending in .dll, .exe, .sys or .so in any case, and any name
      // holding ".so.", such as "libz.so.1".
      const bool hashed = e.is_regular && std::any_of(std::begin(kHashed), std::end(kHashed), [&](std::string_view x) {
                            return sys::ends_with_ascii_nocase(e.name, x) || e.name.find(".so.") != std::string::npos;
                          });
      if (hashed) {
        sys::unique_fd fd;
        sys::file_facts facts;
        uint8_t digest[32];
        // The opened file is checked again to be regular; when opening or hashing fails the line
        // simply ends without a hash.
        if (sys::open_for_reading(path, fd, facts, false) == 0 && facts.kind == sys::file_kind::regular &&
            sha256GetFromHandle(fd.get(), digest) == 0) {
          out += '\t';
          static constexpr char kHex[] = "0123456789abcdef";
          // Each digest byte becomes two lowercase hex digits, 64 in all.
          for (uint8_t b : digest) {
            out += kHex[b >> 4];
            out += kHex[b & 15];
          }
        }
      }
      out += '\n';
    }
  }
  return out;
}

}  // namespace

// --- Environment ------------------------------------------------------------------------------------

void Environment::set(const std::u16string& name, const std::u16string& value) {
  // Names are stored folded, so setting a name in another case replaces the earlier value; the
  // lock is shared with get, which tasks call through expand.
  std::lock_guard<std::mutex> g(lock_);
  vars_[lower(name)] = value;
}

std::optional<std::u16string> Environment::get(const std::u16string& name) const {
  std::lock_guard<std::mutex> g(lock_);
  auto it = vars_.find(lower(name));
  if (it == vars_.end()) return std::nullopt;
  return it->second;
}

std::u16string Environment::expand(std::u16string_view text) const {
  std::u16string out;
  size_t pos = 0;
  while (pos < text.size()) {
    // Scans for "%name%" pairs from left to right; text after an unpaired "%" is copied unchanged.
    const size_t open = text.find(u'%', pos);
    if (open == std::u16string_view::npos) break;
    const size_t close = text.find(u'%', open + 1);
    if (close == std::u16string_view::npos) break;
    out.append(text.substr(pos, open - pos));
    const std::u16string name(text.substr(open + 1, close - open - 1));
    const std::u16string token(text.substr(open, close - open + 1));
    // Lookup order: this Environment, then the product's placeholders, used only when their result
    // holds no "%", then the process environment. "%%" has an empty name and is never looked up.
    std::optional<std::u16string> value = name.empty() ? std::nullopt : get(name);
    if (!value && !name.empty()) {
      // The product's placeholders, where this product registers them.
      try {
        std::u16string expanded = product::expand_placeholders(token);
        if (expanded.find(u'%') == std::u16string::npos) value = std::move(expanded);
      } catch (const std::exception&) {
      }
    }
    if (!value && !name.empty()) {
      if (auto env = sys::environment_value(sys::utf16_to_utf8(name))) value = sys::utf8_to_utf16(*env);
    }
    if (value) {
      out += *value;
      pos = close + 1;
    } else {
      // An unknown name stays; its closing "%" may open the next name.
      out += text.substr(open, close - open);
      // Example: in "%X%Y%" with X unknown, "%X" is copied and scanning restarts at the second
      // "%", so "%Y%" can still expand.
      pos = close;
    }
  }
  out.append(text.substr(std::min(pos, text.size())));
  return out;
}

// --- OperatingSystem, RegistryInfo, Files -----------------------------------------------------------

int OperatingSystem::ordinal() { return 0; }

// list is ";"-separated names or ranges: "win7" matches ordinal 3 only, "vista-win8" matches 2 to
// 4, and an empty side of a range means that end, so "win8-" covers 4 to 6. An unknown name makes
// its entry match nothing.
bool OperatingSystem::matches(std::string_view list, int ordinal) {
  static constexpr std::pair<std::string_view, int> kNames[] = {{"xp", 1},   {"vista", 2}, {"win7", 3},
                                                                {"win8", 4}, {"win81", 5}, {"win10", 6}};
  const auto number = [](std::string_view name, int fallback) {
    if (name.empty()) return fallback;
    for (const auto& [n, v] : kNames)
      if (sys::equals_ascii_nocase(n, name)) return v;
    return -1;
  };
  while (true) {
    const size_t semi = list.find(';');
    const std::string_view entry = list.substr(0, semi);
    const size_t dash = entry.find('-');
    if (dash == std::string_view::npos) {
      const int v = number(entry, -1);
      if (v > 0 && v == ordinal) return true;
    } else {
      const int low = number(entry.substr(0, dash), 1), high = number(entry.substr(dash + 1), 6);
      if (low > 0 && high > 0 && ordinal >= low && ordinal <= high) return true;
    }
    if (semi == std::string_view::npos) return false;
    list.remove_prefix(semi + 1);
  }
}

// Splits "HKEY_LOCAL_MACHINE\\Software\\X" into the hive and "Software\\X"; no backslash throws
// code 11, and a root that is not one of the four full names, matched with case, throws 13.
std::pair<sys::reg::hive, std::u16string> RegistryInfo::separateHkey(std::u16string_view path) {
  const size_t slash = path.find(u'\\');
  if (slash == std::u16string_view::npos) throw exceptions::error(11, "RegistryInfo::separateHkey");
  const std::u16string_view root = path.substr(0, slash);
  static constexpr std::pair<std::u16string_view, sys::reg::hive> kRoots[] = {
      {u"HKEY_CLASSES_ROOT", sys::reg::hive::classes_root},
      {u"HKEY_CURRENT_USER", sys::reg::hive::current_user},
      {u"HKEY_LOCAL_MACHINE", sys::reg::hive::local_machine},
      {u"HKEY_USERS", sys::reg::hive::users}};
  for (const auto& [name, h] : kRoots)
    if (root == name) return {h, std::u16string(path.substr(slash + 1))};
  throw exceptions::error(13, "RegistryInfo::separateHkey");
}

// "run %OutputFilePath%.txt -q" becomes run "<temp>.txt" -q: a "." right after the placeholder
// starts an extension that runs to the next blank and stays on the temporary name. Throws when the
// placeholder is absent.
std::string Files::createOutputFilePath(std::u16string& command_line, const std::string& folder) {
  static constexpr std::u16string_view kPlaceholder = u"%OutputFilePath%";
  const size_t at = command_line.find(kPlaceholder);
  if (at == std::u16string::npos) throw exceptions::error("Files::createOutputFilePath placeholder not found");
  size_t end = at + kPlaceholder.size();
  std::string extension;
  if (end < command_line.size() && command_line[end] == u'.') {
    size_t blank = command_line.find(u' ', end);
    if (blank == std::u16string::npos) blank = command_line.size();
    extension = sys::utf16_to_utf8(command_line.substr(end, blank - end));
    end = blank;
  }
  const std::string path = new_temp_file(folder, extension);
  command_line.replace(at, end - at, u"\"" + sys::utf8_to_utf16(path) + u"\"");
  return path;
}

void Files::writeDecoded(std::string_view compressed, const std::string& path) {
  std::string data;
  // Decoding is capped at 256 MiB, and each kind of failure throws its own message.
  switch (sys::decode_lzma_alone(compressed, data, kResourceBytes)) {
    case sys::lzma_result::ok: break;
    case sys::lzma_result::short_header: throw exceptions::error("Unable to read LZMA header!");
    case sys::lzma_result::damaged: throw exceptions::error("Unable to decompress LZMA stream!");
    case sys::lzma_result::truncated: throw exceptions::error("The LZMA stream has ended prematurely!");
  }
  // The extracted program is run: it must not be writable by others, and it must be executable.
  if (const uint32_t rc = sys::replace_file(path, data, sys::unwritable_file::refuse, {0700, true}); rc != 0)
    throw exceptions::error(static_cast<int32_t>(rc), "Files::extractResource cannot write " + path);
}

// Only %IDR_BIN_AUTOEXEC% is accepted; its compressed BIN resource 210 is decoded into a new
// temporary file, the token is replaced by that file's quoted path, and the path is returned so
// the caller can delete it.
std::string Files::extractResource(std::u16string& command_line, const std::string& folder) {
  static constexpr std::u16string_view kPrefix = u"%IDR_BIN_";
  const size_t at = command_line.find(kPrefix);
  if (at == std::u16string::npos) throw exceptions::error("Files::extractResource bin prefix not found");
  const size_t close = command_line.find(u'%', at + 1);
  if (close == std::u16string::npos) throw exceptions::error("Files::extractResource end of bin prefix not found");
  const std::u16string name = command_line.substr(at + 1, close - at - 1);
  if (name != u"IDR_BIN_AUTOEXEC") throw exceptions::error("invalid map<K, T> key");
  std::string_view data;
  if (const uint32_t rc = sys::find_resource("BIN", 210, data); rc != 0)
    throw exceptions::error(static_cast<int32_t>(rc), "Files::extractResource resource not found");
  const std::string path = new_temp_file(folder);
  writeDecoded(data, path);
  command_line.replace(at, close - at + 1, u"\"" + sys::utf8_to_utf16(path) + u"\"");
  return path;
}

// --- XmlProcessor -----------------------------------------------------------------------------------

XmlProcessor::XmlProcessor(processor_options options, Environment& environment)
    : options_(options), environment_(environment) {}

// Tasks use this processor and leaves of its folders, so the destructor waits for all of them
// first.
XmlProcessor::~XmlProcessor() { wait_all(); }

int64_t XmlProcessor::timeout_ms() const {
  // A non-negative option wins; otherwise Support/ExecuteTimeout in seconds, where a failed read
  // or 0 means 120 s; a setting of 30 gives 30000 ms.
  if (options_.execute_timeout_ms >= 0) return options_.execute_timeout_ms;
  const settings::NorvePropertyPath path(settings::predefined_store::settings, u"Support", u"ExecuteTimeout");
  uint32_t seconds = 0;
  if (settings::read_u32(path, seconds, kDefaultTimeoutSeconds) != 0 || seconds == 0) seconds = kDefaultTimeoutSeconds;
  return static_cast<int64_t>(seconds) * 1000;
}

bool XmlProcessor::filtered_out(const pugi::xml_node& element) const {
  // betaUpload="no" hides an element in beta runs and "yes" shows it only in them. A present os
  // attribute is checked even when empty, and "" matches no ordinal, so os="" filters the element
  // out.
  const std::string beta = attr(element, "betaUpload");
  if (beta == "no" && options_.beta) return true;
  if (beta == "yes" && !options_.beta) return true;
  bool has_os = false;
  const std::string os = attr(element, "os", &has_os);
  return has_os && !OperatingSystem::matches(os, OperatingSystem::ordinal());
}

namespace {

// The host that a network report asks, from avdef://config/Diagnostics/<key>.
std::string diagnostics_host(std::u16string_view key, const char* fallback) {
  std::u16string host;
  if (settings::read_text(settings::NorvePropertyPath(settings::predefined_store::config, u"Diagnostics", std::u16string(key)), host) != 0 ||
      host.empty()) {
    return fallback;
  }
  return sys::utf16_to_utf8(host);
}

}  // namespace

// Exceptions from the work are logged here rather than propagated, since the work may run on a
// task thread.
void XmlProcessor::run_task(std::function<void()> work) {
  auto guarded = [work = std::move(work)] {
    try {
      work();
    } catch (...) {
      log_current_failure(kTaskName);
    }
  };
  std::shared_ptr<tasklib::tasks_core_module> tasks;
  try {
    // A failure to get the task module is treated like its absence.
    tasks = mi::modules::tasks().try_get();
  } catch (...) {
  }
  if (!tasks) {
    // Without the task module the work runs here; nothing is lost, it only runs in order.
    guarded();
    return;
  }
  // The handle stays in pending_ until wait_all waits on it.
  pending_.push_back(tasks->run(kTaskName, std::move(guarded)));
}

void XmlProcessor::wait_all() {
  // Waits for the tasks in start order, then drops their handles.
  for (auto& t : pending_) t->wait();
  pending_.clear();
}

void XmlProcessor::ProcessCategory(const pugi::xml_node& category, cNode* root) {
  // Without a tree the folders are still kept until every task has ended: a task writes the
  // result of its command into a leaf of them.
  std::vector<std::unique_ptr<cFolder>> unattached;
  // Each element child of the category becomes a folder unless it is filtered out or nested too
  // deep.
  for (pugi::xml_node child = category.first_child(); child; child = child.next_sibling()) {
    if (child.type() != pugi::node_element) continue;
    auto folder = processElement(child);
    if (!folder) continue;
    if (root)
      root->Append(std::move(folder));
    else
      unattached.push_back(std::move(folder));
  }
  // Waiting here, before unattached goes out of scope, keeps alive the leaves that running tasks
  // write into.
  wait_all();
}

std::unique_ptr<cFolder> XmlProcessor::processElement(const pugi::xml_node& element) {
  // A filtered element yields no folder and its subtree, variables included, is not read.
  if (filtered_out(element)) return nullptr;
  // A job description is bounded as a loaded tree is: deeper nesting would make a report as deep,
  // and at some depth the walk itself would run out of stack.
  if (depth_ >= support::kMaxTreeDepth) {
    SupportLogWin32Error(sys::win::kInvalidData, u"XmlProcessor::processElement nesting too deep");
    return nullptr;
  }
  // Counts this call's depth and restores it on every return, exceptions included.
  struct level {
    int& depth;
    explicit level(int& d) : depth(d) { ++depth; }
    ~level() { --depth; }
  } in_level(depth_);
  auto folder = std::make_unique<cFolder>();
  bool has_desc = false;
  const std::u16string desc = wattr(element, "shortDesc", &has_desc);
  // A present shortDesc sets the caption even when empty; an absent one leaves the folder's
  // default.
  if (has_desc) folder->SetShortDesc(desc);
  for (pugi::xml_node child = element.first_child(); child; child = child.next_sibling()) {
    if (child.type() != pugi::node_element) continue;
    if (names_equal(child.name(), "variable")) {
      processVariable(child);
      continue;
    }
    // An item whose action is unknown (processItem returns false) is handled as an ordinary
    // element and may become a subfolder.
    if (names_equal(child.name(), "item") && processItem(child, *folder)) continue;
    if (auto sub = processElement(child)) folder->Append(std::move(sub));
  }
  return folder;
}

bool XmlProcessor::processItem(const pugi::xml_node& item, cNode& folder) {
  // A filtered item counts as handled, so it never becomes a folder.
  if (filtered_out(item)) return true;
  const std::string action = attr(item, "action");
  try {
    // Actions are compared ignoring ASCII case; enumerate and execute do nothing without a
    // package, while the other actions record their category in that case.
    if (sys::equals_ascii_nocase(action, "copyFile")) copyFileAction(item);
    else if (sys::equals_ascii_nocase(action, "custom")) customAction(item, folder);
    else if (sys::equals_ascii_nocase(action, "health")) healthAction(item, folder);
    else if (sys::equals_ascii_nocase(action, "enumerate")) {
      if (options_.package) enumerateAction(item);
    } else if (sys::equals_ascii_nocase(action, "execute")) {
      if (options_.package) executeAction(item, folder);
    } else {
      SupportLogWin32Error(sys::win::kCallNotImplemented, u"XmlProcessor::processItem");
      return false;
    }
  } catch (...) {
    log_current_failure("XmlProcessor::processItem");
  }
  return true;
}

void XmlProcessor::processVariable(const pugi::xml_node& variable) {
  const std::string source = attr(variable, "source");
  if (!sys::equals_ascii_nocase(source, "registry")) {
    SupportLogWin32Error(sys::win::kCallNotImplemented, u"XmlProcessor::processVariable");
    return;
  }
  try {
    // Only REG_SZ variables are read; other types throw, are logged and leave the variable unset.
    if (attr(variable, "type") != "REG_SZ") throw exceptions::error("invalid map<K, T> key");
    const auto [h, subkey] = RegistryInfo::separateHkey(wattr(variable, "path"));
    std::u16string value;
    sys::reg::value v;
    if (sys::reg::read_value(h, subkey, wattr(variable, "value"), v) == 0) {
      value = v.text().value_or(u"");
      // Both reads fail for a value that does not fit 512 characters: the default stands in, never
      // a value cut short (a path cut short names another file).
      if (value.size() > 511) value.clear();
    }
    bool has_default = false;
    const std::u16string fallback = wattr(variable, "default", &has_default);
    // An empty read falls back to a non-empty default; with neither, the name keeps any value it
    // already had.
    if (!value.empty()) environment_.set(wattr(variable, "name"), value);
    else if (has_default && !fallback.empty()) environment_.set(wattr(variable, "name"), fallback);
  } catch (...) {
    log_current_failure("XmlProcessor::processVariable");
  }
}

void XmlProcessor::customAction(const pugi::xml_node& item, cNode& folder) {
  const std::string job = attr(item, "job");
  struct custom {
    const char* job;
    const char16_t* text;
    void (*collect)(cNode&);
    const char16_t* own_folder;
  };
  // own_folder, when set, puts the collector's nodes into a new folder of that caption; the one
  // entry with no collector is the crash-dump job.
  static constexpr custom kJobs[] = {
      {"autorunsCheck", u"list of start menu applications", support::collect_autostart, nullptr},
      {"norveDump", u"Norve dumps", nullptr, nullptr},
      {"norveInfo", u"Norve information", support::collect_product_info, nullptr},
      {"installedDevices", u"installed hardware", support::collect_devices, nullptr},
      {"internetBrowsersToolbars", u"installed browser toolbars", support::collect_browser_extensions, nullptr},
      {"networkStatus", u"network status", support::collect_network_status, nullptr},
      {"processesCheck", u"list of running processes", support::collect_processes, u"List of running processes"},
      {"protectionCheck", u"Norve protection status", support::collect_protection_status, nullptr},
      {"servicesCheck", u"list of installed services", support::collect_services, u"Services Status"},
      {"systemInfo", u"basic system information (OS version, CPU, RAM)", support::collect_system_info, nullptr},
  };
  for (const auto& j : kJobs) {
    if (!sys::equals_ascii_nocase(job, j.job)) continue;
    // Without a package only the job's description text is recorded.
    if (!options_.package) {
      categories_.emplace_back(j.text);
      return;
    }
    if (!j.collect) {
      const std::string data = sys::utf16_to_utf8(product::data_folder());
      // Full dumps are taken only in beta runs and when norve5.ini sets Common/WriteFullDumps to a
      // non-zero value.
      const bool full_dumps =
          options_.beta && sys::ini::read_int(data + "/norve5.ini", u"Common", u"WriteFullDumps", 0) != 0;
      if (const uint32_t rc =
              support::add_crash_dumps(*options_.package, data + "/log", options_.beta, options_.last_upload_ns, full_dumps);
          rc != 0)
        SupportLogWin32Error(rc, u"XmlProcessor::customAction norveDump");
      return;
    }
    cNode* target = &folder;
    if (j.own_folder) target = folder.Append(std::make_unique<cFolder>(j.own_folder));
    // Collectors run on this thread, not through run_task, so their nodes exist by the time
    // processItem returns.
    j.collect(*target);
    return;
  }
  SupportLogWin32Error(sys::win::kCallNotImplemented, u"XmlProcessor::customAction");
}

void XmlProcessor::store_report(const std::u16string& entry, const std::string& text, const std::u16string& folder) {
  // The temporary file is named after the entry, e.g. "ProcessList.txt.tmp" in the working folder,
  // and is removed after add_file whether or not that succeeded.
  const std::string temp = options_.package->working_folder() + "/" + sys::utf16_to_utf8(entry) + ".tmp";
  if (const uint32_t rc = sys::replace_file(temp, text, sys::unwritable_file::refuse); rc != 0) {
    SupportLogWin32Error(rc, u"XmlProcessor::healthAction " + entry);
    return;
  }
  if (const uint32_t rc = options_.package->add_file(entry, temp, folder, false); rc != 0)
    SupportLogWin32Error(rc, u"XmlProcessor::healthAction " + entry);
  (void)sys::remove_file(temp);
}

void XmlProcessor::healthAction(const pugi::xml_node& item, cNode& folder) {
  (void)folder;
  const std::string job = attr(item, "job");
  struct health {
    const char* job;
    const char16_t* text;
    const char16_t* entry;
  };
  static constexpr health kJobs[] = {
      {"processesReport", u"report of processes", u"ProcessList.txt"},
      {"servicesReport", u"report of services", u"ServiceList.txt"},
      {"driversReport", u"report of drivers", u"DriverList.txt"},
      {"logFilesReport", u"report of log files", u"LogFiles.txt"},
      {"programFilesReport", u"report of program files", u"ProgramFiles.txt"},
      {"nlmNetworksReport", u"report of NLM networks", u"NlmNetworks.txt"},
      {"ipConfigReport", u"report of IP config", u"IpConfig.txt"},
      {"pingReport", u"report of ping", u"Ping.txt"},
      {"traceRouteReport", u"report of trace route", u"TraceRoute.txt"},
      {"netStatReport", u"report of network statistics", u"NetStat.txt"},
      {"msInfoReport", u"report of Microsoft info", u"MsInfo.nfo"},
  };
  const health* found = nullptr;
  for (const auto& j : kJobs)
    if (sys::equals_ascii_nocase(job, j.job)) found = &j;
  if (!found) {
    SupportLogWin32Error(sys::win::kCallNotImplemented, u"XmlProcessor::healthAction");
    return;
  }
  if (!options_.package) {
    categories_.emplace_back(found->text);
    return;
  }
  const std::string name = found->job;
  const std::u16string entry = found->entry;
  const int64_t timeout = timeout_ms();
  // The cancel flag belongs to the package; the task reads it through this pointer.
  const std::atomic<bool>* cancel = &options_.package->cancelled();
  // Values are copied into the task because it may run after this call has returned.
  run_task([this, name, entry, timeout, cancel] {
    // Each command's text starts with its command line, e.g. "$ ip route", then its output; a
    // start failure or a timeout is noted in the text instead of ending the report.
    const auto command = [&](std::vector<std::string> argv) {
      sys::capture_options o;
      o.max_output = kCapturedFileBytes;
      o.timeout_ms = timeout;
      o.cancel = cancel;
      sys::capture_result r;
      const uint32_t rc = sys::run_captured(argv, o, r);
      std::string head = "$";
      for (const auto& a : argv) head += " " + a;
      if (rc != 0) return head + "\n(error " + std::to_string(rc) + ")\n";
      if (r.timed_out) return head + "\n" + r.output + "\n(timed out)\n";
      return head + "\n" + r.output;
    };
    std::string text;
    if (name == "processesReport") text = support::process_list_report();
    else if (name == "servicesReport") text = support::service_list_report();
    else if (name == "driversReport") text = support::driver_list_report();
    else if (name == "logFilesReport") text = file_listing(sys::utf16_to_utf8(environment_.expand(u"%QmoDataDirectory%/log")));
    else if (name == "programFilesReport") text = file_listing(sys::utf16_to_utf8(environment_.expand(u"%QmoProgramDirectoryRoot%")));
    else if (name == "nlmNetworksReport") {
      text = support::network_list_report();
      // An empty network list adds no file.
      if (text.empty()) return;
    } else if (name == "ipConfigReport") text = command({"ip", "-d", "addr"}) + command({"ip", "route"});
    else if (name == "netStatReport") text = command({"ss", "-tunap"});
    else if (name == "msInfoReport") text = support::system_summary_report();
    else if (name == "pingReport") text = net_diag::collect_ping_report(diagnostics_host(u"PingHost", net_diag::kDefaultPingHost));
    else if (name == "traceRouteReport")
      text = net_diag::collect_route_report(diagnostics_host(u"TraceRouteHost", net_diag::kDefaultTraceRouteHost));
    else return;
    // Every report is stored under "health/" in the package.
    store_report(entry, text, u"health/");
  });
}

void XmlProcessor::enumerateAction(const pugi::xml_node& item) {
  const std::string source = attr(item, "source");
  if (sys::equals_ascii_nocase(source, "files")) {
    const std::string path = sys::utf16_to_utf8(environment_.expand(wattr(item, "path")));
    // "" and "/" are refused; any longer path, even "/x", is listed.
    if (path.size() <= 1) return;  // the whole file system is no listing
    run_task([this, path] {
      // Listings run in parallel: each has its own temporary file (the entry keeps its name).
      const std::string temp = new_temp_file(options_.package->working_folder(), ".filelist.txt");
      const std::string text = file_listing(path);
      if (const uint32_t rc = sys::replace_file(temp, text, sys::unwritable_file::refuse); rc != 0) {
        SupportLogWin32Error(rc, u"XmlProcessor::enumerateAction");
        return;
      }
      // The package folder mirrors the listed path, e.g. "/var/log/app" stores
      // "var/log/app/filelist.txt".
      std::u16string folder = package_folder(path);
      if (!folder.empty() && folder.back() != u'/') folder += u'/';
      (void)options_.package->add_file(u"filelist.txt", temp, folder, false);
      (void)sys::remove_file(temp);
    });
    return;
  }
  if (sys::equals_ascii_nocase(source, "registry")) {
    const auto [h, subkey] = RegistryInfo::separateHkey(wattr(item, "path"));
    // Keys under "software" in the machine or users hive are exported once for each registry view
    // that has them, 64-bit then 32-bit; other keys once in the native view, and only when they
    // exist.
    run_task([this, h = h, subkey = subkey] {
      const bool wow = (h == sys::reg::hive::local_machine || h == sys::reg::hive::users) &&
                       sys::starts_with_ascii_nocase(subkey, u"software");
      if (!wow) {
        if (sys::reg::key_exists(h, subkey) == 0) export_registry(h, subkey, sys::reg::view::native);
        return;
      }
      if (sys::reg::key_exists(h, subkey, sys::reg::view::wow64_64) == 0)
        export_registry(h, subkey, sys::reg::view::wow64_64);
      if (sys::reg::key_exists(h, subkey, sys::reg::view::wow64_32) == 0)
        export_registry(h, subkey, sys::reg::view::wow64_32);
    });
    return;
  }
  SupportLogWin32Error(sys::win::kCallNotImplemented, u"XmlProcessor::enumerateAction");
}

void XmlProcessor::export_registry(sys::reg::hive h, const std::u16string& subkey, sys::reg::view view) {
  std::u16string text;
  if (const uint32_t rc = sys::reg::export_text(h, subkey, text, view); rc != 0) {
    SupportLogWin32Error(rc, u"ReportGatherer::ExportRegistry " + subkey);
    return;
  }
  // .reg files are UTF-16LE with a byte-order mark.
  std::string bytes = "\xFF\xFE";
  // Each UTF-16 unit is written low byte first: "A" (0x0041) becomes 0x41 0x00.
  for (char16_t c : text) {
    bytes += static_cast<char>(c & 0xFF);
    bytes += static_cast<char>(c >> 8);
  }
  // Example: subkey "Software\\Foo\\Bar" gives "Registry/<hive>/Software/Foo/Bar".
  std::u16string folder = u"Registry/" + std::u16string(sys::reg::hive_name(h)) + u"/" + subkey;
  std::replace(folder.begin(), folder.end(), u'\\', u'/');
  if (view == sys::reg::view::wow64_32) {
    // "Wow6432Node" goes after the first component of the subkey (the third "/" of the folder).
    size_t pos = 0;
    int seen = 0;
    // For the 32-bit view pos ends on the third "/", turning the example into
    // "Registry/<hive>/Software/Wow6432Node/Foo/Bar"; a one-component subkey has no third "/" and
    // is left as it is.
    while (seen < 3 && (pos = folder.find(u'/', pos)) != std::u16string::npos) {
      ++seen;
      if (seen < 3) ++pos;
    }
    if (seen == 3) folder.insert(pos, u"/Wow6432Node");
  }
  const size_t last = subkey.find_last_of(u'\\');
  // The file is the last key component plus ".reg", e.g. "Bar.reg", stored in the folder up to the
  // last "/", e.g. "Registry/<hive>/Software/Foo/".
  const std::u16string name = (last == std::u16string::npos ? subkey : subkey.substr(last + 1)) + u".reg";
  const std::u16string parent = folder.substr(0, folder.find_last_of(u'/') + 1);
  const std::string temp = new_temp_file(options_.package->working_folder(), ".reg");
  if (const uint32_t rc = sys::replace_file(temp, bytes, sys::unwritable_file::refuse); rc != 0) {
    SupportLogWin32Error(rc, u"ReportGatherer::ExportRegistry");
    return;
  }
  (void)options_.package->add_file(name, temp, parent, false);
  (void)sys::remove_file(temp);
}

void XmlProcessor::copyFileAction(const pugi::xml_node& item) {
  // from is expanded first and then uses "/" throughout.
  std::string from = sys::utf16_to_utf8(environment_.expand(wattr(item, "from")));
  std::replace(from.begin(), from.end(), '\\', '/');
  bool has_mask = false;
  const std::string mask_list = attr(item, "mask", &has_mask);
  std::string folder = from;
  std::vector<std::string> masks;
  // With a mask, from is the folder and the mask list is ";"-separated with empty items dropped,
  // so "*.log;;*.txt" gives two masks. Without one, from ends in the single mask:
  // "/var/log/x*.log" gives folder "/var/log" and mask "x*.log".
  if (has_mask) {
    size_t start = 0;
    while (start <= mask_list.size()) {
      size_t semi = mask_list.find(';', start);
      if (semi == std::string::npos) semi = mask_list.size();
      if (semi > start) masks.push_back(mask_list.substr(start, semi - start));
      start = semi + 1;
    }
  } else {
    const size_t slash = from.find_last_of('/');
    folder = slash == std::string::npos ? "." : from.substr(0, slash);
    masks.push_back(from.substr(slash == std::string::npos ? 0 : slash + 1));
  }
  const bool subfolders = attr(item, "includeSubfolders") == "true";
  const std::string exclude = attr(item, "exclude");
  bool has_count = false;
  const std::string count_text = attr(item, "newestCount", &has_count);
  // The default keeps every match; a text that is no number reads as 0 and keeps none, and a
  // negative count keeps all.
  const long long newest = has_count ? std::strtoll(count_text.c_str(), nullptr, 10) : 2147483647LL;

  struct found_file {
    std::string path;
    int64_t modified_ns;
  };
  std::vector<found_file> files;
  // With a wildcard in the folder part, the folder above the first wildcard is listed completely and
  // every path is matched against the whole pattern.
  std::string walk_root = folder;
  std::vector<std::string> patterns;
  bool recursive = subfolders;
  if (sys::has_wildcard(folder)) {
    const size_t first = folder.find_first_of("*?");
    const size_t slash = folder.rfind('/', first);
    walk_root = slash == std::string::npos ? "." : folder.substr(0, slash);
    for (const auto& m : masks) patterns.push_back(folder + "/" + m);
    recursive = true;
  }
  std::vector<std::pair<std::string, int>> pending{{walk_root, 0}};
  while (!pending.empty()) {
    auto [dir, depth] = pending.back();
    pending.pop_back();
    std::vector<sys::folder_entry> entries;
    if (sys::list_folder(dir, entries) != 0) continue;
    for (const auto& e : entries) {
      const std::string path = dir + "/" + e.name;
      if (e.is_folder) {
        // Subfolders are followed at most 64 levels below the start.
        if (recursive && depth < 64) pending.push_back({path, depth + 1});
        continue;
      }
      if (!e.is_regular) continue;
      bool match = false;
      if (patterns.empty()) {
        // Masks test only the file name while patterns test the full path; the exclude mask always
        // tests the name.
        for (const auto& m : masks) match = match || sys::wildcard_match(m, e.name);
      } else {
        for (const auto& p : patterns) match = match || sys::wildcard_match(p, path);
      }
      if (!match || (!exclude.empty() && sys::wildcard_match(exclude, e.name))) continue;
      files.push_back({path, e.modified_ns});
    }
  }
  // Sorting by path first gives files with equal times a fixed path order in the stable sort
  // below.
  std::sort(files.begin(), files.end(), [](const auto& a, const auto& b) { return a.path < b.path; });
  // Example: newestCount 2 with five matches keeps the two most recently modified; a count above
  // the number of matches trims nothing.
  if (newest >= 0 && files.size() >= static_cast<size_t>(newest)) {
    std::stable_sort(files.begin(), files.end(), [](const auto& a, const auto& b) { return a.modified_ns > b.modified_ns; });
    files.resize(static_cast<size_t>(newest));
  }
  if (!options_.package) {
    // Without a package the paths that would be copied are recorded instead.
    for (const auto& f : files) categories_.push_back(sys::utf8_to_utf16(f.path));
    return;
  }
  // The list is copied into the task; each file keeps its name in a package folder mirroring its
  // source folder, e.g. "/var/log/a.log" goes to "var/log/", and a failure is logged while the
  // other files continue.
  run_task([this, files] {
    for (const auto& f : files) {
      const uint32_t rc = options_.package->add_file(sys::utf8_to_utf16(file_name_of(f.path)), f.path,
                                                     package_folder(folder_of(f.path)), true);
      if (rc != 0) SupportLogWin32Error(rc, u"XmlProcessor::copyFile " + sys::utf8_to_utf16(f.path));
    }
  });
}

void XmlProcessor::executeAction(const pugi::xml_node& item, cNode& folder) {
  std::u16string line = wattr(item, "commandLine");
  // The leaf is captioned with the raw command line and attached before the command runs, so a
  // later failure can still be shown on it.
  auto leaf_owner = std::make_unique<cLeaf>(line);
  leaf_owner->SetStatus(0);
  cLeaf* leaf = folder.Append(std::move(leaf_owner));
  folder.SetStatus(0);
  bool has_archive = false;
  const std::string archive = attr(item, "archiveFilePath", &has_archive);
  const std::string working = options_.package->working_folder();
  std::string output_file;
  std::string extracted;
  // With an archive path, a ">" means stdout itself is the file: the line is cut before ">" and up
  // to 64 MiB of output is captured; otherwise the command writes to %OutputFilePath% and its own
  // output is not kept.
  const bool to_memory_file = has_archive && line.find(u'>') != std::u16string::npos;
  if (to_memory_file) {
    line.resize(line.find(u'>'));
  } else if (has_archive) {
    // The extracted program and the output file are temporary files in the working folder, removed
    // again by the task.
    if (line.find(u"%IDR_BIN_") != std::u16string::npos) extracted = Files::extractResource(line, working);
    output_file = Files::createOutputFilePath(line, working);
  }
  // Words first, then each word expanded: a value never becomes more than one argument.
  std::vector<std::string> argv;
  for (const auto& word : base::split_command_line(line)) argv.push_back(sys::utf16_to_utf8(environment_.expand(word)));
  // A command line with no words throws code 87.
  if (argv.empty()) throw exceptions::error(87, "XmlProcessor::execute empty command line");

  sys::capture_options o;
  o.timeout_ms = timeout_ms();
  o.cancel = &options_.package->cancelled();
  // Without an archive, up to 4095 bytes of output go into the leaf.
  o.max_output = has_archive ? (to_memory_file ? kCapturedFileBytes : 0) : kExecuteOutputBytes;
  // The caption is copied now for the log lines the task writes later.
  const std::u16string caption = *leaf->ShortDesc();
  // The leaf is captured as a raw pointer; the folder that owns it is kept until wait_all in
  // ProcessCategory.
  run_task([this, leaf, argv, o, has_archive, to_memory_file, archive, output_file, extracted, working, caption] {
    sys::capture_result r;
    const uint32_t rc = sys::run_captured(argv, o, r);
    // Removes the temporary output file and extracted program; for a command without an archive
    // both names are empty.
    const auto cleanup = [&] {
      if (!output_file.empty()) (void)sys::remove_file(output_file);
      if (!extracted.empty()) (void)sys::remove_file(extracted);
    };
    if (rc != 0) {
      leaf->SetError(rc);
      SupportLogWin32Error(rc, u"qmo::support_fwk::RunAsync " + caption);
      cleanup();
      return;
    }
    // A timeout shows kTimeout on the leaf, and no output is stored.
    if (r.timed_out) {
      leaf->SetError(sys::win::kTimeout);
      SupportLog("Command timed out after %lld ms and was ended: %s", static_cast<long long>(o.timeout_ms),
                 sys::utf16_to_utf8(caption).c_str());
      cleanup();
      return;
    }
    if (!has_archive) {
      leaf->SetString(sys::utf8_to_utf16(r.output));
      // The output of a cancelled command is still shown; only the log notes the cancel.
      if (r.cancelled) SupportLog("Command cancelled: %s", sys::utf16_to_utf8(caption).c_str());
      return;
    }
    std::string source = output_file;
    if (to_memory_file) {
      // Captured stdout goes to its own temporary file so it can be added like any other file;
      // that file is removed after add_file.
      source = new_temp_file(working);
      if (const uint32_t w = sys::replace_file(source, r.output, sys::unwritable_file::refuse); w != 0) {
        leaf->SetError(w);
        cleanup();
        return;
      }
    }
    const uint32_t added =
        options_.package->add_file(sys::utf8_to_utf16(file_name_of(archive)), source, package_folder(folder_of(archive)), true);
    // On success the leaf shows the archive path under which the output was stored.
    if (added == 0) leaf->SetString(sys::utf8_to_utf16(archive));
    else SupportLogWin32Error(added, u"qmo::support_fwk::RunAsync " + caption);
    if (to_memory_file) (void)sys::remove_file(source);
    cleanup();
  });
}

}  // namespace qmo::support_fwk
