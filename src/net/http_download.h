// The single-shot downloader behind basHttpGet: one URL into one output stream, with the proxy of
// the installation's setup/Proxy.ini.
#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace qmo::http {

// The downloader's proxy record (same fields and defaults as qmo::net::ProxySettings, without the
// process-wide default).
struct ProxySettings {
  int32_t authorization = 0;  // 0 none, 1 Basic, anything else NTLM
  int32_t proxy_type = 0;     // 0 direct, 1 the environment's proxy variables, 2 HTTP, 3 SOCKS4
  uint16_t port = 8080;
  std::string proxy_name;
  std::string user_name;
  std::string user_password;
};

// Reads section "ProxySettings" of `file` (an INI file): "ProxyType", "Authorization", "Port"
// (integers), "ProxyName", "UserName" (texts) and "UserPass" (Base64 of the password's bytes; a text
// whose length is 0 or not a multiple of 4 gives an empty password). A missing file, section or key
// leaves that field as it was.
void ReadProxyIni(const std::string& file, ProxySettings& proxy);
// <program folder>/setup/Proxy.ini of the own product, or empty when the product has no program
// folder.
std::string ProxyIniPath();

struct ResolveEntry {
  std::string host;
  int32_t port = 0;
  std::string address;
  uint32_t flags = 0;
};

// How a download is made. The defaults are basHttpGet's.
struct Settings {
  uint32_t timeout_ms = 3600000;  // the whole transfer
  std::string user_agent = "norve! Antivirus";
  // 1 none, 2 Basic, 3 Digest, 4 Negotiate, 5 NTLM, 6 Digest (IE flavour), 7 NTLM through winbind,
  // 8 exactly one method (libcurl's "only" marker), 9 any safe method, other non-zero: any method;
  // 0 sets nothing.
  int32_t server_authentication = 0;
  std::string user_name;
  std::string password;
  std::vector<ResolveEntry> resolve_list;
  // Bit 0: IPv4 only; else bit 1: IPv6 only; else any (IPv4 tried first, then IPv6).
  uint32_t address_family = 0;
  // The server's certificate and name are checked against the trusted authorities (the system's, or
  // ca_file).
  bool verify_certificate = true;
  bool verify_host_name = true;
  std::string ca_file;
  bool follow_redirects = true;  // at most 10, over http and https only
  bool accept_partial_body = false;
  uint64_t max_body_size = 0;  // 0: no limit; else the body is cut at exactly this many bytes
  bool send_accepted_encodings = false;
  std::string accepted_encodings;
  bool keep_path_as_is = false;
  bool collect_server_certificates = false;
  // Called with the server's end-entity certificate (DER) before each request goes out over TLS; false
  // (or a connection without a certificate) fails the download with 12045 before any body byte.
  std::function<bool(std::span<const uint8_t>)> pinning;
};

// Where the body goes. Called on the downloading thread.
class IOutputStream {
 public:
  virtual ~IOutputStream() = default;
  // What the stream holds already (a file: its size on disk; 0 when unknown). A size from 1 to
  // 0x7FFFFFFE makes the download resume after it.
  virtual uint64_t Size() = 0;
  // The expected total (from Content-Length) before the body comes.
  virtual void Begin(uint64_t expected) { expected_ = expected; begin_size_ = Size(); }
  // Takes the data; true asks to cancel the download (it ends with 1223). Throwing
  // exceptions::error ends the download with that error's code.
  virtual bool Write(const void* data, size_t length) = 0;
  // Progress of the download; true cancels it.
  virtual bool Progress(uint64_t /*written*/, uint64_t /*expected*/) { return false; }

 protected:
  uint64_t expected_ = 0;
  uint64_t begin_size_ = 0;
};

// Writes to an open file descriptor (the caller keeps it open for the stream's life). A failed write
// throws exceptions::error with the system's code. `progress`, when given, sees every Progress call.
// With `early_writeback`, what has been written is handed to the disk every few MiB, for a file
// that is flushed when the download is done.
class OutFileStream : public IOutputStream {
 public:
  explicit OutFileStream(int fd, std::function<bool(uint64_t, uint64_t)> progress = {}, bool early_writeback = false)
      : fd_(fd), progress_(std::move(progress)), early_writeback_(early_writeback) {
    if (early_writeback_) handed_to_disk_ = written_ = Size();
  }
  uint64_t Size() override;
  bool Write(const void* data, size_t length) override;
  bool Progress(uint64_t written, uint64_t expected) override;

 private:
  int fd_;
  std::function<bool(uint64_t, uint64_t)> progress_;
  bool early_writeback_;
  uint64_t written_ = 0;
  uint64_t handed_to_disk_ = 0;
};

