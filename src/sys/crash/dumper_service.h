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
// The service writes dumps with the client's file-system identity when it runs as root, so a client
// can only have files made where it could make them itself.
#pragma once
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "sys/crash/core_dump.h"
#include "sys/files/unique_fd.h"

namespace qmo::sys {

enum class service_procedure : uint32_t { register_process = 0, crash = 1, report = 2, goodbye = 3 };

// The socket name of an endpoint in the current machine root (without the leading zero byte).
[[nodiscard]] std::string service_address(const std::string& endpoint);

// --- Client ---

// Connects to the service. 0, 2 when none listens, else the code.
[[nodiscard]] uint32_t service_connect(const std::string& endpoint, unique_fd& out);
// Procedure 0. 0 or 183 (already registered) count as registered; `service_pid` is the service's
// process id (for PR_SET_PTRACER).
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
  // Polled between requests: the service ends when it turns true.
  const std::atomic<bool>* stop = nullptr;
  // One line per event (registrations, dumps, departures), for the service's own output.
  void (*report)(const std::string& line) = nullptr;
};

// Runs the service until stopped. 0 when stopped; 183 when another service holds the endpoint;
// else the code of the failure to listen.
[[nodiscard]] uint32_t run_dumper_service(const service_options& options);

}  // namespace qmo::sys
