// The dumper service: a process (vuDivo --serve) that writes the dumps of the processes registered
// with it, and the client side of its protocol.
//
// The service listens on an abstract Unix socket (SOCK_SEQPACKET) whose name is the endpoint
// ("[qmoVuDivoer64]") followed by "@" and a hash of the machine root, so that sandboxes never meet.
// A client connects and calls procedure 0 (register) with the dump folder, the "dump first chance"
// flag, two values 1 and 1, and the full-dump flag; the service takes the caller's process id from the
// socket's peer credentials (never from the message) and watches it through a pid file descriptor.
// The connection stays open for the life of the registration. Procedure 1 (crash) and 2 (report)
// ask the service to dump the caller now, reading the crash context at the address given; procedure
// 3 (goodbye) ends the registration. A client whose connection closes, or whose process ends, is
// forgotten.
//
// Trust. The service runs as root and serves every user, so it trusts nothing a client says about
// itself:
//   - The process dumped is the one that sent the request, as the kernel names it (SCM_CREDENTIALS),
//     never the one that registered: a child that inherited its parent's connection is dumped as
//     itself. It must be of the user who connected.
//   - Each dump runs in a child of the service that has taken the client's user, group and
//     supplementary groups first, so the kernel's own checks decide: a process that ran a
//     set-user-id program, changed its ids or made itself undumpable cannot be attached, and a dump
//     file can only be made where the client could make it. The file is written under a temporary
//     name ("<name>.partial") and renamed when whole, never over an existing file; a process that
//     ended during its dump leaves no dump.
//   - No client holds up the others: answers are sent without waiting (a client that does not read
//     them is dropped), a client has one request at a time, a user at most 32 connections, at most 4
//     dumps run at once (the others wait their turn) and a dump ends after kServiceDumpSeconds.
// Clients trust only a service whose peer credentials are root or their own user, and bound every
// exchange: a second for connecting and registering, a little more than the service's own limit for
// a dump.
#pragma once
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "sys/crash/core_dump.h"
#include "sys/files/unique_fd.h"

namespace qmo::sys {

// How long the service lets one dump run.
inline constexpr int kServiceDumpSeconds = 120;

enum class service_procedure : uint32_t { register_process = 0, crash = 1, report = 2, goodbye = 3 };

// The socket name of an endpoint in the current machine root (without the leading zero byte).
[[nodiscard]] std::string service_address(const std::string& endpoint);

// --- Client ---

// Connects to the service. 0, 2 when none listens, 5 when whatever listens is neither root nor this
// process's user, else the code.
[[nodiscard]] uint32_t service_connect(const std::string& endpoint, unique_fd& out);
// Procedure 0. 0 or 183 (already registered) count as registered; `service_pid` is the service's
// process id (for PR_SET_PTRACER). 1236 when the service does not answer within a second.
[[nodiscard]] uint32_t service_register(int fd, const std::string& dump_folder, uint32_t dump_first_chance,
                                        uint32_t full, int& service_pid);
// Procedures 1 and 2: the service dumps this process into `file_name` (a name in the registered
// folder) and answers with the dump result. Async-signal-safe (fixed buffers, no allocation). 7 when
// the service cannot be reached or does not answer.
[[nodiscard]] uint32_t service_request_dump(int fd, service_procedure procedure, const crash_context* context,
                                            bool full, const char* file_name, const char* comment,
                                            size_t comment_size) noexcept;
// Procedure 3; the connection should be closed afterwards.
void service_goodbye(int fd) noexcept;

// --- Service ---

// One request as the service received it; the views point into the message.
struct service_request {
  service_procedure procedure = service_procedure::goodbye;
  uint32_t dump_first_chance = 0;
  uint32_t full = 0;
  uint64_t context_address = 0;
  int32_t thread_id = 0;
  std::string_view name;  // the dump file name (crash, report)
  std::string_view text;  // the dump folder (register) or the comment (crash, report)
};

// Checks one received message: its size, magic, procedure and the lengths it states against what
// arrived. False for anything malformed (the service then drops the client).
[[nodiscard]] bool parse_service_request(std::string_view message, service_request& out) noexcept;

struct service_options {
  std::string endpoint;
  // A listening socket handed over (socket activation), which the service then owns; -1 to bind the
  // endpoint itself.
  int listener = -1;
  // Polled between requests: the service ends when it turns true.
  const std::atomic<bool>* stop = nullptr;
  // One line per event (registrations, dumps, departures), for the service's own output.
  void (*report)(const std::string& line) = nullptr;
  // Run after each dump that was written whole, in the dump's child process (with the client's
  // ids), with the dump folder open as `folder_fd` and the dump's file name: the readable report
  // beside the dump. Its time counts against the dump's time limit; the client has its answer only
  // afterwards. A failure does not make the dump fail.
  void (*after_dump)(int folder_fd, const std::string& dump_name) = nullptr;
};

// Runs the service until stopped. 0 when stopped; 183 when another service holds the endpoint;
// else the code of the failure to listen.
[[nodiscard]] uint32_t run_dumper_service(const service_options& options);

}  // namespace qmo::sys
