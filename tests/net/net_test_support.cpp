/*
 * Builds the local fixtures the HTTP tests run against: a self-signed EC certificate written as
 * PEM files, an httplib server (plain or TLS) with fixed routes, a bare socket server driven by a
 * handler, a listener that never accepts, and a spawned tinyproxy. Each server binds in its
 * constructor and serves on a thread of its own until the destructor sets stopping_, stops and
 * joins. The routes that would otherwise wait or stream for long (/slow, /endless) poll stopping_
 * so that this shutdown can finish. Every body route sends bytes from pattern(), so a test can
 * compare what it got with a prefix of the same function's output.
 */
#include "net/net_test_support.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <poll.h>
#include <strings.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <stdexcept>

extern char** environ;

namespace qmo::test::net {

namespace {

// mkdtemp rewrites the trailing "XXXXXX" in place, so it needs the string's writable buffer; on
// success the returned path names a newly created folder.
std::string temp_folder(const char* name) {
  std::string templ = (std::filesystem::temp_directory_path() / (std::string(name) + ".XXXXXX")).string();
  if (!mkdtemp(templ.data())) throw std::runtime_error("mkdtemp failed");
  return templ;
}

void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("test certificate: ") + what);
}

// X509_set_version takes the zero-based number, so 2 makes a version 3 certificate, which the
// extensions require. The certificate is valid from one hour ago to one day ahead, and the issuer
// is set to the subject. Because it is signed with its own key and marked CA:TRUE with
// keyCertSign, the certificate can serve as its own trust anchor.
test_certificate make_certificate(const char* common_name, const char* names) {
  test_certificate c;
  c.folder = temp_folder("pelbase-net-cert");
  c.cert_file = c.folder + "/cert.pem";
  c.key_file = c.folder + "/key.pem";
  EVP_PKEY* key = EVP_EC_gen("P-256");
  check(key != nullptr, "key");
  X509* x = X509_new();
  X509_set_version(x, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x), 1);
  X509_gmtime_adj(X509_getm_notBefore(x), -3600);
  X509_gmtime_adj(X509_getm_notAfter(x), 86400);
  X509_set_pubkey(x, key);
  X509_NAME* name = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(common_name), -1, -1, 0);
  X509_set_issuer_name(x, name);
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, x, x, nullptr, nullptr, 0);
  for (auto [nid, value] : {std::pair{NID_subject_alt_name, names},
                            std::pair{NID_basic_constraints, "critical,CA:TRUE"},
                            std::pair{NID_key_usage, "critical,digitalSignature,keyCertSign"}}) {
    // The context names x as both issuer and subject. X509_add_ext stores a copy, so each
    // extension is freed right after it is added.
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    check(ext != nullptr, "extension");
    X509_add_ext(x, ext, -1);
    X509_EXTENSION_free(ext);
  }
  check(X509_sign(x, key, EVP_sha256()) > 0, "sign");
  FILE* f = std::fopen(c.cert_file.c_str(), "w");
  check(f && PEM_write_X509(f, x) == 1, "write certificate");
  std::fclose(f);
  f = std::fopen(c.key_file.c_str(), "w");
  check(f && PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr) == 1, "write key");
  std::fclose(f);
  // i2d_X509 is called twice: with nullptr it only returns the size, and with a pointer it writes
  // and advances that pointer. That is why a separate `out` is passed instead of the vector's own
  // data pointer.
  const int size = i2d_X509(x, nullptr);
  c.der.resize(static_cast<size_t>(size));
  unsigned char* out = c.der.data();
  i2d_X509(x, &out);
  // The SHA-256 of the DER bytes becomes 64 lowercase hex characters, two per byte. The three-byte
  // buffer leaves room for snprintf's terminator.
  unsigned char digest[32];
  unsigned int digest_size = 0;
  EVP_Digest(c.der.data(), c.der.size(), digest, &digest_size, EVP_sha256(), nullptr);
  char hex[3];
  for (unsigned int i = 0; i < digest_size; ++i) {
    std::snprintf(hex, sizeof hex, "%02x", digest[i]);
    c.sha256_hex += hex;
  }
  X509_free(x);
  EVP_PKEY_free(key);
  return c;
}

// Binding loopback port 0 lets the kernel pick a free port, which getsockname reads back. The
// socket is not listening, so connections to that port are refused while it is open.
int bound_socket(int& port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
    throw std::runtime_error("bind failed");
  socklen_t len = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  port = ntohs(addr.sin_port);
  return fd;
}

