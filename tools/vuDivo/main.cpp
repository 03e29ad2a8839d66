// vuDivo: the dumper program.
//
//   vuDivo --pid P --exception_ptr X --thread_id T --dump_level 0|1 --handle_data 0|1
//          --dump_file PATH --comment TEXT
//   vuDivo --serve [--endpoint NAME]
//   vuDivo --address [--endpoint NAME]
//   vuDivo --report DUMP
//
// The first form writes one dump of process P (an ELF core) into PATH and exits with 0 or the error
// code (87 bad arguments, 5 the process may not be traced, 80 PATH exists, 112 disk full, ...). X is
// the address of the crash context in P ("0x...", 0 or "(nil)" for none); T the thread to show first.
// Beside each dump it writes, vuDivo writes the readable crash report "PATH.txt" (sys/crash/
// crash_report.h); a report that cannot be made is said on standard error and does not change the
// exit code, the dump being whole.
// The second form runs the dumper service until SIGINT or SIGTERM. Started by socket activation
// (LISTEN_PID and LISTEN_FDS name this process), it serves the listening socket it was handed as
// descriptor 3 instead of binding the endpoint itself. The third prints the abstract socket name the
// service listens on for this machine root, as a socket unit names it (after its "@").
// The fourth writes the report of an existing dump (DUMP.txt): 0, 80 when it exists, else the
// code of the failure.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "build_config.h"
#include "sys/crash/core_dump.h"
#include "sys/crash/crash_report.h"
#include "sys/crash/dumper_service.h"
#include "sys/files/file_io.h"

namespace {

constexpr const char* kDefaultEndpoint = "[qmoVuDivoer64]";

std::atomic<bool> g_stop{false};

void on_stop(int) { g_stop.store(true); }

bool parse_number(const char* text, uint64_t& out, int base) {
  if (!text || !*text) return false;
  if (std::strcmp(text, "(nil)") == 0) {
    out = 0;
    return true;
  }
  errno = 0;
  char* end = nullptr;
  out = std::strtoull(text, &end, base);
  return errno == 0 && end && *end == 0;
}

// Writes the report of the dump at `path` beside it. 0 or the code, said on standard error.
uint32_t report_beside(const std::string& path) {
  const size_t slash = path.rfind('/');
  const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  const std::string leaf = slash == std::string::npos ? path : path.substr(slash + 1);
  const int dir = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  uint32_t rc = dir < 0 ? 3u : qmo::sys::write_crash_report(dir, leaf);
  if (dir >= 0) close(dir);
  if (rc != 0) std::fprintf(stderr, "vuDivo: no crash report for %s (error %u)\n", path.c_str(), rc);
  return rc;
}

const char kUsage[] =
    "Usage: vuDivo --pid P --exception_ptr X --thread_id T --dump_level 0|1 --handle_data 0|1 --dump_file PATH --comment TEXT\n"
    "  or:  vuDivo --serve [--endpoint NAME]\n"
    "  or:  vuDivo --address [--endpoint NAME]\n"
    "  or:  vuDivo --report DUMP\n"
    "  or:  vuDivo --help | --version\n";

const char kHelp[] =
    "\n"
    "Writes the dump of a process, an ELF core file, or serves the crash guards of every user as the\n"
    "dumper service.\n"
    "\n"
    "Options of a dump:\n"
    "  --pid P               the process to dump\n"
    "  --exception_ptr X     address of the crash context in P (hexadecimal; 0 or (nil): none)\n"
    "  --thread_id T         the thread shown first (the one that crashed)\n"
    "  --dump_level 0|1      1: all memory; 0: stacks, the memory they point at, and the modules\n"
    "  --handle_data 0|1     1: add the process's open descriptors\n"
    "  --dump_file PATH      the dump; never replaced, written whole or not at all, mode 0600\n"
    "  --comment TEXT        a comment, kept in a note of its own\n"
    "\n"
    "The service:\n"
    "  --serve               serve dump requests until SIGINT or SIGTERM; takes the listening socket\n"
    "                        from socket activation (LISTEN_PID, LISTEN_FDS), else binds it itself\n"
    "  --address             print the abstract socket name the service listens on\n"
    "  --endpoint NAME       the service's endpoint (default [qmoVuDivoer64])\n"
    "\n"
    "Beside each dump it writes goes its readable report, DUMP.txt: the signal, the stacks of every\n"
    "thread with functions, files and lines, and the modules with their build IDs.\n"
    "  --report DUMP         write the report of an existing dump\n"
    "\n"
    "Exit status of a dump: 0 written, 87 bad arguments, 5 the process may not be traced, 80 the\n"
    "file exists, 112 the disk is full, other values a system error code.\n";

int usage() {
  std::fputs(kUsage, stderr);
  return 87;
}

// The endpoint named by --endpoint NAME among the arguments from argv[2] on, else the default.
bool endpoint_option(int argc, char** argv, std::string& endpoint) {
  endpoint = kDefaultEndpoint;
  for (int i = 2; i < argc; ++i) {
    if (std::strcmp(argv[i], "--endpoint") == 0 && i + 1 < argc) endpoint = argv[++i];
    else return false;
  }
  return true;
}

int serve(int argc, char** argv) {
  std::string endpoint;
  if (!endpoint_option(argc, argv, endpoint)) return usage();
  struct sigaction sa {};
  sa.sa_handler = on_stop;
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
  signal(SIGPIPE, SIG_IGN);
  qmo::sys::service_options o;
  o.endpoint = endpoint;
  // Started by socket activation: the listening socket is descriptor 3, made for this process.
  const char* listen_pid = std::getenv("LISTEN_PID");
  const char* listen_fds = std::getenv("LISTEN_FDS");
  if (listen_pid && listen_fds && std::strtol(listen_pid, nullptr, 10) == getpid() &&
      std::strtol(listen_fds, nullptr, 10) >= 1) {
    o.listener = 3;
    unsetenv("LISTEN_PID");
    unsetenv("LISTEN_FDS");
    unsetenv("LISTEN_FDNAMES");
  }
  o.stop = &g_stop;
  o.report = [](const std::string& line) {
    std::printf("vuDivo: %s\n", line.c_str());
    std::fflush(stdout);
  };
  o.after_dump = [](int folder_fd, const std::string& name) {
    if (const uint32_t rc = qmo::sys::write_crash_report(folder_fd, name); rc != 0)
      std::fprintf(stderr, "vuDivo: no crash report for %s (error %u)\n", name.c_str(), rc);
  };
  const uint32_t rc = qmo::sys::run_dumper_service(o);
  if (rc == 183) std::fprintf(stderr, "vuDivo: another dumper service holds %s\n", endpoint.c_str());
  else if (rc != 0) std::fprintf(stderr, "vuDivo: the service stopped with error %u\n", rc);
  return rc > 255 ? 1 : static_cast<int>(rc);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 2 && std::strcmp(argv[1], "--serve") == 0) return serve(argc, argv);
  if (argc >= 2 && std::strcmp(argv[1], "--address") == 0) {
    std::string endpoint;
    if (!endpoint_option(argc, argv, endpoint)) return usage();
    std::printf("%s\n", qmo::sys::service_address(endpoint).c_str());
    return 0;
  }
  if (argc == 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
    std::printf("%s%s", kUsage, kHelp);
    return 0;
  }
  if (argc == 2 && std::strcmp(argv[1], "--version") == 0) {
    std::printf("vuDivo %s\n", PELBASE_PRODUCT_VERSION);
    return 0;
  }
  if (argc >= 2 && std::strcmp(argv[1], "--report") == 0) {
    if (argc != 3 || !*argv[2]) return usage();
    const uint32_t rc = report_beside(argv[2]);
    return rc > 255 ? 29 : static_cast<int>(rc);
  }
  uint64_t pid = 0, exception_ptr = 0, thread_id = 0, level = 0, handles = 0;
  const char* dump_file = nullptr;
  std::string comment;
  bool have_pid = false, have_file = false;
  for (int i = 1; i < argc; ++i) {
    const char* name = argv[i];
    if (i + 1 >= argc) return usage();
    const char* value = argv[++i];
    bool ok = true;
    if (std::strcmp(name, "--pid") == 0) ok = have_pid = parse_number(value, pid, 10);
    else if (std::strcmp(name, "--exception_ptr") == 0) ok = parse_number(value, exception_ptr, 16);
    else if (std::strcmp(name, "--thread_id") == 0) ok = parse_number(value, thread_id, 10);
    else if (std::strcmp(name, "--dump_level") == 0) ok = parse_number(value, level, 10) && level <= 1;
    else if (std::strcmp(name, "--handle_data") == 0) ok = parse_number(value, handles, 10) && handles <= 1;
    else if (std::strcmp(name, "--dump_file") == 0) ok = have_file = (*value != 0), dump_file = value;
    else if (std::strcmp(name, "--comment") == 0) comment = value;
    else ok = false;
    if (!ok) return usage();
  }
  if (!have_pid || !have_file || pid == 0 || pid > 0x7fffffff) return usage();

