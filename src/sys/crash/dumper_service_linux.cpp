#include "sys/crash/dumper_service.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <string.h>
#include <sys/fsuid.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <memory>
#include <vector>

#include "sys/core/errors.h"
#include "sys/files/machine_root.h"

namespace qmo::sys {

namespace {

constexpr uint32_t kMagic = 0x31564456;  // "VDV1"
constexpr size_t kTextCapacity = 8192 + 4096;

struct request_message {
  uint32_t magic;
  uint32_t procedure;
  uint32_t dump_first_chance;
  uint32_t value1;
  uint32_t value2;
  uint32_t full;
  uint64_t context_address;
  int32_t thread_id;
  uint32_t name_size;  // file name (dumps), at the start of text
  uint32_t text_size;  // folder (register) or comment (dumps), after the name
  char text[kTextCapacity];
};

struct reply_message {
  uint32_t magic;
  uint32_t status;
  int32_t service_pid;
};

uint64_t fnv1a(std::string_view s) {
  uint64_t h = 1469598103934665603ull;
  for (unsigned char c : s) {
    h ^= c;
    h *= 1099511628211ull;
  }
  return h;
}

sockaddr_un address_of(const std::string& endpoint, socklen_t& size) {
  const std::string name = service_address(endpoint);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const size_t n = std::min(name.size(), sizeof addr.sun_path - 1);
  memcpy(addr.sun_path + 1, name.data(), n);  // abstract: leading zero byte
  size = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + n);
  return addr;
}

bool send_all(int fd, const void* data, size_t size) noexcept {
  while (true) {
    const ssize_t n = send(fd, data, size, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    return n == static_cast<ssize_t>(size);
  }
}

ssize_t recv_one(int fd, void* data, size_t size) noexcept {
  while (true) {
    const ssize_t n = recv(fd, data, size, 0);
    if (n < 0 && errno == EINTR) continue;
    return n;
  }
}

}  // namespace

std::string service_address(const std::string& endpoint) {
  char hash[17];
  const uint64_t h = fnv1a(machine_root());
  for (int i = 0; i < 16; ++i) hash[i] = "0123456789abcdef"[(h >> (60 - 4 * i)) & 0xf];
  hash[16] = 0;
  return endpoint + "@" + hash;
}

uint32_t service_connect(const std::string& endpoint, unique_fd& out) {
  unique_fd fd(socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0));
  if (!fd) return last_win_error();
  socklen_t size = 0;
  const sockaddr_un addr = address_of(endpoint, size);
  if (connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), size) != 0)
    return errno == ECONNREFUSED || errno == ENOENT ? 2 : last_win_error();
  out = std::move(fd);
  return 0;
}

uint32_t service_register(int fd, const std::string& dump_folder, uint32_t dump_first_chance, uint32_t full,
                          int& service_pid) {
  if (dump_folder.size() > kTextCapacity) return 206;
  auto msg = std::make_unique<request_message>();
  memset(msg.get(), 0, sizeof *msg);
  msg->magic = kMagic;
  msg->procedure = static_cast<uint32_t>(service_procedure::register_process);
  msg->dump_first_chance = dump_first_chance;
  msg->value1 = 1;
  msg->value2 = 1;
  msg->full = full;
  msg->text_size = static_cast<uint32_t>(dump_folder.size());
  memcpy(msg->text, dump_folder.data(), dump_folder.size());
  if (!send_all(fd, msg.get(), offsetof(request_message, text) + dump_folder.size())) return 1236;
  reply_message reply{};
  if (recv_one(fd, &reply, sizeof reply) != sizeof reply || reply.magic != kMagic) return 1236;
  service_pid = reply.service_pid;
  return reply.status;
}

