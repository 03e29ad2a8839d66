/*
 * Downloads a URL through libcurl's easy interface into an IOutputStream, with resumption, proxy
 * and server authentication, and reads proxy settings from an INI file. Http::Get configures a
 * handle, either fresh or one kept across calls under a mutex, and runs it. The nested transfer
 * receives libcurl's header, body and progress callbacks, tracks the latest answer's headers, and
 * decides at the first body byte whether that body continues, replaces or must not touch the
 * stream's contents. Get then folds libcurl's code, the callbacks' findings and kept exceptions
 * into one result code. DownloadToFile wraps Get around a resumable file whose note ties a held
 * prefix to the URL's digest and the entity's validator, then commits, keeps or discards the file
 * by the outcome.
 */
#include "net/http_download.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <optional>

#include "base/exceptions.h"
#include "base/text.h"
#include "lang/string_encode.h"
#include "net/curl_support.h"
#include "qmoCmnBS/qmoCmnBS.h"
#include "sys/text/case_fold.h"
#include "sys/files/file_io.h"
#include "sys/files/ini_file.h"
#include "sys/net/net_probe.h"

namespace qmo::http {

namespace {

constexpr long kConnectTimeoutMs = 15000;
constexpr long kLowSpeedBytes = 10;
constexpr long kLowSpeedSeconds = 15;
constexpr long kMaxRedirects = 10;
// Without a Resume, Get continues a stream holding between 1 and this many bytes using libcurl's
// RESUME_FROM.
constexpr uint64_t kMaxResumeOffset = 0x7FFFFFFE;
// The body reaches the stream in blocks of up to this many bytes.
constexpr long kBlockSize = 65536;
// Tried when the host name could not be resolved at all; needs a libcurl built with its own resolver
// (the option is skipped where it is not).
constexpr char kFallbackDnsServers[] = "9.9.9.9,1.1.1.1";
// Both codes share the kCurlCodeBase encoding that Get uses for any other libcurl failure.
// kAnswerRefused also stands for an unrepresentable Content-Length or a range that starts at the
// wrong byte.
constexpr uint32_t kBodyCutShort = kCurlCodeBase + CURLE_PARTIAL_FILE;
constexpr uint32_t kAnswerRefused = kCurlCodeBase + CURLE_WEIRD_SERVER_REPLY;

}  // namespace

namespace detail {

std::string_view url_host(std::string_view url) {
  const size_t scheme = url.find("://");
  if (scheme == std::string_view::npos) return {};
  std::string_view rest = url.substr(scheme + 3);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (const size_t at = rest.rfind('@'); at != std::string_view::npos) rest = rest.substr(at + 1);
  if (!rest.empty() && rest.front() == '[') {
    const size_t close = rest.find(']');
    return close == std::string_view::npos ? rest : rest.substr(0, close + 1);
  }
  return rest.substr(0, rest.find(':'));
}

}  // namespace detail

namespace {

using detail::url_host;

// SHA-256 of a text, in hexadecimal.
std::string digest_text(std::string_view text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  // An empty result on failure makes DownloadToFile neither resume nor record a note.
  if (EVP_Digest(text.data(), text.size(), digest, &size, EVP_sha256(), nullptr) != 1) return {};
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < size; ++i) {
    out += kDigits[digest[i] >> 4];
    out += kDigits[digest[i] & 15];
  }
  return out;
}

// The family an address literal names (IPv4 or IPv6), or nothing for a name that must be resolved.
// A literal has its family already: asking for the other one can only fail to connect.
long literal_family(std::string_view host) {
  if (!host.empty() && host.front() == '[') return CURL_IPRESOLVE_V6;
  sys::ip_address address;
  if (!host.empty() && sys::parse_ip_address(std::string(host), address))
    return address.family == sys::kFamilyIpv6 ? CURL_IPRESOLVE_V6 : CURL_IPRESOLVE_V4;
  return CURL_IPRESOLVE_WHATEVER;
}

}  // namespace

namespace detail {

// Accepts only decimal digits between optional blanks, and writes out only on success. overflow
// separates a number past INT64_MAX from text that is not a number; both return false, and "12a"
// gives overflow false.
bool parse_content_length(std::string_view text, uint64_t& out, bool& overflow) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  overflow = false;
  if (text.empty()) return false;
  uint64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return false;
    const uint64_t digit = static_cast<uint64_t>(c - '0');
    // libcurl keeps lengths in a signed 64-bit value.
    if (value > (static_cast<uint64_t>(INT64_MAX) - digit) / 10) {
      overflow = true;
      return false;
    }
    value = value * 10 + digit;
  }
  out = value;
  return true;
}

