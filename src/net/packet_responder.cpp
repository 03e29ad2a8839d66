// The packet-responder test: configurations come from the configuration service in the background;
// a test then runs their TCP and UDP exchanges against the responders on the caller's thread.
#include <atomic>
#include <condition_variable>
#include <algorithm>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "base/exceptions.h"
#include "base/log.h"
#include "base/text.h"
#include "net/http_handlers.h"
#include "net/http_model.h"
#include "net/net_diag.h"
#include "net/net_diag_log.h"
#include "packet_responder.pb.h"
#include "qmo/tasks.h"
#include "sys/net/net_probe.h"
#include "sys/core/win_codes.h"

namespace qmo::net_diag {

namespace {

using detail::logf;
namespace proto = com::norve::packetresponder::proto;

// One text shared by every path that ends in cancellation, whether during name resolution, while
// waiting for the configuration, or while exchanging packets.
constexpr char16_t kCancelText[] = u"Cancel has been requested during test execution.";

// Set by the destructor and read through each download request, so a download still in flight is
// asked to stop when the component is destroyed.
class stop_token final : public tasklib::cancellation {
 public:
  bool is_canceled() const noexcept override { return flag_.load(); }
  void cancel() noexcept override { flag_ = true; }

 private:
  std::atomic<bool> flag_{false};
};

// Keeps the answer in memory up to a bound: the service is outside input.
class bounded_output final : public net::IOutputStream {
 public:
  // The size is checked before appending, so `data_` never grows past kMaxContextSize; the throw
  // aborts the download inside Download's try block, and nothing from that answer is stored.
  void Write(const void* data, size_t length) override {
    if (data_.size() + length > kMaxContextSize) throw exceptions::error(static_cast<int32_t>(sys::win::kFileTooLarge), "Downloaded data are too large");
    data_.append(static_cast<const char*>(data), length);
  }
  uint64_t Size() override { return data_.size(); }
  const std::string& Data() const noexcept { return data_; }

 private:
  std::string data_;
};

responder_result failure(uint32_t code, std::u16string message) { return {code, std::move(message)}; }

// A background thread downloads configuration contexts taken from `queue_` and stores their
// configs in `configs_`, keyed by config id; a test thread queues a context, waits on `done_cv_`
// until the worker has handled it, then runs the exchanges itself. `mutex_` guards `queue_`,
// `configs_` and `stopping_`.
class packet_responder final : public packet_responder_intf {
 public:
  packet_responder(resolver_intf& resolver, responder_service service)
      : resolver_(resolver), service_(std::move(service)) {
    // The default context is queued before the worker starts, so its download begins at
    // construction without waiting for a test to ask for it.
    queue_.push_back(kDefaultResponderContext);
    worker_ = std::thread([this] { Work(); });
  }

  // `stopping_` is set under the mutex so the worker's wait predicate sees it. Cancelling
  // `download_stop_` cuts short a download in progress, and only then can the join return.
  ~packet_responder() override {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    download_stop_->cancel();
    work_cv_.notify_all();
    worker_.join();
  }