// Continuing a body of which the output holds a prefix already (DownloadToFile's partial file). The
// rest is asked for with a range request that names the entity the prefix belongs to (If-Range):
// a server that still has that entity sends the rest; one whose entity changed, or that ignores
// ranges, sends the whole body, and the output is then emptied first.
struct Resume {
  // In: the bytes the output holds (0: nothing to continue) and the validator of the entity they
  // belong to (a strong entity tag or a Last-Modified date, as the server sent it). Without a
  // validator nothing is continued.
  uint64_t offset = 0;
  std::string validator;
  // Called once per download, before the first byte of the final 2xx answer's body reaches the
  // output (or at the end of an answer without a body): `restart` is true when the output must be
  // emptied first, `validator` is that of the answer's entity (empty when it has no usable one). A
  // non-zero result ends the download with that code.
  std::function<uint32_t(bool restart, const std::string& validator)> on_body;
  // Out: the server continued from `offset`; the entity's whole length when the answer told it (0
  // otherwise).
  bool resumed = false;
  uint64_t total = 0;
};

// The downloader. One request at a time per object (requests on a kept handle are serialised).
class Http {
 public:
  Settings settings;
  ProxySettings proxy;
  // Keep one easy handle (with a cookie session) for all requests of this object.
  bool keep_handle = false;

  Http();
  ~Http();
  Http(const Http&) = delete;
  Http& operator=(const Http&) = delete;

  // Downloads `url` (UTF-8) into `out`. 0 when the transfer completed; the HTTP status (any, 404
  // included) is then status(). Otherwise: 87 for an empty URL, 8 out of memory, 126 (or 127) when
  // libcurl could not be loaded (failure_text() says why), 11102 when libcurl could not be set up, 574 when a callback threw something other than exceptions::error, 1223 when
  // the stream asked to cancel, the code a stream threw, 12045 for a refused pin, or 11200 plus
  // libcurl's code. status() is set whatever the outcome (0 when no answer came).
  //
  // A body shorter than the Content-Length it announced fails (11218) unless accept_partial_body is
  // set; a Content-Length too large to represent is refused (11208). With `resume`, the body
  // continues what the output holds (see Resume), and the output's own size does not make it resume.
  // The body of an answer outside 2xx never reaches a resumed output.
  uint32_t Get(const std::string& url, IOutputStream& out, Resume* resume = nullptr);

  [[nodiscard]] uint32_t status() const noexcept { return status_; }
  [[nodiscard]] const std::string& effective_url() const noexcept { return effective_url_; }
  [[nodiscard]] const std::vector<std::vector<uint8_t>>& server_certificates() const noexcept {
    return certificates_;
  }
  // What libcurl said about the last failure (for logs and the host's message).
  [[nodiscard]] const std::string& failure_text() const noexcept { return failure_text_; }
  void set_failure_text(std::string text) { failure_text_ = std::move(text); }

  struct transfer;

 private:
  uint32_t status_ = 0;
  std::string effective_url_;
  std::vector<std::vector<uint8_t>> certificates_;
  std::string failure_text_;
  std::mutex kept_lock_;
  void* kept_handle_ = nullptr;
};

// Downloads `url` into the file at `path`. The body goes to the partial file "<path>.partial" beside
// `path` (created with mode 0644 less the umask; a replaced file keeps its mode), which takes the
// name only when Get returned 0, the status is 200..299 and the file has the whole length the
// server announced; `path` is untouched otherwise. A download that did not finish leaves the
// partial file (and its note "<path>.partial.note") behind, and the next download of the same URL to
// the same path continues it (see Resume); an answer outside 2xx (but 5xx) or a wrong length removes
// it. 0; 13 for another status (http.status() tells it) or a wrong length; Get's code; or the file
// service's code (3 missing folder, 5 a folder or device at `path`, ...). `progress` sees the file
// stream's progress (true cancels). `resumed_at`, when given, receives the offset the download
// continued from (0 for a download from the start).
uint32_t DownloadToFile(Http& http, const std::string& url, const std::string& path,
                        std::function<bool(uint64_t, uint64_t)> progress = {}, uint64_t* resumed_at = nullptr);

namespace detail {
// The host part of a URL ("[::1]" keeps its brackets; user information and port dropped), or empty.
std::string_view url_host(std::string_view url);
// A Content-Length: decimal digits with blanks around them. False when it is not that, and then
// `overflow` tells whether it was a number too large for a signed 64-bit length.
bool parse_content_length(std::string_view text, uint64_t& out, bool& overflow);
// A Content-Range "bytes FIRST-LAST/TOTAL" (TOTAL "*" gives 0): false for anything else, a range
// that ends before it starts or one that does not fit in its total.
bool parse_content_range(std::string_view value, uint64_t& start, uint64_t& total);
}  // namespace detail

// Result codes of Get besides the system's.
inline constexpr uint32_t kCurlSetupFailed = 11102;
inline constexpr uint32_t kCurlCodeBase = 11200;
inline constexpr uint32_t kCallbackException = 574;

}  // namespace qmo::http