bool parse_content_range(std::string_view value, uint64_t& start, uint64_t& total) {
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  if (!sys::starts_with_ascii_nocase(value, "bytes ")) return false;
  value.remove_prefix(6);
  const size_t dash = value.find('-');
  const size_t slash = value.find('/');
  if (dash == std::string_view::npos || slash == std::string_view::npos || slash < dash) return false;
  bool overflow = false;
  uint64_t last = 0;
  if (!parse_content_length(value.substr(0, dash), start, overflow) ||
      !parse_content_length(value.substr(dash + 1, slash - dash - 1), last, overflow) || last < start)
    return false;
  total = 0;
  // "*" for a total the server does not know.
  if (value.substr(slash + 1) != "*" && (!parse_content_length(value.substr(slash + 1), total, overflow) || total <= last))
    return false;
  return true;
}

}  // namespace detail

// ---------------------------------------------------------------------------------------------
// Proxy.ini

void ReadProxyIni(const std::string& file, ProxySettings& proxy) {
  constexpr std::u16string_view kSection = u"ProxySettings";
  namespace ini = sys::ini;
  // Each read passes the field's current value as its default, so a missing key leaves the field
  // untouched. The port is read as an int and cast to 16 bits.
  proxy.proxy_type = ini::read_int(file, kSection, u"ProxyType", proxy.proxy_type);
  proxy.authorization = ini::read_int(file, kSection, u"Authorization", proxy.authorization);
  proxy.port = static_cast<uint16_t>(ini::read_int(file, kSection, u"Port", proxy.port));
  // A sentinel that no INI value can hold tells a missing key from an empty one.
  constexpr std::u16string_view kMissing = u"\n";
  if (auto v = ini::read_string(file, kSection, u"ProxyName", kMissing); v != kMissing) proxy.proxy_name = to_narrow(v);
  if (auto v = ini::read_string(file, kSection, u"UserName", kMissing); v != kMissing) proxy.user_name = to_narrow(v);
  // The password is stored base64-encoded in the INI file and kept as its decoded bytes.
  if (auto v = ini::read_string(file, kSection, u"UserPass", kMissing); v != kMissing) {
    const std::vector<uint8_t> bytes = lang::base64_decode(v);
    proxy.user_password.assign(bytes.begin(), bytes.end());
  }
}

// Builds "<program path>/setup/Proxy.ini", adding the slash only when it is missing; the result is
// empty when the program path is unknown.
std::string ProxyIniPath() {
  const char16_t* program = fsGetNorveProgramPath();
  if (!program || !*program) return {};
  std::string path = to_narrow(program);
  if (path.back() != '/') path += '/';
  return path + "setup/Proxy.ini";
}

// ---------------------------------------------------------------------------------------------
// OutFileStream

uint64_t OutFileStream::Size() {
  // A failed size query reads as an empty stream, so Get then starts from the beginning.
  uint64_t size = 0;
  return sys::file_size(fd_, size) == 0 ? size : 0;
}

// Throws on a failed write instead of returning a flag, so the transfer's keep() turns the error
// into stream_error. The false return never asks Get to cancel.
bool OutFileStream::Write(const void* data, size_t length) {
  if (const uint32_t rc = sys::write_all(fd_, std::string_view(static_cast<const char*>(data), length)); rc != 0)
    throw exceptions::error(static_cast<int32_t>(rc), "Writing the downloaded body failed.");
  written_ += length;
  // Without this the whole body would still be in memory when the commit flushes it, and the
  // download would wait for the disk at its end instead of alongside the network.
  constexpr uint64_t kWritebackStep = 8u << 20;
  // Once 8 MiB (8 << 20 bytes) have not been handed over, starts writeback of that range. After 9
  // MiB written with nothing handed over, the 9 MiB from offset 0 go and handed_to_disk_ becomes 9
  // MiB.
  if (early_writeback_ && written_ - handed_to_disk_ >= kWritebackStep) {
    sys::start_writeback(fd_, handed_to_disk_, written_ - handed_to_disk_);
    handed_to_disk_ = written_;
  }
  return false;
}

bool OutFileStream::Progress(uint64_t written, uint64_t expected) {
  // With no callback, the download never cancels from here.
  return progress_ ? progress_(written, expected) : false;
}

// ---------------------------------------------------------------------------------------------
// The transfer

