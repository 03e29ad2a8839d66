/*
 * Fetches one HTTP answer into a string with the blocking handler. FetchToMemory cracks the URL
 * and attaches a size-bounded output. It then gives the handler a time-out and the product's
 * proxy, sends the request, and maps every exceptions::error to a code and a message.
 */
#include "net/http_fetch.h"

#include "net/http_download.h"
#include "net/http_errors.h"
#include "net/http_handlers.h"
#include "net/url_cracker.h"

namespace qmo::net {

namespace {

// Stops the transfer at the first byte beyond the bound, so an endless body costs nothing.
class bounded_output : public IOutputStream {
 public:
  explicit bounded_output(size_t max) : max_(max) {}
  // Compares against the room left rather than body.size()+length, which cannot overflow because
  // body never grows past max_. With max 10 and 8 bytes held, a 3-byte chunk throws 223 and
  // nothing is appended.
  void Write(const void* data, size_t length) override {
    if (length > max_ - body.size()) throw exceptions::error(223, "The answer is larger than " + std::to_string(max_) + " bytes.");
    body.append(static_cast<const char*>(data), length);
  }
  uint64_t Size() override { return body.size(); }
  std::string body;

 private:
  size_t max_;
};

std::shared_ptr<ProxySettings> product_proxy() {
  auto proxy = std::make_shared<ProxySettings>();
  // Starts from a default ProxySettings and copies it into the downloader's record, so keys
  // missing from Proxy.ini keep the defaults; every field is copied back afterwards.
  http::ProxySettings ini{proxy->authorization, proxy->proxy_type, proxy->port,
                          proxy->proxy_name,    proxy->user_name,  proxy->user_password};
  http::ReadProxyIni(http::ProxyIniPath(), ini);
  proxy->authorization = ini.authorization;
  proxy->proxy_type = ini.proxy_type;
  proxy->port = ini.port;
  proxy->proxy_name = std::move(ini.proxy_name);
  proxy->user_name = std::move(ini.user_name);
  proxy->user_password = std::move(ini.user_password);
  return proxy;
}

}  // namespace

expected<FetchResult> FetchToMemory(std::string_view url, size_t max_bytes, uint32_t timeout_ms) {
  auto request = std::make_shared<HttpRequest>();
  try {
    SetRequestUrl(*request, url);
  } catch (const exceptions::error& e) {
    return unexpected(87, e.message());
  }
  auto output = std::make_shared<bounded_output>(max_bytes);
  request->output = output;
  WinHttpSyncMessageHandler handler;
  auto settings = std::make_shared<HttpSettings>();
  settings->timeout_ms = timeout_ms;
  handler.SetSettings(settings);
  handler.SetProxySettings(product_proxy());
  try {
    const HttpResponse response = handler.Send(request);
    return FetchResult{response.status, std::move(output->body)};
  } catch (const exceptions::error& e) {
    // A code of zero or below is no usable result code, so it becomes 12004.
    const int32_t code = e.code();
    return unexpected(code > 0 ? static_cast<uint32_t>(code) : winhttp::kInternalError, e.message());
  }
}

}  // namespace qmo::net
