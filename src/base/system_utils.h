// The system and process utilities behind the exported functions of include/pelbase/system.h, in the
// forms the tests and other subsystems use directly.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace qmo::base {

// ---- Processes

// Runs a command line (see command_line.h for how it becomes a program and arguments; a line without
// a leading quote or a program extension that is the path of an existing file is that program alone,
// as the Windows form quotes it whole); with wait,
// returns when the program has ended. 0 once started; 87 for a line longer than 257 units; else the
// code of starting it (2, 3, 5, 193, ...). *exit_status as sys::run_process.
[[nodiscard]] uint32_t execute_command_line(std::u16string_view line, bool wait, int* exit_status = nullptr);

// ---- Names

// The user and domain name caches (process_state.h), filled on first use from the effective user:
// the account name, and the host's domain (the computer name when the host has none, as Windows
// names the domain of a local account). The domain of a service account is empty. A lookup that
// fails leaves the caches as they were; only an allocation failure throws (std::bad_alloc), also
// leaving them as they were. Safe from any thread.
void fill_user_caches();

// Whether the calling thread runs as a built-in service account (sys/security/accounts.h gives the
// mapping), from the thread's own credentials. The token and SID steps that could fail on Windows
// have no counterpart here: the kernel always answers with the thread's user id.
[[nodiscard]] bool running_under_service_account();

// ---- Folders and files

// basValidatePath. Paths use "/".
[[nodiscard]] uint32_t validate_path(std::u16string_view path, bool is_folder);

// Whether a temporary entry name is one of the unpacker's: "unp" (any case) followed by decimal
// digits only, or by digits and ".tmp" (any case).
[[nodiscard]] bool is_unpack_temp_name(std::u16string_view name) noexcept;

// Result values of the temporary-folder clean-up.
inline constexpr uint32_t kCleanupDone = 1;
inline constexpr uint32_t kCleanupSomeFailed = 0xFFFFFFFFu;
inline constexpr uint32_t kCleanupNoFolder = 0;

// Removes the unpacker's entries of `folder` whose modification and change times are both older
// than now_ns less `hours`: files, and folders (recursively when `recursive`, else only when
// empty). Links are removed, never followed. kCleanupDone, or kCleanupSomeFailed when any removal
// (or the listing itself) failed; a missing folder has nothing to remove.
[[nodiscard]] uint32_t empty_temp_folder(const std::u16string& folder, uint32_t hours, bool recursive, int64_t now_ns);

// The moved-files folder: "MovedFolder" of the product's key, else <data folder>/moved.
[[nodiscard]] std::u16string move_folder();

// ---- Facts

// Parses "%d.%d.%d" the way the C library's scanf does (blanks and a sign allowed before each
// number, anything after the third number ignored). 0, or 13 when the text does not match or a
// number does not fit 32 bits.
[[nodiscard]] uint32_t parse_version_triple(std::u16string_view text, int32_t& major, int32_t& minor, int32_t& build);

// ---- Scan areas

// Where the drive roots and network names of scan areas come from; the default asks the file layer
// (qmoCmnOS) about the mount table. Tests substitute their own.
class drive_resolver {
 public:
  virtual ~drive_resolver() = default;
  // 0 with the root, the number of characters of `area` the root covers, the drive type (4 remote)
  // and the drive flags (bit value 2: not to be rewritten); else a code.
  virtual uint32_t drive_root(const std::u16string& area, std::u16string& root, uint32_t& root_length,
                              uint32_t& drive_type, uint32_t& flags) const = 0;
  // 0 and the network name of a remote drive root; else a code.
  virtual uint32_t network_name(const std::u16string& root, std::u16string& name) const = 0;
};
[[nodiscard]] const drive_resolver& file_layer_drive_resolver();

// Rewrites the areas of a scan list that lie on network drives with the network names behind them.
// The list is either one unquoted area or quoted areas each optionally followed by ";"; quotes and
// separators are kept. Returns whether any area changed; `out` receives the whole new list.
[[nodiscard]] bool expand_user_areas(std::u16string_view list, const drive_resolver& resolver, std::u16string& out);

}  // namespace qmo::base