struct Http::transfer {
  // Holds the state of one Get and is passed to all three callbacks as their user pointer. It
  // lives on Get's stack, which outlives every easy_perform.
  transfer(Http& owner, IOutputStream& stream, CURL* h) : http(owner), out(stream), handle(h) {}
  Http& http;
  IOutputStream& out;
  CURL* handle;
  uint64_t stream_size = 0;  // what the stream holds, kept up to date without asking it again
  // Bytes held before the requested part; on_progress adds this to libcurl's counts, which cover
  // only this request.
  uint64_t resume_from = 0;
  // Set when the stream's Write or Progress asks to stop; on_progress then returns 1 so libcurl
  // aborts.
  bool cancel_requested = false;
  // Marks that the body passed max_body_size and was cut; the write error this causes is then not
  // treated as a failure.
  bool cut_at_maximum = false;
  // A result code from the stream or start_body, reported in place of the libcurl code.
  uint32_t stream_error = 0;
  // Holds any exception not of the project's error type, so that none crosses libcurl; Get reports
  // it as kCallbackException.
  std::exception_ptr foreign_exception;
  net::detail::pinning_hook pinning;
  bool pinned = false;
  // Filled by libcurl through CURLOPT_ERRORBUFFER and stays empty until a failure.
  char error_text[CURL_ERROR_SIZE] = {};
  Resume* resume = nullptr;
  // The answer whose headers came last (each redirect starts a new one).
  uint32_t answer_status = 0;
  bool has_length = false;
  uint64_t content_length = 0;
  bool length_refused = false;
  bool has_range = false;
  uint64_t range_start = 0;
  uint64_t range_total = 0;
  std::string etag;
  std::string last_modified;
  uint64_t answer_bytes = 0;  // body bytes of that answer, before any cut
  // body_started makes the resume decision happen once per Get; discard_body drops the body of a
  // non-2xx answer.
  bool body_started = false;
  bool discard_body = false;

  // Reads the digits after the first space of a status line: "HTTP/1.1 206 Partial Content" gives
  // 206, and no digits there gives 0. It then forgets the previous answer's headers.
  void new_answer(std::string_view status_line) {
    answer_status = 0;
    const size_t space = status_line.find(' ');
    if (space != std::string_view::npos) {
      for (size_t i = space + 1; i < status_line.size() && status_line[i] >= '0' && status_line[i] <= '9'; ++i)
        answer_status = answer_status * 10 + static_cast<uint32_t>(status_line[i] - '0');
    }
    has_length = has_range = false;
    content_length = range_start = range_total = 0;
    etag.clear();
    last_modified.clear();
    answer_bytes = 0;
  }

  void parse_range(std::string_view value) {
    has_range = detail::parse_content_range(value, range_start, range_total);
  }

  // Decides, before the first body byte of the final answer, whether it continues the output.
  uint32_t start_body() {
    body_started = true;
    // Without a Resume, every body goes to the stream as it comes.
    if (!resume) return 0;
    if (answer_status < 200 || answer_status > 299) {
      // An error page must not overwrite what the output holds.
      discard_body = true;
      return 0;
    }
    // Only a 206 whose range starts at the requested offset continues the prefix; any other 2xx
    // restarts the output. With offset 1000, "206 bytes 1000-4999/5000" resumes with total 5000,
    // while a 200 with length 5000 restarts with total 5000.
    bool restart = true;
    if (resume->offset != 0 && answer_status == 206) {
      // A range that starts elsewhere would put the wrong bytes after the prefix.
      if (!has_range || range_start != resume->offset) return kAnswerRefused;
      restart = false;
    }
    resume->resumed = !restart;
    resume->total = has_range ? range_total : has_length && answer_status == 200 ? content_length : 0;
    // Restarting resets the counters that the progress figures and the size cap work from.
    if (restart) stream_size = resume_from = 0;
    // A weak tag does not promise the same bytes, so it cannot validate a range.
    std::string validator = !etag.empty() && !etag.starts_with("W/") ? etag : last_modified;
    // on_body can refuse the body by returning a nonzero code, which on_write stores as
    // stream_error.
    return resume->on_body ? resume->on_body(restart, validator) : 0;
  }

  // Fetches the chain at most once per Get, since Get clears certificates_ first, and only when
  // the settings ask for it.
  void collect_certificates() {
    if (http.settings.collect_server_certificates && http.certificates_.empty())
      http.certificates_ = net::detail::peer_certificate_chain(handle);
  }

