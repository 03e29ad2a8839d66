/*
 * Turns one HttpRequest into one configured libcurl easy transfer, then turns that transfer's
 * outcome into an HttpResponse or an exception. The constructor sets every option up front;
 * set_proxy runs inside it and decides which name resolve_ahead later looks up. While libcurl
 * runs, the static callbacks feed and drain the request's streams. They bump an atomic activity
 * counter that stalled() polls from the waiting thread, and they park any stream exception in
 * failure_. finish() must be called once libcurl is done, and it reports failures in a fixed
 * order.
 */
#include "net/request_transfer.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "base/exceptions.h"
#include "base/text.h"
#include "net/http_errors.h"
#include "qmo/tasks.h"
#include "sys/net/net_probe.h"

#include <atomic>
#include <chrono>
#include <thread>

namespace qmo::net::detail {

namespace {

// Caps the connect time-out. The same value bounds resolve_ahead's lookup.
constexpr uint32_t kConnectTimeoutMs = 30000;
constexpr long kMaxRedirects = 10;
// Bodies move in blocks of up to this many bytes in both directions.
constexpr long kBlockSize = 65536;

// "%a, %d %b %Y %H:%M:%S GMT" of seconds since 1970, without the C library's locale and time zone.
std::string http_date(int64_t seconds) {
  static constexpr const char* kDays[] = {"Thu", "Fri", "Sat", "Sun", "Mon", "Tue", "Wed"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  // Splits the seconds into whole days and seconds of the day. For a negative input the remainder
  // is moved into 0..86399 and one day is borrowed, so -1 gives the day -1 and 23:59:59.
  int64_t days = seconds / 86400;
  int64_t rest = seconds % 86400;
  if (rest < 0) {
    rest += 86400;
    --days;
  }
  // The day list starts at Thursday, so day 0 is "Thu" and day -1 gives index ((-1 % 7) + 7) % 7 =
  // 6, "Wed".
  const char* weekday = kDays[((days % 7) + 7) % 7];
  // Civil date from a day count (proleptic Gregorian calendar).
  const int64_t z = days + 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const int64_t doe = z - era * 146097;
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  const int64_t day = doy - (153 * mp + 2) / 5 + 1;
  const int64_t month = mp < 10 ? mp + 3 : mp - 9;
  const int64_t year = yoe + era * 400 + (month <= 2 ? 1 : 0);
  char out[64];
  std::snprintf(out, sizeof out, "%s, %02d %s %04lld %02d:%02d:%02d GMT", weekday, static_cast<int>(day),
                kMonths[month - 1], static_cast<long long>(year), static_cast<int>(rest / 3600),
                static_cast<int>(rest / 60 % 60), static_cast<int>(rest % 60));
  return out;
}

// Any option libcurl refuses becomes the transport's internal error. The constructor therefore
// fails before anything is sent.
template <typename T>
void set(CURL* h, CURLoption option, T value) {
  if (net::detail::curl().easy_setopt(h, option, value) != CURLE_OK)
    throw WinHttpException("WinHttpSetOption failed.", winhttp::kInternalError);
}

}  // namespace

// The request is held by reference and written back by finish and throw_transport_failure, so it
// must outlive the transfer.
request_transfer::request_transfer(HttpRequest& request, const HttpMessageHandler::snapshot& settings,
                                   const char* handler_name)
    : request_(request), handle_(new_easy_handle()) {
  set_options(settings, handler_name);
}

void request_transfer::set_options(const HttpMessageHandler::snapshot& snap, const char* handler_name) {
  const HttpSettings& s = *snap.settings;
  CURL* h = handle_.get();
  // Only Get, GetHeaders, Post and Put pass. Any other method throws with the handler's name
  // before an option is set.
  switch (request_.method) {
    case HttpMethod::Get:
    case HttpMethod::GetHeaders:
    case HttpMethod::Post:
    case HttpMethod::Put:
      break;
    default:
      throw exceptions::error(std::string(handler_name) + "::PerformByWinHttp: Http request " +
                              std::to_string(static_cast<int32_t>(request_.method)) + " is not implemented");
  }

  set(h, CURLOPT_ERRORBUFFER, error_text_);
  set(h, CURLOPT_NOSIGNAL, 1L);
  set(h, CURLOPT_BUFFERSIZE, kBlockSize);
  set(h, CURLOPT_UPLOAD_BUFFERSIZE, kBlockSize);
  set(h, CURLOPT_URL, request_.Url().c_str());
  // The object goes out as the caller wrote it, as with the Windows transport.
  set(h, CURLOPT_PATH_AS_IS, 1L);
  set(h, CURLOPT_PROTOCOLS_STR, "http,https");
  set(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  set(h, CURLOPT_USERAGENT, to_narrow(s.user_agent).c_str());
  // stalled() reads this value, and 0 turns the stall watch off.
  timeout_ms_ = s.timeout_ms;
  // The connect time-out is the smaller of the two, and 0 means the cap. For example, 5000 gives
  // 5000, 60000 gives 30000, and 0 gives 30000.
  const uint32_t connect_ms = s.timeout_ms == 0 ? kConnectTimeoutMs : std::min(kConnectTimeoutMs, s.timeout_ms);
  set(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(connect_ms));
  resolve_timeout_ms_ = connect_ms;
  connect_host_ = request_.host;
  // With no explicit port, "https" gets 443 and anything else gets 80. set_proxy may then replace
  // both host and port, so it must run after these two lines.
  connect_port_ = request_.port != 0 ? request_.port : request_.scheme == "https" ? 443 : 80;
  set_proxy(*snap.proxy);

  switch (s.http_version) {
    case HttpSettings::kHttp10: set(h, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_0)); break;
    case HttpSettings::kHttp11: set(h, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1)); break;
    case HttpSettings::kHttp2: set(h, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS)); break;
    default: throw exceptions::error("Unsupported HTTP version requested");
  }
  // An authentication scheme outside the four listed leaves auth at 0, so no credentials are set
  // at all.
  long auth = 0;
  switch (s.server_authentication) {
    case HttpSettings::kAuthBasic: auth = CURLAUTH_BASIC; break;
    case HttpSettings::kAuthDigest: auth = CURLAUTH_DIGEST; break;
    case HttpSettings::kAuthNegotiate: auth = CURLAUTH_NEGOTIATE; break;
    case HttpSettings::kAuthNtlm: auth = CURLAUTH_NTLM; break;
    default: break;
  }
  if (auth != 0) {
    set(h, CURLOPT_HTTPAUTH, auth);
    set(h, CURLOPT_USERNAME, to_narrow(s.user_name).c_str());
    set(h, CURLOPT_PASSWORD, to_narrow(s.password).c_str());
  }
  set(h, CURLOPT_FOLLOWLOCATION, s.follow_redirects ? 1L : 0L);
  set(h, CURLOPT_MAXREDIRS, kMaxRedirects);
  if (s.content_decoding & HttpSettings::kDecodeGzip) set(h, CURLOPT_ACCEPT_ENCODING, "gzip");
  set(h, CURLOPT_SSL_VERIFYPEER, s.verify_certificate ? 1L : 0L);
  set(h, CURLOPT_SSL_VERIFYHOST, s.verify_host_name ? 2L : 0L);
  if (!s.ca_file.empty()) set(h, CURLOPT_CAINFO, s.ca_file.c_str());
  // A resolve list is refused rather than ignored.
  if (!s.resolve_list.empty()) throw WinHttpException("Resolve list is not supported by WinHTTP.", 0);

