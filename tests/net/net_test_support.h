// Local servers for the HTTP tests: an HTTP and an HTTPS server on 127.0.0.1 with a certificate
// made at run time, a server that accepts and never answers, and tinyproxy with and without
// authentication.
#pragma once
#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <httplib.h>

namespace qmo::test::net {

// Equal byte strings; a mismatch tells the sizes and the first differing offset (not the bytes).
inline ::testing::AssertionResult same_bytes(const std::string& got, const std::string& want) {
  if (got == want) return ::testing::AssertionSuccess();
  size_t at = 0;
  while (at < got.size() && at < want.size() && got[at] == want[at]) ++at;
  return ::testing::AssertionFailure() << "got " << got.size() << " bytes, want " << want.size()
                                       << ", first difference at " << at;
}

// Deterministic bytes of a body: byte i of every body is the same, so a resumed or cut body can be
// compared with a prefix.
std::string pattern(size_t size);

// A self-signed certificate for 127.0.0.1 and localhost that is its own authority, written as PEM
// files into a temporary folder.
struct test_certificate {
  std::string folder;
  std::string cert_file;
  std::string key_file;
  std::vector<uint8_t> der;  // the certificate as the server sends it
  std::string sha256_hex;
  static const test_certificate& get();
  // The same kind of certificate naming only "localhost": a server on 127.0.0.1 that presents it has
  // the wrong name.
  static const test_certificate& localhost_only();
};

// Routes of both servers:
//   /sized/N           N bytes of pattern with Content-Length (Range requests answered with 206)
//   /chunked/N         N bytes of pattern, chunked
//   /redirect          302 to /sized/100
//   /status/N          status N, body "status N" (none for 304)
//   /slow              a few bytes, then nothing until the server stops (at most 10 s)
//   /short/N           announces N bytes, sends half and closes the connection
//   /echo              the request's body (POST and PUT) and its If-Unmodified-Since in a header
//   /modified          Last-Modified: Tue, 15 Nov 1994 08:12:31 GMT
//   /loop              302 to itself, for ever
//   /endless           a chunked body without end
class test_server {
 public:
  explicit test_server(bool tls, const test_certificate& certificate = test_certificate::get(),
                       const std::string& host = "127.0.0.1");
  ~test_server();
  test_server(const test_server&) = delete;
  test_server& operator=(const test_server&) = delete;

  [[nodiscard]] int port() const { return port_; }
  // "http://<host>:<port>" + path (https for the TLS server; "[::1]" for IPv6).
  [[nodiscard]] std::string url(const std::string& path) const;
  // How many requests reached the server.
  [[nodiscard]] int requests() const { return requests_.load(); }

 private:
  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
  int port_ = 0;
  bool tls_ = false;
  std::string host_;
  std::atomic<bool> stopping_{false};
  std::atomic<int> requests_{0};
};

// A bare HTTP/1.1 server for answers no library would send (a length it cannot represent, a body cut
// off, ranges answered its own way): each connection's request head goes to `answer`, whose bytes are
// sent as they are; then the connection closes, or with `hold` stays open without another byte
// until the server stops. One connection at a time, on `host` ("127.0.0.1" or "::1").
class raw_server {
 public:
  struct reply {
    std::string bytes;
    bool hold = false;
  };
  using handler = std::function<reply(const std::string& head)>;
  explicit raw_server(handler answer, const std::string& host = "127.0.0.1");
  ~raw_server();
  raw_server(const raw_server&) = delete;
  raw_server& operator=(const raw_server&) = delete;
  [[nodiscard]] int port() const { return port_; }
  // "http://<host>:<port>" + path ("[::1]" for IPv6).
  [[nodiscard]] std::string url(const std::string& path) const;
  // The request heads received so far.
  [[nodiscard]] std::vector<std::string> heads() const;
  // The bytes received so far (a TLS client's handshake too, which never completes a head).
  [[nodiscard]] size_t bytes_in() const { return bytes_in_.load(); }

 private:
  handler answer_;
  std::string host_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<size_t> bytes_in_{0};
  mutable std::mutex lock_;
  std::vector<std::string> heads_;
  std::thread thread_;
};

// The value of header `name` (case-insensitive) in a request head, or empty.
std::string header_value(const std::string& head, const std::string& name);

// A listening socket that never accepts: connections complete in the kernel and then hear nothing.
class silent_server {
 public:
  silent_server();
  ~silent_server();
  [[nodiscard]] int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// A free port on 127.0.0.1 with nothing listening on it (for an unreachable proxy).
int closed_port();

// tinyproxy in the foreground on a free port, with Basic authentication when user is not empty.
class tiny_proxy {
 public:
  explicit tiny_proxy(const std::string& user = {}, const std::string& password = {});
  ~tiny_proxy();
  [[nodiscard]] int port() const { return port_; }
  [[nodiscard]] bool running() const { return pid_ > 0; }

 private:
  std::string folder_;
  int pid_ = -1;
  int port_ = 0;
};

}  // namespace qmo::test::net
