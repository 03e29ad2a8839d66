#include "archive.h"

#include <algorithm>
#include <string_view>
#include <vector>

#include "sys/text/case_fold.h"
#include "sys/files/file_io.h"
#include "sys/core/win_codes.h"
#include "sys/archive/zip.h"

namespace qmo::engldr {
namespace {

namespace win = qmo::sys::win;
namespace zip = qmo::sys::zip;

// Archives and restored files replace what the folder lets them replace; replaced ones keep their
// mode (the settings password file is private).
constexpr auto kIfUnwritable = qmo::sys::unwritable_file::replace;

// Reads a whole regular file of at most kMaxFormatSize bytes. A path that leads to no file is 2,
// whichever level of it is missing.
uint32_t read_regular_file(const std::string& path, std::string& out) {
  const uint32_t rc = qmo::sys::read_whole_file(path, out, zip::kMaxFormatSize);
  return rc == win::kPathNotFound ? win::kFileNotFound : rc;
}

// Deeper entry names are refused: nothing the facility packs comes near, and the staging folder
// must be removable level by level.
constexpr size_t kMaxEntryDepth = 64;

// Room for the headers and names of an archive beyond its content.
constexpr uint64_t kArchiveOverhead = 16u << 20;

// Makes a folder of `relative` below `root` (creating the levels, following no link) and splits off
// the last name. 0, the folder open in `dir` and the last name in `leaf`.
uint32_t open_parent_in(int root, const std::string& relative, qmo::sys::unique_fd& dir, std::string& leaf) {
  const size_t slash = relative.find_last_of('/');
  leaf = slash == std::string::npos ? relative : relative.substr(slash + 1);
  return qmo::sys::open_folders_in(root, slash == std::string::npos ? std::string() : relative.substr(0, slash), 0755,
                                   dir);
}

// Writes each entry into the staging folder as it is inflated: the archive's content never sits in
// memory as a whole, and nothing reaches the target before the last entry has been checked.
class staging_writer final : public zip::entry_visitor {
 public:
  staging_writer(int staging, const std::vector<std::string>* only) : staging_(staging), only_(only) {}

  uint32_t begin(const zip::entry_info& e) override {
    if (static_cast<size_t>(std::count(e.name.begin(), e.name.end(), '/')) >= kMaxEntryDepth) return win::kFileCorrupt;
    // An entry the caller did not ask for is still read and checked, but not written.
    skipping_ = only_ && std::none_of(only_->begin(), only_->end(), [&](const std::string& name) {
                  return qmo::sys::equals_ascii_nocase(name, e.name);
                });
    if (skipping_) return 0;
    entries_.push_back({e.name, e.folder});
    if (e.folder) {
      qmo::sys::unique_fd dir;
      return qmo::sys::open_folders_in(staging_, e.name, 0755, dir);
    }
    std::string leaf;
    if (const uint32_t rc = open_parent_in(staging_, e.name, dir_, leaf)) return rc;
    return file_.open_in(dir_.get(), leaf, kIfUnwritable);
  }
  uint32_t content(std::string_view piece) override { return skipping_ ? 0 : file_.write(piece); }
  uint32_t end() override {
    if (skipping_ || entries_.back().folder) return 0;
    const uint32_t rc = file_.commit();
    dir_.reset();
    return rc;
  }

  struct staged {
    std::string name;
    bool folder;
  };
  const std::vector<staged>& entries() const { return entries_; }

 private:
  int staging_;
  const std::vector<std::string>* only_;
  bool skipping_ = false;
  qmo::sys::unique_fd dir_;
  qmo::sys::pending_file file_;
  std::vector<staged> entries_;
};

// Moves the staged entries to their places below the target. Every folder is made and every place
// checked first, so that a name the target cannot take stops the move before anything has moved.
uint32_t move_staged(int staging, int target, const std::vector<staging_writer::staged>& entries) {
  for (const auto& e : entries) {
    qmo::sys::unique_fd dir;
    std::string leaf;
    uint32_t rc = e.folder ? qmo::sys::open_folders_in(target, e.name, 0755, dir) : open_parent_in(target, e.name, dir, leaf);
    if (rc == 0 && !e.folder && qmo::sys::is_directory_in(dir.get(), leaf)) rc = win::kAccessDenied;
    if (rc != 0) return rc;
  }
  for (const auto& e : entries) {
    if (e.folder) continue;
    qmo::sys::unique_fd from;
    qmo::sys::unique_fd to;
    std::string leaf;
    uint32_t rc = open_parent_in(staging, e.name, from, leaf);
    if (rc == 0) rc = open_parent_in(target, e.name, to, leaf);
    if (rc == 0) rc = qmo::sys::move_file_in(from.get(), leaf, to.get(), leaf);
    if (rc != 0) return rc;
  }
  return 0;
}

constexpr char kStagingStem[] = ".unpack";

}  // namespace

bool regular_file_exists(const std::string& path) { return qmo::sys::is_regular_file(path); }

uint32_t pack_archive(const std::string& archive, const std::string& base_folder, const std::vector<std::string>& names) {
  qmo::sys::pending_file file;
  if (uint32_t rc = file.open(archive, kIfUnwritable); rc != 0) return rc;
  zip::writer out([&file](std::string_view bytes) { return file.write(bytes); });
  uint32_t rc = 0;
  std::string content;
  for (const std::string& name : names) {
    rc = read_regular_file(base_folder + "/" + name, content);
    if (rc == 0) rc = out.add(name, content);
    if (rc != 0) return rc;
  }
  content.clear();
  content.shrink_to_fit();
  if ((rc = out.finish()) != 0) return rc;
  return file.commit();
}

uint32_t unpack_archive(const std::string& archive, const std::string& target_folder, uint64_t max_total,
                        const std::vector<std::string>* only) {
  std::string bytes;
  uint32_t rc = qmo::sys::read_whole_file(archive, bytes, std::min(zip::kMaxFormatSize, max_total + kArchiveOverhead));
  if (rc == win::kPathNotFound) rc = win::kFileNotFound;
  // An archive larger than its content may be plus all its headers is over the bound too (223).
  if (rc != 0) return rc;
  qmo::sys::unique_fd target;
  if ((rc = qmo::sys::open_folder(target_folder, target)) != 0) return rc;
  // Staging folders of unpacks that were killed go first; a live one is locked and stays.
  (void)qmo::sys::remove_abandoned_temporaries(
      target.get(), [](std::string_view name) { return qmo::sys::temporary_target(name) == kStagingStem; });
  std::string staging_name;
  qmo::sys::unique_fd staging;
  if ((rc = qmo::sys::create_staging_folder(target.get(), kStagingStem, staging_name, staging)) != 0) return rc;
  staging_writer writer(staging.get(), only);
  rc = zip::read_archive(bytes, writer, max_total);
  bytes.clear();
  bytes.shrink_to_fit();
  if (rc == 0) rc = move_staged(staging.get(), target.get(), writer.entries());
  (void)qmo::sys::remove_tree_in(target.get(), staging_name);
  if (rc != 0) return rc;
  // Each file's folder is flushed with the file; the folders made below the target are not yet.
  (void)qmo::sys::sync_folder(target_folder);
  return 0;
}

}  // namespace qmo::engldr