uint32_t service_request_dump(int fd, service_procedure procedure, const crash_context* context, bool full,
                              const char* file_name, const char* comment, size_t comment_size) noexcept {
  // Static: a crashing thread's stack may be nearly used up, and one dump runs at a time.
  static request_message msg;
  memset(&msg, 0, offsetof(request_message, text));
  msg.magic = kMagic;
  msg.procedure = static_cast<uint32_t>(procedure);
  msg.full = full ? 1 : 0;
  msg.context_address = reinterpret_cast<uint64_t>(context);
  msg.thread_id = static_cast<int32_t>(syscall(SYS_gettid));
  const size_t name_size = file_name ? strnlen(file_name, 4096) : 0;
  if (comment_size > kTextCapacity - name_size) comment_size = kTextCapacity - name_size;
  if (name_size) memcpy(msg.text, file_name, name_size);
  if (comment_size) memcpy(msg.text + name_size, comment, comment_size);
  msg.name_size = static_cast<uint32_t>(name_size);
  msg.text_size = static_cast<uint32_t>(comment_size);
  if (!send_all(fd, &msg, offsetof(request_message, text) + name_size + comment_size)) return 7;
  reply_message reply{};
  if (recv_one(fd, &reply, sizeof reply) != sizeof reply || reply.magic != kMagic) return 7;
  return reply.status;
}

void service_goodbye(int fd) noexcept {
  request_message msg;
  memset(&msg, 0, offsetof(request_message, text));
  msg.magic = kMagic;
  msg.procedure = static_cast<uint32_t>(service_procedure::goodbye);
  (void)send_all(fd, &msg, offsetof(request_message, text));
}

// ---------------------------------------------------------------------------------------------

bool parse_service_request(std::string_view message, service_request& out) noexcept {
  constexpr size_t kHeader = offsetof(request_message, text);
  if (message.size() < kHeader || message.size() > sizeof(request_message)) return false;
  request_message head;
  memcpy(&head, message.data(), kHeader);
  if (head.magic != kMagic || head.procedure > static_cast<uint32_t>(service_procedure::goodbye)) return false;
  const uint64_t stated = uint64_t{head.name_size} + head.text_size;
  if (stated != message.size() - kHeader) return false;
  out.procedure = static_cast<service_procedure>(head.procedure);
  out.dump_first_chance = head.dump_first_chance;
  out.full = head.full;
  out.context_address = head.context_address;
  out.thread_id = head.thread_id;
  out.name = message.substr(kHeader, head.name_size);
  out.text = message.substr(kHeader + head.name_size, head.text_size);
  return true;
}

namespace {

struct client {
  unique_fd socket;
  unique_fd pidfd;
  int pid = 0;
  uint32_t uid = 0;
  uint32_t gid = 0;
  bool registered = false;
  std::string folder;
  uint32_t full = 0;
};

void say(const service_options& o, const std::string& line) {
  if (o.report) o.report(line);
}

// Creates the dump file as the client would: with its file-system identity when the service runs as
// root (setfsuid acts on this thread only; the service is single-threaded).
int create_dump_file(const client& c, const std::string& path) {
  const bool as_client = geteuid() == 0 && c.uid != 0;
  if (as_client) {
    setfsgid(c.gid);
    setfsuid(c.uid);
  }
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  const int err = errno;
  if (as_client) {
    setfsuid(0);
    setfsgid(0);
  }
  errno = err;
  return fd;
}

uint32_t dump_client(const service_options& o, client& c, const service_request& msg) {
  if (!c.registered) return 2;
  const std::string name(msg.name);
  // Only a plain name: the dump goes into the folder the client registered, nowhere else.
  if (name.empty() || name.find('/') != std::string::npos || name == "." || name == "..") return 123;
  const std::string comment(msg.text);
  const std::string path = c.folder + "/" + name;
  crash_context context;
  const crash_context* ctx = nullptr;
  if (msg.context_address && read_crash_context(c.pid, msg.context_address, context) == 0) ctx = &context;
  const int fd = create_dump_file(c, path);
  if (fd < 0) return 5;
  core_request req;
  req.pid = c.pid;
  req.crash = ctx;
  req.crash_thread = msg.thread_id;
  req.full = msg.full != 0 || c.full != 0;
  req.comment = comment.data();
  req.comment_size = comment.size();
  uint32_t rc = write_core(req, fd);
  if (rc == 0 && fsync(fd) != 0) rc = last_win_error();
  close(fd);
  if (rc != 0) {
    unlink(path.c_str());
    say(o, "dump of process " + std::to_string(c.pid) + " failed: " + std::to_string(rc));
  } else {
    say(o, "dumped process " + std::to_string(c.pid) + " into " + path);
  }
  return rc;
}

void answer(int fd, uint32_t status) {
  reply_message reply{kMagic, status, static_cast<int32_t>(getpid())};
  (void)send_all(fd, &reply, sizeof reply);
}

// One request of a client; false when the client is to be forgotten.
bool serve_request(const service_options& o, client& c, std::vector<client>& all) {
  auto buffer = std::make_unique<request_message>();
  const ssize_t n = recv_one(c.socket.get(), buffer.get(), sizeof *buffer);
  if (n <= 0) return false;
  service_request msg;
  if (!parse_service_request(std::string_view(reinterpret_cast<const char*>(buffer.get()), static_cast<size_t>(n)), msg)) {
    say(o, "malformed request from process " + std::to_string(c.pid));
    return false;
  }
  switch (msg.procedure) {
    case service_procedure::register_process: {
      bool already = false;
      for (const client& other : all)
        if (&other != &c && other.registered && other.pid == c.pid) already = true;
      c.folder.assign(msg.text);
      c.full = msg.full;
      c.registered = true;
      say(o, "registered process " + std::to_string(c.pid) + ", dumps go to " + c.folder);
      answer(c.socket.get(), already ? 183 : 0);
      return true;
    }
    case service_procedure::crash:
    case service_procedure::report:
      answer(c.socket.get(), dump_client(o, c, msg));
      return true;
    case service_procedure::goodbye:
      say(o, "process " + std::to_string(c.pid) + " unregistered");
      return false;
  }
  return false;
}

}  // namespace

