#include <cstdio>
#include <filesystem>

#include "base/log.h"
#include "base/product.h"
#include "base/settings.h"
#include "base/text.h"
#include "submit/filters.h"
#include "submit/submit_internal.h"
#include "sys/errors.h"
#include "sys/machine_root.h"

namespace qmo::submit {

bool should_submit(uint32_t kind) {
  const uint32_t value = filter_value(kind);
  if (value <= 1) return value == 1;
  return in_fraction(value);
}

uint32_t ensure_folder(const std::u16string& folder) {
  std::error_code ec;
  std::filesystem::create_directories(to_narrow(folder), ec);
  return ec ? sys::win_error_from_errno(ec.value()) : 0;
}

uint32_t count_spool_files(const std::u16string& folder) {
  uint32_t n = 0;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(to_narrow(folder), ec)) {
    std::error_code type_ec;
    if (!entry.is_directory(type_ec)) ++n;
  }
  return n;
}

facts installation_facts() {
  facts f;
  try {
    const product::product_information info = product::collect_product_information();
    f.install_guid = info.install_guid;
    f.hardware_id = info.hardware_id;
  } catch (const std::exception&) {
  }
  try {
    std::u16string channel;
    if (settings::read_common_config_text(u"VersionType", channel) == 0) f.channel = channel.substr(0, 16);
  } catch (const std::exception&) {
  }
  return f;
}

folders submit_folders() {
  folders f;
  f.system = "/usr";
  f.program_files = sys::under_root("/opt");
  std::string profile;
  if (sys::platform_known_folder(sys::kCsidlProfile, profile) == 0) f.profile = profile;
  return f;
}

void log_event(std::u16string_view templ, std::u16string_view first, std::u16string_view second) {
  std::u16string text(templ);
  for (auto [mark, insert] : {std::pair{u"%1", first}, std::pair{u"%2", second}}) {
    const size_t at = text.find(mark);
    if (at != std::u16string::npos) text.replace(at, 2, insert);
  }
  log::write(log::error, log::kCategoryBase, std::u16string_view(text));
}

void log_failure(std::u16string_view recorded_name, uint32_t code) {
  char formatted[32];
  snprintf(formatted, sizeof formatted, "%016llX", static_cast<unsigned long long>(code));
  log_event(u"basSubmitFile failed! on file %1 with error %2", recorded_name, to_wide(formatted));
}

void signal_spool_sender() {}

}  // namespace qmo::submit