  if (request_.request_headers) {
    for (const auto& [name, value] : request_.request_headers->Entries()) {
      // "Name;" is libcurl's way of sending a header with an empty value ("Name:" would remove it).
      headers_.append(value.empty() ? name + ";" : name + ": " + value);
    }
  }
  const bool is_get = request_.method == HttpMethod::Get || request_.method == HttpMethod::GetHeaders;
  if (is_get) {
    set(h, CURLOPT_HTTPGET, 1L);
    // A non-zero modification time turns into a conditional header in http_date's format.
    if (request_.modification_time != 0) {
      headers_.append("If-Unmodified-Since: " + http_date(request_.modification_time));
    }
    // Asks libcurl for the server's file time, which finish reads back into
    // request_.modification_time.
    if (request_.response_headers) set(h, CURLOPT_FILETIME, 1L);
  } else {
    // A missing body counts as size 0. A negative size means the length is unknown, so the body
    // goes out chunked.
    const int64_t size = request_.body ? request_.body->Size() : 0;
    if (request_.method == HttpMethod::Post) {
      set(h, CURLOPT_POST, 1L);
      set(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(size));
    } else {
      set(h, CURLOPT_UPLOAD, 1L);
      set(h, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(size));
    }
    if (size < 0) headers_.append("Transfer-Encoding: chunked");
    // No "100-continue" round trip: the body follows the request at once.
    headers_.append("Expect:");
    // libcurl would label a POST body as a form; the body is sent as the caller labelled it, or
    // unlabelled.
    if (!request_.request_headers || !request_.request_headers->Find("Content-Type")) headers_.append("Content-Type:");
    set(h, CURLOPT_READFUNCTION, &request_transfer::on_read);
    set(h, CURLOPT_READDATA, this);
    set(h, CURLOPT_SEEKFUNCTION, &request_transfer::on_seek);
    set(h, CURLOPT_SEEKDATA, this);
  }
  if (headers_.get()) set(h, CURLOPT_HTTPHEADER, headers_.get());

