/*
 * Builds the support package around one process-wide session, held by a lifetime object. The
 * session receives init, generate, terminate and clean through the free functions near the end,
 * and it is also the package_sink that the job processor's steps add files through. init loads the
 * job description and sets the log folder. generate, which needs init first, makes a private
 * working folder and opens a pending output file fed by a zip writer. It then runs the steps
 * chosen by flags, adds the support log last, and commits or abandons the file. The remaining
 * functions format version texts, pick crash dumps, list resources with SHA-1 digests and write
 * the support info file.
 */
#include "support/support_package.h"

#include <algorithm>
#include <cstdio>
#include <memory>
#include <mutex>
#include <set>
#include <vector>

#include "base/boundary.h"
#include "base/installer_state.h"
#include "base/lifetime.h"
#include "base/placeholder_expansion.h"
#include "base/product_folders.h"
#include "base/product_identity.h"
#include "base/product_information.h"
#include "base/settings_access.h"
#include "base/temporary_names.h"
#include "lang/locale_table.h"
#include "qmoCmnIS/qmoCmnIS.h"
#include "qmoEngLdr/qmoEngLdr.h"
#include "support/collectors.h"
#include "support/report_tree.h"
#include "support/support_log.h"
#include "sys/text/case_fold.h"
#include "sys/modules/dynamic_library.h"
#include "sys/files/file_io.h"
#include "sys/files/folder_listing.h"
#include "sys/files/ini_file.h"
#include "sys/files/machine_root.h"
#include "sys/text/locale.h"
#include "sys/registry/registry_store.h"
#include "sys/machine/system_facts.h"
#include "sys/text/utf.h"
#include "sys/core/win_codes.h"
#include "sys/archive/zip.h"

namespace qmo::support {

namespace {

using sys::utf16_to_utf8;
using sys::utf8_to_utf16;
namespace zip = sys::zip;

constexpr uint32_t kAlreadyInitialised = 1247;
constexpr uint32_t kWriteFault = 29;
// The working folder of a build is "<stem>.XXXXXX.tmp" in the package's folder.
constexpr std::string_view kWorkingStem = "SupportToolTmp";
constexpr size_t kMaxDumpPathChars = 260;
// Folders below the interface resources deeper than this are not listed (a loop of bind mounts or a
// hostile tree cannot make the listing endless).
constexpr int kMaxResourceDepth = 64;
// What the resource listing shows for a symbolic link in place of a digest.
constexpr char kLinkLine[] = "Symbolic link, not followed.";

// Returns 0 when the file cannot be opened, so a missing log is never treated as over the limit.
uint64_t size_of(const std::string& path) {
  sys::unique_fd fd;
  sys::file_facts facts;
  return sys::open_for_reading(path, fd, facts) == 0 ? facts.size : 0;
}

// A step of a build whose failure is logged with its context and does not stop the build.
template <typename Body>
void build_step(const char16_t* context, Body&& body) {
  // Any exception from a step becomes a code through the boundary and is logged with the step's
  // context. Nothing is rethrown, so later steps still run.
  try {
    body();
  } catch (...) {
    const int32_t code = boundary::code_of_current_exception(utf16_to_utf8(context).c_str(), "support");
    SupportLogWin32Error(static_cast<uint32_t>(code), context);
  }
}

std::u16string setting_text(settings::predefined_store store, std::u16string_view section, std::u16string_view key,
                            std::u16string_view fallback) {
  std::u16string value;
  // tolerate absorbs a throw, and value_or(1) counts that as a failed read. Either failure returns
  // the fallback rather than a half-filled value.
  const bool read = boundary::tolerate("Reading a support setting", [&] {
                      return settings::read_text(settings::NorvePropertyPath(store, std::u16string(section),
                                                                             std::u16string(key)),
                                                 value, fallback);
                    }).value_or(1) == 0;
  return read ? value : std::u16string(fallback);
}

// run_lock_ serialises init, generate and clean. add_file takes no run lock because generate calls
// it through the sink while already holding run_lock_, and locking that std::mutex again would
// deadlock. terminate and progress touch only atomics.
class session final : public package_sink {
 public:
  uint32_t add_file(const std::u16string& entry, const std::string& source, const std::u16string& folder,
                    bool copy_first) override;
  std::string working_folder() const override { return working_; }
  const std::atomic<bool>& cancelled() const override { return cancel_; }

