/*
 * Answers the questions a submission puts to the system outside its container. These are whether a
 * filter lets a kind of submission through, creating and counting spool folders, reading the
 * installation's identifiers and channel, the fixed folders behind the location flags, writing
 * event-log entries and waking the spool sender. The functions share no state, and each can be
 * called on its own in any order. Failures are either returned as codes or leave fields empty;
 * they are not thrown.
 */
#include <cstdio>
#include <filesystem>

#include "base/boundary.h"
#include "base/log.h"
#include "pelbase/notify.h"
#include "pelbase/system.h"
#include "qmoCmnBS/qmoCmnBS.h"
#include "submit/container.h"
#include "base/product.h"
#include "base/settings_access.h"
#include "base/text.h"
#include "submit/filters.h"
#include "submit/submit_internal.h"
#include "sys/core/errors.h"
#include "sys/files/machine_root.h"
#include "sys/sync/shared_objects.h"

namespace qmo::submit {

bool should_submit(uint32_t kind) {
  // A filter value of 0 or 1 is a plain no or yes, so 0 gives false and 1 gives true. Any larger
  // value, such as 5, is passed to in_fraction, which decides.
  const uint32_t value = filter_value(kind);
  if (value <= 1) return value == 1;
  return in_fraction(value);
}

uint32_t ensure_folder(const std::u16string& folder) {
  return static_cast<uint32_t>(basValidatePath(folder.c_str(), true));
}

uint32_t count_spool_files(const std::u16string& folder) {
  uint32_t n = 0;
  std::error_code ec;
  // The error_code overload does not throw. If the folder cannot be opened, the loop never runs
  // and the count is 0.
  for (const auto& entry : std::filesystem::directory_iterator(to_narrow(folder), ec)) {
    std::error_code type_ec;
    // An entry whose type cannot be read answers false here, so it is counted as a file.
    if (!entry.is_directory(type_ec)) ++n;
  }
  return n;
}

// A fact that cannot be read is left out of the container; the submission still goes.
facts installation_facts() {
  facts f;
  (void)boundary::tolerate("Reading the installation facts of a submission", [&] {
    const product::product_information info = product::collect_product_information();
    f.install_guid = info.install_guid;
    f.hardware_id = info.hardware_id;
  });
  (void)boundary::tolerate("Reading the channel of a submission", [&] {
    std::u16string channel;
    if (settings::read_common_config_text(u"VersionType", channel) == 0) {
      // At most 16 characters are kept, and a shorter value is kept whole. has_channel is set even
      // when the read value is empty.
      f.channel = channel.substr(0, 16);
      f.has_channel = true;
    }
  });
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
  // Event type -1, as the original wrote these entries.
  (void)basLogEvent2(std::u16string(templ).c_str(), std::u16string(first).c_str(), std::u16string(second).c_str(), 0,
                     0, 0xFFFFFFFFu);
}

void log_failure(std::u16string_view recorded_name, uint32_t code) {
  char formatted[32];
  // The code is written as 16 upper-case hex digits with zero padding, so 5 becomes
  // "0000000000000005".
  snprintf(formatted, sizeof formatted, "%016llX", static_cast<unsigned long long>(code));
  log_event(u"basSubmitFile failed! on file %1 with error %2", recorded_name, to_wide(formatted));
}

void signal_spool_sender() {
  // The sender creates its event; when none is running there is nobody to wake, and the container
  // waits in the spool for the next scan.
  QSEC_HANDLE event = secOpenSharedEvent(kSpoolEventHigh, kSpoolEventLow, nullptr);
  // A failed open means no sender has created the event, so there is nothing to signal or close.
  if (!event) return;
  (void)sys::set_event(reinterpret_cast<sys::shared_object*>(event));
  // The handle is closed right after the signal, so no handle is kept between submissions.
  secCloseHandle(event);
}

}  // namespace qmo::submit
