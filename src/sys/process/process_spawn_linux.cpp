#include "sys/process/process_spawn.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "sys/sync/clock.h"
#include "sys/core/errors.h"
#include "sys/files/file_io.h"
#include "sys/core/win_codes.h"

extern char** environ;

namespace qmo::sys {

namespace {

// The PATH search is done here, before fork, because only async-signal-safe calls may run in the
// child of a threaded process.
uint32_t resolve_program(const std::string& name, std::string& program) {
  if (name.find('/') != std::string::npos) {
    program = name;
    return 0;
  }
  const char* env = getenv("PATH");
  const std::string path = env && *env ? env : "/usr/local/bin:/usr/bin:/bin";
  bool found_unusable = false;
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find(':', start);
    if (end == std::string::npos) end = path.size();
    std::string candidate = end > start ? path.substr(start, end - start) : std::string(".");
    candidate += '/';
    candidate += name;
    struct stat st{};
    if (stat(candidate.c_str(), &st) == 0) {
      if (S_ISREG(st.st_mode) && access(candidate.c_str(), X_OK) == 0) {
        program = candidate;
        return 0;
      }
      found_unusable = true;
    }
    start = end + 1;
  }
  return found_unusable ? win::kAccessDenied : win::kFileNotFound;
}

[[noreturn]] void exec_child(const char* program, char* const* args, int error_fd) noexcept {
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  struct sigaction dfl{};
  dfl.sa_handler = SIG_DFL;
  for (int sig = 1; sig < NSIG; ++sig) sigaction(sig, &dfl, nullptr);
  // Descriptors the host opened without close-on-exec must not leak into the program.
  if (close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) != 0) {
    for (int fd = 3; fd < 1024; ++fd)
      if (fd != error_fd) fcntl(fd, F_SETFD, FD_CLOEXEC);
  }
  execve(program, args, environ);
  const int err = errno;
  ssize_t ignored = write(error_fd, &err, sizeof err);
  (void)ignored;
  _exit(127);
}

// Checks the arguments, finds the program and builds the argument vector for execve (pointing into
// argv, which must outlive it).
uint32_t prepare_program(const std::vector<std::string>& argv, std::string& program, std::vector<char*>& args) {
  if (argv.empty() || argv[0].empty()) return win::kInvalidParameter;
  for (const auto& a : argv)
    if (a.find('\0') != std::string::npos) return win::kInvalidParameter;
  if (uint32_t rc = resolve_program(argv[0], program); rc != 0) return rc;
  args.clear();
  args.reserve(argv.size() + 1);
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  return 0;
}

}  // namespace

uint32_t run_process(const std::vector<std::string>& argv, bool wait, int* exit_status) {
  std::string program;
  std::vector<char*> args;
  if (const uint32_t rc = prepare_program(argv, program, args); rc != 0) return rc;

  int pipefd[2];
  if (pipe2(pipefd, O_CLOEXEC) != 0) return last_win_error();
  unique_fd read_end(pipefd[0]);
  unique_fd write_end(pipefd[1]);

  const pid_t pid = fork();
  if (pid < 0) return last_win_error();
  if (pid == 0) {
    // The child ends in exec or _exit, where no destructor runs: it closes by hand.
    close(pipefd[0]);
    if (!wait) {
      // The intermediate child ends at once, so the program is adopted by init and reaped there.
      const pid_t grandchild = fork();
      if (grandchild < 0) {
        const int err = errno;
        ssize_t ignored = write(pipefd[1], &err, sizeof err);
        (void)ignored;
        _exit(127);
      }
      if (grandchild > 0) _exit(0);
    }
    setpgid(0, 0);
    exec_child(program.c_str(), args.data(), pipefd[1]);
  }

  write_end.reset();
  int exec_errno = 0;
  size_t got = 0;
  (void)read_up_to(read_end.get(), &exec_errno, sizeof exec_errno, got);
  read_end.reset();
  const bool started = got != sizeof exec_errno;

  // Without wait this reaps the intermediate child, which ends at once; with wait, the program.
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (!started) return path_error(exec_errno, program);
  if (wait && exit_status) {
    if (WIFEXITED(status))
      *exit_status = WEXITSTATUS(status);
    else if (WIFSIGNALED(status))
      *exit_status = 128 + WTERMSIG(status);
  }
  return 0;
}

