// The holders of the sibling modules this library uses, one lifetime singleton each.
#pragma once
#include "base/module_interface.h"
#include "qmo/log_module.h"
#include "qmo/settings_module.h"
#include "qmo/tasks.h"

namespace qmo::mi::modules {
// The holder singletons; creating a holder loads nothing (get() does). Throw
// lifetime::object_already_destroyed after exit has destroyed them.
ModuleInterface<log::detail::ILogModule>& log();
ModuleInterface<settings::ISettingsModule>& settings();
ModuleInterface<tasklib::tasks_core_module>& tasks();
ModuleInterface<tasklib::tasks_performance_logger_module>& performance_logger();
}  // namespace qmo::mi::modules

namespace qmo::tasklib {
// The cancellation of the calling task of the task module (its get_this_taskcancellation); empty
// outside a task or when the task module cannot be loaded.
std::shared_ptr<cancellation> this_task_cancellation() noexcept;
}  // namespace qmo::tasklib

namespace qmo::settings {
// The settings module, as every settings reader of the library obtains it (the same holder as
// mi::modules::settings()). Throws the holder's exceptions; never returns empty while the process
// runs (an unloaded module gives qmo::exceptions::error 1114 "Settings module is not loaded").
std::shared_ptr<ISettingsModule> RequireAlreadyLoaded();
}  // namespace qmo::settings
