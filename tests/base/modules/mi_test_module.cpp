// A module of the module-holder tests. MI_REPORTED_VERSION sets the interface version it reports;
// MI_NO_IMPORTS leaves the entry points out; MI_UNLOAD_EXPORT adds on_norve_dll_unload.
#include "mi_test_ifc.h"

namespace qmo::mitest {
namespace {
class test_module final : public ITestModule {
 public:
  uint32_t GetInterfaceVersion() const noexcept override { return MI_REPORTED_VERSION; }
  int Answer() const noexcept override { return 42; }
};
}  // namespace

#ifndef MI_NO_IMPORTS
namespace detail {
std::shared_ptr<mi::IModuleLifetime> GetModuleLifetimeObject() {
  static auto lifetime = std::make_shared<mi::ModuleLifetime>();
  return lifetime;
}
std::shared_ptr<ITestModule> CreateTestModule() { return std::make_shared<test_module>(); }
}  // namespace detail
#else
QMO_MODULE_EXPORT int unrelated_export() { return 1; }
#endif
}  // namespace qmo::mitest

#ifdef MI_UNLOAD_EXPORT
extern "C" QMO_MODULE_EXPORT void on_norve_dll_unload() {}
#endif
