// A sandbox installation for submission tests, and helpers to read its spool.
#pragma once
#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "build_config.h"
#include "common/test_support.h"
#include "qmoCmnBS/qmoCmnBS.h"
#include "sys/registry/registry_store.h"

namespace qmo::test {

class SubmitSandbox {
 public:
  SubmitSandbox() {
    std::filesystem::create_directories(program_folder());
    std::filesystem::create_directories(data_folder());
    // The common library keeps the folders of the root it last initialised for; tests of one
    // process each have a root of their own.
    initialised_ = cmnbInit(false) == 0;
  }
  ~SubmitSandbox() {
    if (initialised_) cmnbFree(0);
  }
  SubmitSandbox(const SubmitSandbox&) = delete;
  SubmitSandbox& operator=(const SubmitSandbox&) = delete;
  std::string program_folder() const { return root.path("/opt/" PELBASE_COMPANY_NAME "/" PELBASE_PRODUCT_FOLDER); }
  std::string data_folder() const { return root.path("/var/lib/" PELBASE_COMPANY_NAME "/" PELBASE_PRODUCT_FOLDER); }
  std::string spool() const { return data_folder() + "/spool/suspic"; }

  void set_install_guid(const std::u16string& guid) const {
    (void)sys::reg::write_value(sys::reg::hive::classes_root, u"NorvePersistentStorage", u"GUID",
                                sys::reg::value::sz(guid));
  }

  // Files of the spool folder, by name.
  std::vector<std::string> spool_files() const {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(spool(), ec)) names.push_back(e.path().string());
    std::sort(names.begin(), names.end());
    return names;
  }

  std::string write_sample(const std::string& name, const std::string& content) const {
    const std::string path = root.path("/samples/" + name);
    root.write_file("/samples/" + name, content);
    return path;
  }

  TempRoot root;

 private:
  bool initialised_ = false;
};

}  // namespace qmo::test