  qmo::sys::crash_context context;
  qmo::sys::core_request request;
  request.pid = static_cast<int>(pid);
  request.crash_thread = static_cast<int>(thread_id);
  // A context that cannot be read still leaves a dump worth having: the threads as they are.
  if (exception_ptr && qmo::sys::read_crash_context(request.pid, exception_ptr, context) == 0) request.crash = &context;
  request.full = level == 1;
  request.handle_data = handles == 1;
  request.comment = comment.data();
  request.comment_size = comment.size();

  // The dump appears under its name complete or not at all; it holds process memory, so only its
  // owner may read it.
  // An existing file is refused before the process is stopped for a dump that could not be kept.
  if (qmo::sys::path_taken(dump_file)) {
    std::fprintf(stderr, "vuDivo: %s exists already\n", dump_file);
    return 80;
  }
  qmo::sys::pending_file out;
  if (uint32_t rc = out.open(dump_file, qmo::sys::unwritable_file::refuse, {0600, true}); rc != 0) {
    std::fprintf(stderr, "vuDivo: cannot create %s (error %u)\n", dump_file, rc);
    return rc > 255 ? 5 : static_cast<int>(rc);
  }
  if (uint32_t rc = qmo::sys::write_core(request, out.fd()); rc != 0) {
    std::fprintf(stderr, "vuDivo: dump of process %llu failed (error %u)\n", static_cast<unsigned long long>(pid), rc);
    return rc > 255 ? 29 : static_cast<int>(rc);
  }
  if (uint32_t rc = out.commit_new(); rc != 0) {
    std::fprintf(stderr, "vuDivo: cannot finish %s (error %u)\n", dump_file, rc);
    if (rc == 183) return 80;  // appeared meanwhile
    return rc > 255 ? 29 : static_cast<int>(rc);
  }
  // Made from the dump alone: the process's threads run again meanwhile (its crashing thread waits
  // for this program, a bounded time).
  (void)report_beside(dump_file);
  return 0;
}
