// The support job processor: walks a job description (XML), builds the report tree under a root
// node, adds files and reports to the support package, and runs long work as tasks that it awaits
// before it returns. In listing mode nothing is collected: only the texts of the categories that
// would be collected are returned.
//
// The job description: top element "root" with one "variables" element and one "items" element per
// category ("category" attribute). Element and attribute names compare without regard to ASCII case.
// Grouping elements become folders ("shortDesc"); "item" elements run an action ("copyFile",
// "custom", "health", "enumerate", "execute"); "variable" elements define variables for later
// command lines and paths. "betaUpload" and "os" attributes filter both.
//
// Commands run without a shell: the command line is split into words by the Windows rules first and
// each word is expanded on its own, so that a variable's value is always one argument and can never
// add arguments, redirections or further commands. Every command runs in a process group of its own
// with a time-out (setting avcfg://settings/Support/ExecuteTimeout, seconds, default 120) after which
// the whole group is killed; a cancelled run kills it within 100 ms.
#pragma once
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <pugixml.hpp>

#include "support/report_tree.h"
#include "sys/registry/registry_store.h"

namespace qmo::tasklib {
class task;
}

namespace qmo::support {

// Where the files of a run go: the support package (its writer serialises additions from several
// threads). The package writer of the support build implements it; tests record what arrives.
class package_sink {
 public:
  virtual ~package_sink() = default;
  // Adds the file `source` as `entry` in the package folder `folder` ("" for the top; folders end in
  // "/"). With copy_first the file is copied before it is packed, so that files open elsewhere can be
  // packed. 0 or the code (87 missing names, 2 missing source).
  virtual uint32_t add_file(const std::u16string& entry, const std::string& source, const std::u16string& folder,
                            bool copy_first) = 0;
  // The folder for the run's temporary files (exists for the run's duration).
  [[nodiscard]] virtual std::string working_folder() const = 0;
  // Set when the run is cancelled; command output readers stop early and commands are ended.
  [[nodiscard]] virtual const std::atomic<bool>& cancelled() const = 0;
};

// The parsed job description. Owns its DOM.
class job_description {
 public:
  // Parses the XML text (UTF-8, or UTF-16 with byte-order mark). 0, or 13 when it is no well-formed
  // document with a top element "root".
  [[nodiscard]] uint32_t load(std::string_view xml);
  // From the resource "XML" 200 of the running executable: 0, or the code of finding it (1812-1814)
  // or of parsing it.
  [[nodiscard]] uint32_t load_from_resource();

  [[nodiscard]] pugi::xml_node root() const;
  // The first "items" whose "category" matches (ASCII case-insensitive); empty when none.
  [[nodiscard]] pugi::xml_node category(std::string_view name) const;
  [[nodiscard]] pugi::xml_node variables() const;
  // The texts of the categories' "category" attributes, in document order.
  [[nodiscard]] std::vector<std::string> category_names() const;

 private:
  pugi::xml_document doc_;
};

}  // namespace qmo::support

namespace qmo::support_fwk {

using support::cFolder;
using support::cLeaf;
using support::cNode;

// Variables of a run, and the expansion of texts with them, the product placeholders and the
// process environment. Thread-safe.
class Environment {
 public:
  void set(const std::u16string& name, const std::u16string& value);
  [[nodiscard]] std::optional<std::u16string> get(const std::u16string& name) const;
  // Every "%NAME%": a variable first (names compare without regard to ASCII case), then a product
  // placeholder, then an environment variable; a name none of them knows stays as it is.
  [[nodiscard]] std::u16string expand(std::u16string_view text) const;

 private:
  mutable std::mutex lock_;
  std::map<std::u16string, std::u16string> vars_;  // keys folded to lower case
};

// The running system's ordinal for the "os" filter (1 xp ... 6 win10). Linux is none of them: 0,
// which no "os" list matches, so an element with an "os" filter is never processed here.
class OperatingSystem {
 public:
  [[nodiscard]] static int ordinal();
  // Whether an "os" list ("xp;win7-win10;-vista") admits the ordinal.
  [[nodiscard]] static bool matches(std::string_view list, int ordinal);
};

class RegistryInfo {
 public:
  // Splits "HKEY_LOCAL_MACHINE\SOFTWARE\..." into the root key and the subkey. Throws
  // exceptions::error 11 (no "\") or 13 (unknown root), with context "RegistryInfo::separateHkey".
  static std::pair<sys::reg::hive, std::u16string> separateHkey(std::u16string_view path);
};

class Files {
 public:
  // Replaces "%OutputFilePath%" (and an extension right after it, ".txt" up to the next blank) by a
  // new temporary file name in `folder`, in double quotes; returns that path. Throws
  // "Files::createOutputFilePath placeholder not found".
  static std::string createOutputFilePath(std::u16string& command_line, const std::string& folder);
  // Replaces "%IDR_BIN_<name>%" by the path of a new temporary file in `folder` holding the resource
  // "BIN" of that name, LZMA-alone decoded. Throws the texts of the failures.
  static std::string extractResource(std::u16string& command_line, const std::string& folder);
  // Decodes LZMA-alone bytes into the file `path` (the resource step without the lookup).
  static void writeDecoded(std::string_view compressed, const std::string& path);
};

struct processor_options {
  bool beta = false;
  bool hidden = false;
  // No package: listing mode (nothing is collected, category texts are gathered).
  support::package_sink* package = nullptr;
  // How long a command may run (ms); negative: the setting's value.
  int64_t execute_timeout_ms = -1;
  // When crash dumps were last uploaded (ns since 1970): in beta mode only newer dumps are packed.
  int64_t last_upload_ns = 0;
};

class XmlProcessor {
 public:
  XmlProcessor(processor_options options, Environment& environment);
  ~XmlProcessor();

  // Processes every child element of the category and appends each resulting folder to `root`
  // (none in listing mode); then waits for every task in the order they were started.
  void ProcessCategory(const pugi::xml_node& category, cNode* root);
  // The category texts gathered in listing mode.
  [[nodiscard]] const std::vector<std::u16string>& categories() const { return categories_; }

  // Nothing (logged) for an element nested deeper than kMaxTreeDepth levels.
  std::unique_ptr<cFolder> processElement(const pugi::xml_node& element);
  bool processItem(const pugi::xml_node& item, cNode& folder);
  void processVariable(const pugi::xml_node& variable);

 private:
  void customAction(const pugi::xml_node& item, cNode& folder);
  void healthAction(const pugi::xml_node& item, cNode& folder);
  void enumerateAction(const pugi::xml_node& item);
  void copyFileAction(const pugi::xml_node& item);
  void executeAction(const pugi::xml_node& item, cNode& folder);
  bool filtered_out(const pugi::xml_node& element) const;
  void run_task(std::function<void()> work);
  void wait_all();
  void store_report(const std::u16string& entry, const std::string& text, const std::u16string& folder);
  void export_registry(sys::reg::hive h, const std::u16string& subkey, sys::reg::view view);
  [[nodiscard]] int64_t timeout_ms() const;

  processor_options options_;
  Environment& environment_;
  std::vector<std::u16string> categories_;
  std::vector<std::shared_ptr<tasklib::task>> pending_;
  int depth_ = 0;  // nesting of the element being processed
};

}  // namespace qmo::support_fwk