  responder_result RunPacketResponderTest(const std::string& context, const std::string& config_id,
                                          test_stopper* stopper) override {
    // Only IPv4 is asked for, and only the first address returned is used.
    const resolution resolved = resolver_.Resolve(service_.host, 1000, kFamilyIpv4, stopper);
    if (resolved.result == sys::win::kCancelled) return failure(sys::win::kCancelled, kCancelText);
    sys::ip_address target;
    if (resolved.addresses.empty() || !sys::parse_ip_address(resolved.addresses.front().text, target)) {
      logf(log::warning, "Packet responder host wasn't resolved!");
      // A resolution that reported success but gave no usable address is reported as kNotFound.
      return failure(resolved.result != 0 ? resolved.result : sys::win::kNotFound,
                     u"Couldn't resolve host: " + to_wide(service_.host));
    }
    std::optional<responder_config> config = Lookup(context, config_id, stopper);
    // Lookup also returns empty when cancelled, so the stopper is checked here to tell a
    // cancellation apart from an unknown id.
    if (stopper != nullptr && stopper->cancel_requested()) return failure(sys::win::kCancelled, kCancelText);
    if (!config) {
      logf(log::warning, "packet-responder test_id '%s' haven't been found.", config_id.c_str());
      return failure(sys::win::kNotFound, u"Test hasn't been found in config, most likely not downloaded. Context: " +
                                              to_wide(context) + u" ID: " + to_wide(config_id));
    }
    logf(log::verbose, "Executing packet_responder test, context = '%s', config = '%s'", context.c_str(),
         config_id.c_str());

    sys::loopback_signal signal;
    sys::loopback_signal::step step = sys::loopback_signal::step::none;
    // Failing to open the loopback signal does not stop the test: the sockets then get -1 and no
    // wake callback is registered, so a cancel is noticed only between sends.
    if (const uint32_t rc = signal.open(step); rc != 0) {
      static constexpr const char* kTexts[] = {
          "", "Failed to create cancellation socket. (0x%08x)", "Failed to bind cancellation socket. (0x%08x)",
          "Failed to get name of cancel socket. (0x%08x)", "Failed to connect cancellation socket to itself. (0x%08x)"};
      // `step` indexes kTexts; `none` selects the empty first entry.
      logf(log::warning, kTexts[static_cast<int>(step)], rc);
      logf(log::warning, "Creating of cancellation socket has failed. It won't be possible to cancel the test.");
    }
    // Declared after `signal`, so the registration ends before the signal is destroyed, and the
    // callback never touches a closed signal.
    stopper_registration wake(signal.is_open() ? stopper : nullptr, [&signal] { signal.signal(); });
    // Endpoints run in configuration order, and the first failing one ends the test with its
    // result.
    for (const responder_endpoint& endpoint : config->endpoints) {
      responder_result result = RunEndpoint(target, endpoint, signal.is_open() ? signal.fd() : -1, stopper);
      if (result.result != 0) return result;
    }
    return {};
  }

 private:
  // The stored configuration, downloading the context first when the id is unknown. Empty when it
  // is still unknown or the stopper cancelled the wait.
  std::optional<responder_config> Lookup(const std::string& context, const std::string& id, test_stopper* stopper) {
    // Atomic because the stopper's callback may set it from another thread while this one is
    // waiting.
    std::atomic<bool> cancelled{false};
    // Registered outside the mutex: the stopper runs its callbacks under its own lock, and the
    // callback takes the mutex.
    stopper_registration wake(stopper, [this, &cancelled] {
      cancelled = true;
      // Notifying under the mutex keeps the wakeup from falling between the waiter's predicate
      // check and its sleep.
      std::lock_guard lock(mutex_);
      done_cv_.notify_all();
    });
    std::unique_lock lock(mutex_);
    // A known id is answered from memory as a copy, with no download.
    if (auto found = configs_.find(id); found != configs_.end()) return found->second;
    logf(log::verbose, "Requesting download of test, context = '%s', config = '%s'", context.c_str(), id.c_str());
    // A context is queued at most once, so concurrent lookups for the same context share a single
    // download.
    if (std::find(queue_.begin(), queue_.end(), context) == queue_.end()) queue_.push_back(context);
    work_cv_.notify_all();
    // The worker pops a context only after its Download returns, so the context leaving the queue
    // means the attempt is over, whether it succeeded or failed.
    done_cv_.wait(lock, [&] {
      return cancelled.load() || stopping_ || std::find(queue_.begin(), queue_.end(), context) == queue_.end();
    });
    if (cancelled) return std::nullopt;
    if (auto found = configs_.find(id); found != configs_.end()) return found->second;
    // The download may have failed, or the context may not contain this id; either way the result
    // is empty.
    return std::nullopt;
  }