// The connect succeeds only once something is listening on the port; tiny_proxy polls with this
// while the proxy starts.
bool accepts_connections(int port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  const bool ok = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  close(fd);
  return ok;
}

}  // namespace

// Byte i is (i*131 + i/4093) mod 256. For example, i = 1 gives 131, i = 2 gives 262 mod 256 = 6,
// and i = 4093 gives 119 + 1 = 120. The i/4093 term adds one every 4093 bytes, so bytes that lie
// 256 apart do not always match, as they would with i*131 alone.
std::string pattern(size_t size) {
  std::string out(size, '\0');
  for (size_t i = 0; i < size; ++i) out[i] = static_cast<char>((i * 131 + i / 4093) & 0xFF);
  return out;
}

// The function-local static is initialised once, on first call. The object is never deleted, so it
// stays valid while exit handlers run. The atexit lambda captures nothing and reads the static c,
// which is set before the lambda can run; it removes the folder holding the PEM files at exit.
const test_certificate& test_certificate::get() {
  static const test_certificate* c = [] {
    auto* made = new test_certificate(make_certificate("127.0.0.1", "IP:127.0.0.1,IP:::1,DNS:localhost"));
    std::atexit([] {
      std::error_code ec;
      std::filesystem::remove_all(c->folder, ec);
    });
    return made;
  }();
  return *c;
}

// The certificate is made like get()'s, but with CN and subject names limited to "localhost", and
// its folder is removed at exit the same way.
const test_certificate& test_certificate::localhost_only() {
  static const test_certificate* c = [] {
    auto* made = new test_certificate(make_certificate("localhost", "DNS:localhost"));
    std::atexit([] {
      std::error_code ec;
      std::filesystem::remove_all(c->folder, ec);
    });
    return made;
  }();
  return *c;
}

