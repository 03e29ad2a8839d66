// Captures what the library logs while the object lives.
#pragma once
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/log.h"

namespace qmo::test {

// Installs itself as the library's log sink for its lifetime, and its destructor puts back the
// sink it replaced.
struct LogCapture {
  struct Line {
    int severity;
    std::string category;
    std::string text;
  };

  LogCapture() {
    // The lambda captures nothing and reaches this object through the ctx pointer registered with
    // it. A null category is stored as an empty string.
    previous_ = qmo::log::set_sink({[](void* ctx, int sev, const char* cat, std::string_view text) {
                                      auto* self = static_cast<LogCapture*>(ctx);
                                      // Lines may be logged from several threads at once, so
                                      // appending happens under the lock.
                                      std::lock_guard<std::mutex> guard(self->lock_);
                                      self->lines_.push_back({sev, cat ? cat : "", std::string(text)});
                                    },
                                    this});
  }
  ~LogCapture() { qmo::log::set_sink(previous_); }
  // Copying is disabled because the installed sink holds this object's address.
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // Returns a copy taken under the lock, so callers can iterate over it while other threads keep
  // logging.
  std::vector<Line> lines() const {
    std::lock_guard<std::mutex> guard(lock_);
    return lines_;
  }
  // Whether a line of the category contains the text.
  bool contains(std::string_view category, std::string_view text) const {
    for (const auto& l : lines())
      if (l.category == category && l.text.find(text) != std::string::npos) return true;
    return false;
  }

 private:
  mutable std::mutex lock_;
  std::vector<Line> lines_;
  qmo::log::sink previous_;
};

}  // namespace qmo::test
