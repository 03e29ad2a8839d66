// The ZIP reader on arbitrary bytes. Beyond not crashing: what it accepts holds only entry names, each
// given once, within the bound on content, and writing those entries again gives an archive that reads
// back to the same entries; the streaming form gives the same entries in pieces of at most 64 KiB and
// nothing past a declared size.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "sys/archive/zip.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace zip = qmo::sys::zip;
  constexpr uint64_t kBound = 1 << 20;  // keeps each run small; the check is the same as at 1 GiB
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  std::vector<zip::entry> entries;
  uint32_t rc = zip::read_archive(bytes, entries, kBound);
  if (rc != 0) {
    if (rc != 1392 || !entries.empty()) std::abort();
    return 0;
  }
  struct checker final : zip::entry_visitor {
    const std::vector<zip::entry>* expected = nullptr;
    size_t index = 0;
    uint64_t declared = 0;
    std::string got;
    uint32_t begin(const zip::entry_info& e) override {
      if (index >= expected->size() || (*expected)[index].name != e.name || (*expected)[index].folder != e.folder)
        std::abort();
      declared = e.size;
      got.clear();
      return 0;
    }
    uint32_t content(std::string_view piece) override {
      if (piece.empty() || piece.size() > 64 * 1024) std::abort();
      got.append(piece);
      if (got.size() > declared) std::abort();
      return 0;
    }
    uint32_t end() override {
      if (got != (*expected)[index].content) std::abort();
      ++index;
      return 0;
    }
  } streamed;
  streamed.expected = &entries;
  if (zip::read_archive(bytes, streamed, kBound) != 0 || streamed.index != entries.size()) std::abort();
  std::set<std::string> names;
  uint64_t total = 0;
  std::string again;
  zip::writer w([&](std::string_view b) {
    again.append(b);
    return 0u;
  });
  for (const zip::entry& e : entries) {
    if (zip::entry_name(e.name) != e.name || !names.insert(e.name).second) std::abort();
    total += e.content.size();
    if (!e.folder && w.add(e.name, e.content) != 0) std::abort();
  }
  if (total > kBound || w.finish() != 0) std::abort();
  std::vector<zip::entry> reread;
  if (zip::read_archive(again, reread, kBound) != 0) std::abort();
  size_t i = 0;
  for (const zip::entry& e : entries) {
    if (e.folder) continue;
    if (i >= reread.size() || reread[i].name != e.name || reread[i].content != e.content) std::abort();
    ++i;
  }
  if (i != reread.size()) std::abort();
  return 0;
}
