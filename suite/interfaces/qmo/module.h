// What the library and its sibling modules share about modules: the interface bases, the version
// check and the lifetime object that owns a module's object for the life of its library.
//
// Every sibling module exports, as C++ functions of default visibility, a lifetime accessor
// (GetModuleLifetimeObject) and a factory; both return shared pointers. The library resolves them
// by name, asks the lifetime object for the module (passing the factory) and checks the interface
// version that the module reports.
#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

#define QMO_MODULE_EXPORT __attribute__((visibility("default")))

namespace qmo::mi {
class QMO_MODULE_EXPORT InterfaceObjectReference {
 public:
  virtual ~InterfaceObjectReference() = default;
};
class QMO_MODULE_EXPORT IExportable : public InterfaceObjectReference {};
class QMO_MODULE_EXPORT IModule : public InterfaceObjectReference {};
}  // namespace qmo::mi

namespace qmo {
// Reports the version of the interface that an object implements.
template <class Base>
class QMO_MODULE_EXPORT IVersionCheck : public Base {
 public:
  virtual uint32_t GetInterfaceVersion() const noexcept = 0;
};
class QMO_MODULE_EXPORT InterfaceBase : public IVersionCheck<mi::IExportable> {};
}  // namespace qmo

namespace qmo::mi {

// Owns the module object of one library from its first request until the library unloads.
class QMO_MODULE_EXPORT IModuleLifetime {
 public:
  virtual ~IModuleLifetime() = default;
  // The module object, made by `factory` on the first call. Thread-safe.
  virtual std::shared_ptr<IModule> GetModule(const std::function<std::shared_ptr<IModule>()>& factory) = 0;
  // Whether anything besides this lifetime object holds the module object now.
  virtual bool IsUsedByOthers() const noexcept = 0;
  // Drops the module object (before the library is unloaded).
  virtual void Release() noexcept = 0;
};

// The usual lifetime object; a module keeps one in a function-local static.
class ModuleLifetime final : public IModuleLifetime {
 public:
  std::shared_ptr<IModule> GetModule(const std::function<std::shared_ptr<IModule>()>& factory) override {
    std::lock_guard<std::mutex> guard(lock_);
    if (!module_ && factory) module_ = factory();
    return module_;
  }
  bool IsUsedByOthers() const noexcept override {
    std::lock_guard<std::mutex> guard(lock_);
    return module_ && module_.use_count() > 1;
  }
  void Release() noexcept override {
    std::shared_ptr<IModule> gone;
    std::lock_guard<std::mutex> guard(lock_);
    gone.swap(module_);
  }

 private:
  mutable std::mutex lock_;
  std::shared_ptr<IModule> module_;
};

}  // namespace qmo::mi
