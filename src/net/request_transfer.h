// One HttpRequest as one libcurl transfer: the options both message handlers set, the callbacks that
// feed the request's streams, and the turning of the outcome into a response or an exception. The
// handlers differ only in who drives the transfer (http_handlers.h).
#pragma once
#include <atomic>
#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <string>

#include "net/curl_support.h"
#include "net/http_model.h"

namespace qmo::net::detail {

class request_transfer {
 public:
  // Prepares the transfer. `handler_name` begins the message of a method the handlers do not
  // perform. Throws what HttpMessageHandler::Send documents for a request that cannot be performed
  // (nothing has been sent then).
  request_transfer(HttpRequest& request, const HttpMessageHandler::snapshot& settings, const char* handler_name);
  request_transfer(const request_transfer&) = delete;
  request_transfer& operator=(const request_transfer&) = delete;

  [[nodiscard]] CURL* handle() const noexcept { return handle_.get(); }

  // Looks up the name the transfer connects to (the proxy's, else the server's) with the system
  // resolver on the calling thread, and hands libcurl its addresses, so that libcurl runs no lookup
  // of its own for it: taking a transfer off its stack while libcurl's resolver thread is still in
  // the system resolver waits for that thread, which would hold up the cancel and every other
  // transfer that the same thread drives. A later name (a redirect to another host) is still looked
  // up by libcurl. Address literals and the environment's proxy need nothing. Throws
  // tasklib::canceled_exception within about 10 ms of `cancelled` turning true, and the transport's
  // name-not-resolved failure (12007) when the name has no address within the connect time-out.
  void resolve_ahead(const std::function<bool()>& cancelled);

  // For the thread that waits for the transfer: true once no byte has moved for the settings'
  // time-out. Reads only atomics of the transfer.
  [[nodiscard]] bool stalled(std::chrono::steady_clock::time_point now);
  // Marks the transfer as ended by the stall watch, so that finish reports a time-out.
  void mark_stalled() noexcept { stalled_ = true; }

  // The outcome once libcurl is done with the handle: the response, or the exception the handlers
  // document (a callback's exception first, then pinning, then the transport's failure).
  HttpResponse finish(CURLcode result);

 private:
  static size_t on_header(char* data, size_t size, size_t count, void* self);
  static size_t on_write(char* data, size_t size, size_t count, void* self);
  static size_t on_read(char* data, size_t size, size_t count, void* self);
  static int on_seek(void* self, curl_off_t offset, int origin);

  void set_options(const HttpMessageHandler::snapshot& settings, const char* handler_name);
  void set_proxy(const ProxySettings& proxy);
  [[noreturn]] void throw_transport_failure(CURLcode result);

  HttpRequest& request_;
  easy_handle handle_;
  string_list headers_;
  string_list resolve_;
  std::string connect_host_;  // the name libcurl would look up; empty when there is none to look up
  uint16_t connect_port_ = 0;
  uint32_t resolve_timeout_ms_ = 30000;
  pinning_hook pinning_;
  bool pinned_ = false;
  char error_text_[CURL_ERROR_SIZE] = {};

  std::exception_ptr failure_;     // thrown by a stream; ends the transfer
  std::string raw_headers_;        // of the latest answer (a redirect's are replaced)
  std::string reason_;
  bool headers_done_ = false;      // a final answer's header block has ended
  bool body_started_ = false;
  bool body_skipped_ = false;      // GetHeaders: the transfer was ended at the first body byte
  bool stalled_ = false;

  uint32_t timeout_ms_ = 0;
  std::atomic<uint64_t> activity_{0};
  uint64_t seen_activity_ = 0;
  std::chrono::steady_clock::time_point last_activity_ = std::chrono::steady_clock::now();
};

}  // namespace qmo::net::detail
