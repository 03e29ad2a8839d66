// The host's interface: listing and running the support job description of the host.
#include <cstdlib>
#include <cstring>
#include <new>

#include "base/boundary.h"
#include "base/host_text.h"
#include "base/product_folders.h"
#include "base/product_identity.h"
#include "pelbase/internal/host_interface.h"
#include "support/job_processor.h"
#include "support/support_log.h"
#include "sys/files/file_io.h"
#include "sys/files/machine_root.h"
#include "sys/machine/system_facts.h"
#include "sys/text/utf.h"
#include "sys/core/win_codes.h"

namespace {

using namespace qmo;

// *failure is cleared first, so the caller sees null on success. When the body throws, the
// reporter stores a strdup copy of the message there, and the caller must free it.
template <typename Body>
int32_t guarded(const char* function, char** failure, Body&& body) noexcept {
  if (failure) *failure = nullptr;
  return boundary::guard_reporting(
      function,
      [failure](const char* message) noexcept {
        if (failure && message) *failure = strdup(message);
      },
      std::forward<Body>(body), "support");
}

// The files of a tree run have no package to go to: they are dropped.
class dropping_package : public support::package_sink {
 public:
  explicit dropping_package(std::string folder) : folder_(std::move(folder)) {}
  // Every file is reported as added without being read, so the processor's steps run to their end.
  // cancelled_ is never raised.
  uint32_t add_file(const std::u16string&, const std::string&, const std::u16string&, bool) override { return 0; }
  std::string working_folder() const override { return folder_; }
  const std::atomic<bool>& cancelled() const override { return cancelled_; }

 private:
  std::string folder_;
  std::atomic<bool> cancelled_{false};
};

// Fills in a log folder only when none is set yet, and only after "<data folder>/log" could be
// created, so a tree run logs to the same place an initialised session does.
void use_product_log_folder() {
  if (!support::support_log_folder().empty()) return;
  auto data = product::find_data_folder(product::own_identity().product_id);
  if (data && sys::create_folders(sys::utf16_to_utf8(*data + u"/log")) == 0) support::set_support_log_folder(*data + u"/log");
}

}  // namespace

PB_API int32_t pbhSupportList(const char* category, char** text, char** failure) noexcept {
  return guarded("pbhSupportList", failure, [&]() -> uint32_t {
    if (!text) return sys::win::kInvalidParameter;
    *text = nullptr;
    support::job_description job;
    // The job description is loaded fresh from the resource on every call, and a load error is
    // returned unchanged.
    if (const uint32_t rc = job.load_from_resource(); rc != 0) return rc;
    std::vector<std::string> names = job.category_names();
    // A named category replaces the full list. An unknown name fails with kNotFound, leaving *text
    // null.
    if (category) {
      if (!job.category(category)) return sys::win::kNotFound;
      names = {category};
    }
    std::string out;
    for (const auto& name : names) {
      support_fwk::Environment environment;
      // A processor with default options and no report node only gathers the names of
      // sub-categories. The output is "name:" followed by one indented line per sub-category.
      support_fwk::XmlProcessor lister({}, environment);
      lister.ProcessCategory(job.category(name), nullptr);
      out += name + ":\n";
      for (const auto& c : lister.categories()) out += "  " + sys::utf16_to_utf8(c) + "\n";
    }
    *text = host_text(out);
    return 0;
  });
}

PB_API int32_t pbhSupportTree(const char* path, int32_t max_depth, char** text, char** failure) noexcept {
  return guarded("pbhSupportTree", failure, [&]() -> uint32_t {
    if (!text) return sys::win::kInvalidParameter;
    *text = nullptr;
    support::job_description job;
    if (const uint32_t rc = job.load_from_resource(); rc != 0) return rc;
    const pugi::xml_node info = job.category("info");
    // The tree needs the "info" category; without it the call fails before any folder is created.
    if (!info) return sys::win::kNotFound;
    use_product_log_folder();
    std::string host;
    if (sys::host_name(host) != 0) host = "localhost";
    // Windows computer names have at most 15 characters.
    support::cNode root(sys::utf8_to_utf16(host).substr(0, 15));
    // A new private folder for the run's temporary files, never a name found there.
    sys::unique_fd temp, work_fd;
    std::string leaf;
    if (const uint32_t rc = sys::open_folder(sys::temp_folder(), temp); rc != 0) return rc;
    // The staging folder is made below a descriptor of the temporary folder, and
    // create_staging_folder picks its leaf name. The tree is removed only after the inner scope,
    // once the processor and package are destroyed.
    if (const uint32_t rc = sys::create_staging_folder(temp.get(), "SupportTree", leaf, work_fd); rc != 0) return rc;
    const std::string work = sys::temp_folder() + "/" + leaf;
    {
      dropping_package package(work);
      support_fwk::Environment environment;
      support_fwk::XmlProcessor processor({false, false, &package, -1}, environment);
      // Variables are fed to the same processor before the info category is processed.
      for (pugi::xml_node v = job.variables().first_child(); v; v = v.next_sibling())
        if (v.type() == pugi::node_element) processor.processVariable(v);
      processor.ProcessCategory(info, &root);
    }
    (void)sys::remove_tree_in(temp.get(), leaf);
    if (path) {
      char16_t error[support::kErrorTextChars] = {};
      // With a path, the tree goes to that file and *text receives the report's error text, which
      // is empty on success. Without a path, the tree is rendered as text down to max_depth.
      const int ok = root.WriteToFile(path, error);
      *text = host_text(sys::utf16_to_utf8(error));
      // The report file's own words say what went wrong.
      if (!ok && failure) *failure = strdup(sys::utf16_to_utf8(error).c_str());
      return ok ? 0 : 29;
    }
    *text = host_text(support::render_tree_text(root, max_depth));
    return 0;
  });
}
