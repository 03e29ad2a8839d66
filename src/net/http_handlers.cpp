#include "net/http_handlers.h"

#include <condition_variable>
#include <list>
#include <mutex>
#include <thread>

#include "base/exceptions.h"
#include "base/lifetime.h"
#include "base/modules.h"
#include "net/curl_global.h"
#include "net/curl_library.h"
#include "net/http_errors.h"
#include "net/request_transfer.h"

namespace qmo::net {

namespace {

// How often a waiting Send looks at the cancellation tokens: a cancelled request ends well within
// 100 ms.
constexpr auto kPollInterval = std::chrono::milliseconds(50);

struct multi_deleter {
  void operator()(CURLM* m) const noexcept { net::detail::curl().multi_cleanup(m); }
};
using multi_handle = std::unique_ptr<CURLM, multi_deleter>;

multi_handle new_multi_handle() {
  CurlSafeGlobalInit::Ensure();
  multi_handle m(net::detail::curl().multi_init());
  if (!m) throw std::bad_alloc();
  return m;
}

struct cancellation_watch {
  std::shared_ptr<tasklib::cancellation> request;
  std::shared_ptr<tasklib::cancellation> task = tasklib::this_task_cancellation();
  bool cancelled() const noexcept {
    return (request && request->is_canceled()) || (task && task->is_canceled());
  }
  void throw_if_cancelled() const {
    if (cancelled()) throw tasklib::canceled_exception();
  }
};

[[noreturn]] void throw_multi_failure(CURLMcode rc) {
  throw WinHttpException("WinHttpReceiveResponse failed.", rc == CURLM_OUT_OF_MEMORY ? 8 : 12004,
                         net::detail::curl().multi_strerror(rc));
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Blocking: the caller's thread drives its one transfer. libcurl's own blocking perform looks at
// its callbacks only about once a second while the line is quiet, which is too slow for the
// cancellation promise, so the easy handle is driven through a private multi stack instead.

HttpResponse WinHttpSyncMessageHandler::Send(const std::shared_ptr<HttpRequest>& request) {
  if (!request) throw exceptions::error(87, "HttpMessageHandler::Send: no request");
  const snapshot settings = Snapshot();
  cancellation_watch watch{request->cancellation};
  watch.throw_if_cancelled();
  detail::request_transfer transfer(*request, settings, "qmo::net::winhttp_sync_message_handler");
  transfer.resolve_ahead([&watch] { return watch.cancelled(); });
  multi_handle multi = new_multi_handle();
  if (const CURLMcode rc = net::detail::curl().multi_add_handle(multi.get(), transfer.handle()); rc != CURLM_OK)
    throw_multi_failure(rc);
  struct remove_on_exit {
    CURLM* multi;
    CURL* easy;
    ~remove_on_exit() { net::detail::curl().multi_remove_handle(multi, easy); }
  } remover{multi.get(), transfer.handle()};

  CURLcode result = CURLE_OK;
  for (;;) {
    int running = 0;
    if (const CURLMcode rc = net::detail::curl().multi_perform(multi.get(), &running); rc != CURLM_OK) throw_multi_failure(rc);
    int queued = 0;
    bool done = false;
    while (CURLMsg* msg = net::detail::curl().multi_info_read(multi.get(), &queued)) {
      if (msg->msg == CURLMSG_DONE) {
        result = msg->data.result;
        done = true;
      }
    }
    if (done) break;
    watch.throw_if_cancelled();
    if (transfer.stalled(std::chrono::steady_clock::now())) {
      transfer.mark_stalled();
      break;
    }
    if (const CURLMcode rc = net::detail::curl().multi_poll(multi.get(), nullptr, 0, kPollInterval.count(), nullptr); rc != CURLM_OK)
      throw_multi_failure(rc);
    watch.throw_if_cancelled();
  }
  return transfer.finish(result);
}

// ---------------------------------------------------------------------------------------------
// Asynchronous: one thread per handler drives every transfer of the handler on one multi stack.
// A Send hands its transfer over and waits; to give up early (cancellation, stall) it asks the
// thread to take the transfer off the stack and waits for that, so no callback can touch the
// caller's streams once Send has returned.

struct WinHttpMessageHandler::engine {
  struct job {
    detail::request_transfer* transfer = nullptr;
    bool added = false;
    bool withdraw = false;  // asked by Send
    bool finished = false;  // off the stack: the thread will not touch the transfer again
    CURLcode result = CURLE_OK;
  };

  std::mutex lock;
  std::condition_variable changed;
  std::list<job> jobs;
  bool stopping = false;
  multi_handle multi;
  std::thread thread;

  engine() : multi(new_multi_handle()) { thread = std::thread([this] { run(); }); }
  ~engine() {
    {
      std::lock_guard guard(lock);
      stopping = true;
    }
    net::detail::curl().multi_wakeup(multi.get());
    thread.join();
  }

  void run() {
    std::unique_lock guard(lock);
    while (!stopping) {
      for (job& j : jobs) {
        if (j.finished) continue;
        if (j.withdraw) {
          if (j.added) net::detail::curl().multi_remove_handle(multi.get(), j.transfer->handle());
          j.finished = true;
          j.result = CURLE_ABORTED_BY_CALLBACK;
          changed.notify_all();
        } else if (!j.added) {
          if (net::detail::curl().multi_add_handle(multi.get(), j.transfer->handle()) != CURLM_OK) {
            j.finished = true;
            j.result = CURLE_OUT_OF_MEMORY;
            changed.notify_all();
          } else {
            j.added = true;
          }
        }
      }
      // The callbacks run inside perform and touch only their own transfer; the lock stays off so that
      // a Send can hand over or withdraw meanwhile.
      guard.unlock();
      int running = 0;
      net::detail::curl().multi_perform(multi.get(), &running);
      guard.lock();
      int queued = 0;
      while (CURLMsg* msg = net::detail::curl().multi_info_read(multi.get(), &queued)) {
        if (msg->msg != CURLMSG_DONE) continue;
        for (job& j : jobs) {
          if (j.added && !j.finished && j.transfer->handle() == msg->easy_handle) {
            net::detail::curl().multi_remove_handle(multi.get(), msg->easy_handle);
            j.result = msg->data.result;
            j.finished = true;
            changed.notify_all();
          }
        }
      }
      guard.unlock();
      net::detail::curl().multi_poll(multi.get(), nullptr, 0, 1000, nullptr);
      guard.lock();
    }
    for (job& j : jobs) {
      if (j.added && !j.finished) net::detail::curl().multi_remove_handle(multi.get(), j.transfer->handle());
      j.finished = true;
      j.result = CURLE_ABORTED_BY_CALLBACK;
    }
    changed.notify_all();
  }

  CURLcode perform(detail::request_transfer& transfer, const cancellation_watch& watch) {
    std::unique_lock guard(lock);
    if (stopping) throw exceptions::error("Request was closed.");
    auto it = jobs.insert(jobs.end(), job{&transfer});
    struct erase_on_exit {
      std::list<job>& jobs;
      std::list<job>::iterator it;
      ~erase_on_exit() { jobs.erase(it); }
    } eraser{jobs, it};
    net::detail::curl().multi_wakeup(multi.get());
    bool cancelled = false;
    while (!it->finished) {
      changed.wait_for(guard, kPollInterval);
      if (it->finished || it->withdraw) continue;
      if (watch.cancelled()) {
        cancelled = true;
      } else if (transfer.stalled(std::chrono::steady_clock::now())) {
        transfer.mark_stalled();
      } else {
        continue;
      }
      it->withdraw = true;
      net::detail::curl().multi_wakeup(multi.get());
    }
    if (cancelled) throw tasklib::canceled_exception();
    return it->result;
  }
};

WinHttpMessageHandler::WinHttpMessageHandler() : engine_(std::make_unique<engine>()) {}
WinHttpMessageHandler::~WinHttpMessageHandler() = default;

HttpResponse WinHttpMessageHandler::Send(const std::shared_ptr<HttpRequest>& request) {
  if (!request) throw exceptions::error(87, "HttpMessageHandler::Send: no request");
  const snapshot settings = Snapshot();
  cancellation_watch watch{request->cancellation};
  watch.throw_if_cancelled();
  detail::request_transfer transfer(*request, settings, "qmo::net::`anonymous-namespace'");
  // On the caller's thread: a lookup that hangs then holds up only its own caller.
  transfer.resolve_ahead([&watch] { return watch.cancelled(); });
  const CURLcode result = engine_->perform(transfer, watch);
  return transfer.finish(result);
}

// ---------------------------------------------------------------------------------------------

struct HttpClient::state {
  mutable std::mutex lock;
  std::shared_ptr<HttpMessageHandler> handler;
};

namespace {
constexpr uint32_t kClientPriority = 200999;
std::once_flag g_client_once;
HttpClient* g_client = nullptr;
}  // namespace

HttpClient::HttpClient() : state_(std::make_shared<state>()) {}

HttpClient& HttpClient::Instance() {
  std::call_once(g_client_once, [] {
    g_client = new HttpClient();
    lifetime::at_exit(kClientPriority, [] {
      // The handler's transfer thread ends here, before libcurl's global clean-up.
      std::lock_guard guard(g_client->state_->lock);
      g_client->state_->handler.reset();
    });
  });
  return *g_client;
}

std::shared_ptr<HttpMessageHandler> HttpClient::Handler() const {
  std::lock_guard guard(state_->lock);
  if (!state_->handler) state_->handler = std::make_shared<WinHttpMessageHandler>();
  return state_->handler;
}

void HttpClient::SetHandler(std::shared_ptr<HttpMessageHandler> handler) {
  std::lock_guard guard(state_->lock);
  state_->handler = std::move(handler);
}

}  // namespace qmo::net
