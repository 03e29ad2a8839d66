/*
 * Implements the loader's C interface on top of per-type handle tables for loader, engine and work
 * handles, and each entry point checks that its handle is live before acting. A loader handle
 * records its loaded modules as bits. BtsSchedule needs the scheduling module and stores, removes
 * or queries a boot-scan schedule in the registry. avworkInitialize needs the archives module and
 * gives out the work handles that the file and archive calls require. An engine handle holds only
 * its state file path, and each information query re-reads and parses that file. Most work runs
 * inside guarded, which turns exceptions into error codes.
 */
#include "qmoEngLdr.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "archive.h"
#include "build_config.h"
#include "engine_state.h"
#include "handle_table.h"
#include "qmo/entry_guard.h"
#include "qmoCmnBS.h"
#include "sys/core/errors.h"
#include "sys/files/file_io.h"
#include "sys/registry/registry_store.h"
#include "sys/text/utf.h"
#include "sys/core/win_codes.h"
#include "sys/archive/zip.h"

namespace win = qmo::sys::win;
namespace reg = qmo::sys::reg;

namespace {

// Windows codes are 32-bit unsigned values; the cast gives the int32_t that the C entry points
// return.
int32_t code(uint32_t c) { return static_cast<int32_t>(c); }

// The suite's entry guard with this library's answers: 8 for an allocation failure, 1359 otherwise.
template <typename F>
int32_t guarded(const char* entry, F&& fn) noexcept {
  return qmo::suite::guarded<int32_t>(entry, code(win::kNotEnoughMemory), code(win::kInternalError),
                                      std::forward<F>(fn));
}

struct loader {
  uint64_t modules = 0;  // bit n: module 32 + n loaded
};

struct engine {
  std::string state_path;
};

struct work_context {
  uint32_t flags = 0;
};

// The live handles of each kind. Never destroyed: a handle may be closed from an at-exit action of
// the caller.
template <typename T>
qmo::engldr::handle_table<T>& handles() {
  // One table exists per handle kind, created on first use; initialising a function-local static
  // is thread-safe in C++11.
  static auto* t = new qmo::engldr::handle_table<T>;
  return *t;
}

bool module_known(uint32_t module) {
  return module == AVLDR_MODULE_ARCHIVES || module == AVLDR_MODULE_SCHEDULING;
}

// The bit index is the module's distance from AVLDR_MODULE_ARCHIVES; it is only called with
// modules that module_known accepts or with the named constants.
uint64_t module_bit(uint32_t module) { return uint64_t{1} << (module - AVLDR_MODULE_ARCHIVES); }

const std::u16string& boot_scan_key() {
  static const std::u16string key = qmo::sys::utf8_to_utf16(PELBASE_PRODUCT_REGKEY "\\BootScan");
  return key;
}

// A missing key or value is success with scheduled false; only a DWORD equal to 1 counts as
// scheduled, and any other type or value reads as not scheduled.
uint32_t query_schedule(bool& scheduled) {
  reg::value val;
  uint32_t rc = reg::read_value(reg::hive::local_machine, boot_scan_key(), u"Scheduled", val);
  if (rc == win::kFileNotFound) {
    scheduled = false;
    return 0;
  }
  if (rc != 0) return rc;
  std::optional<uint32_t> flag = val.dword_value();
  scheduled = flag && *flag == 1;
  return 0;
}

uint32_t store_schedule(const void* params, uint32_t size) {
  // A zero-size schedule still passes a non-null pointer for the binary value, so it points at
  // this static byte with length 0.
  static const unsigned char kNothing = 0;
  // Both values are written under one transaction, and commit is reached only when both writes
  // succeeded; otherwise the first failure's code is returned.
  reg::transaction tx(reg::hive::local_machine);
  if (tx.status() != 0) return tx.status();
  uint32_t rc = reg::write_value(reg::hive::local_machine, boot_scan_key(), u"Parameters",
                                 reg::value::binary(size ? params : &kNothing, size));
  if (rc == 0) {
    rc = reg::write_value(reg::hive::local_machine, boot_scan_key(), u"Scheduled", reg::value::dword(1));
  }
  return rc == 0 ? tx.commit() : rc;
}

uint32_t remove_schedule() {
  // Nothing stored means nothing to undo; checking first also avoids creating a store just to delete.
  uint32_t rc = reg::key_exists(reg::hive::local_machine, boot_scan_key());
  if (rc == win::kFileNotFound) return 0;
  if (rc != 0) return rc;
  // One statement removes both values at once, so no reader sees half a schedule.
  rc = reg::delete_tree(reg::hive::local_machine, boot_scan_key());
  // A key removed by someone else between the check and the delete still counts as success.
  return rc == win::kFileNotFound ? 0 : rc;
}

// Reads the state file into the parser. 0, or the code of the failure.
uint32_t read_state(const std::string& path, qmo::engldr::engine_state& out) {
  qmo::sys::unique_fd fd;
  qmo::sys::file_facts facts;
  // A path that leads to no file is 2, whichever level of it is missing.
  if (uint32_t rc = qmo::sys::open_for_reading(path, fd, facts); rc != 0)
    return rc == win::kPathNotFound ? win::kFileNotFound : rc;
  // A folder, device or other non-regular file at the path is refused before any parsing.
  if (facts.kind != qmo::sys::file_kind::regular) return win::kInvalidData;
  qmo::engldr::engine_state_parser parser;
  // The file is fed to the parser chunk by chunk, so memory follows the parser's line limit rather
  // than the file's size.
  const uint32_t rc = qmo::sys::read_chunks(fd.get(), [&parser](std::string_view piece) {
    parser.feed(piece.data(), piece.size());
    return 0u;
  });
  // When reading fails part way, out keeps its previous value instead of a partial parse.
  if (rc == 0) out = parser.finish();
  return rc;
}

// The state path of a live engine handle; false when the handle is not live.
bool engine_path(void* handle, std::string& path) {
  // The path is copied out under the table lock, so the file read afterwards happens without the
  // lock, and a concurrent close cannot free the string while it is in use.
  return handles<engine>().with(handle, [&](const engine& e) { path = e.state_path; return true; }).has_value();
}

// The current state of a live engine. 0, 6 for a handle that is not live, or the code of reading.
uint32_t engine_state_of(void* handle, qmo::engldr::engine_state& state) {
  std::string path;
  if (!engine_path(handle, path)) return win::kInvalidHandle;
  return read_state(path, state);
}

bool work_live(void* work) { return handles<work_context>().contains(work); }

// A UTF-16 path as UTF-8; false when it holds a lone surrogate, which would otherwise be replaced and
// name some other file.
bool to_utf8(std::u16string_view text, std::string& out) {
  out = qmo::sys::utf16_to_utf8(text);
  return qmo::sys::utf8_to_utf16(out) == text;
}

}  // namespace