uint32_t run_captured(const std::vector<std::string>& argv, const capture_options& options,
                      capture_result& result) {
  result = {};
  std::string program;
  std::vector<char*> args;
  if (const uint32_t rc = prepare_program(argv, program, args); rc != 0) return rc;

  int errpipe[2];
  if (pipe2(errpipe, O_CLOEXEC) != 0) return last_win_error();
  unique_fd err_read(errpipe[0]), err_write(errpipe[1]);
  int outpipe[2];
  if (pipe2(outpipe, O_CLOEXEC) != 0) return last_win_error();
  unique_fd out_read(outpipe[0]), out_write(outpipe[1]);
  unique_fd null_fd(open("/dev/null", O_RDWR | O_CLOEXEC));
  if (!null_fd) return last_win_error();

  const pid_t pid = fork();
  if (pid < 0) return last_win_error();
  if (pid == 0) {
    setpgid(0, 0);
    // dup2 clears close-on-exec on the copies, which are all the program keeps.
    if (dup2(null_fd.get(), 0) < 0 || dup2(outpipe[1], 1) < 0 || dup2(null_fd.get(), 2) < 0) {
      const int err = errno;
      ssize_t ignored = write(errpipe[1], &err, sizeof err);
      (void)ignored;
      _exit(127);
    }
    exec_child(program.c_str(), args.data(), errpipe[1]);
  }
  // Also from here, so that a kill of the group cannot come before the child made it.
  setpgid(pid, pid);
  err_write.reset();
  out_write.reset();
  null_fd.reset();
  int exec_errno = 0;
  size_t got = 0;
  (void)read_up_to(err_read.get(), &exec_errno, sizeof exec_errno, got);
  if (got == sizeof exec_errno) {
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return path_error(exec_errno, program);
  }

  const uint64_t start = monotonic_ns();
  bool exited = false, killed = false;
  uint64_t exited_at = 0;
  int status = 0;
  char buffer[4096];
  for (;;) {
    if (!exited) {
      const pid_t r = waitpid(pid, &status, WNOHANG);
      if (r == pid) {
        exited = true;
        exited_at = monotonic_ns();
      }
    }
    if (exited && !out_read) break;
    // A program that ended but left something of its group holding the pipe is done: the rest of
    // its group gets a second to finish writing.
    if (exited && monotonic_ns() - exited_at > 1000000000ull) out_read.reset();
    const bool cancel = options.cancel && options.cancel->load();
    const bool late = options.timeout_ms >= 0 &&
                      monotonic_ns() - start >= static_cast<uint64_t>(options.timeout_ms) * 1000000ull;
    if (!killed && (cancel || late)) {
      (cancel ? result.cancelled : result.timed_out) = true;
      kill(-pid, SIGKILL);
      killed = true;
      // What the group had written is kept; the pipe may stay open through a process that left the
      // group, so it is not waited for any more.
      out_read.reset();
    }
    if (!out_read) {
      if (!exited) {
        while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        exited = true;
      }
      break;
    }
    pollfd p{out_read.get(), POLLIN, 0};
    const int n = poll(&p, 1, 100);
    if (n < 0 && errno != EINTR) break;
    if (n <= 0) continue;
    const ssize_t r = read(out_read.get(), buffer, sizeof buffer);
    if (r < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (r <= 0) {
      out_read.reset();
      continue;
    }
    const size_t room = options.max_output - std::min(options.max_output, result.output.size());
    result.output.append(buffer, std::min(room, static_cast<size_t>(r)));
    if (static_cast<size_t>(r) > room) result.truncated = true;
  }
  // Whatever the program left running in its group goes with it.
  kill(-pid, SIGKILL);
  if (WIFEXITED(status))
    result.exit_status = WEXITSTATUS(status);
  else if (WIFSIGNALED(status))
    result.exit_status = 128 + WTERMSIG(status);
  return 0;
}

}  // namespace qmo::sys
