// Module holders with purpose-built modules, and the sibling modules through their holders.
#include "base/module_interface.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "base/modules.h"
#include "common/test_support.h"
#include "modules/mi_test_ifc.h"
#include "sys/modules/dynamic_library.h"

namespace {

using qmo::mi::ModuleInterface;
using qmo::mitest::ITestModule;

// The two strings are the qualified names of the entry points declared in mi_test_ifc.h. The file
// name is given with ".dll" and is mapped to the platform suffix when loaded.
qmo::mi::module_descriptor test_module(const char* file) {
  return {file, "qmo::mitest::detail::GetModuleLifetimeObject", "qmo::mitest::detail::CreateTestModule"};
}

TEST(ModuleInterface, FileNamesMapToThePlatformSuffix) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {{"log.dll", "log.so"}, {"qmoProperty.DLL", "qmoProperty.so"}, {"plain", "plain"},
               {"a.dll.bak", "a.dll.bak"}, {".dll", ".so"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(qmo::mi::module_file_name(c.in), c.out);
  }
  // Itanium-style mangling: "_ZN", each component prefixed with its length (3qmo, 3log, 6detail,
  // 16AcquireLogModule), then "E" and "v" for a function with no parameters.
  EXPECT_EQ(qmo::mi::mangled_name("qmo::log::detail::AcquireLogModule"), "_ZN3qmo3log6detail16AcquireLogModuleEv");
}

TEST(ModuleInterface, LoadsTheModuleOnceAndUnloadsItWithTheHolder) {
  const std::string path = qmo::test::bin_dir() + "/mi_test_ok.so";
  {
    ModuleInterface<ITestModule> holder(test_module("mi_test_ok.dll"));
    // Nothing is loaded until the first get.
    EXPECT_FALSE(holder.loaded());
    auto first = holder.get();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->Answer(), 42);
    // A second get returns the same shared pointer, so the library is loaded once per holder.
    EXPECT_EQ(holder.get(), first);
    EXPECT_EQ(holder.file_name(), "mi_test_ok.so");
    EXPECT_TRUE(qmo::sys::dl::is_loaded(path));
  }
  // Leaving the scope destroys the holder, and the library must then be unmapped.
  EXPECT_FALSE(qmo::sys::dl::is_loaded(path));
}

TEST(ModuleInterface, VersionMismatchThrowsTheTextEveryTime) {
  ModuleInterface<ITestModule> holder(test_module("mi_test_wrong.dll"));
  std::string first;
  try {
    holder.get();
    FAIL() << "no exception";
  } catch (const qmo::WrongIfcVersion& e) {
    first = e.what();
  }
  // rfind with position 0 succeeds only at the start, so this is a prefix test on the message.
  EXPECT_EQ(first.rfind("Wrong interface version implemented.\nModule: ", 0), 0u) << first;
  // The module was built to report version 4, while the interface declares kInterfaceVersion 3.
  EXPECT_NE(first.find("\n:\n\tInterface: qmo::mitest::ITestModule\n\tVersion: 3\nModule: mi_test_wrong.so\n\n"
                       "\tImplementation: qmo::mitest::(anonymous namespace)::test_module\n\tVersion: 4"),
            std::string::npos)
      << first;
  // The second get must rethrow the exact text captured the first time.
  try {
    holder.get();
    FAIL() << "no exception the second time";
  } catch (const qmo::WrongIfcVersion& e) {
    EXPECT_EQ(first, e.what());
  }
}

TEST(ModuleInterface, LoadFailuresAreCapturedAndRethrown) {
  ModuleInterface<ITestModule> missing(test_module("mi_test_missing.dll"));
  for (int i = 0; i < 2; ++i) {
    try {
      missing.get();
      FAIL() << "no exception";
    } catch (const qmo::exceptions::delay_load_failed& e) {
      EXPECT_EQ(e.code(), 126);
      EXPECT_STREQ(e.what(), "Could not delay load dll: mi_test_missing.so");
    }
  }
  // After a failed load, loaded() stays false and try_get returns null instead of throwing.
  EXPECT_FALSE(missing.loaded());
  EXPECT_EQ(missing.try_get(), nullptr);

  ModuleInterface<ITestModule> no_imports(test_module("mi_test_noimports.dll"));
  // A library without the entry points fails with load_dll_imports_failed, and fails the same way
  // again on the next call.
  for (int i = 0; i < 2; ++i) EXPECT_THROW(no_imports.get(), qmo::mi::load_dll_imports_failed);
}

TEST(ModuleInterface, UnloadWhileUsedByAnotherIsFatalAndKeepsTheLibrary) {
  std::shared_ptr<ITestModule> kept;
  // The holder is on the heap so that its destructor can run inside the try block.
  auto* holder = new ModuleInterface<ITestModule>(test_module("mi_test_ok.dll"));
  kept = holder->get();
  try {
    delete holder;
    FAIL() << "no exception";
  } catch (const qmo::exceptions::fatal& e) {
    EXPECT_STREQ(e.what(), "Attempt to unload a module which is still used by another");
  }
  EXPECT_EQ(kept->Answer(), 42);  // still mapped
}