  uint32_t init();
  uint32_t generate(const std::u16string& package, uint32_t flags, bool use_password);
  uint32_t terminate() {
    SupportLog("Terminating");
    cancel_ = true;
    return 0;
  }
  uint32_t clean();
  build_progress progress() const {
    return {build_added_.load(), bytes_in_.load(), bytes_out_.load(), running_.load()};
  }
  uint64_t files_added() const { return total_added_.load(); }

 private:
  void close_package_and_copies();
  void build_steps(uint32_t flags, support_fwk::Environment& environment);
  void add_full_dump();
  void add_ui_resources();

  std::mutex run_lock_;  // init, build and clean one at a time
  bool initialised_ = false;
  std::unique_ptr<job_description> job_;
  std::string install_folder_, data_folder_;
  std::string working_;
  std::atomic<bool> cancel_{false};

  std::mutex package_lock_;
  // writer_ exists only from the start of a generate until close_package_and_copies, so add_file
  // calls outside a build reach no writer and count nothing.
  std::unique_ptr<zip::package_writer> writer_;
  std::unique_ptr<sys::pending_file> output_;  // touched only by the building thread
  uint32_t sink_error_ = 0;                     // under package_lock_ (the writer calls the sink)

  std::mutex added_lock_;
  // Normalised entry paths already taken in the current build. Adding the same path again is a
  // silent success.
  std::set<std::string> added_;
  bool zip64_ = false;  // set before the build's tasks start
  sys::unique_fd work_parent_fd_;  // the folder that holds the working folder
  std::string working_leaf_;       // the working folder's name in it
  sys::unique_fd working_fd_;      // held (and locked) while the build runs

