// The host's interface: the submission container reader.
#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "base/boundary.h"
#include "pelbase/internal/host_interface.h"
#include "submit/container.h"
#include "sys/core/win_codes.h"

namespace {

// The C view is the first base, so the pointer handed out converts back to the whole object.
struct host_container : pbh_container {
  // Owns a copy of each record's raw value, still scrambled. The C records point into these
  // strings, which live until pbhFreeContainer.
  std::vector<std::string> values;
  // The array that records points to, in the same order and of the same size as values.
  std::vector<pbh_container_record> entries;
};

}  // namespace

PB_API int32_t pbhReadContainer(const char* path, pbh_container** container) noexcept {
  return qmo::boundary::guard("pbhReadContainer", [&]() -> uint32_t {
    // Nothing is written through a null out pointer. Once the pointer is known to be valid, it is
    // set to nullptr so that every later failure leaves the caller holding null.
    if (!container) return qmo::sys::win::kInvalidParameter;
    *container = nullptr;
    if (!path) return qmo::sys::win::kInvalidParameter;
    qmo::submit::container c;
    if (const uint32_t rc = qmo::submit::container::open(path, c); rc != 0) return rc;
    auto out = std::make_unique<host_container>();
    out->values.reserve(c.records().size());
    for (const auto& r : c.records()) {
      out->values.push_back(c.raw(r));
      pbh_container_record entry{};
      // Tags shorter than four characters leave the rest of entry.tag zeroed by the
      // value-initialisation.
      std::copy_n(r.tag.data(), std::min<size_t>(r.tag.size(), 4), entry.tag);
      entry.length = r.length;
      out->entries.push_back(entry);
    }
    // Values are pointed to once the vector of values no longer grows.
    for (size_t i = 0; i < out->entries.size(); ++i)
      out->entries[i].value = reinterpret_cast<const uint8_t*>(out->values[i].data());
    out->record_count = static_cast<uint32_t>(out->entries.size());
    out->records = out->entries.data();
    const auto matches = c.hash_matches();
    // Becomes 1 for a match, 0 for a mismatch, and -1 when HASH or DATA is missing or the digest
    // failed.
    out->hash_matches = matches ? (*matches ? 1 : 0) : -1;
    *container = out.release();
    return 0;
  });
}

PB_API void pbhFreeContainer(pbh_container* container) noexcept {
  (void)qmo::boundary::guard("pbhFreeContainer", [&] {
    // The cast back is valid only for pointers obtained from pbhReadContainer; deleting null does
    // nothing.
    delete static_cast<host_container*>(container);
    return 0;
  });
}

PB_API int32_t pbhUnscrambleContainerValue(uint8_t* bytes, uint32_t size) noexcept {
  return qmo::boundary::guard("pbhUnscrambleContainerValue", [&]() -> uint32_t {
    // A null buffer is accepted together with size 0, in which case the loop does nothing.
    if (!bytes && size > 0) return qmo::sys::win::kInvalidParameter;
    qmo::submit::container::unscramble(reinterpret_cast<char*>(bytes), size);
    return 0;
  });
}
