#include "base/module_interface.h"

#include <cxxabi.h>

#include <cstdlib>
#include <vector>

#include "base/lifetime.h"
#include "base/text.h"
#include "qmoCmnBS/qmoCmnBS.h"
#include "sys/text/case_fold.h"
#include "sys/modules/dynamic_library.h"

namespace qmo::mi {

std::string module_file_name(std::string_view suite_name) {
  std::string name(suite_name);
  if (sys::ends_with_ascii_nocase(name, ".dll"))
    name.replace(name.size() - 4, 4, ".so");
  return name;
}

std::string mangled_name(std::string_view qualified_name, std::string_view parameters) {
  std::string out = "_ZN";
  size_t start = 0;
  for (;;) {
    size_t sep = qualified_name.find("::", start);
    std::string_view part = qualified_name.substr(start, sep == std::string_view::npos ? std::string_view::npos : sep - start);
    out += std::to_string(part.size());
    out += part;
    if (sep == std::string_view::npos) break;
    start = sep + 2;
  }
  out += 'E';
  out += parameters;
  return out;
}

std::string version_mismatch_text(const std::string& asking_module, const std::string& interface_name, uint32_t expected,
                                  const std::string& implementing_module, const std::string& implementation_name,
                                  uint32_t reported) {
  std::string t = "Wrong interface version implemented.\n";
  t += "Module: " + asking_module + "\n";
  t += ":\n";
  t += "\tInterface: " + interface_name + "\n";
  t += "\tVersion: " + std::to_string(expected);
  t += "\n";
  t += "Module: " + implementing_module + "\n";
  t += "\n";
  t += "\tImplementation: " + implementation_name + "\n";
  t += "\tVersion: " + std::to_string(reported);
  return t;
}

std::string type_name(const std::type_info& type) {
  int status = 0;
  char* demangled = abi::__cxa_demangle(type.name(), nullptr, nullptr, &status);
  std::string out = (status == 0 && demangled) ? demangled : type.name();
  std::free(demangled);
  return out;
}

namespace detail {

std::string this_image_path() { return sys::dl::image_path_of(reinterpret_cast<const void*>(&this_image_path)); }

std::string file_part(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

namespace {
constexpr const char* kLoaderFile = "dll_loader.so";

std::string folder_part(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

// The folders searched for modules, in order (see the header).
std::vector<std::string> search_list() {
  std::vector<std::string> folders;
  std::string own = folder_part(this_image_path());
  if (!own.empty()) {
    folders.push_back(own);
    // An installed library keeps its modules in its private folder beside it.
    folders.push_back(own + "/pelbase");
  }
  if (const char16_t* program = fsGetNorveProgramPath(); program && *program) {
    std::string p = to_narrow(program);
    if (p != own) folders.push_back(p);
  }
  return folders;
}

// The module loader stays loaded for the life of the process: the list of loaded modules releases
// its modules through it at exit, in whatever order the at-exit actions run.
struct loader_functions {
  void* (*load)(const char*) = nullptr;
  bool (*release)(void*) = nullptr;
};

template <class Open>
void* load_from_search_list(const std::string& file, Open&& open, uint32_t& error) {
  error = 126;
  for (const std::string& folder : search_list()) {
    if (void* h = open(folder + "/" + file, error)) return h;
  }
  return open(file, error);
}

const loader_functions& loader() {
  static std::mutex lock;
  static loader_functions functions;
  std::lock_guard<std::mutex> guard(lock);
  if (functions.load) return functions;
  uint32_t error = 0;
  void* h = load_from_search_list(
      kLoaderFile, [](const std::string& path, uint32_t& err) { return sys::dl::open(path, err); }, error);
  if (!h) throw exceptions::delay_load_failed(static_cast<int32_t>(error), kLoaderFile);
  auto load = reinterpret_cast<void* (*)(const char*)>(sys::dl::symbol(h, mangled_name("qmo::dll_loader::load_dll", "PKc").c_str()));
  auto release = reinterpret_cast<bool (*)(void*)>(sys::dl::symbol(h, mangled_name("qmo::dll_loader::free_dll", "Pv").c_str()));
  if (!load || !release) throw load_dll_imports_failed();
  functions.load = load;
  functions.release = release;
  return functions;
}

struct loaded_module {
  std::string name;
  void* handle;
};

// Modules that export on_norve_dll_unload, in load order; each entry holds a reference of its own.
struct loaded_modules {
  std::mutex lock;
  std::vector<loaded_module> modules;
  ~loaded_modules() {
    for (const loaded_module& m : modules) loader().release(m.handle);
  }
};
lifetime::lifetime_object<loaded_modules> g_loaded_modules;

void* open_module(const std::string& file, uint32_t& error) {
  if (file == kLoaderFile) {
    return load_from_search_list(file, [](const std::string& path, uint32_t& err) { return sys::dl::open(path, err); }, error);
  }
  const loader_functions& fns = loader();
  return load_from_search_list(
      file,
      [&fns](const std::string& path, uint32_t& err) -> void* {
        void* h = fns.load(path.c_str());
        if (!h) err = 126;
        return h;
      },
      error);
}
}  // namespace

module_holder_core::module_holder_core(const module_descriptor& descriptor)
    : descriptor_(descriptor), file_name_(module_file_name(descriptor.file_name)) {}

module_holder_core::~module_holder_core() noexcept(false) {
  if (!loaded_ || !lifetime_) return;
  if (lifetime_->IsUsedByOthers()) {
    // The library stays loaded: unloading it would pull code from under its users.
    module_.reset();
    lifetime_.reset();
    throw exceptions::fatal("Attempt to unload a module which is still used by another");
  }
  lifetime_->Release();
  module_.reset();
  lifetime_.reset();
  if (file_name_ == kLoaderFile) return;
  if (!failure_) loader().release(handle_);
}

std::string module_holder_core::image_path() const { return image_path_; }

std::shared_ptr<IModule> module_holder_core::acquire() {
  if (ready_.load(std::memory_order_acquire)) {
    if (failed_.load(std::memory_order_acquire)) std::rethrow_exception(failure_);
    return module_.lock();
  }
  std::lock_guard<std::mutex> guard(lock_);
  if (!attempted_) {
    attempted_ = true;
    try {
      load();
    } catch (...) {
      // Kept and rethrown to every caller, now and later: a module that failed to load is not tried
      // again, and each caller learns why.
      failure_ = std::current_exception();
      failed_.store(true, std::memory_order_release);
    }
    ready_.store(true, std::memory_order_release);
  }
  if (failure_) std::rethrow_exception(failure_);
  return module_.lock();
}

void module_holder_core::fail(std::exception_ptr failure) {
  {
    std::lock_guard<std::mutex> guard(lock_);
    if (!failure_) {
      failure_ = failure;
      failed_.store(true, std::memory_order_release);
    }
  }
  std::rethrow_exception(failure);
}

void module_holder_core::load() {
  if (lifetime::exiting()) throw exceptions::delay_load_failed(126, file_name_);
  uint32_t error = 0;
  void* h = open_module(file_name_, error);
  if (!h) throw exceptions::delay_load_failed(static_cast<int32_t>(error), file_name_);
  // From here on a failure keeps the library loaded: a captured exception may be of a type whose
  // code lives in it.
  handle_ = h;
  image_path_ = sys::dl::image_path_of(sys::dl::symbol(h, mangled_name(descriptor_.lifetime_accessor).c_str()));
  if (file_name_ != kLoaderFile && sys::dl::symbol(h, "on_norve_dll_unload")) {
    auto& list = g_loaded_modules.get();
    uint32_t ignored = 0;
    if (void* extra = open_module(file_name_, ignored)) {
      std::lock_guard<std::mutex> guard(list.lock);
      list.modules.push_back({file_name_, extra});
    }
  }
  using accessor_fn = std::shared_ptr<IModuleLifetime> (*)();
  using factory_fn = std::shared_ptr<IModule> (*)();
  auto accessor = reinterpret_cast<accessor_fn>(sys::dl::symbol(h, mangled_name(descriptor_.lifetime_accessor).c_str()));
  void* factory_address = sys::dl::symbol(h, mangled_name(descriptor_.factory).c_str());
  if (!accessor || !factory_address) throw load_dll_imports_failed();
  // Every factory returns a shared pointer to a class deriving from IModule first, so its result
  // has the layout of shared_ptr<IModule> and the same pointer value.
  auto factory = reinterpret_cast<factory_fn>(factory_address);
  std::shared_ptr<IModuleLifetime> lifetime = accessor();
  if (!lifetime) throw load_dll_imports_failed();
  std::shared_ptr<IModule> module = lifetime->GetModule([factory] { return factory(); });
  if (!module) throw load_dll_imports_failed();
  lifetime_ = std::move(lifetime);
  module_ = module;
  loaded_ = true;
}

}  // namespace detail
}  // namespace qmo::mi