  // total_added_ counts since init, and build_added_ counts per generate. bytes_in_ sums the
  // source sizes, and bytes_out_ sums the bytes the writer actually wrote.
  std::atomic<uint64_t> total_added_{0}, build_added_{0}, bytes_in_{0}, bytes_out_{0};
  std::atomic<bool> running_{false};
};

lifetime::lifetime_object<session> g_session;

uint32_t session::add_file(const std::u16string& entry, const std::string& source, const std::u16string& folder,
                           bool copy_first) {
  (void)copy_first;
  if (entry.empty() || source.empty()) return sys::win::kInvalidParameter;
  // The file is chosen here, once: opened without following a link in its last place and checked on
  // the descriptor, which is what the package reads. A name swapped for a link after a listing saw
  // a plain file cannot bring another file in. The descriptor also does what a first copy does on
  // Windows (a file open for writing elsewhere can still be read), so nothing is copied: a huge or
  // sparse file costs no disk space and leaves nothing behind when the build is killed.
  sys::unique_fd fd;
  sys::file_facts facts;
  const uint32_t opened = sys::open_for_reading(source, fd, facts, false);
  // This open result is taken as a symbolic link in the last place of the path. It is logged and
  // reported as kFileNotFound.
  if (opened == sys::win::kCantResolveFilename) {
    SupportLog("Not packed, a symbolic link: %s", source.c_str());
    return sys::win::kFileNotFound;
  }
  // A failed open, or anything is_data_file rejects, is reported as kFileNotFound without touching
  // the package.
  if (opened != 0 || !sys::is_data_file(facts)) return sys::win::kFileNotFound;
  std::string path = utf16_to_utf8(folder + entry);
  // "a\b" and "a/b" are one entry of the package.
  if (auto name = zip::entry_name(path)) path = std::move(*name);
  {
    std::lock_guard lock(added_lock_);
    // The path is recorded before the write, so a path whose write fails is not tried again in the
    // same build.
    if (!added_.insert(path).second) return 0;
  }
  uint32_t zrc = zip::kZipBadArguments;
  {
    std::lock_guard lock(package_lock_);
    // Limits are checked on the size before anything is read.
    if (writer_ && !zip64_ && facts.size >= zip::kMaxFormatSize) zrc = zip::kZipWriteFailed;
    else if (writer_) zrc = writer_->add_files({zip::package_item{path, source, fd.get()}}).front();
    if (zrc == zip::kZipOk) {
      ++total_added_;
      ++build_added_;
      bytes_in_ += facts.size;
    }
  }
  // Once the source was opened, the call returns 0 whatever the writer reported. The outcome shows
  // only in the log and the counters.
  if (zrc != zip::kZipOk) SupportLog("ZIP error: %s (%s)", zip::package_result_text(zrc), source.c_str());
  return 0;
}

uint32_t session::init() {
  std::lock_guard run(run_lock_);
  // A second init without clean in between is refused and changes nothing.
  if (initialised_) return kAlreadyInitialised;
  const std::u16string id = product::own_identity().product_id;
  install_folder_ = utf16_to_utf8(product::find_program_folder(id).value_or(u""));
  data_folder_ = utf16_to_utf8(product::find_data_folder(id).value_or(u""));
  if (!data_folder_.empty()) {
    (void)sys::create_folders(data_folder_ + "/log");
    set_support_log_folder(utf8_to_utf16(data_folder_ + "/log"));
  }
  SupportLog("InitSupport");
  auto job = std::make_unique<job_description>();
  // A failed load leaves initialised_ false, so generate and clean keep returning
  // kSupportNotInitialised.
  if (const uint32_t rc = job->load_from_resource(); rc != 0) {
    SupportLogWin32Error(rc, u"InitSupport");
    return rc;
  }
  job_ = std::move(job);
  {
    std::lock_guard lock(package_lock_);
    // writer_ is reset under package_lock_ because add_file reads it under that lock.
    writer_.reset();
  }
  total_added_ = 0;
  cancel_ = false;
  initialised_ = true;
  return 0;
}

void session::close_package_and_copies() {
  {
    std::lock_guard lock(package_lock_);
    if (writer_) {
      if (const uint32_t rc = writer_->close(); rc != zip::kZipOk) {
        SupportLog("ZIP error: %s (%s)", zip::package_result_text(rc), "closing the package");
        // The first error wins: a close failure becomes kWriteFault only when the sink recorded
        // nothing earlier.
        if (sink_error_ == 0) sink_error_ = kWriteFault;
      }
      writer_.reset();
    }
  }
  std::lock_guard lock(added_lock_);
  // Clearing the added set lets the next build add the same entry names again.
  added_.clear();
}

uint32_t session::clean() {
  std::lock_guard run(run_lock_);
  if (!initialised_) return kSupportNotInitialised;
  SupportLog("Cleaning");
  close_package_and_copies();
  // The pending output is released without a commit.
  output_.reset();
  job_.reset();
  initialised_ = false;
  return 0;
}

void session::add_full_dump() {
  sys::reg::value v;
  const uint32_t rc = sys::reg::read_value(sys::reg::hive::local_machine, u"System\\CurrentControlSet\\Control\\CrashControl",
                                           u"DumpFile", v);
  if (rc != 0) throw exceptions::error(static_cast<int32_t>(rc), "Unable to read the dump file's name");
  const auto text = v.text();
  // A missing value, a non-text value, or a name longer than kMaxDumpPathChars is rejected before
  // expansion, and the throw ends only this step.
  if (!text || text->size() > kMaxDumpPathChars)
    throw exceptions::error(static_cast<int32_t>(sys::win::kInvalidData), "The dump file's name is no text");
  // Environment references in the name are expanded. The dump then goes in as "FullMemoryDump.dmp"
  // at the package root, and a failed add throws so build_step logs it.
  const std::string path = utf16_to_utf8(product::expand_environment(*text));
  if (const uint32_t add = add_file(u"FullMemoryDump.dmp", path, u"", false); add != 0)
    throw exceptions::error(static_cast<int32_t>(add), "Unable to add the full memory dump");
}

void session::add_ui_resources() {
  std::vector<std::string> files;
  if (!install_folder_.empty()) files.push_back(install_folder_ + "/libcef.so");
  // An optional host library named in the config store is hashed together with libcef.so, and only
  // when the install folder is known.
  const std::u16string host = setting_text(settings::predefined_store::config, u"Support", u"BrowserHostLibrary", u"");
  if (!host.empty() && !install_folder_.empty()) files.push_back(install_folder_ + "/" + utf16_to_utf8(host));
  std::vector<std::string> folders;
  if (!install_folder_.empty()) folders = {install_folder_ + "/resources", install_folder_ + "/gui_resources"};
  const std::string listing = resource_listing(folders, files);
  const std::string temp = working_ + "/UiResources.txt";
  // The listing is written to the working folder. A write failure throws, so none of the additions
  // below are attempted.
  if (const uint32_t rc = sys::replace_file(temp, listing, sys::unwritable_file::refuse); rc != 0)
    throw exceptions::error(static_cast<int32_t>(rc), "Unable to write the resource listing");
  struct addition {
    const char16_t* entry;
    std::string source;
    const char16_t* folder;
  };
  const addition additions[] = {
      {u"updatefile.json", install_folder_ + "/resources/updatefile.json", u"Resources/"},
      {u"resources.ini", install_folder_ + "/gui_resources/resources.ini", u"gui_resources/"},
      {u"cef_log.txt", data_folder_ + "/log/cef_log.txt", u"Resources/"},
      {u"UiResources.txt", temp, u"Resources/"},
  };
  // Each addition stands alone. A missing file is logged with its source path, and the remaining
  // additions still go in.
  for (const auto& a : additions) {
    if (const uint32_t rc = add_file(a.entry, a.source, a.folder, false); rc != 0)
      SupportLogWin32Error(rc, u"(GenerateUIResources) " + utf8_to_utf16(a.source));
  }
  (void)sys::remove_file(temp);
}

void session::build_steps(uint32_t flags, support_fwk::Environment& environment) {
  // The hidden flag goes to every processor of the build.
  const bool hidden = (flags & kBuildHidden) != 0;
  if (flags & kBuildReportTree) {
    build_step(u"(GenerateInfo)", [&] {
      std::string host;
      if (sys::host_name(host) != 0) host = "localhost";
      // Windows computer names have at most 15 characters.
      cNode root(utf8_to_utf16(host).substr(0, 15));
      {
        // The processor lives in its own scope, so it is destroyed before the tree is written.
        support_fwk::XmlProcessor processor({false, hidden, this, -1}, environment);
        if (const pugi::xml_node info = job_->category("info")) processor.ProcessCategory(info, &root);
      }
      // After a cancel no tree file is written or added.
      if (cancel_) return;
      const std::string temp = working_ + "/xmltree.xml";
      char16_t error[kErrorTextChars] = {};
      // A failed write logs the report's own error text. The temporary file is removed in every
      // case.
      if (!root.WriteToFile(temp, error)) {
        SupportLog("%s (GenerateInfo)", utf16_to_utf8(error).c_str());
      } else if (const uint32_t rc = add_file(u"xmltree.xml", temp, u"", false); rc != 0) {
        SupportLogWin32Error(rc, u"(GenerateInfo)");
      }
      (void)sys::remove_file(temp);
    });
  }
  // Logs and minidumps run the same way: a set flag processes the named category without a report
  // node, and a category missing from the job does nothing.
  const struct {
    uint32_t flag;
    const char* category;
    const char16_t* context;
  } categories[] = {{kBuildLogs, "logs", u"(GenerateLogs)"}, {kBuildMinidumps, "minidumps", u"(GenerateMinidumps)"}};
  for (const auto& c : categories) {
    if (!(flags & c.flag)) continue;
    build_step(c.context, [&] {
      support_fwk::XmlProcessor processor({false, hidden, this, -1}, environment);
      if (const pugi::xml_node category = job_->category(c.category)) processor.ProcessCategory(category, nullptr);
    });
  }
  if (flags & kBuildFullDump) build_step(u"(GenerateFulldumps)", [&] { add_full_dump(); });
  if (flags & kBuildProductIni) {
    build_step(u"(GenerateSecurityInfo)", [&] {
      // The file is written into the working folder and removed right after the add, before the
      // add's result is checked.
      const std::string temp = working_ + "/DoDizoveDarev.txt";
      if (const uint32_t rc = write_product_security_ini(temp); rc != 0)
        throw exceptions::error(static_cast<int32_t>(rc), "Unable to write the product and security information");
      const uint32_t rc = add_file(u"DoDizoveDarev.txt", temp, u"", false);
      (void)sys::remove_file(temp);
      if (rc != 0) throw exceptions::error(static_cast<int32_t>(rc), "Unable to add the product and security information");
    });
  }
  if (flags & kBuildUiResources) build_step(u"(GenerateUIResources)", [&] { add_ui_resources(); });
}

uint32_t session::generate(const std::u16string& package, uint32_t flags, bool use_password) {
  std::lock_guard run(run_lock_);
  if (!initialised_) return kSupportNotInitialised;
  const std::string path = utf16_to_utf8(package);
  // Measured before this build writes its first line, so that a log at the limit survives.
  if (const std::string log = support_log_path(); !log.empty() && size_of(log) > kSupportLogLimit)
    (void)sys::remove_file(log);
  SupportLog("Start generating support package: \"%s\"", path.c_str());

  // "pkg.zip" gives ".", "/pkg.zip" gives "/", and "/a/b.zip" gives "/a".
  const size_t slash = path.rfind('/');
  const std::string parent = slash == std::string::npos ? std::string(".") : slash == 0 ? std::string("/")
                                                                                        : path.substr(0, slash);
  if (const uint32_t rc = sys::open_folder(parent, work_parent_fd_); rc != 0) {
    SupportLogWin32Error(rc, u"Cannot create directory");
    return rc == sys::win::kPathNotFound ? rc : kPackageNotCreated;
  }
  // In a folder that others may write and that is not sticky, they could rename even a private
  // folder away and put one of their own in its place: the working folder then goes to the
  // temporary folder instead.
  std::string work_parent = parent;
  // 022 are the group and other write bits, and 01000 is the sticky bit. The move to the temporary
  // folder happens only when that folder opens; otherwise the package's folder is kept.
  if (uint32_t owner = 0, mode = 0; sys::path_owner_and_mode(parent, owner, mode) == 0 && (mode & 022) != 0 &&
                                    (mode & 01000) == 0) {
    sys::unique_fd temp;
    if (sys::open_folder(sys::temp_folder(), temp) == 0) {
      work_parent = sys::temp_folder();
      work_parent_fd_ = std::move(temp);
    }
  }
  // The working folder is new and private for every build, never a name found there: in a folder
  // that others may write, a folder made by someone else would let them read the temporary reports,
  // swap them or the extracted program. Folders of builds that were killed are swept first (nobody
  // holds their lock).
  (void)sys::remove_abandoned_temporaries(work_parent_fd_.get(), [](std::string_view name) {
    // Matches names such as "SupportToolTmp.a1b2c3.tmp": the stem, then a dot, then anything
    // ending in ".tmp".
    return name.starts_with(kWorkingStem) && name.size() > kWorkingStem.size() && name[kWorkingStem.size()] == '.' &&
           name.ends_with(".tmp");
  });
  if (const uint32_t rc = sys::create_staging_folder(work_parent_fd_.get(), kWorkingStem, working_leaf_, working_fd_);
      rc != 0) {
    SupportLogWin32Error(rc, u"Cannot create directory");
    work_parent_fd_.reset();
    return rc == sys::win::kPathNotFound ? rc : kPackageNotCreated;
  }
  // For the root folder the leaf follows a single slash, giving "/<leaf>" rather than "//<leaf>".
  working_ = (work_parent == "/" ? std::string() : work_parent) + "/" + working_leaf_;
  struct remove_working {
    session& s;
    // Runs on every return after the staging folder exists, including the early failures below. It
    // removes the working tree and closes both descriptors.
    ~remove_working() {
      (void)sys::remove_tree_in(s.work_parent_fd_.get(), s.working_leaf_);
      s.working_fd_.reset();
      s.work_parent_fd_.reset();
    }
  } remove_working_on_return{*this};

  // The per-build counters and the added set are reset before any step can add a file.
  build_added_ = 0;
  bytes_in_ = 0;
  bytes_out_ = 0;
  {
    std::lock_guard lock(added_lock_);
    added_.clear();
  }
  support_fwk::Environment environment;
  // Variables get their own processor. The shared environment carries what they set into every
  // later step.
  build_step(u"(GenerateVariables)", [&] {
    support_fwk::XmlProcessor variables({false, false, this, -1}, environment);
    for (pugi::xml_node v = job_->variables().first_child(); v; v = v.next_sibling())
      if (v.type() == pugi::node_element) variables.processVariable(v);
  });

  zip::package_options options;
  // zip64 is enabled only with the full-dump flag, and add_file reads zip64_ for its size limit.
  options.zip64 = (flags & kBuildFullDump) != 0;
  if (use_password)
    options.password = utf16_to_utf8(setting_text(settings::predefined_store::config, u"Support", u"PackagePassword",
                                                  kDefaultPackagePassword));
  // An empty password setting falls back to kDefaultPackagePassword as well.
  if (use_password && options.password.empty()) options.password = utf16_to_utf8(kDefaultPackagePassword);
  options.cancel = &cancel_;
  zip64_ = options.zip64;
  auto output = std::make_unique<sys::pending_file>();
  // The package carries logs and dumps of processes: private to its maker, like the dumps.
  if (const uint32_t rc = output->open(path, sys::unwritable_file::refuse, {.bits = 0600, .exact = true}); rc != 0) {
    SupportLogWin32Error(rc, u"Cannot create package " + package);
    return kPackageNotCreated;
  }
  output_ = std::move(output);
  {
    std::lock_guard lock(package_lock_);
    sink_error_ = 0;
    writer_ = std::make_unique<zip::package_writer>(
        [this](std::string_view bytes) {
          const uint32_t rc = output_->write(bytes);
          if (rc != 0)
            sink_error_ = rc;
          else
            bytes_out_ += bytes.size();
          return rc;
        },
        options);
  }
  running_ = true;
  struct stop_running {
    std::atomic<bool>& flag;
    ~stop_running() { flag = false; }
  } stop{running_};

  build_steps(flags, environment);

  (void)sys::remove_tree_in(work_parent_fd_.get(), working_leaf_);
  SupportLog("End generating support package");
  // The log is added after its last line is written, so the package's copy holds the end-of-build
  // line.
  if (const std::string log = support_log_path(); !log.empty()) (void)add_file(u"Support.log", log, u"", false);

  close_package_and_copies();
  std::unique_ptr<sys::pending_file> finished = std::move(output_);
  uint32_t failure;
  {
    std::lock_guard lock(package_lock_);
    failure = sink_error_;
  }
  // A sink or close error abandons the file and returns that error instead of an empty or
  // cancelled result.
  if (failure != 0) {
    // What was written cannot be read back as an archive: nothing is published, and the caller
    // learns why rather than that nothing was added.
    finished->abandon();
    SupportLogWin32Error(failure, u"Cannot write package " + package);
    return failure;
  }
  // Support.log counts in build_added_, so this holds only when even the log could not be added.
  if (build_added_ == 0) {
    // Nothing to publish; a cancelled build still says that it was cancelled.
    finished->abandon();
    return cancel_ ? kBuildCancelled : kPackageEmpty;
  }
  if (const uint32_t rc = finished->commit(); rc != 0) {
    SupportLogWin32Error(rc, u"Cannot write package " + package);
    return rc;
  }
  // A cancelled build that added files is still committed, and then returns kBuildCancelled.
  return cancel_ ? kBuildCancelled : 0;
}

std::string hex_digest_of(const std::string& path) {
  sys::unique_fd fd;
  sys::file_facts facts;
  // Returns "" when the file cannot be opened, is not a data file, or hashing fails. Otherwise two
  // lowercase hex digits for each digest byte.
  if (sys::open_for_reading(path, fd, facts) != 0 || !sys::is_data_file(facts)) return {};
  QIS_SHA1_CTX ctx{};
  if (sha1Init(&ctx) != 0) return {};
  const uint32_t rc = sys::read_chunks(fd.get(), [&](std::string_view piece) {
    return sha1Update(&ctx, piece.data(), static_cast<uint32_t>(piece.size()));
  });
  uint8_t digest[QIS_SHA1_SIZE];
  if (sha1Final(&ctx, digest) != 0 || rc != 0) return {};
  std::string hex;
  char two[3];
  for (uint8_t b : digest) {
    std::snprintf(two, sizeof two, "%02x", b);
    hex += two;
  }
  return hex;
}

void list_resources(const std::string& folder, int depth, std::string& out) {
  // The first folders are listed at depth 0, so folders deeper than kMaxResourceDepth below them
  // are skipped without a line.
  if (depth > kMaxResourceDepth) return;
  std::vector<sys::folder_entry> entries;
  if (sys::list_folder(folder, entries) != 0) return;
  // Entries are sorted by name so the listing has a stable order.
  std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
  for (const auto& e : entries) {
    const std::string path = folder + "/" + e.name;
    if (e.is_folder) {
      list_resources(path, depth + 1, out);
    } else if (e.is_link) {
      // Listed, never followed: what it points to may lie outside the resources.
      out += path + " - " + kLinkLine + "\n";
    } else {
      const std::string digest = hex_digest_of(path);
      out += path + " - " + (digest.empty() ? std::string("Computing hash failed.") : digest) + "\n";
    }
  }
}

std::string windows_locale_name(std::string posix) {
  // "de_DE.UTF-8" gives "de-DE", and "sr_RS@latin" gives "sr-RS".
  posix = posix.substr(0, posix.find_first_of(".@"));
  std::replace(posix.begin(), posix.end(), '_', '-');
  return posix;
}

}  // namespace

uint32_t init_support() { return g_session.get().init(); }
uint32_t generate_report_file(const std::u16string& package, uint32_t flags, bool use_password) {
  return g_session.get().generate(package, flags, use_password);
}
uint32_t terminate_support() { return g_session.get().terminate(); }
uint32_t clean_support() { return g_session.get().clean(); }
uint32_t package_add_file(const std::u16string& entry, const std::string& source, const std::u16string& folder,
                          bool copy_first) {
  return g_session.get().add_file(entry, source, folder, copy_first);
}
build_progress progress() { return g_session.get().progress(); }
uint64_t files_added() { return g_session.get().files_added(); }

std::string program_version_text(uint32_t version) {
  uint32_t major = version, minor = version, build = version;
  // 0xFFFFFFFF prints all three fields as 4294967295. 0x0102000A gives "1.2.10". With the high bit
  // set, 0x8005000A gives major 5, minor 0 and "5.0.10".
  if (version != 0xFFFFFFFFu) {
    build = version & 0xFFFF;
    if (version & 0x80000000u) {
      major = (version >> 16) & 0x7FFF;
      minor = 0;
    } else {
      major = version >> 24;
      minor = (version >> 16) & 0xFF;
    }
  }
  char text[48];
  std::snprintf(text, sizeof text, "%u.%u.%u", major, minor, build);
  return text;
}

std::string definitions_version_text(uint32_t version) {
  char text[24];
  // Upper 24 bits padded to six hex digits, then the low byte: 0x0001F203 gives "0001f2-3".
  std::snprintf(text, sizeof text, "%06x-%x", version >> 8, version & 0xFF);
  return text;
}

uint32_t add_crash_dumps(package_sink& package, const std::string& log_folder, bool beta, int64_t last_upload_ns,
                         bool full_dumps) {
  std::vector<sys::folder_entry> entries;
  // A failed listing returns its code, and nothing is added.
  if (const uint32_t rc = sys::list_folder(log_folder, entries); rc != 0) return rc;
  // Only regular files: a link planted in the log folder must not carry another file into the package.
  std::erase_if(entries, [](const sys::folder_entry& e) { return !e.is_regular; });
  // A dump still being written, or one whose writer was killed, is no dump.
  std::erase_if(entries, [](const sys::folder_entry& e) {
    return e.name.ends_with(".tmp") || e.name.ends_with(".partial");
  });
  // A dump's readable report ("<dump>.txt") goes with its dump and only with it: it is no dump of
  // its own, and counts in no budget.
  std::vector<sys::folder_entry> reports;
  auto has_dump = [&](std::string_view report) {
    // "x.dmp.txt" gives "x.dmp", which is then looked up among the remaining entries.
    const std::string_view dump = report.substr(0, report.size() - 4);
    return std::any_of(entries.begin(), entries.end(), [&](const sys::folder_entry& e) { return e.name == dump; });
  };
  for (auto it = entries.begin(); it != entries.end();) {
    // Reports are taken out of the list, so they never count as dumps or in the budget. They go in
    // only beside their dump.
    if (it->name.ends_with(".txt") && has_dump(it->name)) {
      reports.push_back(std::move(*it));
      it = entries.erase(it);
    } else {
      ++it;
    }
  }
  auto add_one = [&](const sys::folder_entry& e) {
    // Each file is added under "log/". A failed add is logged and does not stop the others.
    if (const uint32_t rc = package.add_file(utf8_to_utf16(e.name), log_folder + "/" + e.name, u"log/", true); rc != 0)
      SupportLogWin32Error(rc, u"norveDump " + utf8_to_utf16(e.name));
  };
  auto add = [&](const sys::folder_entry& e) {
    add_one(e);
    for (const auto& r : reports)
      if (r.name.size() == e.name.size() + 4 && r.name.starts_with(e.name)) add_one(r);
  };
  if (!beta) {
    // Outside beta, every name containing "dmp" (case-sensitive, anywhere in the name) goes in,
    // with no budget and no age limit.
    for (const auto& e : entries)
      if (e.name.find("dmp") != std::string::npos) add(e);
    return 0;
  }
  std::erase_if(entries, [&](const sys::folder_entry& e) {
    const size_t dot = e.name.rfind('.');
    // In beta only files whose extension is "dmp" in any case and that changed after
    // last_upload_ns remain.
    return dot == std::string::npos || !sys::equals_ascii_nocase(std::string_view(e.name).substr(dot + 1), "dmp") ||
           e.modified_ns <= last_upload_ns;
  });
  // The budget goes to the newest dumps first.
  std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.modified_ns > b.modified_ns; });
  uint64_t total = 0;
  size_t first = 0;
  // With full_dumps, the newest dump always goes in, whatever its size, and its size starts the
  // total.
  if (full_dumps && !entries.empty()) {
    add(entries[0]);
    total = entries[0].size;
    first = 1;
  }
  for (size_t i = first; i < entries.size(); ++i) {
    // The loop stops at the first dump that would pass kBetaDumpBudget, so smaller older dumps
    // after it are left out too.
    if (total + entries[i].size > kBetaDumpBudget) break;
    total += entries[i].size;
    add(entries[i]);
  }
  return 0;
}

