// The support package: one ZIP archive holding the report tree, the files and reports of the job
// categories, crash dumps, the product and security information, the interface resources and the
// support log (added last); and the support information file that goes with a request.
//
// One support session per process (initialise, build any number of packages one at a time, clean).
// Builds run on the caller's thread; job tasks add files from their own threads through
// package_add_file, which serialises on the package lock. terminate() may be called from any thread
// at any time: it sets the cancel flag, which the package writer reads between blocks and which stays
// set until the next init().
//
// A package never appears half-written: it is written under a temporary name beside the final one
// and takes the final name only when its central directory is out. A cancelled build publishes what
// was completed (995; nothing when nothing was, still 995); a build that added nothing (18) or whose
// output failed publishes nothing and leaves a file that was at the final name before untouched.
//
// The temporary files of a build live in a working folder of its own: a new private folder
// (0700, "SupportToolTmp.XXXXXX.tmp") in the package's folder, never one found there, removed at
// the end; those of builds that were killed are removed by the next build in that folder.
#pragma once
#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>

#include "support/job_processor.h"

namespace qmo::support {

// Build flags of generate_report_file.
inline constexpr uint32_t kBuildReportTree = 0x1;    // category "info" as "xmltree.xml"
inline constexpr uint32_t kBuildLogs = 0x2;          // category "logs"
inline constexpr uint32_t kBuildMinidumps = 0x4;     // category "minidumps"
inline constexpr uint32_t kBuildFullDump = 0x8;      // the full memory dump; ZIP64 records
inline constexpr uint32_t kBuildProductIni = 0x10;   // "DoDizoveDarev.txt"
inline constexpr uint32_t kBuildUiResources = 0x20; // folder "Resources/"
inline constexpr uint32_t kBuildHidden = 0x100;      // commands of the job are never shown

// Results besides the Windows codes of the steps.
inline constexpr uint32_t kSupportNotInitialised = 21;
inline constexpr uint32_t kPackageNotCreated = 575;
inline constexpr uint32_t kPackageEmpty = 18;
inline constexpr uint32_t kBuildCancelled = 995;

// A support log larger than this is deleted when a build starts.
inline constexpr uint64_t kSupportLogLimit = 0x3FFFFF;
// The package password unless avdef://config/Support/PackagePassword gives another.
inline constexpr std::u16string_view kDefaultPackagePassword = u"wrelo!BintakMozzqa";
// The budget of crash dumps in beta mode (bytes, all files together).
inline constexpr uint64_t kBetaDumpBudget = 0x7FFFFFF;

// How far the running build is (for a progress display; read from any thread).
struct build_progress {
  uint64_t entries = 0;    // entries completed in this build
  uint64_t bytes_in = 0;   // source bytes of those entries
  uint64_t bytes_out = 0;  // package bytes written so far
  bool running = false;
};

// 0; 1247 when the session is already initialised; the code of loading the job description (the
// session then stays uninitialised).
[[nodiscard]] uint32_t init_support();
// Builds the package at `package` (see the header comment). 0, 21, 3 (the working folder's parent is
// missing), 575 (the package file cannot be created), 18, 995, or the code of writing the package.
[[nodiscard]] uint32_t generate_report_file(const std::u16string& package, uint32_t flags, bool use_password);
// Sets the cancel flag. 0.
uint32_t terminate_support();
// 21 when not initialised; else ends the session (closes and drops an open package, removes the
// temporary copies) and returns 0.
[[nodiscard]] uint32_t clean_support();
// The one way into the package: `source` as `folder` + `entry` ("/" or "\" between folders). The
// source is opened once, without following a symbolic link in its last place, and read through that
// descriptor; `copy_first` asks for what the descriptor gives already (a file open elsewhere is read
// as it is), so nothing is copied. 87 for a missing entry name or source, 2 when the source is
// missing, a link, a folder or no regular file; a path given before in this build, and a refusal of
// the package writer (logged as "ZIP error: ...", a file too large for the package among them,
// refused on its size before anything is read), return 0.
[[nodiscard]] uint32_t package_add_file(const std::u16string& entry, const std::string& source,
                                        const std::u16string& folder, bool copy_first);
[[nodiscard]] build_progress progress();
// Entries written to packages since init_support (not reset per build).
[[nodiscard]] uint64_t files_added();

// Writes the support information file (UTF-16LE, no byte-order mark, CR LF lines). `email` null or
// empty: avcfg://settings/Common/AccountEmail. "Subject=" and "Type=" only when `subject` is given.
// 0 or the code of writing the file.
[[nodiscard]] uint32_t write_support_info(const std::string& path, const char16_t* email, const char16_t* comment,
                                          const char16_t* subject, int32_t type);

// "%u.%u.%u" of a product version number (all three 4294967295 for -1).
[[nodiscard]] std::string program_version_text(uint32_t version);
// "%06x-%x" of a definitions version number.
[[nodiscard]] std::string definitions_version_text(uint32_t version);

// Adds the crash dumps of `log_folder` to the package folder "log/", copy first. Outside beta mode
// every file whose name contains "dmp"; in beta mode the files with extension "dmp" newer than
// `last_upload_ns`, newest first, while their total stays within kBetaDumpBudget, after the newest
// of them when `full_dumps` (WriteFullDumps of norve5.ini) is set. Each dump added brings its
// readable report ("<dump>.txt") when there is one, outside the budget. 0 or the code of listing the folder.
[[nodiscard]] uint32_t add_crash_dumps(package_sink& package, const std::string& log_folder, bool beta,
                                       int64_t last_upload_ns, bool full_dumps);

// One line of the interface resource listing per file below each of `folders` (recursively, no
// links followed): "<path> - <SHA-1 in 40 lower-case hex digits>\n", or "Computing hash failed." for
// a file that cannot be read, or "Symbolic link, not followed." for a link (whatever it points to);
// then the same for each of `files` that exists.
[[nodiscard]] std::string resource_listing(const std::vector<std::string>& folders, const std::vector<std::string>& files);

}  // namespace qmo::support