// SSLServer derives from httplib::Server, so one unique_ptr holds either kind and the routes below
// are registered once for both.
test_server::test_server(bool tls, const test_certificate& certificate, const std::string& host)
    : tls_(tls), host_(host) {
  if (tls) {
    const auto& c = certificate;
    server_ = std::make_unique<httplib::SSLServer>(c.cert_file.c_str(), c.key_file.c_str());
  } else {
    server_ = std::make_unique<httplib::Server>();
  }
  httplib::Server& s = *server_;
  // Request bodies of up to 64 MiB are accepted (64u << 20).
  s.set_payload_max_length(64u << 20);
  // The pre-routing handler counts every request and returns Unhandled, so normal routing still
  // runs.
  s.set_pre_routing_handler([this](const httplib::Request&, httplib::Response&) {
    ++requests_;
    return httplib::Server::HandlerResponse::Unhandled;
  });
  // Each route whose path carries a number captures it with a regex group, and req.matches[1]
  // holds the digits.
  s.Get(R"(/sized/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
    res.set_content(pattern(std::stoull(req.matches[1])), "application/octet-stream");
  });
  s.Get(R"(/chunked/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
    auto body = std::make_shared<std::string>(pattern(std::stoull(req.matches[1])));
    // The shared_ptr keeps the body alive for as long as the provider lambda holds a copy. Each
    // call writes up to 7000 bytes from offset and ends the stream once the end is reached. For
    // example, 15000 bytes go out as 7000, 7000 and 1000 and then done, while a size of 0 writes
    // nothing and is done at the first call.
    res.set_chunked_content_provider("application/octet-stream", [body](size_t offset, httplib::DataSink& sink) {
      const size_t n = std::min<size_t>(7000, body->size() - offset);
      if (n > 0) sink.write(body->data() + offset, n);
      if (offset + n >= body->size()) sink.done();
      return true;
    });
  });
  s.Get("/redirect", [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/sized/100"); });
  s.Get(R"(/status/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
    res.status = std::stoi(req.matches[1]);
    // A 304 gets no content, so that response carries no body.
    if (res.status != 304) res.set_content("status " + std::string(req.matches[1]), "text/plain");
  });
  // The first call writes the 11 bytes of "first bytes". The next call sleeps in 10 ms steps, at
  // most 1000 of them (10 s), and returns early once stopping_ is set, which keeps the destructor
  // from waiting out the full delay.
  s.Get("/slow", [this](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider("application/octet-stream", [this](size_t offset, httplib::DataSink& sink) {
      if (offset == 0) return sink.write("first bytes", 11);
      for (int i = 0; i < 1000 && !stopping_; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      sink.done();
      return true;
    });
  });
  // The provider declares n bytes but writes n/2 in one call. The next call comes with offset >=
  // n/2 and returns false, which ends the response. For n = 10, five bytes are sent and then the
  // connection is dropped.
  s.Get(R"(/short/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
    const size_t n = std::stoull(req.matches[1]);
    res.set_content_provider(n, "application/octet-stream", [n](size_t offset, size_t, httplib::DataSink& sink) {
      if (offset >= n / 2) return false;  // drops the connection half-way
      const std::string half = pattern(n / 2);
      return sink.write(half.data(), half.size());
    });
  });
  // The method and two request headers come back as response headers, empty when the request
  // lacked them, and the request body is returned as it came.
  auto echo = [](const httplib::Request& req, httplib::Response& res) {
    res.set_header("X-Method", req.method);
    res.set_header("X-If-Unmodified-Since", req.get_header_value("If-Unmodified-Since"));
    res.set_header("X-Transfer-Encoding", req.get_header_value("Transfer-Encoding"));
    res.set_content(req.body, "application/octet-stream");
  };
  s.Get("/echo", echo);
  s.Post("/echo", echo);
  s.Put("/echo", echo);
  s.Get("/modified", [](const httplib::Request&, httplib::Response& res) {
    res.set_header("Last-Modified", "Tue, 15 Nov 1994 08:12:31 GMT");
    res.set_content("old", "text/plain");
  });
  // Each call sends the same 64 KiB block, built once in a static. Once stopping_ is set the call
  // returns false, so the stream ends and stop() can finish.
  s.Get("/endless", [this](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider("application/octet-stream", [this](size_t, httplib::DataSink& sink) {
      static const std::string block = pattern(65536);
      if (stopping_) return false;
      return sink.write(block.data(), block.size());
    });
  });
  s.Get("/loop", [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/loop"); });
  // A result of 0 or below means the bind failed. The constructor then starts listen_after_bind on
  // the thread and waits until the server runs, so url() and requests are usable when it returns.
  port_ = s.bind_to_any_port(host_);
  if (port_ <= 0) throw std::runtime_error("test server: bind failed");
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  while (!server_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

// stopping_ is set before stop() so that a provider still running in /slow or /endless returns,
// and join can then complete.
test_server::~test_server() {
  stopping_ = true;
  server_->stop();
  thread_.join();
}

// A host with a ':' is taken as IPv6 and put in brackets, as a URL requires.
std::string test_server::url(const std::string& path) const {
  const std::string host = host_.find(':') != std::string::npos ? "[" + host_ + "]" : host_;
  return std::string(tls_ ? "https" : "http") + "://" + host + ":" + std::to_string(port_) + path;
}

// The address family follows the host text: a ':' selects IPv6. A listen on port 0 lets the kernel
// choose, and getsockname reads the chosen port from the matching structure.
raw_server::raw_server(handler answer, const std::string& host) : answer_(std::move(answer)), host_(host) {
  const bool v6 = host.find(':') != std::string::npos;
  fd_ = socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_storage storage{};
  socklen_t size = 0;
  if (v6) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&storage);
    a->sin6_family = AF_INET6;
    inet_pton(AF_INET6, host.c_str(), &a->sin6_addr);
    size = sizeof *a;
  } else {
    auto* a = reinterpret_cast<sockaddr_in*>(&storage);
    a->sin_family = AF_INET;
    inet_pton(AF_INET, host.c_str(), &a->sin_addr);
    size = sizeof *a;
  }
  if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr*>(&storage), size) != 0 || listen(fd_, 16) != 0)
    throw std::runtime_error("raw server: bind failed");
  getsockname(fd_, reinterpret_cast<sockaddr*>(&storage), &size);
  port_ = ntohs(v6 ? reinterpret_cast<sockaddr_in6*>(&storage)->sin6_port : reinterpret_cast<sockaddr_in*>(&storage)->sin_port);
  // Every poll waits at most 20 ms, so the loop notices stopping_ within about that long, even
  // with no client. Connections are served one at a time on this thread.
  thread_ = std::thread([this] {
    while (!stopping_) {
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, 20) <= 0) continue;
      const int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      std::string head;
      char buffer[4096];
      // The head is read until the blank line, the peer closing or a stop. bytes_in_ counts every
      // byte, even when no head ever completes.
      while (head.find("\r\n\r\n") == std::string::npos && !stopping_) {
        pollfd q{c, POLLIN, 0};
        if (poll(&q, 1, 20) <= 0) continue;
        const ssize_t got = recv(c, buffer, sizeof buffer, 0);
        if (got <= 0) break;
        bytes_in_ += static_cast<size_t>(got);
        head.append(buffer, static_cast<size_t>(got));
      }
      {
        // The head is recorded under the lock before answer_ runs, so heads() shows the request
        // even if the handler or the send fails.
        std::lock_guard guard(lock_);
        heads_.push_back(head);
      }
      const reply r = answer_(head);
      size_t sent = 0;
      while (sent < r.bytes.size()) {
        // MSG_NOSIGNAL keeps a peer that has already closed from raising SIGPIPE. A failed send
        // ends the reply early.
        const ssize_t n = send(c, r.bytes.data() + sent, r.bytes.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) break;
        sent += static_cast<size_t>(n);
      }
      // With hold set, the connection stays open without another byte until the peer closes it or
      // the server stops.
      while (r.hold && !stopping_) {
        pollfd q{c, POLLIN, 0};
        if (poll(&q, 1, 20) > 0 && recv(c, buffer, sizeof buffer, 0) <= 0) break;
      }
      close(c);
    }
  });
}

