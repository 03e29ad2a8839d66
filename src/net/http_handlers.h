// The two message handlers of the request model, and the process-wide HTTP client.
//
// Both perform a request the same way (same options, same callbacks, same errors) and both block the
// calling thread in Send until the request is done. They differ in who drives the transfer:
//   WinHttpSyncMessageHandler  the calling thread itself, one transfer at a time;
//   WinHttpMessageHandler      one transfer thread of the handler that runs every request of the
//                              handler at once; Send waits for its request. The streams and the
//                              pinning predicate are called on that thread while Send waits.
// Cancellation (the request's token or the calling task's, tasklib::this_task_cancellation) is
// looked at every 50 ms: the transfer is stopped and Send throws tasklib::canceled_exception within
// 100 ms. A request during which no byte moves for the settings' time-out fails with
// WinHttpException 12002. Handlers never raise signals and are safe to share between threads.
#pragma once
#include <memory>
#include <string>

#include "net/http_model.h"

namespace qmo::net {

class WinHttpSyncMessageHandler : public HttpMessageHandler {
 public:
  HttpResponse Send(const std::shared_ptr<HttpRequest>& request) override;
};

class WinHttpMessageHandler : public HttpMessageHandler {
 public:
  // Starts the transfer thread; throws detail::curl_unavailable when libcurl cannot be loaded.
  WinHttpMessageHandler();
  // Stops the transfer thread; no Send may be running.
  ~WinHttpMessageHandler() override;
  HttpResponse Send(const std::shared_ptr<HttpRequest>& request) override;

  struct engine;

 private:
  std::unique_ptr<engine> engine_;
};

// The process-wide HTTP client: created on first use, destroyed among the at-exit actions (priority
// 200999). Its handler is a WinHttpMessageHandler unless another one was supplied.
class HttpClient {
 public:
  static HttpClient& Instance();

  [[nodiscard]] std::shared_ptr<HttpMessageHandler> Handler() const;
  // Replaces the handler (null: a new WinHttpMessageHandler). Requests already running keep theirs.
  void SetHandler(std::shared_ptr<HttpMessageHandler> handler);
  HttpResponse Send(const std::shared_ptr<HttpRequest>& request) { return Handler()->Send(request); }

 private:
  HttpClient();
  struct state;
  std::shared_ptr<state> state_;
};

}  // namespace qmo::net
