// Scan areas on network drives.
#include <cstdlib>
#include <cstring>
#include <string>

#include "base/boundary.h"
#include "base/system_utils.h"
#include "pelbase/system.h"
#include "qmoCmnOS/qmoCmnOS.h"
#include "sys/core/win_codes.h"

namespace qmo::base {

namespace {

constexpr uint32_t kDriveRemote = 4;
constexpr uint32_t kDriveNoRewrite = 0x2;
constexpr uint32_t kNetworkNameChars = 260;

class file_layer_resolver final : public drive_resolver {
 public:
  uint32_t drive_root(const std::u16string& area, std::u16string& root, uint32_t& root_length, uint32_t& drive_type,
                      uint32_t& flags) const override {
    // A drive root is never longer than the area it was found in.
    std::u16string buffer(area.size() + 2, u'\0');
    uint32_t offset = 0;
    const uint32_t rc = dep_fsExtractDriveRoot(area.c_str(), buffer.data(), static_cast<uint32_t>(buffer.size()),
                                               &offset, &root_length, &drive_type, &flags);
    if (rc != 0) return rc;
    root.assign(buffer.c_str());
    return 0;
  }
  uint32_t network_name(const std::u16string& root, std::u16string& name) const override {
    char16_t buffer[kNetworkNameChars] = {};
    if (uint32_t rc = dep_fsGetRemoteName(root.c_str(), buffer, kNetworkNameChars); rc != 0) return rc;
    name.assign(buffer);
    return 0;
  }
};

}  // namespace

// Built once, on the first call; every caller shares this one stateless resolver.
const drive_resolver& file_layer_drive_resolver() {
  static const file_layer_resolver resolver;
  return resolver;
}

// Example: list "/mnt/n/a";"/tmp" where /mnt/n is a remote root (root_length 6) named //srv/share.
// The first entry becomes "//srv/share/a"; with its quotes and separator, the second is copied
// unchanged, and the function returns true.
bool expand_user_areas(std::u16string_view list, const drive_resolver& resolver, std::u16string& out) {
  out.clear();
  out.reserve(list.size());
  bool changed = false;
  size_t i = 0;
  while (i < list.size()) {
    // One entry: [opening quote] area [closing quote [";"]].
    std::u16string_view before, area, after;
    const size_t start = i;
    if (list[i] == u'"') {
      before = list.substr(i, 1);
      const size_t close = list.find(u'"', i + 1);
      // An opening quote with no closing quote takes the rest of the list as the area, with no
      // closing part to keep.
      if (close == std::u16string_view::npos) {
        area = list.substr(i + 1);
        i = list.size();
      } else {
        area = list.substr(i + 1, close - i - 1);
        size_t end = close + 1;
        if (end < list.size() && list[end] == u';') ++end;
        after = list.substr(close, end - close);
        i = end;
      }
    } else {
      // An entry that does not start with a quote takes everything left as one area, separators
      // and quotes included.
      area = list.substr(i);
      i = list.size();
    }

    const std::u16string area_text(area);
    std::u16string root, network;
    uint32_t root_length = 0, drive_type = 0, flags = 0;
    // The length check keeps area.substr(root_length) from throwing when a resolver reports more
    // than the area holds.
    if (!area_text.empty() && resolver.drive_root(area_text, root, root_length, drive_type, flags) == 0 &&
        drive_type == kDriveRemote && (flags & kDriveNoRewrite) == 0 && root_length <= area_text.size() &&
        resolver.network_name(root, network) == 0) {
      out.append(before);
      out.append(network);
      out.append(area.substr(root_length));
      out.append(after);
      changed = true;
    } else {
      // An entry that is not rewritten, or is empty, is copied exactly as it stood, quotes and ";"
      // included.
      out.append(list.substr(start, i - start));
    }
  }
  return changed;
}

}  // namespace qmo::base

using namespace qmo;

PB_API int32_t basExpandUserAreas(const char16_t* list, char16_t** result, uint32_t flags) noexcept {
  return boundary::guard("basExpandUserAreas", [&]() -> uint32_t {
    // Release mode only frees a list that an earlier call returned; it ignores `list`.
    if (flags & PB_AREAS_RELEASE) {
      if (!result) return sys::win::kBadArguments;
      std::free(*result);
      *result = nullptr;
      return 0;
    }
    if (result) *result = nullptr;
    if (!list) return sys::win::kBadArguments;
    std::u16string expanded;
    const bool changed = base::expand_user_areas(list, base::file_layer_drive_resolver(), expanded);
    // With PB_AREAS_NULL_WHEN_SAME, an unchanged list leaves *result null and still returns 0. A
    // null `result` only computes.
    if (!changed && (flags & PB_AREAS_NULL_WHEN_SAME)) return 0;
    if (result) {
      // malloc pairs with the std::free of the release mode, so a returned list must be given back
      // through this function.
      auto* copy = static_cast<char16_t*>(std::malloc((expanded.size() + 1) * sizeof(char16_t)));
      if (!copy) return sys::win::kNotEnoughMemory;
      std::memcpy(copy, expanded.data(), expanded.size() * sizeof(char16_t));
      copy[expanded.size()] = 0;
      *result = copy;
    }
    return 0;
  });
}