  // libcurl calls this once per header line, including the status line of every answer. Returning
  // anything but length aborts the transfer.
  static size_t on_header(char* data, size_t size, size_t count, void* self) {
    auto& t = *static_cast<transfer*>(self);
    const size_t length = size * count;
    try {
      std::string_view line(data, length);
      while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.remove_suffix(1);
      auto value_of = [&line](std::string_view name) -> std::optional<std::string_view> {
        if (!sys::starts_with_ascii_nocase(line, name)) return std::nullopt;
        std::string_view v = line.substr(name.size());
        while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
        return v;
      };
      // A status line starts a new answer, so the headers of a redirect never mix with those of
      // the final answer.
      if (line.starts_with("HTTP/")) {
        t.new_answer(line);
      } else if (auto v = value_of("content-length:")) {
        uint64_t expected = 0;
        bool overflow = false;
        // A malformed length is ignored and only an overflow aborts. Every parsed length,
        // including a redirect's, is announced to the stream.
        if (detail::parse_content_length(*v, expected, overflow)) {
          t.has_length = true;
          t.content_length = expected;
          t.out.Begin(expected);
        } else if (overflow) {
          // A length this side cannot hold cannot tell when the body is complete.
          t.length_refused = true;
          return 0;
        }
      } else if (auto v = value_of("content-range:")) {
        t.parse_range(*v);
      } else if (auto v = value_of("etag:")) {
        t.etag.assign(*v);
      } else if (auto v = value_of("last-modified:")) {
        t.last_modified.assign(*v);
      }
      return length;
    } catch (...) {
      t.keep(std::current_exception());
      return 0;
    }
  }

  static size_t on_write(char* data, size_t size, size_t count, void* self) {
    auto& t = *static_cast<transfer*>(self);
    const size_t length = size * count;
    try {
      // The answer's first body byte triggers the resume decision; a refusal aborts the transfer
      // with its code.
      if (!t.body_started) {
        if (const uint32_t rc = t.start_body(); rc != 0) {
          t.stream_error = rc;
          return 0;
        }
      }
      // Counted before the cut and the discard, so Get can compare it with the announced length.
      t.answer_bytes += length;
      if (t.discard_body) return length;
      size_t take = length;
      const uint64_t max = t.http.settings.max_body_size;
      // With a maximum of 100, 90 bytes held and a 30-byte block, only 10 bytes are written.
      // Returning 10 of 30 makes libcurl stop with a write error, which Get reports as success
      // because stream_error stays 0.
      if (max != 0) {
        if (t.stream_size >= max) take = 0;
        else take = static_cast<size_t>(std::min<uint64_t>(length, max - t.stream_size));
        if (take < length) t.cut_at_maximum = true;
      }
      // A true from Write only sets the flag; the abort comes from on_progress.
      if (take > 0 && t.out.Write(data, take)) t.cancel_requested = true;
      t.stream_size += take;
      t.collect_certificates();
      return take;
    } catch (...) {
      t.keep(std::current_exception());
      return 0;
    }
  }

  static int on_progress(void* self, curl_off_t total, curl_off_t now, curl_off_t, curl_off_t) {
    auto& t = *static_cast<transfer*>(self);
    try {
      // libcurl counts only this request, so the held offset is added. With resume_from 1000, now
      // 500 and total 4000, the stream sees 1500 of 5000; an unknown total is reported as 0.
      const uint64_t expected = total > 0 ? t.resume_from + static_cast<uint64_t>(total) : 0;
      if (t.out.Progress(t.resume_from + static_cast<uint64_t>(now), expected)) t.cancel_requested = true;
      t.collect_certificates();
    } catch (...) {
      t.keep(std::current_exception());
      return 1;
    }
    // A nonzero return makes libcurl abort with CURLE_ABORTED_BY_CALLBACK.
    return t.cancel_requested ? 1 : 0;
  }

  void keep(std::exception_ptr e) {
    try {
      std::rethrow_exception(e);
    } catch (const exceptions::detail::base& error) {
      // The project's errors become stream_error, with a zero code mapped to 1359; any other
      // exception is kept whole.
      stream_error = error.code() == 0 ? 1359u : static_cast<uint32_t>(error.code());
    } catch (...) {
      foreign_exception = e;
    }
  }
};

Http::Http() = default;

// The kept handle outlives single calls and is freed only here.
Http::~Http() {
  if (kept_handle_) net::detail::curl().easy_cleanup(static_cast<CURL*>(kept_handle_));
}