  responder_result RunEndpoint(const sys::ip_address& target, const responder_endpoint& endpoint, int cancel,
                               test_stopper* stopper) {
    // Each endpoint gets its own socket, so no state carries over from the previous endpoint.
    sys::exchange_socket socket;
    if (const uint32_t rc = socket.open(target.family, endpoint.protocol); rc != 0) {
      logf(log::error, "Failed to create socket (0x%08x)", rc);
      return failure(rc, u"Failed to create socket");
    }
    const uint32_t timeout_ms =
        service_.max_wait_ms != 0 ? std::min(endpoint.timeout_ms, service_.max_wait_ms) : endpoint.timeout_ms;
    if (const uint32_t rc = socket.connect(target, endpoint.port, timeout_ms, cancel); rc != 0) {
      if (rc == sys::win::kCancelled) return Cancelled();
      logf(log::warning, "Failed to connect on packet-responder's socket (0x%08x)", rc);
      return failure(rc, u"Failed to connect on packet-responder's socket");
    }
    for (const responder_exchange& exchange : endpoint.exchanges) {
      for (const auto& packet : exchange.requests) {
        // The stopper is checked before each send, since a send does not watch the cancel socket.
        if (stopper != nullptr && stopper->cancel_requested()) return Cancelled();
        if (const uint32_t rc = socket.send(packet); rc != 0) {
          logf(log::error, "Failed to send data to packet responder's socket (0x%08x)", rc);
          return failure(rc, u"Failed to send data to packet responder's socket");
        }
      }
      // Responses are expected in order, and each must match exactly before the next is read.
      for (const auto& expected : exchange.responses) {
        responder_result result = Receive(socket, expected, timeout_ms, cancel, endpoint.protocol == sys::kProtocolUdp);
        if (result.result != 0) return result;
      }
    }
    return {};
  }

  static responder_result Cancelled() {
    logf(log::verbose, "Packet-responder test has been cancelled.");
    return failure(sys::win::kCancelled, kCancelText);
  }

  // Collects exactly the expected number of bytes, however many pieces they come in, then compares.
  // A datagram is received into one byte more than is still expected: the kernel cuts a longer one
  // silently, and its first bytes alone must not pass for the answer.
  static responder_result Receive(sys::exchange_socket& socket, const std::vector<uint8_t>& expected,
                                  uint32_t timeout_ms, int cancel, bool datagram) {
    // For a stream the buffer is exactly the expected size, so bytes beyond it stay in the socket
    // for the next expected response. For a datagram, with 4 bytes expected and a 6-byte datagram
    // arriving, the buffer holds 5, `filled` becomes 5, and the comparison fails.
    std::vector<uint8_t> buffer(expected.size() + (datagram ? 1 : 0));
    size_t filled = 0;
    while (filled < expected.size()) {
      uint32_t error = 0;
      // Every wait gets the full timeout, so an answer arriving in several pieces can take longer
      // than `timeout_ms` in total.
      switch (socket.wait_readable(cancel, timeout_ms, error)) {
        case sys::wait_outcome::failed:
          logf(log::error, "'select' method failed. (0x%08x)", error);
          return failure(error, u"Failed selecting data from response.");
        case sys::wait_outcome::timed_out:
          logf(log::warning, "'select' timed out.");
          return failure(sys::win::kTimeout, u"Communication with packet-responder timed out.");
        case sys::wait_outcome::cancelled:
          return Cancelled();
        case sys::wait_outcome::readable:
          break;
      }
      const long got = socket.receive(std::span(buffer).subspan(filled), error);
      if (got < 0) {
        logf(log::error, "Failed to receive data from packet responder (0x%08x)", error);
        return failure(error, u"Failed to receive data from packet responder");
      }
      // Zero bytes is treated as the peer having closed the connection.
      if (got == 0) {
        logf(log::warning, "Connection to packet-responder has been closed.");
        return failure(sys::win::kConnectionAborted, u"Connection to packet-responder has been closed.");
      }
      filled += static_cast<size_t>(got);
    }
    // `filled` exceeds the expected size only when a datagram was longer than expected.
    if (filled != expected.size() || !std::equal(expected.begin(), expected.end(), buffer.begin())) {
      logf(log::warning, "Packet responder returned unexpected content");
      return failure(sys::win::kInvalidData, u"Packet responder returned unexpected content");
    }
    return {};
  }