std::string resource_listing(const std::vector<std::string>& folders, const std::vector<std::string>& files) {
  std::string out;
  for (const auto& f : folders) list_resources(f, 0, out);
  for (const auto& f : files) {
    const std::string digest = hex_digest_of(f);
    out += f + " - " + (digest.empty() ? std::string("Computing hash failed.") : digest) + "\n";
  }
  return out;
}

uint32_t write_support_info(const std::string& path, const char16_t* email, const char16_t* comment,
                            const char16_t* subject, int32_t type) {
  std::u16string text;
  auto line = [&](std::u16string_view key, std::u16string_view value) {
    text.append(key);
    text.append(value);
    text.append(u"\r\n");
  };
  using settings::predefined_store;
  std::u16string mail = email ? std::u16string(email) : std::u16string();
  // A null or empty email falls back to the account email setting.
  if (mail.empty()) mail = setting_text(predefined_store::settings, u"Common", u"AccountEmail", u"");
  line(u"Email=", mail);
  line(u"Comment=", comment ? comment : u"");
  // Subject and Type lines appear only when a subject is given.
  if (subject) {
    line(u"Subject=", subject);
    line(u"Type=", utf8_to_utf16(std::to_string(type)));
  }
  // Both lines come only when the installer state can be read and is present. A throw while
  // reading is absorbed.
  if (auto state = boundary::tolerate("Reading the installation's identity", [] { return product::find_installer_state(); });
      state && *state) {
    line(u"GUID=", (*state)->guid);
    // No table of edition names exists here: the edition is named by its number.
    line(u"Product=", utf8_to_utf16(std::to_string((*state)->edition)));
  }
  line(u"GeoIPCountryShort=", setting_text(predefined_store::settings, u"Common", u"GeoIPCountryShort", u""));
  std::u16string version_type;
  if (const std::string install = utf16_to_utf8(
          product::find_program_folder(product::own_identity().product_id).value_or(u""));
      !install.empty())
    version_type = sys::ini::read_string(install + "/setup/config.def", u"common", u"VersionType", u"");
  line(u"VersionType=", version_type);
  if (const uint32_t os = sys::kernel_version_code(); os != 0) {
    char v[64];
    // 0x050F02 gives "5.15.2 64bit". A code of 0 omits the line.
    std::snprintf(v, sizeof v, "%u.%u.%u %s", os >> 16, (os >> 8) & 0xFF, os & 0xFF, "64bit");
    line(u"OS version=", utf8_to_utf16(v));
  }
  line(u"OS locale=", utf8_to_utf16(windows_locale_name(sys::user_locale_name())));
  const int32_t language = boundary::tolerate("Reading the language setting", [] {
                             return settings::read_int(
                                 settings::NorvePropertyPath(predefined_store::settings, u"Languages", u"Engine"),
                                 lang::kDefaultLanguage);
                           }).value_or(lang::kDefaultLanguage);
  // A language number with no table entry gives an empty value.
  const lang::language_info* info = lang::find_language(lang::locale_language(static_cast<uint16_t>(language)));
  line(u"Norve language=", utf8_to_utf16(info ? windows_locale_name(info->posix) : std::string()));
  line(u"Program version=", utf8_to_utf16(program_version_text(product::image_version().value_or(0xFFFFFFFFu))));
  uint32_t definitions = 0;
  void* engine = nullptr;
  // The engine is opened only to read the definitions version. When it cannot be opened, the value
  // stays 0 and prints as "000000-0".
  if (avldrOpenEngine(&engine) == 0) {
    (void)avldrGetEngineInformation(engine, &definitions);
    (void)avldrCloseEngine(engine);
  }
  line(u"Vps version=", utf8_to_utf16(definitions_version_text(definitions)));
  std::string exe;
  (void)sys::dl::executable_path(exe);
  line(u"Process path=", utf8_to_utf16(exe));

  std::string bytes;
  bytes.reserve(text.size() * 2);
  // Each UTF-16 unit is written low byte first, with no byte order mark ahead of the text.
  for (char16_t c : text) {
    bytes.push_back(static_cast<char>(c & 0xFF));
    bytes.push_back(static_cast<char>(c >> 8));
  }
  return sys::replace_file(path, bytes, sys::unwritable_file::refuse);
}

}  // namespace qmo::support
