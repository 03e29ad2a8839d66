#include "base/named_objects.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>

#include "sys/modules/host_exports.h"
#include "sys/process/process_slot.h"

namespace qmo::process_storage {

namespace {

// Modules built at different times share one registry, so its layout is a contract like the slot's:
// plain structures, names stored inline, nothing that depends on one module's allocator or code.
constexpr uint64_t kRegistryLayout = 0x716d6f2d6e6f0001ull;

struct entry {
  entry* next;
  void* object;
  std::size_t name_size;
  std::size_t type_size;
  // Followed by the name, a zero byte, the type name and a zero byte.
  const char* name() const noexcept { return reinterpret_cast<const char*>(this + 1); }
  const char* type_name() const noexcept { return name() + name_size + 1; }
};

struct registry {
  uint64_t layout;
  std::mutex lock;
  entry* first;
};

struct storage_hooks {
  allocate_connector allocate;
  deallocate_connector deallocate;
};

const storage_hooks& hooks() {
  // Looked up once per module; the executable's exports do not change while it runs.
  static const storage_hooks found = [] {
    auto allocate = reinterpret_cast<allocate_connector>(sys::find_host_export(kAllocateConnectorName));
    auto deallocate = reinterpret_cast<deallocate_connector>(sys::find_host_export(kDeallocateConnectorName));
    // Blocks from one allocator must never go to the other, so half a pair counts as none.
    if (!allocate || !deallocate) return storage_hooks{nullptr, nullptr};
    return storage_hooks{allocate, deallocate};
  }();
  return found;
}

void* allocate_block(std::size_t size) {
  const storage_hooks& h = hooks();
  void* block = h.allocate ? h.allocate(nullptr, 0, size) : std::malloc(size);
  if (!block) throw std::bad_alloc();
  return block;
}

void free_block(void* block) noexcept {
  const storage_hooks& h = hooks();
  if (h.allocate)
    h.deallocate(nullptr, 0, block);
  else
    std::free(block);
}

std::atomic<registry*> g_registry{nullptr};

registry* adopt(void* published) {
  auto* r = static_cast<registry*>(published);
  if (r->layout != kRegistryLayout)
    throw std::runtime_error("the process-wide named-object registry has an unknown layout");
  registry* expected = nullptr;
  if (!g_registry.compare_exchange_strong(expected, r, std::memory_order_acq_rel)) return expected;
  return r;
}

registry& the_registry() {
  if (registry* r = g_registry.load(std::memory_order_acquire)) return *r;
  if (void* published = sys::process_slot_find(kRegistrySlotName)) return *adopt(published);

  void* block = allocate_block(sizeof(registry));
  auto* mine = new (block) registry{kRegistryLayout, {}, nullptr};
  void* published = nullptr;
  try {
    published = sys::process_slot_publish(kRegistrySlotName, mine);
  } catch (...) {
    mine->~registry();
    free_block(block);
    throw;
  }
  if (published != mine) {
    // Another module or thread published first; ours was never seen by anyone.
    mine->~registry();
    free_block(block);
  }
  return *adopt(published);
}

void check_name(std::string_view name) {
  if (name.empty()) throw std::invalid_argument("named object without a name");
}

// Runs under the registry's lock.
entry* find_entry(const registry& r, std::string_view name, const char* type_name) {
  for (entry* e = r.first; e; e = e->next) {
    if (e->name_size != name.size() || std::memcmp(e->name(), name.data(), name.size()) != 0) continue;
    if (std::strcmp(e->type_name(), type_name) != 0) throw std::bad_cast();
    return e;
  }
  return nullptr;
}

}  // namespace

namespace detail {

void* find(std::string_view name, const char* type_name) {
  check_name(name);
  registry& r = the_registry();
  std::lock_guard guard(r.lock);
  entry* e = find_entry(r, name, type_name);
  return e ? e->object : nullptr;
}

void* insert_or_find(std::string_view name, const char* type_name, void* object) {
  check_name(name);
  registry& r = the_registry();
  const std::size_t type_size = std::strlen(type_name);
  // Allocated before taking the lock and given back when the name turns out to be taken: the host's
  // allocator may take locks of its own.
  void* block = allocate_block(sizeof(entry) + name.size() + 1 + type_size + 1);
  auto* fresh = new (block) entry{nullptr, object, name.size(), type_size};
  char* text = reinterpret_cast<char*>(fresh + 1);
  std::memcpy(text, name.data(), name.size());
  text[name.size()] = '\0';
  std::memcpy(text + name.size() + 1, type_name, type_size + 1);

  void* stored = nullptr;
  try {
    std::lock_guard guard(r.lock);
    if (entry* existing = find_entry(r, name, type_name)) {
      stored = existing->object;
    } else {
      fresh->next = r.first;
      r.first = fresh;
      return object;
    }
  } catch (...) {
    free_block(block);
    throw;
  }
  free_block(block);
  return stored;
}

}  // namespace detail

}  // namespace qmo::process_storage