  void Work() {
    std::unique_lock lock(mutex_);
    for (;;) {
      // `stopping_` is checked before the queue, so contexts still queued at shutdown are never
      // downloaded.
      work_cv_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
      if (stopping_) return;
      // The context is copied but left at the front of the queue until the download ends, which is
      // what Lookup's wait depends on.
      const std::string context = queue_.front();
      // The mutex is released during the download, so lookups and the insertion of configs can
      // proceed meanwhile.
      lock.unlock();
      Download(context);
      lock.lock();
      queue_.pop_front();
      done_cv_.notify_all();
    }
  }

  // Every error is caught and logged here, so the worker goes on and the context is popped either
  // way; a later Lookup for an id that is still unknown queues the context again.
  void Download(const std::string& context) {
    try {
      proto::DownloadContextRequest message;
      message.set_context(context);
      const std::string body = message.SerializeAsString();
      auto request = std::make_shared<net::HttpRequest>();
      request->scheme = "https";
      request->host = service_.host;
      request->port = service_.port;
      request->path = "/v1/context";
      request->method = net::HttpMethod::Post;
      // Ties the request to `download_stop_`, so the destructor can abort it.
      request->cancellation = download_stop_;
      request->request_headers = std::make_shared<net::HttpHeaders>();
      request->request_headers->Add("Didu-Version", "0");
      request->request_headers->Add("Didu-Header-Content-Type", "application/json");
      request->body = std::make_shared<net::ContainerRefInputStream>(body);
      auto output = std::make_shared<bounded_output>();
      request->output = output;
      const std::shared_ptr<net::HttpMessageHandler> handler =
          service_.handler ? service_.handler : net::HttpClient::Instance().Handler();
      const net::HttpResponse response = handler->Send(request);
      logf(log::progress, "Result code from packet-responder: %d", static_cast<int>(response.status));
      if (response.status < 200 || response.status > 299) {
        throw exceptions::error(static_cast<int32_t>(sys::win::kNotFound), "Downloading config context " + context +
                                                                               "failed with status code " +
                                                                               std::to_string(response.status));
      }
      proto::DownloadContextResponse answer;
      if (!answer.ParseFromString(output->Data())) {
        throw exceptions::error(static_cast<int32_t>(sys::win::kInvalidData), "Downloaded data are invalid");
      }
      for (const auto& item : answer.config()) {
        // Parsing happens outside the lock. A parse error ends the loop, but configs already
        // stored stay.
        responder_config config = parse_responder_config(item.content());
        std::lock_guard lock(mutex_);
        // `try_emplace` keeps the first config stored for an id, so downloading again never
        // replaces it.
        configs_.try_emplace(item.config_id(), std::move(config));
      }
    } catch (const tasklib::canceled_exception&) {
      // The component is going away.
    } catch (const exceptions::detail::base& e) {
      logf(log::error, "qmo exception caught during download of packet-responder configurations. Will try again later.");
      logf(log::error, "%s (%d)", e.what(), static_cast<int>(e.code()));
    } catch (const responder_json_error& e) {
      logf(log::error,
           "JSON exception caught during download of packet-responder configurations. Configuration contains error "
           "or our parsing is bugged, '%s'",
           e.what());
    } catch (const std::exception& e) {
      logf(log::error, "STL exception caught during download of packet-responder configurations. Internal error. '%s'",
           e.what());
    }
  }

  resolver_intf& resolver_;
  const responder_service service_;
  const std::shared_ptr<stop_token> download_stop_ = std::make_shared<stop_token>();
  std::mutex mutex_;
  std::condition_variable work_cv_;
  std::condition_variable done_cv_;
  std::deque<std::string> queue_;
  std::map<std::string, responder_config> configs_;
  bool stopping_ = false;
  std::thread worker_;
};

}  // namespace

// The responder starts its background download as soon as it is made.
std::unique_ptr<packet_responder_intf> make_packet_responder(resolver_intf& resolver, responder_service service) {
  return std::make_unique<packet_responder>(resolver, std::move(service));
}

}  // namespace qmo::net_diag
