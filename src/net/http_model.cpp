/*
 * Implements the request model: process-wide default settings in a mutex-guarded holder that
 * disappears with the at-exit actions, the case-insensitive header map with its checks, parsing
 * and serialisation, the string- and vector-backed body streams, URL assembly, and the per-handler
 * settings that are replaced and snapshotted under one shared lock. New ProxySettings and
 * HttpSettings copy the installed defaults when they are constructed, so changing a default
 * affects only settings created afterwards. A handler's setters replace whole shared pointers, so
 * a request holding an earlier snapshot keeps the values it started with.
 */
#include "net/http_model.h"

#include <cstring>
#include <new>

#include "base/exceptions.h"
#include "base/lifetime.h"
#include "sys/text/case_fold.h"

namespace qmo::net {

namespace {

// Both pointers start null, so until a host installs a default, new settings keep their built-in
// member values.
struct default_settings {
  std::mutex lock;
  std::shared_ptr<const ProxySettings> proxy;
  std::shared_ptr<const HttpSettings> http;
};
lifetime::lifetime_object<default_settings> g_defaults;

// Nothing to copy once the at-exit actions have destroyed the holder: the built-in defaults apply.
default_settings* defaults_holder() {
  // Once the holder is destroyed, the setters below do nothing and the getters return null, which
  // leaves constructors with the built-in values.
  if (g_defaults.destroyed()) return nullptr;
  return &g_defaults.get();
}

// One lock for the settings of every handler: a request reads its three pointers together.
std::mutex& handler_lock() {
  static std::mutex* lock = new std::mutex;  // never destroyed: handlers may live until exit
  return *lock;
}

bool breaks_header_line(std::string_view text) {
  // The explicit length of 3 keeps the NUL in the set of characters; a view built from the literal
  // alone would stop at it.
  return text.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

}  // namespace

ProxySettings::ProxySettings() {
  // Assigns the whole installed default over the member initialisers; when none is installed the
  // initialisers stand.
  if (auto d = default_proxy_settings()) *this = *d;
}
// The tag constructor skips the lookup of the process default, which is what separates builtin()
// from the default constructor.
ProxySettings ProxySettings::builtin() { return ProxySettings(builtin_tag{}); }

HttpSettings::HttpSettings() {
  if (auto d = default_http_settings()) *this = *d;
}
HttpSettings HttpSettings::builtin() { return HttpSettings(builtin_tag{}); }

void set_default_proxy_settings(std::shared_ptr<const ProxySettings> settings) {
  if (auto* d = defaults_holder()) {
    std::lock_guard guard(d->lock);
    d->proxy = std::move(settings);
  }
}
void set_default_http_settings(std::shared_ptr<const HttpSettings> settings) {
  if (auto* d = defaults_holder()) {
    std::lock_guard guard(d->lock);
    d->http = std::move(settings);
  }
}
std::shared_ptr<const ProxySettings> default_proxy_settings() {
  auto* d = defaults_holder();
  if (!d) return nullptr;
  std::lock_guard guard(d->lock);
  return d->proxy;
}
std::shared_ptr<const HttpSettings> default_http_settings() {
  auto* d = defaults_holder();
  if (!d) return nullptr;
  std::lock_guard guard(d->lock);
  return d->http;
}

// ---------------------------------------------------------------------------------------------

bool HttpHeaders::less_nocase::operator()(std::string_view a, std::string_view b) const noexcept {
  return sys::compare_ascii_nocase(a, b) < 0;
}

void HttpHeaders::Add(std::string_view name, std::string_view value) {
  if (breaks_header_line(name) || breaks_header_line(value) || name.find(':') != std::string_view::npos)
    throw exceptions::error(87, "HttpHeaders::Add: a header name or value may not hold a line break, NUL or "
                                "(in the name) a colon");
  Append(name, value);
}

void HttpHeaders::Append(std::string_view name, std::string_view value) {
  // The transparent comparator lets a string_view search without building a string. A match in any
  // case, such as "accept" against a stored "Accept", keeps the stored spelling and turns
  // "text/html" plus "json" into "text/html,json" with no space.
  auto it = entries_.find(name);
  if (it == entries_.end()) {
    entries_.emplace(std::string(name), std::string(value));
    return;
  }
  it->second.push_back(',');
  it->second.append(value);
}

const std::string* HttpHeaders::Find(std::string_view name) const {
  auto it = entries_.find(name);
  return it == entries_.end() ? nullptr : &it->second;
}

std::string HttpHeaders::Serialize() const {
  std::string out;
  for (const auto& [name, value] : entries_) {
    out.append(name).append(": ").append(value).append("\r\n");
  }
  return out;
}

void HttpHeaders::Parse(std::string_view raw) {
  while (!raw.empty()) {
    // Example: "HTTP/1.1 200 OK\r\nContent-Type:  text/html\r\n\r\n" yields "HTTP/1.1 200 OK" with
    // an empty value and "Content-Type" with "text/html", and the empty line at the end is
    // skipped.
    const size_t end = raw.find("\r\n");
    const std::string_view line = raw.substr(0, end);
    // A last line without "\r\n" is still taken whole, and the empty remainder then ends the loop.
    raw = end == std::string_view::npos ? std::string_view() : raw.substr(end + 2);
    if (line.empty()) continue;
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos) {
      Append(line, {});
      continue;
    }
    // Only spaces are stripped, and only at the front; tabs and trailing spaces stay in the value.
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
    Append(line.substr(0, colon), value);
  }
}

// ---------------------------------------------------------------------------------------------

size_t ContainerRefInputStream::Read(void* buffer, size_t capacity) {
  // Seek keeps position_ between 0 and the size, so at the end n is 0, which callers read as the
  // end of the stream.
  const size_t n = std::min(capacity, data_.size() - position_);
  std::memcpy(buffer, data_.data() + position_, n);
  position_ += n;
  return n;
}

void ContainerRefInputStream::Seek(int64_t offset, int origin) {
  int64_t base = 0;
  switch (origin) {
    case 0: base = 0; break;
    case 1: base = static_cast<int64_t>(position_); break;
    case 2: base = static_cast<int64_t>(data_.size()); break;
    default: throw exceptions::error("qmo::net::ContainerRefInputStream::Seek: Unknown seek method value");
  }
  // Example with a 10-byte string at position 4: origin 1 and offset -5 gives -1 and throws, while
  // origin 2 and offset 0 gives 10, the end, which is allowed.
  const int64_t target = base + offset;
  if (target < 0 || target > static_cast<int64_t>(data_.size()))
    throw exceptions::error("qmo::net::ContainerRefInputStream::Seek: Invalid seek");
  position_ = static_cast<size_t>(target);
}

void ContainerOutputStream::Reserve(uint64_t expected) {
  // The check is made in 64 bits before the cast, so a size that size_t cannot hold fails with
  // bad_alloc instead of being truncated.
  if (expected > data_.max_size()) throw std::bad_alloc();
  data_.reserve(static_cast<size_t>(expected));
}
void ContainerOutputStream::Write(const void* data, size_t length) {
  data_.append(static_cast<const char*>(data), length);
}

void SimpleBufOutputStream::Reserve(uint64_t expected) {
  if (expected > 0x40000000u) throw std::bad_alloc();
  buffer_.reserve(static_cast<size_t>(expected));
}
void SimpleBufOutputStream::Write(const void* data, size_t length) {
  const auto* bytes = static_cast<const uint8_t*>(data);
  buffer_.insert(buffer_.end(), bytes, bytes + length);
}

std::string HttpRequest::Url() const {
  std::string url = scheme + "://" + host;
  if (port != 0) url += ":" + std::to_string(port);
  url += path.empty() ? "/" : path;
  if (!query.empty()) url += "?" + query;
  return url;
}

// ---------------------------------------------------------------------------------------------

HttpMessageHandler::HttpMessageHandler()
    : proxy_(std::make_shared<ProxySettings>()), settings_(std::make_shared<HttpSettings>()) {}

void HttpMessageHandler::SetProxySettings(std::shared_ptr<const ProxySettings> proxy) {
  // Null resets to a fresh ProxySettings, which copies the process default current at this moment;
  // it is built before the lock is taken.
  if (!proxy) proxy = std::make_shared<ProxySettings>();
  std::lock_guard guard(handler_lock());
  proxy_ = std::move(proxy);
}
void HttpMessageHandler::SetSettings(std::shared_ptr<const HttpSettings> settings) {
  if (!settings) settings = std::make_shared<HttpSettings>();
  std::lock_guard guard(handler_lock());
  settings_ = std::move(settings);
}
void HttpMessageHandler::SetPinning(std::shared_ptr<const PinningPredicate> predicate) {
  // Null is stored as it is here, unlike in the other two setters.
  std::lock_guard guard(handler_lock());
  pinning_ = std::move(predicate);
}
HttpMessageHandler::snapshot HttpMessageHandler::Snapshot() const {
  // All three copies are taken under the one lock, so a request sees the three settings as they
  // stood at a single instant.
  std::lock_guard guard(handler_lock());
  return {proxy_, settings_, pinning_};
}

}  // namespace qmo::net
