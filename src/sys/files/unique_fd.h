// The one owning file descriptor type of the Linux layer.
#pragma once
#include <cstdint>

namespace qmo::sys {

// Owns one descriptor (or none: -1) and closes it when destroyed or reset. Move-only; not
// thread-safe (one owner at a time, as with any value).
class unique_fd {
 public:
  unique_fd() noexcept = default;
  explicit unique_fd(int fd) noexcept : fd_(fd) {}
  ~unique_fd() { reset(); }
  unique_fd(const unique_fd&) = delete;
  unique_fd& operator=(const unique_fd&) = delete;
  unique_fd(unique_fd&& other) noexcept : fd_(other.release()) {}
  unique_fd& operator=(unique_fd&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }

  [[nodiscard]] int get() const noexcept { return fd_; }
  [[nodiscard]] bool valid() const noexcept { return fd_ >= 0; }
  explicit operator bool() const noexcept { return valid(); }

  // Gives up ownership without closing; the caller closes the descriptor returned.
  [[nodiscard]] int release() noexcept {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }
  // Closes the descriptor held (if any, ignoring a failure) and takes `fd`.
  void reset(int fd = -1) noexcept;
  // Closes the descriptor now and reports what close said: 0 or the Windows code. For files just
  // written, where a late write error shows only here. The object is empty afterwards, whatever
  // the outcome (an interrupted close has released the descriptor all the same).
  [[nodiscard]] uint32_t close() noexcept;

 private:
  int fd_ = -1;
};

}  // namespace qmo::sys
