/*
 * Implements the shared test helpers: a temporary machine root, forked children whose exit status
 * is returned, the location of the built binaries, and a table of named child entry points that
 * main runs for "--child NAME". The child helpers return a normal exit code unchanged and report a
 * death by signal as 128 plus the signal number.
 */
#include "test_support.h"

#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>

#include "sys/files/change_counter.h"
#include "sys/registry/registry_store.h"
#include "sys/sync/shared_objects.h"

namespace fs = std::filesystem;

namespace qmo::test {

TempRoot::TempRoot() {
  std::string tmpl = (fs::temp_directory_path() / "pelbase-test-XXXXXX").string();
  // mkdtemp replaces the XXXXXX in place, so tmpl then holds the name of the folder it created.
  if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
  // Store connections opened under the previous root are closed before the new root takes effect.
  qmo::sys::reg::close_all();
  scope_ = std::make_unique<qmo::sys::ScopedMachineRoot>(path_);
}

TempRoot::~TempRoot() {
  qmo::sys::reg::close_all();
  // The root's shared objects and change counters live in /dev/shm, outside the folder.
  qmo::sys::remove_machine_root_objects();
  qmo::sys::remove_change_counters(qmo::sys::machine_root());
  // The scope is dropped only after the objects tied to machine_root() have been removed, because
  // those calls find the current root through it.
  scope_.reset();
  std::error_code ec;
  // Errors are ignored here so that the destructor does not throw.
  fs::remove_all(path_, ec);
}

void TempRoot::write_file(const std::string& absolute, const std::string& content) const {
  fs::path p = path(absolute);
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << content;
}

int run_in_child(const std::function<int()>& fn) {
  pid_t pid = fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    int rc = 1;
    try {
      rc = fn();
    } catch (...) {
      // An escaping exception becomes exit code 99, and _exit ends the child without running the
      // parent's atexit handlers or static destructors.
      rc = 99;
    }
    _exit(rc);
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
  }
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  // For example, a child killed by SIGKILL (9) yields 137.
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

int run_program(const std::vector<std::string>& argv, std::string* out) {
  // The argument array is made before the fork: the child of a process with other threads may only
  // make async-signal-safe calls until it executes, and an allocation there can wait forever for an
  // allocator lock that a thread of the parent held at the moment of the fork.
  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  int pipefd[2];
  // The pipe is made close-on-exec, so after execv the child holds only its stdout copy of the
  // write end made by dup2.
  if (pipe2(pipefd, O_CLOEXEC) != 0) return -1;
  pid_t pid = fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    dup2(pipefd[1], 1);
    execv(args[0], args.data());
    // Exit code 127 reports that execv failed.
    _exit(127);
  }
  // The parent closes its write end so that read reaches end-of-file once the child's stdout
  // closes.
  close(pipefd[1]);
  std::string text;
  char buf[4096];
  ssize_t n;
  while ((n = read(pipefd[0], buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(n));
  close(pipefd[0]);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
  }
  if (out) *out = text;
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

std::string bin_dir() {
  // A set, non-empty PELBASE_TEST_BIN takes precedence over the folder of the running executable.
  if (const char* d = getenv("PELBASE_TEST_BIN"); d && *d) return d;
  char buf[PATH_MAX];
  // One byte is kept free for the terminating zero, since readlink does not write one.
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return ".";
  buf[n] = 0;
  return fs::path(buf).parent_path().string();
}

namespace {
std::map<std::string, child_entry>& child_entries() {
  // The map is made on first use and never freed, so registrations from static initializers in
  // other files find it built whatever the order of initialization.
  static auto* entries = new std::map<std::string, child_entry>;
  return *entries;
}
}  // namespace

bool register_child_entry(const char* name, child_entry fn) {
  // Registering a name again replaces the earlier entry. The true result lets QMO_TEST_CHILD make
  // the call inside a static initializer.
  child_entries()[name] = fn;
  return true;
}

int run_child_entry(const char* name, int argc, char** argv) {
  auto it = child_entries().find(name);
  // Exit code 126 marks a name that no entry was registered under.
  if (it == child_entries().end()) return 126;
  return it->second(argc, argv);
}

std::vector<std::string> child_command(const std::string& name, const std::vector<std::string>& args) {
  char buf[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  // If /proc/self/exe cannot be read, the command's first element is empty.
  std::string self = n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
  std::vector<std::string> argv{self, "--child", name};
  argv.insert(argv.end(), args.begin(), args.end());
  return argv;
}

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace qmo::test
