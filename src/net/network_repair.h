// Repair of the sockets provider catalogs that a badly removed network filter leaves behind.
//
// The catalogs live in the machine hive of the config store, below kParametersKey: the values
// "Current_Protocol_Catalog" and "Current_NameSpace_Catalog" name the catalog keys; each catalog keeps
// its entries below "Catalog_Entries" (32-bit) or "Catalog_Entries64" (64-bit), one key per entry
// named by its position ("%012u", from 1), and its count in "Num_Catalog_Entries" or
// "Num_Catalog_Entries64". A name-space entry names its library in "LibraryPath" (text, %NAME%
// variables allowed); a protocol entry's "PackedCatalogItem" (binary) begins with the library path
// as zero-terminated 8-bit text. Library paths are file-system paths of this machine, as stored.
//
// The repair of one view removes every entry whose library does not exist, renumbers the rest so
// that they are contiguous again, and corrects the count. It never removes an entry whose library it
// cannot judge: one without a library path, one whose path cannot be expanded (an unknown variable,
// 260 characters or more) or decoded, or one whose path cannot be looked at (for lack of rights, say);
// those keep their place in the numbering. Each catalog is repaired in one transaction of the store:
// it is repaired whole or, on a store error, left as it was.
//
// Linux has no system command that resets the catalogs: the reset runs the command line of the
// setting avdef://config/NetworkRepair/ResetCommand (split by the Windows rules, run without a
// shell). It is empty by default, and then the repair of the store is the whole job.
//
// Threads: any thread. A repair reads and changes each catalog inside one write transaction, so two
// repairs at once (in any processes) take turns per catalog, the second working on what the first
// left. A check reads only, and needs no right to write the store.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace qmo::net_repair {

inline constexpr const char* kCategory = "net";
inline constexpr std::u16string_view kParametersKey = u"System\\CurrentControlSet\\Services\\Winsock2\\Parameters";

// The messages that go to the standard output when a catalog name cannot be read, for the
// command-line tools that call the repair.
inline constexpr const char* kNoProtocolCatalog =
    "Protocol Catalog key not present in the Registry.\n\n Please re-install Winsock 2.";
inline constexpr const char* kNoNameSpaceCatalog =
    "Namespace Catalog key not present in the Registry.\n\n Please re-install Winsock 2.";

enum class catalog_view : uint8_t { bits32, bits64 };
enum class catalog_kind : uint8_t { name_space, protocol };

// One change that a repair made (or, when checking, would make).
struct catalog_change {
  enum class action : uint8_t {
    remove,  // the entry `entry` went, its library `library` is missing
    rename,  // the entry `entry` became `new_name`
    count,   // the catalog's count became `count`
  };
  action what = action::remove;
  catalog_view view = catalog_view::bits64;
  catalog_kind catalog = catalog_kind::protocol;
  std::u16string entry;
  std::u16string new_name;
  std::string library;  // UTF-8, as tested
  uint32_t count = 0;

  friend bool operator==(const catalog_change&, const catalog_change&) = default;
};

// Repairs both catalogs of one view (5 without the right to write the machine hive, when there are
// catalogs). With `check` nothing is written: `changes` receives what the
// repair would do. Returns 0; 0 also when the machine has no catalogs at all (kParametersKey is
// missing: nothing to repair); the store's code when a catalog name cannot be read (after printing
// the message above, as a line of its own; 1629 when the value is not text); else the code of the
// last catalog whose repair failed (1629 for a "PackedCatalogItem" that is not binary, 183 when
// renumbering would meet a key that is no entry of the list, a store code otherwise), that catalog
// left unchanged. A message already in `said` is not printed again (both views read the same names,
// and one problem is one line); each one printed is added to it.
[[nodiscard]] uint32_t repair_catalogs(catalog_view view, bool check, std::vector<catalog_change>& changes,
                                       std::vector<const char*>* said = nullptr);

// The whole repair as basFixNetworkStack does it, with what it did.
struct stack_repair {
  uint32_t result = 0;          // what basFixNetworkStack returns
  uint32_t result32 = 0;        // the 32-bit pass's result, which it does not report
  std::vector<catalog_change> changes;  // 32-bit pass first
  std::u16string reset_command;  // the configured command line, when a reset was asked for
  bool reset_ran = false;
  int reset_exit_status = 0;     // exit code, or 128 + signal number
};

// The 32-bit pass, the 64-bit pass, then, when `reset` is set and a command is configured, the reset
// command, waited for without limit. `result` is the 64-bit pass's result, or with a reset the
// command's: 0 when it ran and exited 0, 1627 when it exited otherwise, else the code of starting it
// (2 for a program that does not exist, 87 for a line longer than 257 characters). With `check`
// nothing is written and no command runs. Throws what the settings reader throws.
[[nodiscard]] stack_repair fix_network_stack(bool reset, bool check);

// The command line of the reset setting ("" when unset).
[[nodiscard]] std::u16string reset_command();

// The changes as text, one line each ("64-bit protocol catalog: remove 000000000002, library
// missing: /x"), worded as a plan when `check` is set.
[[nodiscard]] std::string describe(const stack_repair& repair, bool check);

}  // namespace qmo::net_repair
