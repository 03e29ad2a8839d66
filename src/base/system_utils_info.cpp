// Memory figures, the browser engine version, boot-time scan scheduling and installed components.
#include <limits>
#include <string>

#include "base/boundary.h"
#include "base/product.h"
#include "base/system_utils.h"
#include "pelbase/system.h"
#include "qmoEngLdr/qmoEngLdr.h"
#include "sys/machine/memory.h"
#include "sys/registry/registry_store.h"
#include "sys/core/win_codes.h"

namespace qmo::base {

namespace {

// Blanks are the space and the units tab through carriage return (tab, newline, vertical tab, form
// feed, carriage return), the same set isspace accepts in the C locale.
bool is_space(char16_t c) { return c == u' ' || (c >= u'\t' && c <= u'\r'); }

// One "%d": blanks, an optional sign, then at least one digit.
bool scan_int(std::u16string_view text, size_t& i, int32_t& value) {
  while (i < text.size() && is_space(text[i])) ++i;
  bool negative = false;
  // The sign is consumed before any digit is seen, so a lone "-" or "+" still fails at the digit
  // check below.
  if (i < text.size() && (text[i] == u'+' || text[i] == u'-')) negative = text[i++] == u'-';
  const size_t start = i;
  int64_t v = 0;
  while (i < text.size() && text[i] >= u'0' && text[i] <= u'9') {
    v = v * 10 + (text[i++] - u'0');
    // The running value may reach one past INT32_MAX because "-2147483648" needs it; anything
    // larger fails at once, so the 64-bit value can never overflow however many digits follow.
    if (v > static_cast<int64_t>(std::numeric_limits<int32_t>::max()) + 1) return false;
  }
  // No digits after the optional blanks and sign: text such as ".5" or "-" is not a number.
  if (i == start) return false;
  v = negative ? -v : v;
  // Example: "2147483648" survives the digit loop at exactly INT32_MAX + 1 but fails here, while
  // "-2147483648" becomes INT32_MIN and passes.
  if (v > std::numeric_limits<int32_t>::max() || v < std::numeric_limits<int32_t>::min()) return false;
  value = static_cast<int32_t>(v);
  return true;
}

// Reads one value into the 32-byte buffer the original gives each read.
uint32_t read_version_value(const std::u16string& key, std::u16string_view name, sys::reg::view v,
                            sys::reg::value& out) {
  // A non-zero registry result is passed on unchanged so the caller can try its next value name.
  if (uint32_t rc = sys::reg::read_value(sys::reg::hive::local_machine, key, name, out, v); rc != 0) return rc;
  // An oversized value is reported as more-data rather than accepted, so the caller moves on to
  // the next name.
  if (out.data.size() > 32) return sys::win::kMoreData;
  return 0;
}

// Each call creates its own loader handle, loads the scheduling module, runs one operation and
// closes the handle, so nothing outlives a call. A handle that cannot be made is reported as
// not-enough-memory, and a failed load returns the loader's own code after closing.
int32_t run_bts(uint32_t operation, const void* params, uint32_t size, uint32_t* scheduled) {
  void* handle = nullptr;
  if (avldrCreateHandle(&handle) != 0 || !handle) return static_cast<int32_t>(sys::win::kNotEnoughMemory);
  if (int32_t rc = avldrLoadModule(handle, AVLDR_MODULE_SCHEDULING); rc != 0) {
    (void)avldrCloseModule(handle);
    return rc;
  }
  const int32_t rc = BtsSchedule(handle, operation, params, size, scheduled);
  (void)avldrCloseModule(handle);
  return rc;
}

}  // namespace

// Accepts three integers joined by dots, each allowed blanks and a sign before it but nothing
// between it and its dot; text after the third number is ignored. Example: "11.0.22621" gives 11,
// 0 and 22621, while "11.0" fails for lack of a second dot. The outputs are written only on
// success.
uint32_t parse_version_triple(std::u16string_view text, int32_t& major, int32_t& minor, int32_t& build) {
  size_t i = 0;
  int32_t a = 0, b = 0, c = 0;
  if (!scan_int(text, i, a) || i >= text.size() || text[i++] != u'.') return sys::win::kInvalidData;
  if (!scan_int(text, i, b) || i >= text.size() || text[i++] != u'.') return sys::win::kInvalidData;
  if (!scan_int(text, i, c)) return sys::win::kInvalidData;
  major = a;
  minor = b;
  build = c;
  return 0;
}

}  // namespace qmo::base

