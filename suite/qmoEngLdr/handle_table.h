// The live handles of one kind that the loader's C interface gives out.
//
// Each handle owns one object from add() until remove(). A handle is its object's address, so no two
// live objects ever share one; a closed handle, a handle of another table and any other pointer are
// refused instead of being used. Safe to call from any thread: every member takes the table's lock,
// and with() runs its callback under it (the callback must not call back into the same table).
#pragma once
#include <cassert>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <unordered_map>
#include <utility>

namespace qmo::engldr {

template <typename T>
class handle_table {
 public:
  // Takes ownership of object (not null) and returns its handle. On failure (bad_alloc) the object
  // is destroyed and nothing is added.
  [[nodiscard]] void* add(std::unique_ptr<T> object) {
    assert(object);
    void* handle = object.get();
    std::lock_guard<std::mutex> guard(lock_);
    live_.emplace(handle, std::move(object));
    return handle;
  }

  // Closes a live handle and destroys its object (outside the lock); false when it is not live.
  bool remove(const void* handle) {
    std::unique_ptr<T> closing;
    {
      std::lock_guard<std::mutex> guard(lock_);
      auto it = live_.find(handle);
      if (it == live_.end()) return false;
      closing = std::move(it->second);
      live_.erase(it);
    }
    return true;
  }

  // fn(object)'s result for a live handle; nullopt, without calling fn, otherwise.
  template <typename F>
  [[nodiscard]] std::optional<std::invoke_result_t<F&, T&>> with(const void* handle, F&& fn) {
    std::lock_guard<std::mutex> guard(lock_);
    auto it = live_.find(handle);
    if (it == live_.end()) return std::nullopt;
    return fn(*it->second);
  }

  [[nodiscard]] bool contains(const void* handle) {
    std::lock_guard<std::mutex> guard(lock_);
    return live_.count(handle) != 0;
  }

 private:
  std::mutex lock_;
  std::unordered_map<const void*, std::unique_ptr<T>> live_;
};

}  // namespace qmo::engldr
