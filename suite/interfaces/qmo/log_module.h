// The log module ("log.so"): the process logger. Severities and categories pass through unchanged
// (0 verbose, 2 progress, 4 notable success, 5 warning, 7 error, 8 critical).
#pragma once
#include <string_view>

#include "qmo/module.h"

namespace qmo::log {

class QMO_MODULE_EXPORT ILogger {
 public:
  virtual ~ILogger() = default;
  // One message (UTF-8). Never throws; a message that cannot be written is dropped.
  virtual void Write(int severity, const char* category, std::string_view text) noexcept = 0;
  virtual void Flush() noexcept = 0;
};

namespace detail {
class QMO_MODULE_EXPORT ILogModule : public IVersionCheck<mi::IModule> {
 public:
  static constexpr uint32_t kInterfaceVersion = 1;
  // The process logger; empty when none can be had (the message is then dropped).
  virtual std::shared_ptr<ILogger> GetLogger() noexcept = 0;
};

QMO_MODULE_EXPORT std::shared_ptr<mi::IModuleLifetime> GetModuleLifetimeObject();
QMO_MODULE_EXPORT std::shared_ptr<ILogModule> AcquireLogModule();
}  // namespace detail

}  // namespace qmo::log