  set(h, CURLOPT_HEADERFUNCTION, &request_transfer::on_header);
  set(h, CURLOPT_HEADERDATA, this);
  set(h, CURLOPT_WRITEFUNCTION, &request_transfer::on_write);
  set(h, CURLOPT_WRITEDATA, this);

  // Pinning applies only to https and only when the snapshot holds a pinning setting that tests
  // true. Installing it sets pinned_, which finish checks.
  if (request_.scheme == "https" && snap.pinning && *snap.pinning) {
    pinning_.accept = *snap.pinning;
    // A transfer that cannot be pinned must not happen unpinned.
    if (!install_pinning(h, pinning_)) throw WinHttpException("WinHttpSetOption failed.", winhttp::kInternalError);
    pinned_ = true;
  }
}

// Three cases. kSystem clears connect_host_, so nothing is resolved ahead. An unnamed or other
// proxy type sets an empty proxy string, which turns proxying off. A named HTTP or SOCKS proxy
// becomes the host to look up and connect to.
void request_transfer::set_proxy(const ProxySettings& proxy) {
  CURL* h = handle_.get();
  const bool named = (proxy.proxy_type == ProxySettings::kHttpProxy || proxy.proxy_type == ProxySettings::kSocksProxy) &&
                     !proxy.proxy_name.empty();
  if (proxy.proxy_type == ProxySettings::kSystem) {
    connect_host_.clear();  // libcurl reads the environment's proxy variables
    return;
  }
  if (!named) {
    set(h, CURLOPT_PROXY, "");
    return;
  }
  connect_host_ = proxy.proxy_name;
  connect_port_ = proxy.port;
  // A proxy given as a URL ("http://host") is left to libcurl.
  if (connect_host_.find("://") != std::string::npos) connect_host_.clear();
  set(h, CURLOPT_PROXY, proxy.proxy_name.c_str());
  set(h, CURLOPT_PROXYPORT, static_cast<long>(proxy.port));
  set(h, CURLOPT_PROXYTYPE,
      static_cast<long>(proxy.proxy_type == ProxySettings::kSocksProxy ? CURLPROXY_SOCKS4 : CURLPROXY_HTTP));
  // Proxy credentials are set only with a user name. Any authorization other than NTLM is sent as
  // Basic.
  if (proxy.authorization != ProxySettings::kAuthNone && !proxy.user_name.empty()) {
    set(h, CURLOPT_PROXYAUTH, proxy.authorization == ProxySettings::kAuthNtlm ? CURLAUTH_NTLM : CURLAUTH_BASIC);
    set(h, CURLOPT_PROXYUSERNAME, proxy.user_name.c_str());
    set(h, CURLOPT_PROXYPASSWORD, proxy.user_password.c_str());
  }
}

// libcurl calls this once per header line of every answer, including redirects and interim
// answers.
size_t request_transfer::on_header(char* data, size_t size, size_t count, void* self) {
  auto& t = *static_cast<request_transfer*>(self);
  const size_t length = size * count;
  t.activity_.fetch_add(1, std::memory_order_relaxed);
  std::string_view line(data, length);
  // Every answer (a redirect, a 100 Continue, the final one) starts with its status line.
  if (line.starts_with("HTTP/")) {
    // A new status line discards the previous answer's headers, so only the last answer's block
    // reaches finish.
    t.raw_headers_.clear();
    t.headers_done_ = false;
    std::string_view status = line;
    while (!status.empty() && (status.back() == '\r' || status.back() == '\n')) status.remove_suffix(1);
    // For "HTTP/1.1 404 Not Found", code is 8 and reason is 12, so reason_ becomes "Not Found".
    // For "HTTP/2 200" there is no second blank, so reason_ is empty.
    const size_t code = status.find(' ');
    const size_t reason = code == std::string_view::npos ? code : status.find(' ', code + 1);
    t.reason_ = reason == std::string_view::npos ? std::string() : std::string(status.substr(reason + 1));
  }
  // The empty line ends a header block. The next status line resets the flag, so it stays true
  // only for the last answer seen.
  if (line == "\r\n" || line == "\n") t.headers_done_ = true;
  t.raw_headers_.append(line);
  return length;
}

