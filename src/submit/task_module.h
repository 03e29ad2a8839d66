// The suite's task module "pelTask.so", when a process has it loaded, tells where a file was
// downloaded from. The library never loads it; it only asks a module that is already there.
#pragma once
#include <cstdint>

namespace qmo::submit {

inline constexpr char kTaskModule[] = "pelTask.so";
inline constexpr char kFileUrlExport[] = "tskGetFileUrlAndHash";
inline constexpr uint32_t kUrlChars = 1024;
inline constexpr uint32_t kSourceInMemory = 0x20;

// tskGetFileUrlAndHash(path, handle, data, size, url, url_capacity, url_kind, source_kind):
// the source is the open file `handle` (source_kind 0), or `data`/`size` in memory (source_kind
// 0x20). Writes the address, zero-terminated, and its kind; a result other than 0 means there is no
// address.
using file_url_fn = int32_t (*)(const char16_t* path, intptr_t handle, const void* data, uint64_t size,
                                char16_t* url, uint32_t url_capacity, uint32_t* url_kind, uint32_t source_kind);

}  // namespace qmo::submit
