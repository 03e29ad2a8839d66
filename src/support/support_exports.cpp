// The exported support functions.
#include "base/boundary.h"
#include "pelbase/internal/host_interface.h"
#include "pelbase/support.h"
#include "support/support_package.h"
#include "sys/text/utf.h"
#include "sys/core/win_codes.h"

namespace {

using namespace qmo;

constexpr const char* kCategory = "support";
constexpr int32_t kNotImplemented = 120;

}  // namespace

// Each export runs its body inside boundary::guard under the "support" category, so an exception
// thrown below turns into an int32 return code instead of crossing the exported boundary.
PB_API int32_t basInitSupport(void) noexcept {
  return boundary::guard("basInitSupport", [] { return support::init_support(); }, kCategory);
}

PB_API int32_t basGenerateReportFile(const char16_t* package_path, uint32_t flags, int32_t use_password,
                                     const void* /*reserved*/) noexcept {
  return boundary::guard(
      "basGenerateReportFile",
      [&]() -> uint32_t {
        // A null or empty package path is refused before the session is reached, and any nonzero
        // use_password is passed on as true.
        if (!package_path || !*package_path) return sys::win::kInvalidParameter;
        return support::generate_report_file(package_path, flags, use_password != 0);
      },
      kCategory);
}

PB_API int32_t basGenerateSupportInfo(const char16_t* path, const char16_t* email, const char16_t* comment,
                                      const char16_t* subject, int32_t type) noexcept {
  return boundary::guard(
      "basGenerateSupportInfo",
      [&]() -> uint32_t {
        if (!path || !*path) return sys::win::kInvalidParameter;
        // Only the target path is converted to UTF-8; email, comment and subject go on as UTF-16
        // and may each be null.
        return support::write_support_info(sys::utf16_to_utf8(path), email, comment, subject, type);
      },
      kCategory);
}

PB_API int32_t basTerminateSupport(void) noexcept {
  return boundary::guard("basTerminateSupport", [] { return support::terminate_support(); }, kCategory);
}

PB_API int32_t basCleanSupport(void) noexcept {
  return boundary::guard("basCleanSupport", [] { return support::clean_support(); }, kCategory);
}

PB_API int32_t PackageAddFile(const char16_t* entry, const char16_t* source, const char16_t* folder,
                              int32_t copy_first) noexcept {
  return boundary::guard(
      "PackageAddFile",
      [&]() -> uint32_t {
        if (!entry || !*entry || !source || !*source) return sys::win::kInvalidParameter;
        // Entry and source must both be non-empty. A null folder becomes the empty prefix, so the
        // entry lands at the package root.
        return support::package_add_file(entry, sys::utf16_to_utf8(source), folder ? folder : u"", copy_first != 0);
      },
      kCategory);
}

// Both upload entries do no work and return kNotImplemented directly, without going through the
// guard.
PB_API int32_t basUploadSupportPackage(const char16_t*, const void*) noexcept { return kNotImplemented; }
PB_API int32_t basUploadSupportFiles(const char16_t*, const void*) noexcept { return kNotImplemented; }

PB_API int32_t pbhSupportProgress(uint64_t* entries, uint64_t* bytes_in, uint64_t* bytes_out,
                                  int32_t* running) noexcept {
  return boundary::guard(
      "pbhSupportProgress",
      [&]() -> uint32_t {
        // All four values come from one snapshot of the build counters. A null out-pointer is
        // skipped, and running is reported as 1 or 0.
        const support::build_progress p = support::progress();
        if (entries) *entries = p.entries;
        if (bytes_in) *bytes_in = p.bytes_in;
        if (bytes_out) *bytes_out = p.bytes_out;
        if (running) *running = p.running ? 1 : 0;
        return 0;
      },
      kCategory);
}
