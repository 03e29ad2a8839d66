/*
 * Gives out the four module holders. Each holder_slot pairs a lifetime singleton with a constant
 * descriptor, and the first call to an accessor creates the holder; the module itself is loaded
 * only when the holder's get() or use() is called. Two of the slots name tasks_core.dll but have
 * their own entry points, so each runs its own lifetime accessor and factory and its own version
 * check.
 */
#include "base/modules.h"

#include <atomic>

#include "base/lifetime.h"
#include "base/log.h"
#include "sys/modules/dynamic_library.h"

namespace qmo::mi::modules {

namespace {
template <class Interface>
struct holder_slot {
  lifetime::lifetime_object<ModuleInterface<Interface>> object;
  const module_descriptor descriptor;
  ModuleInterface<Interface>& get() {
    // The lambda runs only when no holder exists yet, and building the holder loads nothing.
    return object.get([this] { return new ModuleInterface<Interface>(descriptor); });
  }
};

// Static storage, as lifetime_object requires; the descriptors are constant data.
holder_slot<log::detail::ILogModule> g_log{
    {}, {"log.dll", "qmo::log::detail::GetModuleLifetimeObject", "qmo::log::detail::AcquireLogModule"}};
holder_slot<settings::ISettingsModule> g_settings{
    {}, {"qmoProperty.dll", "qmo::settings::detail::GetModuleLifetimeObject", "qmo::settings::detail::AcquireSettingsModule"}};
holder_slot<tasklib::tasks_core_module> g_tasks{
    {}, {"tasks_core.dll", "qmo::tasklib::detail::GetModuleLifetimeObject", "qmo::tasklib::detail::get_tasks_module"}};
holder_slot<tasklib::tasks_performance_logger_module> g_perf{
    {},
    {"tasks_core.dll", "qmo::tasklib::performance_logger_detail::GetModuleLifetimeObject",
     "qmo::tasklib::performance_logger_detail::get_tasks_performance_logger_module"}};
}  // namespace

ModuleInterface<log::detail::ILogModule>& log() { return g_log.get(); }
ModuleInterface<settings::ISettingsModule>& settings() { return g_settings.get(); }
ModuleInterface<tasklib::tasks_core_module>& tasks() { return g_tasks.get(); }
ModuleInterface<tasklib::tasks_performance_logger_module>& performance_logger() { return g_perf.get(); }

}  // namespace qmo::mi::modules

namespace qmo::settings {
std::shared_ptr<ISettingsModule> RequireAlreadyLoaded() {
  auto module = mi::modules::settings().get();
  // get() returns empty only when the module object is gone after unload; load failures arrive as
  // the holder's exceptions instead.
  if (!module) throw exceptions::error(1114, "Settings module is not loaded");
  return module;
}
}  // namespace qmo::settings

namespace qmo::tasklib {
std::shared_ptr<cancellation> this_task_cancellation() noexcept {
  try {
    auto& holder = mi::modules::tasks();
    // This must come before library_handle(), which stays nullptr until get() has succeeded.
    if (!holder.get()) return nullptr;
    using fn = std::shared_ptr<cancellation> (*)();
    // The mangled name is built once and kept for every later call.
    static const std::string name = mi::mangled_name("qmo::tasklib::get_this_taskcancellation");
    auto get = reinterpret_cast<fn>(sys::dl::symbol(holder.library_handle(), name.c_str()));
    return get ? get() : nullptr;
  } catch (...) {
    // Without the task module nothing is cancelled: waits run to their end. Said once, since every
    // poll of a wait asks again.
    static std::atomic<bool> reported{false};
    // exchange lets only the first failing call log; later calls return nullptr without writing
    // anything.
    if (!reported.exchange(true))
      log::write_current_exception(log::warning, log::kCategoryBase, "Task cancellation is not available");
    return nullptr;
  }
}
}  // namespace qmo::tasklib
