// The process-wide named-object registry.
//
// Modules of the suite that are loaded into one process share single objects (the mutex around the
// network library's global initialisation, the process watcher) by name. Every module carries its own
// copy of this code, yet all copies reach one registry per process, which no module owns:
//
//   - The registry is published in the process slot "{9C7565A2-47C2-4869-B388-8C7F9AD8E577}"
//     (sys/process/process_slot.h). The first module that needs it builds it and publishes it; a
//     module that loses that race releases its own and takes the published one. Each module keeps
//     the address in a static after the first lookup. No retries or pauses are needed: a slot
//     becomes visible whole.
//   - Its memory (the lock, the entry table) comes from the host's allocation connector when the main
//     executable exports both
//       void* qmo_process_storage_allocate_connector(void* heap, uint32_t flags, size_t size);
//       void  qmo_process_storage_deallocate_connector(void* heap, uint32_t flags, void* block);
//     (heap is passed as nullptr and flags as 0; blocks must be aligned for any fundamental type; a
//     result of the deallocation connector is ignored), else from the ordinary heap. An executable
//     that exports only one of the two gets the ordinary heap for both.
//   - An entry holds the name (narrow text, compared byte for byte), the run-time type name of the
//     stored object (typeid(T).name(), which is the same text in every module for the same type) and
//     the object pointer. Lookups and insertions run under the registry's lock.
//
// Lifetime: the registry, its entries and every stored object live until the process ends; nothing is
// ever removed or destroyed. A stored object whose code lives in a module (virtual functions, a
// non-inline destructor) must not be used after that module is unloaded; store objects whose code
// every user carries (a mutex, an atomic counter) or that come from a module that stays loaded.
// A forked child keeps its copy of the parent's registry and objects.
//
// Thread-safety: every function may be called from any thread of any module at any time.
#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string_view>
#include <type_traits>
#include <typeinfo>
#include <utility>

namespace qmo::process_storage {

using allocate_connector = void* (*)(void* heap, uint32_t flags, std::size_t size);
using deallocate_connector = void (*)(void* heap, uint32_t flags, void* block);
inline constexpr char kAllocateConnectorName[] = "qmo_process_storage_allocate_connector";
inline constexpr char kDeallocateConnectorName[] = "qmo_process_storage_deallocate_connector";

// Name of the process slot that holds the registry's address.
inline constexpr char kRegistrySlotName[] = "{9C7565A2-47C2-4869-B388-8C7F9AD8E577}";

namespace detail {
// The object stored under `name`, or nullptr. Throws std::bad_cast when the stored type name differs
// from `type_name`, std::invalid_argument for an empty name, and what locating the registry throws
// (std::system_error, std::bad_alloc).
[[nodiscard]] void* find(std::string_view name, const char* type_name);

// Stores `object` under `name` unless the name is taken, and returns the object stored under `name`
// afterwards: `object` itself or the one stored before. The caller keeps ownership of `object` when
// another one is returned. Throws like find().
[[nodiscard]] void* insert_or_find(std::string_view name, const char* type_name, void* object);
}  // namespace detail

// The T stored under `name`, or nullptr when nothing is stored under it. Throws std::bad_cast when an
// object of another type is stored under it.
template <class T>
[[nodiscard]] T* find(std::string_view name) {
  return static_cast<T*>(detail::find(name, typeid(T).name()));
}

// The T stored under `name`, created by factory() (returning std::unique_ptr<T>, not null) when there
// is none. The factory runs outside the lock, so threads or modules that race may each run theirs;
// exactly one object is stored and returned to all of them, and the others are destroyed before this
// returns. Throws std::bad_cast when an object of another type is stored under `name`, and whatever the
// factory throws.
template <class T, class Factory>
[[nodiscard]] T& get_or_create(std::string_view name, Factory&& factory) {
  static_assert(std::is_same_v<std::invoke_result_t<Factory&&>, std::unique_ptr<T>>,
                "the factory returns std::unique_ptr<T>");
  if (T* found = find<T>(name)) return *found;
  std::unique_ptr<T> created = std::forward<Factory>(factory)();
  if (!created) throw std::invalid_argument("named-object factory returned no object");
  void* stored = detail::insert_or_find(name, typeid(T).name(), created.get());
  if (stored == created.get()) return *created.release();
  return *static_cast<T*>(stored);
}

}  // namespace qmo::process_storage
