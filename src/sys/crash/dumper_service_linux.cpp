#include "sys/crash/dumper_service.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <string.h>
#include <grp.h>
#include <signal.h>
#include <sys/fsuid.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <memory>
#include <vector>

#include "sys/core/errors.h"
#include "sys/core/win_codes.h"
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

// Waits at most `timeout_ms` for the service's answer. Async-signal-safe.
bool receive_reply(int fd, reply_message& reply, int timeout_ms) noexcept {
  timespec start{};
  clock_gettime(CLOCK_MONOTONIC, &start);
  while (true) {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    const int64_t spent = (now.tv_sec - start.tv_sec) * 1000 + (now.tv_nsec - start.tv_nsec) / 1000000;
    if (spent >= timeout_ms) return false;
    pollfd p{fd, POLLIN, 0};
    const int ready = poll(&p, 1, static_cast<int>(timeout_ms - spent));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return false;
    const ssize_t n = recv(fd, &reply, sizeof reply, MSG_DONTWAIT);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    return n == static_cast<ssize_t>(sizeof reply) && reply.magic == kMagic;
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
  // Anyone can bind an abstract name first: only root, or this process's own user, is the service.
  ucred cred{};
  socklen_t len = sizeof cred;
  if (getsockopt(fd.get(), SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return last_win_error();
  if (cred.uid != 0 && cred.uid != geteuid()) return win::kAccessDenied;
  // Every exchange is bounded: a service that does not answer is no service.
  const timeval second{1, 0};
  if (setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &second, sizeof second) != 0 ||
      setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &second, sizeof second) != 0)
    return last_win_error();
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
  // The folder goes as a descriptor too: the service writes through it, whatever the folder's path
  // means in the service's own view of the file system (a private /tmp, a hidden /home).
  const unique_fd folder(open(dump_folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  iovec io{msg.get(), offsetof(request_message, text) + dump_folder.size()};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  msghdr m{};
  m.msg_iov = &io;
  m.msg_iovlen = 1;
  if (folder) {
    m.msg_control = control;
    m.msg_controllen = sizeof control;
    cmsghdr* h = CMSG_FIRSTHDR(&m);
    h->cmsg_level = SOL_SOCKET;
    h->cmsg_type = SCM_RIGHTS;
    h->cmsg_len = CMSG_LEN(sizeof(int));
    const int raw = folder.get();
    memcpy(CMSG_DATA(h), &raw, sizeof raw);
  }
  ssize_t sent;
  do sent = sendmsg(fd, &m, MSG_NOSIGNAL);
  while (sent < 0 && errno == EINTR);
  if (sent != static_cast<ssize_t>(io.iov_len)) return 1236;
  reply_message reply{};
  if (!receive_reply(fd, reply, 1000)) return 1236;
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
  // The service gives up a dump after kServiceDumpSeconds; its answer may take a moment more.
  if (!receive_reply(fd, reply, (kServiceDumpSeconds + 15) * 1000)) return 7;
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

// What one user may hold of the service, and what the service does at once. Connections beyond
// these are closed at once; a dump request waits for a free slot.
constexpr size_t kMaxClients = 512;
constexpr size_t kMaxClientsPerUser = 32;
constexpr size_t kMaxDumpsAtOnce = 4;
// A dump that has not finished by then is abandoned (its writer ends and its file is removed); the
// service's own last resort comes a little later.
constexpr int kDumpSeconds = kServiceDumpSeconds;
constexpr int kDumpHardSeconds = kServiceDumpSeconds + 10;

uint64_t monotonic_ms() noexcept {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<uint64_t>(t.tv_sec) * 1000u + static_cast<uint64_t>(t.tv_nsec) / 1000000u;
}

int open_pidfd(int pid) noexcept { return static_cast<int>(syscall(SYS_pidfd_open, pid, 0)); }

// The client's supplementary groups as they were when it connected.
std::vector<gid_t> peer_groups(int fd) {
  std::vector<gid_t> groups(64);
  while (true) {
    socklen_t len = static_cast<socklen_t>(groups.size() * sizeof(gid_t));
    if (getsockopt(fd, SOL_SOCKET, SO_PEERGROUPS, groups.data(), &len) == 0) {
      groups.resize(len / sizeof(gid_t));
      return groups;
    }
    if (errno != ERANGE || len / sizeof(gid_t) <= groups.size()) return {};
    groups.resize(len / sizeof(gid_t));
  }
}

// A dump the service runs for a client: a child process with the client's ids.
struct dump_job {
  int child = -1;
  unique_fd child_pidfd;
  unique_fd result;  // the child's answer: one uint32_t
  uint64_t deadline_ms = 0;
};

// What a client asked to have dumped: the process that sent the request, held by a pid descriptor
// from the moment the request arrived.
struct dump_order {
  int pid = 0;
  unique_fd pidfd;
  std::string name;
  std::string comment;
  uint64_t context_address = 0;
  int32_t thread_id = 0;
  bool full = false;
};

struct client {
  unique_fd socket;
  unique_fd pidfd;
  int pid = 0;
  uint32_t uid = 0;
  uint32_t gid = 0;
  std::vector<gid_t> groups;
  bool registered = false;
  std::string folder;
  unique_fd folder_fd;  // the folder as the client opened it, when it sent it
  uint32_t full = 0;
  // A dump request waiting for a slot (queued, with its place in the queue) or running (job).
  bool queued = false;
  uint64_t queue_number = 0;
  dump_order order;
  dump_job job;
  bool dropped = false;
};

void say(const service_options& o, const std::string& line) {
  if (o.report) o.report(line);
}

// The answer to a client, never waiting: a client that does not read its answers loses its
// connection instead of holding up the service.
bool answer(client& c, uint32_t status) {
  const reply_message reply{kMagic, status, static_cast<int32_t>(getpid())};
  while (true) {
    const ssize_t n = send(c.socket.get(), &reply, sizeof reply, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0 && errno == EINTR) continue;
    if (n == static_cast<ssize_t>(sizeof reply)) return true;
    c.dropped = true;
    return false;
  }
}

// --- The dump child. It runs with the client's ids, so that the kernel's own checks decide what it
// may trace and where it may write: a process that is no longer the client's (it ran a set-user-id
// program, changed its ids or made itself undumpable) cannot be attached, and a folder the client
// cannot write stays closed to it.

int g_job_folder = -1;
constexpr int kJobFolderFd = 5;
char g_job_partial[300];

// Ends a dump that ran out of time: its file goes, and the answer says why.
void on_job_alarm(int) {
  // Once the dump has its name only its report was still being written: the dump stands.
  const bool dumped = g_job_folder < 0;
  if (!dumped) unlinkat(g_job_folder, g_job_partial, 0);
  const uint32_t status = dumped ? 0 : win::kTimeout;
  (void)!write(3, &status, sizeof status);
  _exit(1);
}

bool take_client_ids(const client& c) {
  if (geteuid() != 0 || c.uid == 0) return c.uid == geteuid() || geteuid() == 0;
  if (setgroups(c.groups.size(), c.groups.data()) != 0) return false;
  if (setresgid(c.gid, c.gid, c.gid) != 0 || setresuid(c.uid, c.uid, c.uid) != 0) return false;
  uid_t r = 0, e = 0, saved = 0;
  return getresuid(&r, &e, &saved) == 0 && r == c.uid && e == c.uid && saved == c.uid &&
         static_cast<uint32_t>(setfsuid(~0u)) == c.uid;
}

uint32_t run_job(const service_options& o, const client& c, const dump_order& order) {
  if (!take_client_ids(c)) return win::kAccessDenied;
  // The parent's death no longer ends a child whose ids changed: asked again.
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  // Through the descriptor the client sent (kept as descriptor 5), else by the path it named; either
  // way the kernel checks the client's rights, since this child now has its ids.
  unique_fd opened;
  if (!c.folder_fd) opened.reset(open(c.folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  const int folder = c.folder_fd ? c.folder_fd.get() : opened.get();
  if (folder < 0) return win::kAccessDenied;
  // Written under a temporary name and renamed only when whole, so that nobody takes a half-written
  // dump for a dump; never over an existing file.
  const std::string partial = order.name + ".partial";
  if (partial.size() >= sizeof g_job_partial) return win::kFilenameExcedRange;
  memcpy(g_job_partial, partial.c_str(), partial.size() + 1);
  const unique_fd fd(openat(folder, g_job_partial, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd) return win::kAccessDenied;
  g_job_folder = folder;
  struct sigaction sa {};
  sa.sa_handler = on_job_alarm;
  sigaction(SIGALRM, &sa, nullptr);
  alarm(kDumpSeconds);
  crash_context context;
  core_request req;
  req.pid = order.pid;
  if (order.context_address && read_crash_context(order.pid, order.context_address, context) == 0) req.crash = &context;
  req.crash_thread = order.thread_id;
  req.full = order.full;
  req.comment = order.comment.data();
  req.comment_size = order.comment.size();
  uint32_t rc = write_core(req, fd.get());
  if (rc == 0 && fsync(fd.get()) != 0) rc = last_win_error();
  // A process that ended while it was dumped leaves no whole dump.
  if (rc == 0) {
    pollfd p{order.pidfd.get(), POLLIN, 0};
    if (poll(&p, 1, 0) != 0) rc = win::kInvalidParameter;
  }
  if (rc == 0 && syscall(SYS_renameat2, folder, g_job_partial, folder, order.name.c_str(),
                         1u /* RENAME_NOREPLACE */) != 0)
    rc = errno == EEXIST ? win::kFileExists : last_win_error();
  if (rc != 0) unlinkat(folder, g_job_partial, 0);
  // The dump has its name now: the alarm no longer has a partial file to remove.
  g_job_folder = -1;
  if (rc == 0 && o.after_dump) o.after_dump(folder, order.name);
  alarm(0);
  return rc;
}

void start_job(const service_options& o, client& c) {
  int pipe_fds[2];
  if (pipe2(pipe_fds, O_CLOEXEC) != 0) {
    answer(c, last_win_error());
    return;
  }
  unique_fd read_end(pipe_fds[0]), write_end(pipe_fds[1]);
  const int child = fork();
  if (child == 0) {
    // Nothing of the service stays open in the child but the answer's pipe, as descriptor 3.
    // The pid descriptor of the process to dump stays too, as descriptor 4, and the client's
    // folder, as descriptor 5.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    const int answer_fd = fcntl(write_end.get(), F_DUPFD, 10);
    const int target_fd = fcntl(c.order.pidfd.get(), F_DUPFD, 10);
    const int folder_fd = c.folder_fd ? fcntl(c.folder_fd.get(), F_DUPFD, 10) : -2;
    if (answer_fd < 0 || target_fd < 0 || folder_fd == -1 || dup2(answer_fd, 3) != 3 || dup2(target_fd, 4) != 4 ||
        (folder_fd >= 0 && dup2(folder_fd, kJobFolderFd) != kJobFolderFd))
      _exit(1);
    syscall(SYS_close_range, static_cast<unsigned>(kJobFolderFd + 1), ~0u, 0u);
    if (folder_fd < 0) close(kJobFolderFd);
    (void)c.order.pidfd.release();
    c.order.pidfd = unique_fd(4);
    (void)c.folder_fd.release();
    if (folder_fd >= 0) c.folder_fd = unique_fd(kJobFolderFd);
    const uint32_t status = run_job(o, c, c.order);
    (void)!write(3, &status, sizeof status);
    _exit(0);
  }
  if (child < 0) {
    answer(c, last_win_error());
    return;
  }
  c.job.child = child;
  c.job.child_pidfd.reset(open_pidfd(child));
  c.job.result = std::move(read_end);
  c.job.deadline_ms = monotonic_ms() + kDumpHardSeconds * 1000u;
  say(o, "dumping process " + std::to_string(c.order.pid) + " for user " + std::to_string(c.uid));
}

// Collects a finished (or overdue) dump and answers its client.
void finish_job(const service_options& o, client& c, bool overdue) {
  if (overdue) kill(c.job.child, SIGKILL);
  int status = 0;
  while (waitpid(c.job.child, &status, 0) < 0 && errno == EINTR) {
  }
  uint32_t rc = win::kTimeout;
  if (!overdue) {
    uint32_t got = 0;
    if (read(c.job.result.get(), &got, sizeof got) == static_cast<ssize_t>(sizeof got)) rc = got;
    else rc = win::kInternalError;
  }
  const std::string path = c.folder + "/" + c.order.name;
  if (rc == 0) say(o, "dumped process " + std::to_string(c.order.pid) + " into " + path);
  else say(o, "dump of process " + std::to_string(c.order.pid) + " failed: " + std::to_string(rc));
  c.job = dump_job{};
  c.order = dump_order{};
  answer(c, rc);
}

// Takes a crash or report request: checked here, dumped when a slot is free.
void order_dump(const service_options& o, client& c, const service_request& msg, int sender_pid,
                uint32_t sender_uid, uint64_t& queue_counter) {
  if (!c.registered) {
    answer(c, win::kFileNotFound);
    return;
  }
  const std::string name(msg.name);
  // Only a plain name: the dump goes into the folder the client registered, nowhere else.
  if (name.empty() || name.find('/') != std::string::npos || name == "." || name == "..") {
    answer(c, win::kInvalidName);
    return;
  }
  // The process that sent the request is the one dumped: a child that inherited its parent's
  // connection is dumped as itself, never as its parent. It must be the client's user.
  if (sender_uid != c.uid) {
    say(o, "request of user " + std::to_string(sender_uid) + " on the connection of user " + std::to_string(c.uid) +
               " refused");
    answer(c, win::kAccessDenied);
    return;
  }
  unique_fd pidfd(open_pidfd(sender_pid));
  if (!pidfd) {
    answer(c, win::kInvalidParameter);
    return;
  }
  c.order.pid = sender_pid;
  c.order.pidfd = std::move(pidfd);
  c.order.name = name;
  c.order.comment.assign(msg.text);
  c.order.context_address = msg.context_address;
  c.order.thread_id = msg.thread_id;
  c.order.full = msg.full != 0 || c.full != 0;
  c.queued = true;
  c.queue_number = ++queue_counter;
}

// One request of a client; false when the client is to be forgotten.
bool serve_request(const service_options& o, client& c, const std::vector<std::unique_ptr<client>>& all,
                   uint64_t& queue_counter) {
  auto buffer = std::make_unique<request_message>();
  iovec io{buffer.get(), sizeof *buffer};
  // Room for the credentials and one descriptor: a message with more is refused (MSG_CTRUNC).
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(ucred)) + CMSG_SPACE(sizeof(int))];
  msghdr m{};
  m.msg_iov = &io;
  m.msg_iovlen = 1;
  m.msg_control = control;
  m.msg_controllen = sizeof control;
  ssize_t n;
  do n = recvmsg(c.socket.get(), &m, MSG_DONTWAIT | MSG_CMSG_CLOEXEC);
  while (n < 0 && errno == EINTR);
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
  if (n <= 0) return false;
  // Who sent it: the kernel's word, not the message's.
  int sender_pid = c.pid;
  uint32_t sender_uid = c.uid;
  unique_fd sent_fd;
  for (cmsghdr* h = CMSG_FIRSTHDR(&m); h; h = CMSG_NXTHDR(&m, h)) {
    if (h->cmsg_level == SOL_SOCKET && h->cmsg_type == SCM_CREDENTIALS && h->cmsg_len >= CMSG_LEN(sizeof(ucred))) {
      ucred cred;
      memcpy(&cred, CMSG_DATA(h), sizeof cred);
      sender_pid = cred.pid;
      sender_uid = cred.uid;
    } else if (h->cmsg_level == SOL_SOCKET && h->cmsg_type == SCM_RIGHTS) {
      // One descriptor at most, the dump folder of a registration; any other is closed.
      const size_t count = (h->cmsg_len - CMSG_LEN(0)) / sizeof(int);
      for (size_t i = 0; i < count; ++i) {
        int fd;
        memcpy(&fd, CMSG_DATA(h) + i * sizeof(int), sizeof fd);
        if (!sent_fd) sent_fd.reset(fd);
        else close(fd);
      }
    }
  }
  service_request msg;
  if ((m.msg_flags & (MSG_TRUNC | MSG_CTRUNC)) ||
      !parse_service_request(std::string_view(reinterpret_cast<const char*>(buffer.get()), static_cast<size_t>(n)), msg)) {
    say(o, "malformed request from process " + std::to_string(c.pid));
    return false;
  }
  if (c.queued || c.job.child > 0) {
    // One request at a time: its answer comes before the next is taken.
    say(o, "process " + std::to_string(c.pid) + " asked again before its answer");
    return false;
  }
  switch (msg.procedure) {
    case service_procedure::register_process: {
      bool already = false;
      for (const auto& other : all)
        if (other.get() != &c && other->registered && other->pid == c.pid) already = true;
      c.folder.assign(msg.text);
      c.folder_fd.reset();
      struct stat st {};
      if (sent_fd && fstat(sent_fd.get(), &st) == 0 && S_ISDIR(st.st_mode)) c.folder_fd = std::move(sent_fd);
      c.full = msg.full;
      c.registered = true;
      say(o, "registered process " + std::to_string(c.pid) + ", dumps go to " + c.folder);
      return answer(c, already ? win::kAlreadyExists : 0);
    }
    case service_procedure::crash:
    case service_procedure::report:
      order_dump(o, c, msg, sender_pid, sender_uid, queue_counter);
      return !c.dropped;
    case service_procedure::goodbye:
      say(o, "process " + std::to_string(c.pid) + " unregistered");
      return false;
  }
  return false;
}

void accept_clients(const service_options& o, int listener, std::vector<std::unique_ptr<client>>& clients) {
  while (clients.size() < kMaxClients) {
    unique_fd s(accept4(listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
    if (!s) return;
    ucred cred{};
    socklen_t len = sizeof cred;
    if (getsockopt(s.get(), SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.pid <= 0) continue;
    size_t of_user = 0;
    for (const auto& c : clients)
      if (c->uid == cred.uid) ++of_user;
    if (of_user >= kMaxClientsPerUser) {
      say(o, "user " + std::to_string(cred.uid) + " holds too many connections; one more refused");
      continue;
    }
    // Inherited from the listener where the kernel passes the flag on; set again to be sure.
    const int on = 1;
    (void)setsockopt(s.get(), SOL_SOCKET, SO_PASSCRED, &on, sizeof on);
    auto c = std::make_unique<client>();
    c->groups = peer_groups(s.get());
    c->socket = std::move(s);
    c->pid = cred.pid;
    c->uid = cred.uid;
    c->gid = cred.gid;
    c->pidfd.reset(open_pidfd(cred.pid));
    clients.push_back(std::move(c));
  }
}

void end_jobs(std::vector<std::unique_ptr<client>>& clients) {
  for (auto& c : clients) {
    if (c->job.child <= 0) continue;
    kill(c->job.child, SIGKILL);
    while (waitpid(c->job.child, nullptr, 0) < 0 && errno == EINTR) {
    }
    c->job = dump_job{};
  }
}

}  // namespace

uint32_t run_dumper_service(const service_options& o) {
  // Each client holds up to three descriptors (its connection, its process, its folder): the limit
  // must hold them all, or a full table would leave the listener ready and never served.
  constexpr rlim_t kDescriptorsNeeded = kMaxClients * 3 + kMaxDumpsAtOnce * 3 + 64;
  if (rlimit r{}; getrlimit(RLIMIT_NOFILE, &r) == 0 && r.rlim_cur < kDescriptorsNeeded) {
    r.rlim_cur = std::min(r.rlim_max, kDescriptorsNeeded);
    (void)setrlimit(RLIMIT_NOFILE, &r);
  }
  unique_fd listener;
  if (o.listener >= 0) {
    listener.reset(o.listener);
    const int flags = fcntl(listener.get(), F_GETFL);
    if (flags < 0 || fcntl(listener.get(), F_SETFL, flags | O_NONBLOCK) != 0) return last_win_error();
  } else {
    listener.reset(socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!listener) return last_win_error();
    socklen_t size = 0;
    const sockaddr_un addr = address_of(o.endpoint, size);
    if (bind(listener.get(), reinterpret_cast<const sockaddr*>(&addr), size) != 0)
      return errno == EADDRINUSE ? 183 : last_win_error();
    if (listen(listener.get(), 64) != 0) return last_win_error();
  }
  // Every request then carries its sender's credentials, which accepted connections inherit.
  const int on = 1;
  if (setsockopt(listener.get(), SOL_SOCKET, SO_PASSCRED, &on, sizeof on) != 0) return last_win_error();
  say(o, "listening on " + service_address(o.endpoint));
  std::vector<std::unique_ptr<client>> clients;
  std::vector<pollfd> fds;
  uint64_t queue_counter = 0;
  while (!(o.stop && o.stop->load())) {
    // Free slots go to the requests that came first.
    size_t running = 0;
    for (const auto& c : clients)
      if (c->job.child > 0) ++running;
    while (running < kMaxDumpsAtOnce) {
      client* next = nullptr;
      for (const auto& c : clients)
        if (c->queued && (!next || c->queue_number < next->queue_number)) next = c.get();
      if (!next) break;
      next->queued = false;
      start_job(o, *next);
      if (next->job.child > 0) ++running;
    }
    fds.clear();
    // At the connection limit the listener is left alone: waiting connections stay in its backlog.
    fds.push_back({clients.size() < kMaxClients ? listener.get() : -1, POLLIN, 0});
    uint64_t now = monotonic_ms(), wake = now + 200;
    for (const auto& c : clients) {
      // A client whose request is being served is only watched for going away.
      // A client that is gone is only waited for until its dump is over.
      const bool idle = !c->queued && c->job.child <= 0;
      fds.push_back({c->dropped ? -1 : c->socket.get(), static_cast<short>(idle ? POLLIN : 0), 0});
      fds.push_back({c->dropped || !idle ? -1 : c->pidfd.get(), POLLIN, 0});
      fds.push_back({c->job.child > 0 ? c->job.child_pidfd.get() : -1, POLLIN, 0});
      if (c->job.child > 0) wake = std::min(wake, c->job.deadline_ms);
    }
    const int ready = poll(fds.data(), fds.size(), static_cast<int>(wake > now ? wake - now : 0));
    if (ready < 0 && errno != EINTR) {
      end_jobs(clients);
      return last_win_error();
    }
    now = monotonic_ms();
    // Requests first: a crashing client sends its request and only then ends.
    for (size_t i = 0; i < clients.size(); ++i) {
      client& c = *clients[i];
      const pollfd& s = fds[1 + 3 * i];
      const pollfd& p = fds[2 + 3 * i];
      const pollfd& j = fds[3 + 3 * i];
      if (c.job.child > 0 && ((j.revents & POLLIN) || now >= c.job.deadline_ms))
        finish_job(o, c, !(j.revents & POLLIN));
      bool keep = !c.dropped;
      if (keep && (s.revents & POLLIN)) keep = serve_request(o, c, clients, queue_counter) && !c.dropped;
      else if (s.revents & (POLLHUP | POLLERR)) keep = false;
      if (keep && p.fd >= 0 && (p.revents & POLLIN) && !c.queued && c.job.child <= 0) {
        say(o, "process " + std::to_string(c.pid) + " ended");
        keep = false;
      }
      if (!keep && (s.revents & POLLHUP)) say(o, "process " + std::to_string(c.pid) + " disconnected");
      if (!keep) c.dropped = true;
    }
    for (size_t i = clients.size(); i-- > 0;) {
      client& c = *clients[i];
      if (!c.dropped) continue;
      // A dump already running is finished first: it holds the client's process stopped.
      if (c.job.child > 0) continue;
      clients.erase(clients.begin() + static_cast<std::ptrdiff_t>(i));
    }
    if (fds[0].fd >= 0 && (fds[0].revents & POLLIN)) accept_clients(o, listener.get(), clients);
  }
  end_jobs(clients);
  return 0;
}

}  // namespace qmo::sys