size_t request_transfer::on_write(char* data, size_t size, size_t count, void* self) {
  auto& t = *static_cast<request_transfer*>(self);
  const size_t length = size * count;
  t.activity_.fetch_add(1, std::memory_order_relaxed);
  // Returning 0 makes libcurl stop with a write error at the first body byte. finish turns that
  // error back into success when body_skipped_ is set.
  if (t.request_.method == HttpMethod::GetHeaders) {
    t.body_skipped_ = true;
    return 0;  // ends the transfer; finish() knows it was asked for
  }
  // Without an output stream the body is read and dropped, so the connection still completes.
  if (!t.request_.output) return length;
  try {
    // On the first block only, output space is reserved for the announced length when the server
    // gave a positive one.
    if (!t.body_started_) {
      t.body_started_ = true;
      curl_off_t expected = -1;
      if (net::detail::curl().easy_getinfo(t.handle_.get(), CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &expected) == CURLE_OK &&
          expected > 0)
        t.request_.output->Reserve(static_cast<uint64_t>(expected));
    }
    t.request_.output->Write(data, length);
    return length;
  } catch (...) {
    t.failure_ = std::current_exception();
    return 0;
  }
}

size_t request_transfer::on_read(char* data, size_t size, size_t count, void* self) {
  auto& t = *static_cast<request_transfer*>(self);
  t.activity_.fetch_add(1, std::memory_order_relaxed);
  // No body stream means an empty upload, because 0 signals its end.
  if (!t.request_.body) return 0;
  try {
    return t.request_.body->Read(data, size * count);
  } catch (...) {
    t.failure_ = std::current_exception();
    return CURL_READFUNC_ABORT;
  }
}

int request_transfer::on_seek(void* self, curl_off_t offset, int origin) {
  auto& t = *static_cast<request_transfer*>(self);
  // Without a body, only a rewind to offset 0 can succeed.
  if (!t.request_.body) return offset == 0 ? CURL_SEEKFUNC_OK : CURL_SEEKFUNC_FAIL;
  try {
    t.request_.body->Seek(offset, origin);
    return CURL_SEEKFUNC_OK;
  } catch (...) {
    // A stream that throws on Seek is reported as unable to seek, not as failed.
    return CURL_SEEKFUNC_CANTSEEK;
  }
}

// Each call that sees a changed counter restarts the clock. With a 5000 ms time-out, it returns
// true once 5000 ms pass with an unchanged count. last_activity_ starts at construction, so a
// transfer that never moves also stalls.
bool request_transfer::stalled(std::chrono::steady_clock::time_point now) {
  const uint64_t activity = activity_.load(std::memory_order_relaxed);
  if (activity != seen_activity_) {
    seen_activity_ = activity;
    last_activity_ = now;
    return false;
  }
  return timeout_ms_ != 0 && now - last_activity_ >= std::chrono::milliseconds(timeout_ms_);
}

HttpResponse request_transfer::finish(CURLcode result) {
  CURL* h = handle_.get();
  // Failures are reported in this order: a stream's exception, then a pinning refusal, then a
  // stall, then libcurl's result code.
  if (failure_) std::rethrow_exception(failure_);
  if (pinned_ && pinning_.refused) {
    if (pinning_.failure) std::rethrow_exception(pinning_.failure);
    throw CertificatePinningFailed();
  }
  if (stalled_) {
    // The stall is blamed on reading data once a final header block has ended, and on receiving
    // the response otherwise.
    const char* text = headers_done_ ? "WinHttpReadData failed." : "WinHttpReceiveResponse failed.";
    throw WinHttpException(text, winhttp::kTimeout, "no data moved for " + std::to_string(timeout_ms_) + " ms");
  }
  if (result == CURLE_WRITE_ERROR && body_skipped_) result = CURLE_OK;
  if (result != CURLE_OK) throw_transport_failure(result);

  HttpResponse response;
  long status = 0;
  // If the code cannot be read, the status is 0.
  if (net::detail::curl().easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status) != CURLE_OK) status = 0;
  response.status = static_cast<uint16_t>(status);
  response.reason = reason_;
  request_.remote_address = to_wide(remote_address(h));
  // The modification time is cleared, then filled only from a positive file time, and only when
  // response headers were asked for.
  request_.modification_time = 0;
  if (request_.response_headers) {
    request_.response_headers->Clear();
    request_.response_headers->Parse(raw_headers_);
    curl_off_t modified = -1;
    if (net::detail::curl().easy_getinfo(h, CURLINFO_FILETIME_T, &modified) == CURLE_OK && modified > 0)
      request_.modification_time = modified;
  }
  return response;
}