uint32_t run_dumper_service(const service_options& o) {
  unique_fd listener(socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!listener) return last_win_error();
  socklen_t size = 0;
  const sockaddr_un addr = address_of(o.endpoint, size);
  if (bind(listener.get(), reinterpret_cast<const sockaddr*>(&addr), size) != 0)
    return errno == EADDRINUSE ? 183 : last_win_error();
  if (listen(listener.get(), 64) != 0) return last_win_error();
  say(o, "listening on " + service_address(o.endpoint));
  std::vector<client> clients;
  std::vector<pollfd> fds;
  while (!(o.stop && o.stop->load())) {
    fds.clear();
    fds.push_back({listener.get(), POLLIN, 0});
    for (const client& c : clients) {
      fds.push_back({c.socket.get(), POLLIN, 0});
      fds.push_back({c.pidfd.get(), POLLIN, 0});
    }
    const int ready = poll(fds.data(), fds.size(), 200);
    if (ready < 0 && errno != EINTR) return last_win_error();
    if (ready <= 0) continue;
    // Requests first: a crashing client sends its request and only then ends.
    std::vector<bool> keep(clients.size(), true);
    for (size_t i = 0; i < clients.size(); ++i) {
      const pollfd& s = fds[1 + 2 * i];
      const pollfd& p = fds[2 + 2 * i];
      if (s.revents & POLLIN) keep[i] = serve_request(o, clients[i], clients);
      else if (s.revents & (POLLHUP | POLLERR)) keep[i] = false;
      if (keep[i] && p.fd >= 0 && (p.revents & POLLIN)) {
        say(o, "process " + std::to_string(clients[i].pid) + " ended");
        keep[i] = false;
      }
      if (!keep[i] && (s.revents & POLLHUP)) say(o, "process " + std::to_string(clients[i].pid) + " disconnected");
    }
    for (size_t i = clients.size(); i-- > 0;)
      if (!keep[i]) clients.erase(clients.begin() + static_cast<std::ptrdiff_t>(i));
    if (fds[0].revents & POLLIN) {
      while (true) {
        unique_fd s(accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
        if (!s) break;
        ucred cred{};
        socklen_t len = sizeof cred;
        if (getsockopt(s.get(), SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.pid <= 0) continue;
        client c;
        c.socket = std::move(s);
        c.pid = cred.pid;
        c.uid = cred.uid;
        c.gid = cred.gid;
        c.pidfd.reset(static_cast<int>(syscall(SYS_pidfd_open, cred.pid, 0)));
        clients.push_back(std::move(c));
      }
    }
  }
  return 0;
}

}  // namespace qmo::sys
