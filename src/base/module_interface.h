// Module holders: typed access to the sibling modules of the suite (log.so, qmoProperty.so,
// tasks_core.so, ...), loaded on first use and kept until process exit.
//
// A holder is one lifetime singleton per interface. Its first use loads the module's library (the
// loader below), resolves the lifetime accessor and the factory, asks the lifetime object for the
// module and checks, once per process, that the module implements the interface version this
// library expects (qmo::WrongIfcVersion otherwise, with the text of version_mismatch_text). A failed
// load is captured and rethrown on every later use; the library is not loaded again.
//
// Loader. Module file names are the suite's Windows names ("log.dll"); module_file_name() maps them
// to this platform's ("log.so") in one place. The folder search list is, in order: the folder of
// the image holding this library (libpelbase.so, or the program that links the library statically),
// its private folder "pelbase" beside it (where an installed library keeps them), then the product's
// program folder (fsGetNorveProgramPath of qmoCmnBS); the bare name is tried
// last (the system loader's own search). dll_loader.so itself is loaded with the system loader;
// every other module through qmo::dll_loader::load_dll. No load: delay_load_failed (code = system
// error, "Could not delay load dll: <name>"); entry points missing: load_dll_imports_failed. While
// the process is exiting (at-exit actions running), nothing is loaded.
//
// A module that exports on_norve_dll_unload is also recorded in the list of loaded modules (a
// lifetime singleton destroyed at priority 100000), which keeps its own reference and releases it
// through qmo::dll_loader::free_dll when destroyed.
//
// Unload rule: when a holder is destroyed (at exit) and its module was loaded, the module's lifetime
// object is asked whether another module still uses the module object; if so, fatal "Attempt to
// unload a module which is still used by another" is raised (reported by the at-exit runner) and the
// library stays loaded; otherwise the module object is released and the library unloaded.
//
// Thread safety: get() may be called from any thread; each use takes a strong reference for its
// duration. use() may be called from any thread too; instead of a strong reference (one counter that
// every thread of the process writes), a use holds the holder's read-mostly lock, and the holder's
// destruction waits for the uses under way before the unload rule is applied.
#pragma once
#include <atomic>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <typeinfo>

#include "base/exceptions.h"
#include "base/log.h"
#include "qmo/module.h"
#include "sys/sync/read_mostly_lock.h"

namespace qmo::mi {

// What a holder needs to know of a module: its suite file name and the fully qualified names of its
// two entry points (C++ functions without parameters).
struct module_descriptor {
  const char* file_name;          // "log.dll"
  const char* lifetime_accessor;  // "qmo::log::detail::GetModuleLifetimeObject"
  const char* factory;            // "qmo::log::detail::AcquireLogModule"
};

// The platform file name of a suite module: a ".dll" suffix (any case) becomes ".so"; other names
// are kept.
[[nodiscard]] std::string module_file_name(std::string_view suite_name);

// The linker name of a C++ function "ns::...::name" taking no parameters ("_ZN...Ev").
[[nodiscard]] std::string mangled_name(std::string_view qualified_name, std::string_view parameters = "v");

// The text of qmo::WrongIfcVersion.
[[nodiscard]] std::string version_mismatch_text(const std::string& asking_module, const std::string& interface_name,
                                                uint32_t expected, const std::string& implementing_module,
                                                const std::string& implementation_name, uint32_t reported);

// A readable type name (demangled).
[[nodiscard]] std::string type_name(const std::type_info& type);

class IModuleInterface {
 public:
  // May throw fatal (the unload rule).
  virtual ~IModuleInterface() noexcept(false) = default;
  // The platform file name of the module ("log.so").
  virtual const std::string& file_name() const noexcept = 0;
  virtual bool loaded() const noexcept = 0;
};

namespace detail {
// The untyped part of a holder: loading, the captured failure, the unload rule.
class module_holder_core {
 public:
  explicit module_holder_core(const module_descriptor& descriptor);
  ~module_holder_core() noexcept(false);
  module_holder_core(const module_holder_core&) = delete;
  module_holder_core& operator=(const module_holder_core&) = delete;

  // The module object: loads on first use; rethrows a captured failure; empty when the module
  // object is gone (after unload).
  std::shared_ptr<IModule> acquire();
  // The loaded module's library handle, for tests and for looking up further exports; nullptr
  // before a successful load.
  void* handle() const noexcept { return handle_; }
  // Records a failure found by the typed holder (version mismatch) so later uses rethrow it.
  [[noreturn]] void fail(std::exception_ptr failure);
  const std::string& file_name() const noexcept { return file_name_; }
  bool loaded() const noexcept { return loaded_; }
  std::string image_path() const;

