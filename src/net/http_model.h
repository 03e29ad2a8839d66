// The request model of the HTTP client: what a request names, the settings that shape how it is
// performed, the header map, the body streams and the message handler that performs it.
//
// A caller builds an HttpRequest (url_cracker.h fills its address from a URL), points it at its
// streams and hands it to a handler's Send (http_handlers.h), which performs it once and returns the
// status. Handlers never turn an HTTP status into an error: a 404 or 500 comes back as a response.
//
// Texts are UTF-8 unless a field says it is wide (UTF-16). Nothing here performs I/O; the transport
// lives behind HttpMessageHandler.
#pragma once
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "qmo/tasks.h"

namespace qmo::net {

// ---------------------------------------------------------------------------------------------
// Settings

// How to reach the server. Held by shared pointer; a handler reads it once per request.
struct ProxySettings {
  enum : int32_t { kDirect = 0, kSystem = 1, kHttpProxy = 2, kSocksProxy = 3 };
  enum : int32_t { kAuthNone = 0, kAuthBasic = 1, kAuthNtlm = 2 };

  // Proxy authentication: 0 none, 1 Basic, 2 NTLM (any other non-zero value: Basic).
  int32_t authorization = kAuthNone;
  // 0 direct connection (the environment's proxy variables are ignored); 1 the system's proxy
  // configuration, which on Linux is the environment (http_proxy, https_proxy, all_proxy and
  // no_proxy); 2 HTTP proxy at proxy_name:port; 3 SOCKS4 proxy at proxy_name:port. Types 2 and 3
  // with an empty name connect directly. no_proxy of the environment is honoured for every type.
  int32_t proxy_type = kDirect;
  uint16_t port = 8080;
  std::string proxy_name;
  std::string user_name;
  std::string user_password;

  // The built-in defaults above, overwritten by the process-wide default when one is installed.
  ProxySettings();
  // The built-in defaults only.
  static ProxySettings builtin();

 private:
  struct builtin_tag {};
  explicit ProxySettings(builtin_tag) {}
};

// One fixed name resolution (host:port resolves to address).
struct ResolveEntry {
  std::string host;
  int32_t port = 0;
  std::string address;
};

// How a request is performed. Held by shared pointer; a handler reads it once per request.
struct HttpSettings {
  enum : int32_t { kAuthBasic = 2, kAuthDigest = 3, kAuthNegotiate = 4, kAuthNtlm = 5 };
  enum : uint32_t { kHttp10 = 256, kHttp11 = 257, kHttp2 = 512 };
  // Bit of content_decoding: the transport gzip-decodes the response.
  static constexpr uint32_t kDecodeGzip = 0x2;

  // Connect, send and receive time-out in milliseconds: a request fails when no byte moves for this
  // long (the connection itself has at most 30 seconds, or this when it is shorter).
  uint32_t timeout_ms = 3600000;
  std::u16string user_agent = u"Norve Antivirus";
  // 2 Basic, 3 Digest, 4 Negotiate, 5 NTLM; any other value: no server credentials are sent.
  int32_t server_authentication = 0;
  std::u16string user_name;
  std::u16string password;
  // Fixed name resolutions. The handlers refuse a non-empty list (as the Windows transport did, so
  // that a caller written for it behaves the same).
  std::vector<ResolveEntry> resolve_list;
  // 256 HTTP/1.0, 257 HTTP/1.1, 512 HTTP/2 (over TLS, where the server offers it); anything else is
  // refused.
  uint32_t http_version = kHttp11;
  uint32_t content_decoding = 0;
  // false: a certificate of an unknown authority, outside its dates or of the wrong usage is
  // accepted.
  bool verify_certificate = true;
  // false: a certificate whose name does not match the host is accepted.
  bool verify_host_name = true;
  bool follow_redirects = true;
  // A PEM file of the authorities to trust instead of the system's store (empty: the system's).
  std::string ca_file;

  // The built-in defaults above, overwritten by the process-wide default when one is installed.
  HttpSettings();
  static HttpSettings builtin();