extern "C" {

int32_t avldrCreateHandle(void** handle) {
  // *handle is set to null before the guarded work, so a failed call leaves the caller with null
  // rather than an old value.
  if (!handle) return code(win::kInvalidParameter);
  *handle = nullptr;
  return guarded(__func__, [&] {
    *handle = handles<loader>().add(std::make_unique<loader>());
    return 0;
  });
}

int32_t avldrLoadModule(void* handle, uint32_t module) {
  // The module bit is set inside with(), so the update happens under the table lock; an unknown
  // module gives kFileNotFound and a dead handle gives kInvalidHandle.
  std::optional<int32_t> rc = handles<loader>().with(handle, [&](loader& l) {
    if (!module_known(module)) return code(win::kFileNotFound);
    l.modules |= module_bit(module);
    return 0;
  });
  return rc.value_or(code(win::kInvalidHandle));
}

int32_t avldrCloseModule(void* handle) {
  return handles<loader>().remove(handle) ? 0 : code(win::kInvalidHandle);
}

int32_t BtsSchedule(void* handle, uint32_t operation, const void* params, uint32_t params_size,
                    uint32_t* scheduled) {
  // The module bits are copied out under the lock; the registry work below does not hold the
  // table.
  std::optional<uint64_t> modules = handles<loader>().with(handle, [](const loader& l) { return l.modules; });
  if (!modules) return code(win::kInvalidHandle);
  if (!(*modules & module_bit(AVLDR_MODULE_SCHEDULING))) return code(win::kNotReady);
  switch (operation) {
    case BTS_OPERATION_SCHEDULE:
      // A null params pointer is allowed only with size 0, and the size may not exceed
      // BTS_MAX_PARAMETERS_SIZE.
      if ((!params && params_size != 0) || params_size > BTS_MAX_PARAMETERS_SIZE) {
        return code(win::kInvalidParameter);
      }
      break;
    case BTS_OPERATION_UNSCHEDULE:
      break;
    case BTS_OPERATION_QUERY:
      if (!scheduled) return code(win::kInvalidParameter);
      break;
    default:
      return code(win::kInvalidParameter);
  }
  return guarded(__func__, [&] {
    uint32_t rc = 0;
    bool now = false;
    if (operation == BTS_OPERATION_SCHEDULE) {
      rc = store_schedule(params, params_size);
      now = true;
    } else if (operation == BTS_OPERATION_UNSCHEDULE) {
      rc = remove_schedule();
    } else {
      rc = query_schedule(now);
    }
    if (rc != 0) return code(rc);
    // The scheduled pointer is optional for schedule and unschedule; it reads 1 after a schedule
    // and 0 after an unschedule.
    if (scheduled) *scheduled = now ? 1 : 0;
    // Callers of the query read only the result, so "not scheduled" must not look like success.
    if (operation == BTS_OPERATION_QUERY && !now) return code(win::kFileNotFound);
    return 0;
  });
}

int32_t avldrOpenEngine(void** engine_handle) {
  if (!engine_handle) return code(win::kInvalidParameter);
  *engine_handle = nullptr;
  // Each successful open calls cmnbInit once and is paired with exactly one cmnbFree, either here
  // when creating the handle fails or in avldrCloseEngine.
  int32_t rc = cmnbInit(false);
  if (rc != 0) return rc;
  rc = guarded(__func__, [&] {
    auto e = std::make_unique<engine>();
    // The path is fixed when the engine opens, and every later query re-reads this file, so the
    // answers follow the file's current contents.
    e->state_path = qmo::sys::utf16_to_utf8(fsGetNorveDataPath()) + "/engine/engine.ini";
    *engine_handle = handles<engine>().add(std::move(e));
    return 0;
  });
  if (rc != 0) cmnbFree(0);
  return rc;
}

int32_t avldrCloseEngine(void* engine_handle) {
  // cmnbFree runs only when a live handle was removed, so closing the same handle twice frees only
  // once.
  if (!handles<engine>().remove(engine_handle)) return code(win::kInvalidHandle);
  cmnbFree(0);
  return 0;
}

int32_t avldrGetEngineInformation(void* engine_handle, uint32_t* definitions_version) {
  // The output is cleared before the handle is checked, so any failure, including a dead handle,
  // leaves 0 behind.
  if (!definitions_version) return code(win::kInvalidParameter);
  *definitions_version = 0;
  return guarded(__func__, [&] {
    qmo::engldr::engine_state state;
    if (const uint32_t rc = engine_state_of(engine_handle, state); rc != 0) return code(rc);
    *definitions_version = state.definitions_version.value_or(0);
    return 0;
  });
}

int32_t avscanGetPulsesInfo(void* engine_handle, avscanPulsesInfo* info) {
  if (!info) return code(win::kInvalidParameter);
  // info is zeroed even when the handle is dead, and any counter missing from the file stays 0 on
  // success.
  std::memset(info, 0, sizeof *info);
  return guarded(__func__, [&] {
    qmo::engldr::engine_state state;
    if (const uint32_t rc = engine_state_of(engine_handle, state); rc != 0) return code(rc);
    using namespace qmo::engldr;
    info->scan_pulses = state.pulses[kScanPulses].value_or(0);
    info->update_pulses = state.pulses[kUpdatePulses].value_or(0);
    info->file_hits = state.pulses[kFileHits].value_or(0);
    info->mail_hits = state.pulses[kMailHits].value_or(0);
    info->web_hits = state.pulses[kWebHits].value_or(0);
    info->other_hits = state.pulses[kOtherHits].value_or(0);
    return 0;
  });
}

int32_t avworkInitialize(void* handle, uint32_t mode, uint32_t flags, void** work) {
  // Unlike the other entry points, the handle is checked before the parameters: a dead loader
  // handle gives kInvalidHandle even when work is null.
  if (work) *work = nullptr;
  return guarded(__func__, [&] {
    std::optional<uint64_t> modules = handles<loader>().with(handle, [](const loader& l) { return l.modules; });
    if (!modules) return code(win::kInvalidHandle);
    if (!(*modules & module_bit(AVLDR_MODULE_ARCHIVES))) return code(win::kNotReady);
    if (!work || mode != AVWORK_MODE_ARCHIVES) return code(win::kInvalidParameter);
    *work = handles<work_context>().add(std::make_unique<work_context>(work_context{flags}));
    return 0;
  });
}

int32_t avworkClose(void* work) {
  return handles<work_context>().remove(work) ? 0 : code(win::kInvalidHandle);
}

bool avfilesFileExistsS(void* work, const char16_t* path) {
  // The result is a bool, so a dead work handle, a null path, a lone surrogate or an exception all
  // read as the file not existing.
  if (!path || !work_live(work)) return false;
  return qmo::suite::guarded<bool>(__func__, false, false, [&] {
    std::string p;
    return to_utf8(path, p) && qmo::engldr::regular_file_exists(p);
  });
}

int32_t avfilesPackArchiveS(void* work, uint32_t kind, const char16_t* archive, const char16_t* base_folder,
                            const char16_t* relative_paths) {
  if (!work_live(work)) return code(win::kInvalidHandle);
  if (!archive || !base_folder || !relative_paths || kind != AVFILES_ARCHIVE_ZIP) return code(win::kInvalidParameter);
  return guarded(__func__, [&] {
    std::string archive_path;
    std::string base;
    if (!to_utf8(archive, archive_path) || !to_utf8(base_folder, base) || archive_path.empty() || base.empty()) {
      return code(win::kInvalidParameter);
    }
    std::vector<std::string> names;
    std::set<std::string> seen;
    // relative_paths is a run of null-terminated strings ended by an empty one; for example,
    // "a\0b\0\0" gives two names. Each string is normalised by entry_name, and a name already seen
    // after normalising is refused.
    for (const char16_t* p = relative_paths; *p; p += qmo::sys::u16_length(p) + 1) {
      std::string utf8;
      if (!to_utf8(p, utf8)) return code(win::kInvalidParameter);
      std::optional<std::string> name = qmo::sys::zip::entry_name(utf8);
      if (!name || !seen.insert(*name).second) return code(win::kInvalidParameter);
      names.push_back(std::move(*name));
    }
    return code(qmo::engldr::pack_archive(archive_path, base, names));
  });
}

int32_t avfilesUnpackArchiveLimitS(void* work, const char16_t* archive, const char16_t* target_folder,
                                   uint64_t max_bytes, const char16_t* only_paths) {
  if (!work_live(work)) return code(win::kInvalidHandle);
  if (!archive || !target_folder) return code(win::kInvalidParameter);
  return guarded(__func__, [&] {
    std::string archive_path;
    std::string target;
    if (!to_utf8(archive, archive_path) || !to_utf8(target_folder, target) || archive_path.empty() || target.empty()) {
      return code(win::kInvalidParameter);
    }
    std::vector<std::string> only;
    // A null only_paths means all entries, and duplicates are accepted here. A non-null list whose
    // first string is empty gives an empty selection, so every entry is checked but none is
    // written.
    for (const char16_t* p = only_paths; p && *p; p += qmo::sys::u16_length(p) + 1) {
      std::string utf8;
      if (!to_utf8(p, utf8)) return code(win::kInvalidParameter);
      std::optional<std::string> name = qmo::sys::zip::entry_name(utf8);
      if (!name) return code(win::kInvalidParameter);
      only.push_back(std::move(*name));
    }
    // max_bytes is clamped to kMaxUnpackedTotal, so a larger limit from the caller has no effect.
    return code(qmo::engldr::unpack_archive(archive_path, target, std::min(max_bytes, qmo::sys::zip::kMaxUnpackedTotal),
                                            only_paths ? &only : nullptr));
  });
}

int32_t avfilesUnpackArchiveS(void* work, const char16_t* archive, const char16_t* target_folder) {
  // Uses the full default limit and no selection, so every entry is restored.
  return avfilesUnpackArchiveLimitS(work, archive, target_folder, qmo::sys::zip::kMaxUnpackedTotal, nullptr);
}

}  // extern "C"
