// Hooks through which initialisation reaches subsystems that live in their own modules or are
// optional in a process: the crash guard, the settings reader and the language loader. Each is set
// by its subsystem when it is part of the library; while unset, the step it serves does nothing
// (and succeeds), so initialisation keeps its order whatever is present.
#pragma once
#include <cstdint>
#include <string>

namespace qmo::base::links {

struct crash_guard_ops {
  bool (*is_installed)() = nullptr;
  // Installs the handler with the dump folder and the two arguments 1007 and 3; registers the
  // library's crash callback carrying `callback_flag`. Throws on failure.
  void (*install)(const std::u16string& dump_folder, uint32_t a, uint32_t b, bool callback_flag) = nullptr;
  void (*uninstall)() = nullptr;
  void (*use_full_dumps)() = nullptr;
  // A manual report (the first invalid parameter): writes a dump without stopping the process.
  void (*report_invalid_parameter)() = nullptr;
};

struct settings_ops {
  // Reads an integer setting of the product's settings ("avcfg://settings/<section>/<key>").
  int32_t (*read_int)(const char16_t* section, const char16_t* key, int32_t default_value) = nullptr;
};

struct language_ops {
  // basReinitLanguage: 0 or a code.
  int32_t (*reinit)(uint32_t flags) = nullptr;
  // Releases the loaded language module: 0 or the system error.
  int32_t (*release)() = nullptr;
};

crash_guard_ops& crash_guard() noexcept;
settings_ops& settings() noexcept;
language_ops& language() noexcept;

}  // namespace qmo::base::links
