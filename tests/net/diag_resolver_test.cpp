// Name resolution against a DNS server of the test. The system resolver reads /etc/resolv.conf, so
// the test runs in a child process with mount and network namespaces of its own: there the
// resolver configuration names 127.0.0.1, where a tiny DNS server of the child answers (or keeps
// silent). Needs the right to make namespaces (root); skipped without it.
#include <gtest/gtest.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>

#include "common/test_support.h"
#include "net/net_diag.h"

namespace qmo::net_diag {
namespace {

constexpr int kNotPermitted = 77;
constexpr const char* kName = "probe.diag.test";
constexpr uint8_t kAnswer[4] = {192, 0, 2, 7};

// Answers every A question with 192.0.2.7 and any other with no records; or answers nothing.
class dns_server {
 public:
  explicit dns_server(bool silent) : silent_(silent) {
    fd_ = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(53);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ok_ = fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    if (ok_) thread_ = std::thread([this] { Serve(); });
  }
  ~dns_server() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (fd_ >= 0) ::close(fd_);
  }
  [[nodiscard]] bool ok() const { return ok_; }
  [[nodiscard]] int questions() const { return questions_; }

 private:
  void Serve() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      uint8_t q[512];
      sockaddr_storage peer{};
      socklen_t length = sizeof peer;
      const ssize_t n = ::recvfrom(fd_, q, sizeof q, 0, reinterpret_cast<sockaddr*>(&peer), &length);
      if (n < 12) continue;
      ++questions_;
      if (silent_) continue;
      size_t end = 12;  // the question's name, then type and class
      while (end < static_cast<size_t>(n) && q[end] != 0) end += q[end] + 1u;
      end += 5;
      if (end > static_cast<size_t>(n)) continue;
      const bool type_a = q[end - 4] == 0 && q[end - 3] == 1;
      std::string r(reinterpret_cast<const char*>(q), end);
      r[2] = static_cast<char>(0x81);  // answer, recursion desired
      r[3] = static_cast<char>(0x80);  // recursion available, no error
      r[4] = 0, r[5] = 1;              // one question
      r[6] = 0, r[7] = type_a ? 1 : 0;
      r[8] = r[9] = r[10] = r[11] = 0;
      if (type_a) {
        const uint8_t record[] = {0xC0, 0x0C, 0, 1, 0, 1, 0, 0, 0, 60, 0, 4};
        r.append(reinterpret_cast<const char*>(record), sizeof record);
        r.append(reinterpret_cast<const char*>(kAnswer), sizeof kAnswer);
      }
      (void)::sendto(fd_, r.data(), r.size(), 0, reinterpret_cast<sockaddr*>(&peer), length);
    }
  }

  bool silent_;
  int fd_ = -1;
  bool ok_ = false;
  std::atomic<bool> stop_{false};
  std::atomic<int> questions_{0};
  std::thread thread_;
};

bool bind_file(const std::string& folder, const char* name, const std::string& content, const char* target) {
  const std::string path = folder + "/" + name;
  std::ofstream(path) << content;
  return ::mount(path.c_str(), target, nullptr, MS_BIND, nullptr) == 0;
}

bool loopback_up() {
  const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  ifreq request{};
  std::strcpy(request.ifr_name, "lo");
  bool ok = fd >= 0 && ::ioctl(fd, SIOCGIFFLAGS, &request) == 0;
  request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP);
  ok = ok && ::ioctl(fd, SIOCSIFFLAGS, &request) == 0;
  if (fd >= 0) ::close(fd);
  return ok;
}

// argv[0]: "answer" or "silent". 0 when the resolver behaved, 77 without the right to set up.
QMO_TEST_CHILD(private_resolver) {
  if (argc < 1) return 2;
  const bool silent = std::strcmp(argv[0], "silent") == 0;
  if (::unshare(CLONE_NEWNS | CLONE_NEWNET) != 0) return kNotPermitted;
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 || !loopback_up()) return kNotPermitted;
  char folder[] = "/tmp/pelbase-dns-XXXXXX";
  if (::mkdtemp(folder) == nullptr) return 3;
  const bool bound = bind_file(folder, "resolv.conf", "nameserver 127.0.0.1\noptions timeout:1 attempts:1\n",
                               "/etc/resolv.conf") &&
                     bind_file(folder, "nsswitch.conf", "hosts: files dns\n", "/etc/nsswitch.conf");
  if (!bound) return kNotPermitted;
  dns_server server(silent);
  if (!server.ok()) return 4;

  int failures = 0;
  auto executor = diag_factory::create_test_executor();
  const auto servers = executor->DnsServers();
  if (servers.size() != 1 || servers[0].text != "127.0.0.1") {
    std::printf("DNS servers: %zu\n", servers.size());
    ++failures;
  }
  if (silent) {
    const resolution r = executor->Resolve(kName, 300, kFamilyIpv4, nullptr);
    if (r.result != 1460 || !r.addresses.empty()) {
      std::printf("silent server: result %u\n", r.result);
      ++failures;
    }
    // The question reaches the server even though nobody waits for the answer any more.
    for (int i = 0; i < 300 && server.questions() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  } else {
    const resolution r = executor->Resolve(kName, 3000, kFamilyIpv4, nullptr);
    if (r.result != 0 || r.addresses.size() != 1 || r.addresses[0].text != "192.0.2.7") {
      std::printf("answering server: result %u, %zu addresses\n", r.result, r.addresses.size());
      ++failures;
    }
    const resolution missing = executor->Resolve("other.diag.test.", 3000, kFamilyIpv6, nullptr);
    if (missing.result == 0 || !missing.addresses.empty()) {
      std::printf("no AAAA record: result %u\n", missing.result);
      ++failures;
    }
  }
  if (server.questions() == 0) {
    std::printf("the server heard no question\n");
    ++failures;
  }
  ::umount("/etc/resolv.conf");
  ::umount("/etc/nsswitch.conf");
  std::remove((std::string(folder) + "/resolv.conf").c_str());
  std::remove((std::string(folder) + "/nsswitch.conf").c_str());
  ::rmdir(folder);
  return failures == 0 ? 0 : 1;
}

TEST(NetDiagResolveLocalServer, AnswerAndSilence) {
  for (const char* mode : {"answer", "silent"}) {
    SCOPED_TRACE(mode);
    std::string out;
    const int rc = test::run_program(test::child_command("private_resolver", {mode}), &out);
    if (rc == kNotPermitted) GTEST_SKIP() << "no right to make mount and network namespaces";
    EXPECT_EQ(rc, 0) << out;
  }
}

}  // namespace
}  // namespace qmo::net_diag
