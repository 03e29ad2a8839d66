// The interface of the purpose-built modules of the module-holder tests.
#pragma once
#include "qmo/module.h"

namespace qmo::mitest {
class QMO_MODULE_EXPORT ITestModule : public IVersionCheck<mi::IModule> {
 public:
  static constexpr uint32_t kInterfaceVersion = 3;
  virtual int Answer() const noexcept = 0;
};
namespace detail {
QMO_MODULE_EXPORT std::shared_ptr<mi::IModuleLifetime> GetModuleLifetimeObject();
QMO_MODULE_EXPORT std::shared_ptr<ITestModule> CreateTestModule();
}  // namespace detail
}  // namespace qmo::mitest