 private:
  struct builtin_tag {};
  explicit HttpSettings(builtin_tag) {}
};

// The process-wide defaults that new ProxySettings and HttpSettings copy. Nothing in the library
// installs them; a host that wants every request of the process to use its proxy does. Null removes
// the default. Thread-safe.
void set_default_proxy_settings(std::shared_ptr<const ProxySettings> settings);
void set_default_http_settings(std::shared_ptr<const HttpSettings> settings);
std::shared_ptr<const ProxySettings> default_proxy_settings();
std::shared_ptr<const HttpSettings> default_http_settings();

// ---------------------------------------------------------------------------------------------
// Headers

// An ordered map from header name to value. Names compare without regard to ASCII case; the first
// spelling of a name is kept. Adding a name that is present appends "," and the new value.
class HttpHeaders {
 public:
  // Adds a header. A name or value holding a carriage return, line feed or NUL (which would end the
  // header line and start another one on the wire) is refused with error 87, and so is a name
  // holding ':'.
  void Add(std::string_view name, std::string_view value);
  // The value, or nullptr.
  [[nodiscard]] const std::string* Find(std::string_view name) const;
  void Clear() noexcept { entries_.clear(); }
  [[nodiscard]] bool Empty() const noexcept { return entries_.empty(); }
  [[nodiscard]] size_t Size() const noexcept { return entries_.size(); }

  // One line per entry: name, ": ", value, "\r\n", in map order.
  [[nodiscard]] std::string Serialize() const;
  // Parses a raw header block (lines separated by "\r\n"): the name is the text before the first
  // colon, the value the text after it with leading spaces skipped; a line without a colon (the
  // status line) becomes a name with an empty value. Empty lines are skipped. Adds to the map.
  void Parse(std::string_view raw);

  struct less_nocase {
    using is_transparent = void;
    bool operator()(std::string_view a, std::string_view b) const noexcept;
  };
  using map_type = std::map<std::string, std::string, less_nocase>;
  [[nodiscard]] const map_type& Entries() const noexcept { return entries_; }

 private:
  void Append(std::string_view name, std::string_view value);
  map_type entries_;
};

// ---------------------------------------------------------------------------------------------
// Streams

// A request body. Read from the thread that calls Send (or, for the asynchronous handler, from its
// transfer thread while Send waits).
class IInputStream {
 public:
  virtual ~IInputStream() = default;
  // Total size in bytes, or -1 when unknown (the body is then sent chunked).
  virtual int64_t Size() = 0;
  // Up to `capacity` bytes into `buffer`; 0 at the end.
  virtual size_t Read(void* buffer, size_t capacity) = 0;
  // origin 0 begin, 1 current, 2 end.
  virtual void Seek(int64_t offset, int origin) = 0;
};

// Reads a string it refers to and does not own (the string must outlive the stream).
class ContainerRefInputStream : public IInputStream {
 public:
  explicit ContainerRefInputStream(const std::string& data) : data_(data) {}
  int64_t Size() override { return static_cast<int64_t>(data_.size()); }
  size_t Read(void* buffer, size_t capacity) override;
  // Throws error "...::Seek: Unknown seek method value" for another origin and
  // "...::Seek: Invalid seek" for a position before the start or beyond the end.
  void Seek(int64_t offset, int origin) override;

 private:
  const std::string& data_;
  size_t position_ = 0;
};

// A response body. Written on the thread that performs the transfer, one call at a time.
class IOutputStream {
 public:
  virtual ~IOutputStream() = default;
  // The expected total size, when the answer announced one. Default: nothing.
  virtual void Reserve(uint64_t /*expected*/) {}
  // Takes `length` bytes; throwing ends the request with that exception.
  virtual void Write(const void* data, size_t length) = 0;
  // Bytes written so far.
  virtual uint64_t Size() = 0;
};

// Appends to a string it owns.
class ContainerOutputStream : public IOutputStream {
 public:
  void Reserve(uint64_t expected) override;
  void Write(const void* data, size_t length) override;
  uint64_t Size() override { return data_.size(); }
  std::string& Data() noexcept { return data_; }