 private:
  void load();
  module_descriptor descriptor_;
  std::string file_name_;
  std::string image_path_;
  mutable std::mutex lock_;
  std::atomic<bool> ready_{false};
  // Set once failure_ is written; failure_ never changes afterwards.
  std::atomic<bool> failed_{false};
  void* handle_ = nullptr;
  std::shared_ptr<IModuleLifetime> lifetime_;
  std::weak_ptr<IModule> module_;
  bool loaded_ = false;
  bool attempted_ = false;
  std::exception_ptr failure_;
};

// The file of the image that holds this library ("Module: " of the version text).
std::string this_image_path();
std::string file_part(const std::string& path);
}  // namespace detail

// A typed holder. `Interface` has a static constexpr kInterfaceVersion.
template <class Interface>
class ModuleInterface final : public IModuleInterface {
 public:
  explicit ModuleInterface(const module_descriptor& descriptor) : core_(descriptor) {}
  ~ModuleInterface() noexcept(false) override {
    std::lock_guard<sys::read_mostly_lock> guard(users_);
    borrowed_.store(nullptr, std::memory_order_release);
  }

  // The module; throws delay_load_failed, load_dll_imports_failed or WrongIfcVersion (captured and
  // rethrown on later uses). Empty when the module object is gone.
  std::shared_ptr<Interface> get() {
    if (checked_ready_.load(std::memory_order_acquire)) {
      if (auto typed = checked_.lock()) return typed;
      core_.acquire();  // rethrows a captured failure; the module object is gone otherwise
      return nullptr;
    }
    std::shared_ptr<IModule> module = core_.acquire();
    if (!module) return nullptr;
    auto typed = std::dynamic_pointer_cast<Interface>(module);
    uint32_t reported = typed ? typed->GetInterfaceVersion() : 0;
    if (!typed || reported != Interface::kInterfaceVersion) {
      const auto& implementation = *module;
      core_.fail(std::make_exception_ptr(WrongIfcVersion(version_mismatch_text(
          detail::file_part(detail::this_image_path()), type_name(typeid(Interface)), Interface::kInterfaceVersion,
          core_.file_name(), type_name(typeid(implementation)), reported))));
    }
    std::lock_guard<std::mutex> guard(lock_);
    if (!checked_ready_.load(std::memory_order_relaxed)) {
      checked_ = typed;
      // The module's lifetime object owns the module object until this holder is destroyed.
      borrowed_.store(typed.get(), std::memory_order_release);
      checked_ready_.store(true, std::memory_order_release);
    }
    return typed;
  }

  // Calls fn(Interface*) with the module, and returns what fn returns. The pointer is valid during
  // the call only, and null when the module object is gone; loading and its failures are those of
  // get() (the same exceptions, thrown before fn is called). For calls made very often from many
  // threads: see "Thread safety" above.
  template <class Fn>
  decltype(auto) use(Fn&& fn) {
    if (checked_ready_.load(std::memory_order_acquire)) {
      sys::read_mostly_lock::shared_guard using_module(users_);
      if (Interface* module = borrowed_.load(std::memory_order_acquire)) return fn(module);
    }
    std::shared_ptr<Interface> module = get();
    return fn(module.get());
  }
  // As get(), but empty instead of throwing, for callers that can do without the module. Why it is
  // missing is logged (warning, "base") under the module's file name.
  std::shared_ptr<Interface> try_get() noexcept {
    try {
      return get();
    } catch (...) {
      log::write_current_exception(log::warning, log::kCategoryBase, core_.file_name());
      return nullptr;
    }
  }

  const std::string& file_name() const noexcept override { return core_.file_name(); }
  bool loaded() const noexcept override { return core_.loaded(); }
  // The loaded library (for further plain exports of the module); nullptr before get() succeeded.
  void* library_handle() const noexcept { return core_.handle(); }

 private:
  detail::module_holder_core core_;
  std::mutex lock_;
  // Written once, under lock_, before checked_ready_ is set; read without a lock afterwards.
  std::weak_ptr<Interface> checked_;
  std::atomic<bool> checked_ready_{false};
  // The checked module for use(): set with checked_, cleared by the destructor under users_.
  std::atomic<Interface*> borrowed_{nullptr};
  sys::read_mostly_lock users_;
};

}  // namespace qmo::mi