using namespace qmo;

// Returns available physical memory, or 0 when the status query fails, which is also the guard's
// fallback; either out pointer may be null and is then skipped.
PB_API uint64_t basGetPhysMemoryStatus(uint64_t* total_physical, uint64_t* user_address_range) noexcept {
  return boundary::guard_value<uint64_t>("basGetPhysMemoryStatus", 0, [&]() -> uint64_t {
    sys::memory_figures figures;
    if (sys::memory_status(figures) != 0) return 0;
    if (total_physical) *total_physical = figures.total_physical;
    if (user_address_range) *user_address_range = sys::user_address_range();
    return figures.available_physical;
  });
}

PB_API int32_t basGetIeVersion(uint32_t* major, uint32_t* minor, uint32_t* build, bool view_64bit) noexcept {
  return boundary::guard("basGetIeVersion", [&]() -> uint32_t {
    if (!major || !minor || !build) return sys::win::kInvalidParameter;
    const std::u16string key = u"Software\\Microsoft\\Internet Explorer";
    const auto view = view_64bit ? sys::reg::view::wow64_64 : sys::reg::view::wow64_32;
    sys::reg::value value;
    uint32_t rc = sys::win::kFileNotFound;
    // Names are tried in this order and the first successful read wins, so "svcVersion" is
    // preferred over "Version"; when all fail, rc holds the last failure.
    for (const char16_t* name : {u"svcVersion", u"svcUpdateVersion", u"Version"}) {
      rc = base::read_version_value(key, name, view, value);
      if (rc == 0) break;
    }
    if (rc != 0) return rc;
    // Only a string value is parsed; any other registry type is invalid data even when it was
    // read.
    if (value.type != sys::reg::REG_SZ) return sys::win::kInvalidData;
    const auto text = value.text();
    int32_t a = 0, b = 0, c = 0;
    if (!text || base::parse_version_triple(*text, a, b, c) != 0) return sys::win::kInvalidData;
    *major = static_cast<uint32_t>(a);
    *minor = static_cast<uint32_t>(b);
    *build = static_cast<uint32_t>(c);
    return 0;
  });
}

PB_API int32_t basScheduleBts(const PB_BTS_PARAMETERS* parameters) noexcept {
  return boundary::guard("basScheduleBts", [&]() -> int32_t {
    // A null parameter block is allowed and is passed on with size 0; a non-null one must declare
    // at least the size of the structure it claims to be.
    if (parameters && parameters->size < sizeof(PB_BTS_PARAMETERS))
      return static_cast<int32_t>(sys::win::kInvalidParameter);
    return base::run_bts(BTS_OPERATION_SCHEDULE, parameters, parameters ? parameters->size : 0, nullptr);
  });
}

PB_API int32_t basUnscheduleBts(void) noexcept {
  return boundary::guard("basUnscheduleBts", [&]() -> int32_t {
    return base::run_bts(BTS_OPERATION_UNSCHEDULE, nullptr, 0, nullptr);
  });
}

PB_API bool basIsScheduledBts(void) noexcept {
  return boundary::guard_value("basIsScheduledBts", false, [&]() -> bool {
    uint32_t scheduled = 0;
    // The answer is true exactly when the query operation returns 0.
    return base::run_bts(BTS_OPERATION_QUERY, nullptr, 0, &scheduled) == 0;
  });
}

PB_API int32_t basIsComponentInstalled(const char16_t* component) noexcept {
  return boundary::guard_value("basIsComponentInstalled", int32_t{0}, [&]() -> int32_t {
    // A null or empty name answers 0 without asking the product.
    if (!component || !*component) return 0;
    return product::is_component_installed(component) ? 1 : 0;
  });
}