 private:
  std::string data_;
};

// Appends to a byte vector it refers to. Reserve above 0x40000000 bytes throws std::bad_alloc.
class SimpleBufOutputStream : public IOutputStream {
 public:
  explicit SimpleBufOutputStream(std::vector<uint8_t>& buffer) : buffer_(buffer) {}
  void Reserve(uint64_t expected) override;
  void Write(const void* data, size_t length) override;
  uint64_t Size() override { return buffer_.size(); }

 private:
  std::vector<uint8_t>& buffer_;
};

// ---------------------------------------------------------------------------------------------
// Requests

enum class HttpMethod : int32_t {
  Get = 2,          // GET, the body goes to the output stream
  GetHeaders = 3,   // GET whose body is not read (status and headers only)
  Post = 5,
  Put = 6,
};

// One request, performed once. The caller owns it and everything it points to, and must keep the
// streams alive until Send returns.
struct HttpRequest {
  std::string scheme;  // "http" or "https"
  std::string host;
  uint16_t port = 0;   // 0: the scheme's default
  std::string path;
  std::string query;   // without "?" and without a fragment
  HttpMethod method = HttpMethod::Get;
  // Cancels this request only (the calling task's cancellation is honoured as well).
  std::shared_ptr<tasklib::cancellation> cancellation;
  std::shared_ptr<HttpHeaders> request_headers;
  std::shared_ptr<IInputStream> body;            // POST and PUT
  std::shared_ptr<HttpHeaders> response_headers; // filled with the final answer's headers
  std::shared_ptr<IOutputStream> output;         // receives the body (method Get)
  // Seconds since 1970 (UTC), GET only. In: when non-zero, sent as "If-Unmodified-Since". Out: the
  // answer's Last-Modified when the request has a response-headers map and the answer carries one,
  // else 0.
  int64_t modification_time = 0;
  // Out: the address of the server (or proxy) that answered, "a.b.c.d:port" or "[v6]:port"; empty
  // when it could not be read.
  std::u16string remote_address;

  // The URL this request names (scheme://host[:port]path[?query]).
  [[nodiscard]] std::string Url() const;
};

struct HttpResponse {
  uint16_t status = 0;  // 0 when the server sent no status
  std::string reason;
};

// ---------------------------------------------------------------------------------------------
// Handlers

// Receives the server's end-entity certificate (DER) and returns true to accept it. Consulted for
// every connection of an "https" request before the request is sent; a refusal ends the request with
// CertificatePinningFailed. Called on the thread that performs the transfer.
using PinningPredicate = std::function<bool(std::span<const uint8_t> der)>;

// Performs requests. A handler may be used from several threads at once: each Send takes copies of
// the three shared settings under one process-wide lock and then works on its own transfer.
class HttpMessageHandler {
 public:
  HttpMessageHandler();
  virtual ~HttpMessageHandler() = default;
  HttpMessageHandler(const HttpMessageHandler&) = delete;
  HttpMessageHandler& operator=(const HttpMessageHandler&) = delete;

  // Performs the request and returns the status. Throws WinHttpException for transport failures,
  // CertificatePinningFailed, tasklib::canceled_exception when the request's token or the calling
  // task is cancelled, and exceptions::error for a request it cannot perform (method, HTTP version,
  // resolve list). What a stream or the pinning predicate throws passes through.
  virtual HttpResponse Send(const std::shared_ptr<HttpRequest>& request) = 0;

  void SetProxySettings(std::shared_ptr<const ProxySettings> proxy);
  void SetSettings(std::shared_ptr<const HttpSettings> settings);
  void SetPinning(std::shared_ptr<const PinningPredicate> predicate);

  struct snapshot {
    std::shared_ptr<const ProxySettings> proxy;
    std::shared_ptr<const HttpSettings> settings;
    std::shared_ptr<const PinningPredicate> pinning;
  };
  // The three settings as one request sees them.
  [[nodiscard]] snapshot Snapshot() const;

 private:
  std::shared_ptr<const ProxySettings> proxy_;
  std::shared_ptr<const HttpSettings> settings_;
  std::shared_ptr<const PinningPredicate> pinning_;
};

}  // namespace qmo::net