uint32_t Http::Get(const std::string& url, IOutputStream& out, Resume* resume) {
  // Per-call outputs are reset first, so they never show the previous call's values.
  status_ = 0;
  effective_url_.clear();
  certificates_.clear();
  failure_text_.clear();
  if (url.empty()) return 87;

  std::unique_lock<std::mutex> kept_guard(kept_lock_, std::defer_lock);
  net::detail::easy_handle own;
  CURL* h = nullptr;
  try {
    if (keep_handle) {
      // The lock is held until Get returns, so calls sharing the kept handle run one at a time.
      kept_guard.lock();
      if (!kept_handle_) {
        net::detail::easy_handle made = net::detail::new_easy_handle();
        // A new kept handle is marked as a new cookie session. Setting COOKIEFILE to "" after
        // every reset keeps libcurl's cookie engine on for the handle.
        if (net::detail::curl().easy_setopt(made.get(), CURLOPT_COOKIESESSION, 1L) != CURLE_OK) return kCurlSetupFailed;
        kept_handle_ = made.release();
      }
      h = static_cast<CURL*>(kept_handle_);
      // Options of the previous request go; the cookies and connections stay.
      net::detail::curl().easy_reset(h);
      if (net::detail::curl().easy_setopt(h, CURLOPT_COOKIEFILE, "") != CURLE_OK) return kCurlSetupFailed;
    } else {
      own = net::detail::new_easy_handle();
      h = own.get();
    }
  } catch (const std::bad_alloc&) {
    // Maps setup failures to codes: 8 for allocation, the curl_unavailable code with its text, and
    // kCurlSetupFailed for the project's other errors.
    return 8;
  } catch (const net::detail::curl_unavailable& e) {
    failure_text_ = e.what();
    return static_cast<uint32_t>(e.code());
  } catch (const exceptions::detail::base&) {
    return kCurlSetupFailed;
  }

  transfer t(*this, out, h);
  t.resume = resume;
  // Without a Resume, what the stream already holds decides whether libcurl resumes.
  t.stream_size = out.Size();
  net::detail::string_list resolve;
  net::detail::string_list request_headers;
  bool options_ok = true;
  // Failures are collected, not returned one by one; options_ok is checked once every option is
  // set.
  auto opt = [&](CURLoption option, auto value) {
    if (net::detail::curl().easy_setopt(h, option, value) != CURLE_OK) options_ok = false;
  };
  opt(CURLOPT_ERRORBUFFER, t.error_text);
  opt(CURLOPT_POST, 0L);
  opt(CURLOPT_HTTPGET, 1L);
  opt(CURLOPT_SSL_VERIFYPEER, settings.verify_certificate ? 1L : 0L);
  opt(CURLOPT_SSL_VERIFYHOST, settings.verify_host_name ? 2L : 0L);
  if (!settings.ca_file.empty()) opt(CURLOPT_CAINFO, settings.ca_file.c_str());
  if (resume) {
    resume->resumed = false;
    resume->total = 0;
    // Resuming needs both a held prefix and a validator; otherwise the offset is forced to 0 and
    // the stream is treated as empty.
    if (resume->offset != 0 && !resume->validator.empty()) {
      // A range of our own, not libcurl's resume: a server that sends the whole entity instead is
      // an answer to take (from the start), not a failure.
      t.resume_from = resume->offset;
      t.stream_size = resume->offset;
      // "offset-" asks for everything from the offset on. libcurl copies string options, so the
      // temporary string is enough.
      opt(CURLOPT_RANGE, (std::to_string(resume->offset) + "-").c_str());
      try {
        // If-Range makes the server send the range only while the validator still matches, and the
        // whole entity otherwise.
        request_headers.append("If-Range: " + resume->validator);
      } catch (const std::bad_alloc&) {
        return 8;
      }
      opt(CURLOPT_HTTPHEADER, request_headers.get());
    } else {
      resume->offset = 0;
      t.stream_size = 0;
    }
  } else if (t.stream_size >= 1 && t.stream_size <= kMaxResumeOffset) {
    t.resume_from = t.stream_size;
    opt(CURLOPT_RESUME_FROM_LARGE, static_cast<curl_off_t>(t.stream_size));
  }

  // Proxy type 2 is an HTTP proxy and 3 a SOCKS4 one. Authorization 1 selects Basic and any other
  // nonzero value NTLM. Types other than 0, 2 and 3 set no proxy options.
  if (proxy.proxy_type == 2 || proxy.proxy_type == 3) {
    opt(CURLOPT_PROXYTYPE, static_cast<long>(proxy.proxy_type == 2 ? CURLPROXY_HTTP : CURLPROXY_SOCKS4));
    opt(CURLOPT_PROXY, proxy.proxy_name.c_str());
    opt(CURLOPT_PROXYPORT, static_cast<long>(proxy.port));
    if (proxy.authorization != 0) {
      opt(CURLOPT_PROXYAUTH, proxy.authorization == 1 ? CURLAUTH_BASIC : CURLAUTH_NTLM);
      opt(CURLOPT_PROXYUSERNAME, proxy.user_name.c_str());
      opt(CURLOPT_PROXYPASSWORD, proxy.user_password.c_str());
    }
  } else if (proxy.proxy_type == 0) {
    // A direct connection: the environment's proxy variables do not apply.
    opt(CURLOPT_PROXY, "");
  }

  // Skips certificate revocation checks.
  opt(CURLOPT_SSL_OPTIONS, static_cast<long>(CURLSSLOPT_NO_REVOKE));
  // file: is allowed only for the URL given here.
  opt(CURLOPT_PROTOCOLS_STR, "http,https,file");
  // A server must not send the download to a local file.
  opt(CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  opt(CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  opt(CURLOPT_USERAGENT, settings.user_agent.c_str());
  opt(CURLOPT_TIMEOUT_MS, static_cast<long>(settings.timeout_ms));

  if (settings.server_authentication != 0) {
    // Values 1 to 9 each pick one scheme; any other nonzero value keeps CURLAUTH_ANY.
    unsigned long auth = CURLAUTH_ANY;
    switch (settings.server_authentication) {
      case 1: auth = CURLAUTH_NONE; break;
      case 2: auth = CURLAUTH_BASIC; break;
      case 3: auth = CURLAUTH_DIGEST; break;
      case 4: auth = CURLAUTH_NEGOTIATE; break;
      case 5: auth = CURLAUTH_NTLM; break;
      case 6: auth = CURLAUTH_DIGEST_IE; break;
      case 7: auth = CURLAUTH_NTLM_WB; break;
      case 8: auth = CURLAUTH_ONLY; break;
      case 9: auth = CURLAUTH_ANYSAFE; break;
      default: break;
    }
    opt(CURLOPT_HTTPAUTH, auth);
    opt(CURLOPT_USERNAME, settings.user_name.c_str());
    opt(CURLOPT_PASSWORD, settings.password.c_str());
  }

  try {
    // Each entry reads "host:port:address", as CURLOPT_RESOLVE expects. With no entries get()
    // stays null and the option is left unset.
    for (const ResolveEntry& e : settings.resolve_list)
      resolve.append(e.host + ":" + std::to_string(e.port) + ":" + e.address);
  } catch (const std::bad_alloc&) {
    return 8;
  }
  if (resolve.get()) opt(CURLOPT_RESOLVE, resolve.get());

  opt(CURLOPT_CONNECTTIMEOUT_MS, kConnectTimeoutMs);
  opt(CURLOPT_LOW_SPEED_LIMIT, kLowSpeedBytes);
  opt(CURLOPT_LOW_SPEED_TIME, kLowSpeedSeconds);
  opt(CURLOPT_FOLLOWLOCATION, settings.follow_redirects ? 1L : 0L);
  opt(CURLOPT_MAXREDIRS, kMaxRedirects);
  opt(CURLOPT_HEADERFUNCTION, &transfer::on_header);
  opt(CURLOPT_HEADERDATA, &t);
  opt(CURLOPT_WRITEFUNCTION, &transfer::on_write);
  opt(CURLOPT_WRITEDATA, &t);
  opt(CURLOPT_NOPROGRESS, 0L);
  opt(CURLOPT_XFERINFOFUNCTION, &transfer::on_progress);
  opt(CURLOPT_XFERINFODATA, &t);
  opt(CURLOPT_NOSIGNAL, 1L);
  opt(CURLOPT_BUFFERSIZE, kBlockSize);
  // Bit 0 of address_family forces IPv4 and wins over bit 1, which forces IPv6.
  long family = CURL_IPRESOLVE_WHATEVER;
  if (settings.address_family & 0x1) family = CURL_IPRESOLVE_V4;
  else if (settings.address_family & 0x2) family = CURL_IPRESOLVE_V6;
  opt(CURLOPT_URL, url.c_str());
  if (settings.send_accepted_encodings) opt(CURLOPT_ACCEPT_ENCODING, settings.accepted_encodings.c_str());
  opt(CURLOPT_PATH_AS_IS, settings.keep_path_as_is ? 1L : 0L);
  // Pinning is installed only for https URLs; pinned tells Get to check the hook's verdict
  // afterwards.
  if (settings.pinning && sys::starts_with_ascii_nocase(url, "https://")) {
    t.pinning.accept = settings.pinning;
    if (!net::detail::install_pinning(h, t.pinning)) options_ok = false;
    t.pinned = true;
  }
  if (!options_ok) return kCurlSetupFailed;

  // The name libcurl connects to: the proxy's when there is one.
  std::string_view connect_host = url_host(url);
  if ((proxy.proxy_type == 2 || proxy.proxy_type == 3) && !proxy.proxy_name.empty()) {
    connect_host = proxy.proxy_name;
    // A proxy name given with a scheme is reduced to its host.
    if (const size_t scheme = connect_host.find("://"); scheme != std::string_view::npos) connect_host = url_host(connect_host);
  }
  // With no family forced, an address literal keeps its own family.
  if (family == CURL_IPRESOLVE_WHATEVER) family = literal_family(connect_host);

  CURLcode rc;
  // Without a fixed family, IPv4 goes first and IPv6 follows only when a name did not resolve. On
  // either path, a host that still does not resolve gets one more try through the fallback DNS
  // servers when libcurl accepts that option.
  if (family != CURL_IPRESOLVE_WHATEVER) {
    net::detail::curl().easy_setopt(h, CURLOPT_IPRESOLVE, family);
    rc = net::detail::curl().easy_perform(h);
  } else {
    net::detail::curl().easy_setopt(h, CURLOPT_IPRESOLVE, static_cast<long>(CURL_IPRESOLVE_V4));
    rc = net::detail::curl().easy_perform(h);
    if (rc == CURLE_COULDNT_RESOLVE_HOST || rc == CURLE_COULDNT_RESOLVE_PROXY) {
      net::detail::curl().easy_setopt(h, CURLOPT_IPRESOLVE, static_cast<long>(CURL_IPRESOLVE_V6));
      rc = net::detail::curl().easy_perform(h);
    }
  }
  if (rc == CURLE_COULDNT_RESOLVE_HOST && net::detail::curl().easy_setopt(h, CURLOPT_DNS_SERVERS, kFallbackDnsServers) == CURLE_OK)
    rc = net::detail::curl().easy_perform(h);

  long status = 0;
  if (net::detail::curl().easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status) == CURLE_OK) status_ = static_cast<uint32_t>(status);
  // libcurl's own error text wins over the generic text for the code.
  if (rc != CURLE_OK) failure_text_ = t.error_text[0] ? t.error_text : net::detail::curl().easy_strerror(rc);
  // The error buffer may still hold the text of an earlier hop's failure.
  if (rc == CURLE_TOO_MANY_REDIRECTS)
    failure_text_ = "The server redirected more than " + std::to_string(kMaxRedirects) + " times.";
  // An answer with no body bytes never reached on_write, so its resume decision is made here; an
  // empty 200 then still restarts the output.
  if (rc == CURLE_OK && !t.body_started && resume && t.answer_status >= 200) {
    if (const uint32_t body_rc = t.start_body(); body_rc != 0) {
      t.stream_error = body_rc;
      rc = CURLE_WRITE_ERROR;
    }
  }
  // libcurl takes a body that ends early for complete when it could not use the announced length.
  const bool has_body = t.answer_status >= 200 && t.answer_status != 204 && t.answer_status != 304;
  // Skipped when encodings are sent, because the length then counts encoded bytes while
  // answer_bytes counts decoded ones. With 5000 announced and 3000 received, the text names both
  // numbers and rc becomes CURLE_PARTIAL_FILE.
  bool cut_short = rc == CURLE_OK && has_body && t.has_length && !t.cut_at_maximum && !t.cancel_requested &&
                   !settings.send_accepted_encodings && t.answer_bytes < t.content_length;
  if (cut_short) {
    failure_text_ = "The body ended after " + std::to_string(t.answer_bytes) + " of the " +
                    std::to_string(t.content_length) + " bytes announced.";
    rc = CURLE_PARTIAL_FILE;
  }

  uint32_t result = 0;
  // The cases are tested in this order, so a refused length or a kept foreign exception outranks
  // any libcurl code. A cancellation without a stream error gives 1223.
  if (t.length_refused) {
    failure_text_ = "The answer's Content-Length is too large to represent.";
    result = kAnswerRefused;
  } else if (t.foreign_exception) {
    result = kCallbackException;
  } else if (t.pinned && t.pinning.refused) {
    result = t.pinning.failure ? kCallbackException : 12045;
  } else if (rc == CURLE_ABORTED_BY_CALLBACK) {
    result = t.stream_error != 0 ? t.stream_error : 1223;
  } else if (rc == CURLE_WRITE_ERROR) {
    // A body cut at the maximum size ends here without an error of the stream's.
    result = t.stream_error;
  } else if (rc == CURLE_PARTIAL_FILE && settings.accept_partial_body) {
    result = 0;
  } else if (rc == CURLE_PARTIAL_FILE) {
    result = kBodyCutShort;
  } else if (rc != CURLE_OK) {
    result = kCurlCodeBase + static_cast<uint32_t>(rc);
  }
  // The effective URL and certificates are filled in only on success.
  if (result == 0) {
    const char* effective = nullptr;
    if (net::detail::curl().easy_getinfo(h, CURLINFO_EFFECTIVE_URL, &effective) == CURLE_OK && effective) effective_url_ = effective;
    t.collect_certificates();
  }
  return result;
}

// Downloads into path through a resumable file, retrying once from scratch when the server says
// the held prefix lies past the entity's end.
uint32_t DownloadToFile(Http& http, const std::string& url, const std::string& path,
                        std::function<bool(uint64_t, uint64_t)> progress, uint64_t* resumed_at) {
  if (resumed_at) *resumed_at = 0;
  for (int attempt = 0;; ++attempt) {
    sys::resumable_file target;
    if (const uint32_t rc = target.open(path, sys::unwritable_file::refuse); rc != 0) return rc;
    // The note names the URL (by its digest: a URL may carry credentials) and the entity: a prefix
    // is continued only for the same address and the same version of what it serves.
    const std::string url_digest = digest_text(url);
    Resume resume;
    const std::string& note = target.note();
    // The note holds the URL digest, a newline, then the validator. Only a matching digest with
    // some bytes held sets a resume offset.
    if (const size_t newline = note.find('\n'); target.held() != 0 && !url_digest.empty() &&
                                                 newline != std::string::npos && note.substr(0, newline) == url_digest) {
      resume.offset = target.held();
      resume.validator = note.substr(newline + 1);
    }
    const uint64_t offset = resume.offset;
    // Called from start_body. Continuing keeps the file; restarting empties it with a new note,
    // which is left empty without a validator or digest so a later call cannot resume.
    resume.on_body = [&target, &url_digest](bool restart, const std::string& validator) -> uint32_t {
      if (!restart) return 0;
      return target.restart(validator.empty() || url_digest.empty() ? std::string() : url_digest + "\n" + validator);
    };
    uint32_t rc = 0;
    {
      // The stream is destroyed before the file is kept, discarded or committed.
      OutFileStream stream(target.fd(), progress, true);
      rc = http.Get(url, stream, &resume);
    }
    const uint32_t status = http.status();
    // Only the first attempt with a prefix retries, so the loop runs at most twice.
    if (rc == 0 && status == 416 && offset != 0 && attempt == 0) {
      // The server has no bytes after the prefix for this entity: the prefix is not what we took it for.
      target.discard();
      continue;
    }
    if (rc != 0) {
      // A refused answer or a body that failed the checks leaves nothing to continue; a broken
      // transfer keeps what arrived.
      if (rc == kAnswerRefused) target.discard();
      else target.keep();
      return rc;
    }
    if (status < 200 || status > 299) {
      // A server error keeps the prefix for a later try; any other non-2xx answer discards it, and
      // both cases return 13.
      if (status >= 500) target.keep();
      else target.discard();
      return 13;
    }
    uint64_t size = 0;
    // A known total must equal the file's size: a total of 5000 with 4800 bytes on disk discards
    // the file. A total of 0 skips the comparison.
    if (sys::file_size(target.fd(), size) != 0 || (resume.total != 0 && size != resume.total)) {
      http.set_failure_text("The file holds " + std::to_string(size) + " bytes, the server announced " +
                            std::to_string(resume.total) + ".");
      target.discard();
      return 13;
    }
    // resumed_at reports the offset only when the body actually continued the prefix.
    if (resumed_at && resume.resumed) *resumed_at = offset;
    return target.commit();
  }
}

}  // namespace qmo::http