TEST(ModuleInterface, UseLendsTheModuleWithTheFailuresOfGet) {
  ModuleInterface<ITestModule> holder(test_module("mi_test_ok.dll"));
  for (int i = 0; i < 2; ++i)  // the first use loads, the second borrows
    EXPECT_EQ(holder.use([](ITestModule* m) { return m ? m->Answer() : -1; }), 42);

  ModuleInterface<ITestModule> missing(test_module("mi_test_missing.dll"));
  bool called = false;
  for (int i = 0; i < 2; ++i) {
    // use throws what get throws, and the callback is never called.
    EXPECT_THROW(missing.use([&](ITestModule*) { return called = true; }), qmo::exceptions::delay_load_failed);
  }
  EXPECT_FALSE(called);
  ModuleInterface<ITestModule> wrong(test_module("mi_test_wrong.dll"));
  EXPECT_THROW(wrong.use([](ITestModule*) { return 0; }), qmo::WrongIfcVersion);
}

TEST(ModuleInterface, DestroyingTheHolderWaitsForAUseUnderWayThenUnloads) {
  const std::string path = qmo::test::bin_dir() + "/mi_test_ok.so";
  auto* holder = new ModuleInterface<ITestModule>(test_module("mi_test_ok.dll"));
  ASSERT_TRUE(holder->get());
  std::atomic<bool> inside{false}, finish{false}, destroyed{false};
  int answer = 0;
  std::thread user([&] {
    // The callback holds the module while it spins, so the destruction started below has to wait
    // for it.
    answer = holder->use([&](ITestModule* m) {
      inside = true;
      while (!finish.load()) std::this_thread::yield();
      return m->Answer();  // the module is still there, though its holder is being destroyed
    });
  });
  while (!inside.load()) std::this_thread::yield();
  std::thread destroyer([&] {
    delete holder;  // no fatal: the use ended before the unload rule was applied
    destroyed = true;
  });
  // After 20 ms the destroyer must still be blocked behind the use.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(destroyed.load());
  finish = true;
  user.join();
  destroyer.join();
  EXPECT_EQ(answer, 42);
  EXPECT_FALSE(qmo::sys::dl::is_loaded(path));
}

TEST(ModuleInterface, ModulesExportingTheUnloadHookStayListedUntilExit) {
  const std::string path = qmo::test::bin_dir() + "/mi_test_listed.so";
  {
    // This library exports the unload hook, so it must stay loaded after the holder goes away.
    ModuleInterface<ITestModule> holder(test_module("mi_test_listed.dll"));
    ASSERT_TRUE(holder.get());
  }
  EXPECT_TRUE(qmo::sys::dl::is_loaded(path));  // the list of loaded modules keeps its reference
}

TEST(SiblingModules, TasksRunWithFuturesCancellationAndTimings) {
  // The tasks module is reached through its holder and must report interface version 6.
  auto tasks = qmo::mi::modules::tasks().get();
  ASSERT_TRUE(tasks);
  EXPECT_EQ(tasks->GetInterfaceVersion(), 6u);
  auto perf = qmo::mi::modules::performance_logger().get();
  ASSERT_TRUE(perf);

  auto sum = qmo::tasklib::run(*tasks, "sum", [] { return 2 + 3; });
  EXPECT_EQ(sum.get(), 5);

  // An exception thrown by a task resurfaces from get.
  auto failing = qmo::tasklib::run(*tasks, "fails", []() -> int { throw std::runtime_error("boom"); });
  EXPECT_THROW(failing.get(), std::runtime_error);

  // A long wait polls the task's cancellation and ends with canceled_exception.
  std::atomic<bool> started{false};
  // The task polls its cancellation token every millisecond, and throw_if_canceled ends the loop
  // once cancel is called.
  auto waiting = tasks->run("waits", [&] {
    auto token = qmo::tasklib::this_task_cancellation();
    ASSERT_TRUE(token);
    started = true;
    for (;;) {
      token->throw_if_canceled();
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  while (!started) std::this_thread::yield();
  waiting->cancel();
  // The task must end within 10 s, and its stored failure must be canceled_exception.
  ASSERT_TRUE(waiting->wait_for(std::chrono::seconds(10)));
  EXPECT_THROW(std::rethrow_exception(waiting->failure()), qmo::tasklib::canceled_exception);
  // Outside a task there is no cancellation token.
  EXPECT_EQ(qmo::tasklib::this_task_cancellation(), nullptr);

  bool timed = false;
  // The "sum" task run above must appear in the performance logger's timings with at least one
  // call.
  for (const auto& t : perf->timings())
    if (t.name == "sum" && t.count >= 1) timed = true;
  EXPECT_TRUE(timed);
}

}  // namespace