// The thread is joined before fd_ is closed because it polls and accepts on fd_ until it sees
// stopping_.
raw_server::~raw_server() {
  stopping_ = true;
  thread_.join();
  close(fd_);
}

std::string raw_server::url(const std::string& path) const {
  const std::string host = host_.find(':') != std::string::npos ? "[" + host_ + "]" : host_;
  return "http://" + host + ":" + std::to_string(port_) + path;
}

// The heads are returned as a copy taken under the lock, since the server thread may be appending.
std::vector<std::string> raw_server::heads() const {
  std::lock_guard guard(lock_);
  return heads_;
}

// The scan starts after each CR LF, so the request line itself is never matched. The name must
// match case-insensitively and be followed at once by ':', and leading spaces are skipped. For
// example, "GET / HTTP/1.1\r\nHost: a\r\n\r\n" with "host" gives "a". A value with no CR LF after
// it runs to the end of the head.
std::string header_value(const std::string& head, const std::string& name) {
  size_t at = 0;
  while ((at = head.find("\r\n", at)) != std::string::npos) {
    at += 2;
    if (head.size() - at > name.size() && strncasecmp(head.c_str() + at, name.c_str(), name.size()) == 0 &&
        head[at + name.size()] == ':') {
      size_t start = at + name.size() + 1;
      while (start < head.size() && head[start] == ' ') ++start;
      return head.substr(start, head.find("\r\n", start) - start);
    }
  }
  return {};
}

// The socket listens but nothing calls accept, so connections up to the backlog of 16 complete in
// the kernel and then receive nothing.
silent_server::silent_server() {
  fd_ = bound_socket(port_);
  listen(fd_, 16);
}
silent_server::~silent_server() { close(fd_); }

// The port was free while bound, but after the close nothing listens on it, so a connection to it
// is refused unless another process takes the port.
int closed_port() {
  int port = 0;
  close(bound_socket(port));
  return port;
}

// The port comes from closed_port and is written into the configuration that tinyproxy reads.
tiny_proxy::tiny_proxy(const std::string& user, const std::string& password) {
  folder_ = temp_folder("pelbase-net-proxy");
  port_ = closed_port();
  const std::string conf = folder_ + "/tinyproxy.conf";
  {
    std::ofstream out(conf);
    out << "Port " << port_ << "\nListen 127.0.0.1\nTimeout 30\nAllow 127.0.0.1\nMaxClients 20\nLogLevel Critical\n";
    // A BasicAuth line is written only when user is not empty.
    if (!user.empty()) out << "BasicAuth " << user << " " << password << "\n";
  }
  const char* argv[] = {"tinyproxy", "-d", "-c", conf.c_str(), nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The child's stdout and stderr are pointed at /dev/null; posix_spawnp finds tinyproxy through
  // PATH.
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  const int rc = posix_spawnp(&pid, "tinyproxy", &actions, nullptr, const_cast<char**>(argv), environ);
  posix_spawn_file_actions_destroy(&actions);
  // If the spawn fails, pid_ stays -1, so running() reports false and the destructor only removes
  // the folder.
  if (rc != 0) return;
  pid_ = pid;
  // The constructor waits up to 300 × 10 ms = 3 s for the port to accept, and returns afterwards
  // whether or not the proxy answers.
  for (int i = 0; i < 300 && !accepts_connections(port_); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

// SIGTERM is followed by waitpid, so the child is reaped before the folder holding its
// configuration is removed.
tiny_proxy::~tiny_proxy() {
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
  }
  std::error_code ec;
  std::filesystem::remove_all(folder_, ec);
}

}  // namespace qmo::test::net