void request_transfer::resolve_ahead(const std::function<bool()>& cancelled) {
  // Nothing is looked up when connect_host_ is empty, which covers the system proxy and URL-form
  // proxies. Bracketed IPv6 literals and plain address literals are skipped too.
  if (connect_host_.empty() || connect_host_.front() == '[') return;
  sys::ip_address literal;
  if (sys::parse_ip_address(connect_host_, literal)) return;
  // The tokens are only looked at, never heard from: a watcher turns their state into the wake-up
  // that the lookup waits on.
  sys::wake_event wake;
  std::atomic<bool> done{false};
  // The watcher polls the cancel callback every 10 ms and signals the event the lookup waits on.
  // The done flag stops it once the lookup returns on its own.
  std::thread watcher([&] {
    while (!done.load()) {
      if (cancelled()) {
        wake.signal();
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  });
  const sys::resolve_outcome outcome =
      sys::resolve_host(connect_host_, sys::kFamilyUnspecified, resolve_timeout_ms_, &wake);
  done = true;
  // The watcher captures locals by reference, so it must be joined before wake and done go out of
  // scope.
  watcher.join();
  // Cancellation wins over any lookup result, even a successful one.
  if (cancelled()) throw tasklib::canceled_exception();
  if (outcome.code != 0 || outcome.addresses.empty()) {
    std::snprintf(error_text_, sizeof error_text_, "Could not resolve host: %s", connect_host_.c_str());
    // The error names the proxy when connect_host_ was replaced by set_proxy, and the server
    // otherwise.
    throw_transport_failure(connect_host_ == request_.host ? CURLE_COULDNT_RESOLVE_HOST : CURLE_COULDNT_RESOLVE_PROXY);
  }
  // "+": the entry ages out of libcurl's name cache like a looked-up one instead of staying for good.
  std::string entry = "+" + connect_host_ + ":" + std::to_string(connect_port_) + ":";
  for (size_t i = 0; i < outcome.addresses.size(); ++i) {
    const sys::ip_address& a = outcome.addresses[i];
    const std::string text = sys::ip_address_text(a);
    if (i != 0) entry += ",";
    entry += a.family == sys::kFamilyIpv6 ? "[" + text + "]" : text;
  }
  // resolve_ is a member because libcurl keeps using the list after this call.
  resolve_.append(entry);
  set(handle_.get(), CURLOPT_RESOLVE, resolve_.get());
}

void request_transfer::throw_transport_failure(CURLcode result) {
  CURL* h = handle_.get();
  request_.remote_address = to_wide(remote_address(h));
  // libcurl's own error text is preferred. When the buffer is empty, the generic text for the
  // result code is used.
  std::string detail = error_text_[0] ? std::string(error_text_) : std::string(net::detail::curl().easy_strerror(result));
  const uint32_t code = winhttp_code(h, result, detail);
  // A TLS failure puts the flag description before the detail.
  if (const uint32_t flags = secure_failure_flags(h, result, detail); flags != 0) {
    throw WinHttpException(winhttp::secure_failure_text(flags) + "\n" + detail, code, detail);
  }
  // The message names the stage that failed: reading data once headers ended, sending for name,
  // connect and secure failures, and receiving the response otherwise.
  const char* text = "WinHttpReceiveResponse failed.";
  if (headers_done_) {
    text = "WinHttpReadData failed.";
  } else if (result == CURLE_COULDNT_RESOLVE_HOST || result == CURLE_COULDNT_RESOLVE_PROXY ||
             result == CURLE_COULDNT_CONNECT || code == winhttp::kSecureFailure) {
    text = "WinHttpSendRequest failed.";
  }
  throw WinHttpException(text, code, std::move(detail));
}

}  // namespace qmo::net::detail
