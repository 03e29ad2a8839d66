// Both message handlers against servers on 127.0.0.1: every behaviour is checked on each of them.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "base/exceptions.h"
#include "base/modules.h"
#include "base/text.h"
#include "net/http_errors.h"
#include "net/http_handlers.h"
#include "net/net_diag.h"
#include "common/test_support.h"
#include "net/net_test_support.h"
#include "net/url_cracker.h"

namespace net = qmo::net;
using namespace qmo::test::net;
using namespace std::chrono_literals;

namespace {

// A cancellation token that is only an atomic flag, so a test can cancel from another thread and
// the handler sees it on its next look.
class flag_token : public qmo::tasklib::cancellation {
 public:
  bool is_canceled() const noexcept override { return cancelled_.load(); }
  void cancel() noexcept override { cancelled_ = true; }

 private:
  std::atomic<bool> cancelled_{false};
};

// A body whose size another thread may watch while the transfer thread writes it.
class watched_body : public net::ContainerOutputStream {
 public:
  // The base Write appends the bytes; the size is then published with release order, so a thread
  // that reads it with acquire sees progress without touching the container.
  void Write(const void* data, size_t length) override {
    net::ContainerOutputStream::Write(data, length);
    written_.store(Size(), std::memory_order_release);
  }
  uint64_t written() const { return written_.load(std::memory_order_acquire); }

 private:
  std::atomic<uint64_t> written_{0};
};

// A request to url with the given method, whose body goes into a watched_body and whose response
// headers go into a fresh map; the test reads results back through these shared pointers.
struct exchange {
  std::shared_ptr<net::HttpRequest> request = std::make_shared<net::HttpRequest>();
  std::shared_ptr<watched_body> body = std::make_shared<watched_body>();
  explicit exchange(const std::string& url, net::HttpMethod method = net::HttpMethod::Get) {
    net::SetRequestUrl(*request, url);
    request->method = method;
    request->output = body;
    request->response_headers = std::make_shared<net::HttpHeaders>();
  }
};

// The parameter picks the handler: true the asynchronous WinHttpMessageHandler, false the blocking
// WinHttpSyncMessageHandler, named Async and Blocking in the instantiation.
class HttpHandlerTest : public ::testing::TestWithParam<bool> {
 protected:
  // A fresh handler of the kind under test, with settings changed by `adjust`.
  std::shared_ptr<net::HttpMessageHandler> handler(const std::function<void(net::HttpSettings&)>& adjust = {},
                                                   const std::function<void(net::ProxySettings&)>& proxy = {}) {
    std::shared_ptr<net::HttpMessageHandler> h;
    if (GetParam()) h = std::make_shared<net::WinHttpMessageHandler>();
    else h = std::make_shared<net::WinHttpSyncMessageHandler>();
    // Every handler trusts the test certificate by default; adjust runs after that, so a test can
    // clear ca_file or change any other setting, and proxy settings stay default unless proxy
    // changes them.
    auto s = std::make_shared<net::HttpSettings>();
    s->ca_file = test_certificate::get().cert_file;
    if (adjust) adjust(*s);
    h->SetSettings(s);
    auto p = std::make_shared<net::ProxySettings>();
    if (proxy) proxy(*p);
    h->SetProxySettings(p);
    return h;
  }
};

// The transport failure of a request, or a failure of the test when it succeeded.
net::WinHttpException transport_failure(net::HttpMessageHandler& h, exchange& x) {
  // Returns the WinHttpException thrown by Send, and any other exception reaches the test; a
  // success records a failure and returns an exception with code 0.
  try {
    (void)h.Send(x.request);
  } catch (const net::WinHttpException& e) {
    return e;
  }
  ADD_FAILURE() << "no transport failure";
  return net::WinHttpException("none", 0);
}

// Sized, chunked and empty bodies arrive whole; header lookup ignores case, as the two spellings
// of Content-Type show, and remote_address holds the server's address and port.
TEST_P(HttpHandlerTest, SizedAndChunkedBodiesArriveWholeWithTheirHeaders) {
  test_server server(false);
  auto h = handler();
  for (const char* path : {"/sized/300000", "/chunked/300000", "/sized/0"}) {
    SCOPED_TRACE(path);
    exchange x(server.url(path));
    const net::HttpResponse r = h->Send(x.request);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.reason, "OK");
    EXPECT_TRUE(same_bytes(x.body->Data(), pattern(std::string(path) == "/sized/0" ? 0 : 300000)));
    ASSERT_NE(x.request->response_headers->Find("Content-Type"), nullptr);
    EXPECT_EQ(*x.request->response_headers->Find("content-type"), "application/octet-stream");
    EXPECT_EQ(x.request->remote_address, qmo::to_wide("127.0.0.1:" + std::to_string(server.port())));
  }
}

// Redirects are followed by default and end at the 100-byte body; with follow_redirects off, the
// 302 comes back with its Location.
TEST_P(HttpHandlerTest, RedirectsAreFollowedOnlyWhenAsked) {
  test_server server(false);
  exchange follow(server.url("/redirect"));
  EXPECT_EQ(handler()->Send(follow.request).status, 200);
  EXPECT_TRUE(same_bytes(follow.body->Data(), pattern(100)));
  exchange stay(server.url("/redirect"));
  EXPECT_EQ(handler([](auto& s) { s.follow_redirects = false; })->Send(stay.request).status, 302);
  EXPECT_EQ(*stay.request->response_headers->Find("Location"), "/sized/100");
}

// 304, 404 and 500 come back as statuses with the server's body, which a 304 lacks; a GetHeaders
// request gets 200 and writes no body.
TEST_P(HttpHandlerTest, ErrorStatusesAreAnswersNotFailures) {
  test_server server(false);
  auto h = handler();
  for (int status : {304, 404, 500}) {
    SCOPED_TRACE(status);
    exchange x(server.url("/status/" + std::to_string(status)));
    EXPECT_EQ(h->Send(x.request).status, status);
    EXPECT_EQ(x.body->Data(), status == 304 ? "" : "status " + std::to_string(status));
  }
  exchange headers_only(server.url("/sized/5000"), net::HttpMethod::GetHeaders);
  EXPECT_EQ(h->Send(headers_only.request).status, 200);
  EXPECT_EQ(headers_only.body->Data(), "");
}

// The predicate is called once with the server's DER certificate; a refusal throws
// CertificatePinningFailed with no body and no request counted by the server.
TEST_P(HttpHandlerTest, PinningSeesTheServersCertificateAndARefusalStopsBeforeTheBody) {
  test_server server(true);
  const auto& cert = test_certificate::get();
  for (bool accept : {true, false}) {
    SCOPED_TRACE(accept);
    auto h = handler();
    int calls = 0;
    std::vector<uint8_t> seen;
    h->SetPinning(std::make_shared<net::PinningPredicate>([&](std::span<const uint8_t> der) {
      ++calls;
      seen.assign(der.begin(), der.end());
      return accept;
    }));
    exchange x(server.url("/sized/1000"));
    const int before = server.requests();
    if (accept) {
      EXPECT_EQ(h->Send(x.request).status, 200);
      EXPECT_TRUE(same_bytes(x.body->Data(), pattern(1000)));
    } else {
      EXPECT_THROW(h->Send(x.request), net::CertificatePinningFailed);
      EXPECT_EQ(x.body->Data(), "");
      // Refused before the request went out.
      EXPECT_EQ(server.requests(), before);
    }
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(seen, cert.der);
  }
  // Only "https" consults the predicate.
  test_server plain(false);
  auto h = handler();
  bool called = false;
  // The assignment sets the flag and also returns true, so the predicate would accept if it were
  // ever called.
  h->SetPinning(std::make_shared<net::PinningPredicate>([&](std::span<const uint8_t>) { return called = true; }));
  exchange x(plain.url("/sized/10"));
  EXPECT_EQ(h->Send(x.request).status, 200);
  EXPECT_FALSE(called);
}

// Without a CA file the self-signed certificate is refused with kSecureInvalidCa, and
// verify_certificate off accepts it; a trusted certificate for another name is refused with
// kSecureCertCnInvalid, and verify_host_name off accepts it.
TEST_P(HttpHandlerTest, AnUnknownAuthorityIsRefusedUnlessVerificationIsOff) {
  test_server server(true);
  exchange refused(server.url("/sized/10"));
  const net::WinHttpException e = transport_failure(*handler([](auto& s) { s.ca_file.clear(); }), refused);
  EXPECT_EQ(e.winhttp_error(), net::winhttp::kSecureInvalidCa);
  EXPECT_TRUE(e.message().starts_with("SSL error:\nThe function is unfamiliar")) << e.message();
  exchange lax(server.url("/sized/10"));
  EXPECT_EQ(handler([](auto& s) {
              s.ca_file.clear();
              s.verify_certificate = false;
            })->Send(lax.request).status,
            200);
  // A certificate of a trusted authority, but for another name.
  const auto& misnamed_cert = test_certificate::localhost_only();
  test_server misnamed(true, misnamed_cert);
  exchange wrong_name(misnamed.url("/sized/10"));
  const net::WinHttpException name = transport_failure(*handler([&](auto& s) { s.ca_file = misnamed_cert.cert_file; }), wrong_name);
  EXPECT_EQ(name.winhttp_error(), net::winhttp::kSecureCertCnInvalid);
  EXPECT_TRUE(name.message().starts_with("SSL error:\nSSL certificate common name")) << name.message();
  exchange name_ignored(misnamed.url("/sized/10"));
  EXPECT_EQ(handler([&](auto& s) {
              s.ca_file = misnamed_cert.cert_file;
              s.verify_host_name = false;
            })->Send(name_ignored.request).status,
            200);
}

// The handler looks at the token every 100 ms; the bound below is ten times that, so that a loaded
// machine does not decide the outcome, and still far below the ten seconds the slow body lasts.
TEST_P(HttpHandlerTest, CancellingEndsASlowBodyAtItsNextLook) {
  test_server server(false);
  auto h = handler();
  // By the request's own token, on this thread.
  {
    // The canceller waits for the first written bytes, so the cancel lands while the body is
    // arriving, not before the request starts.
    exchange x(server.url("/slow"));
    auto token = std::make_shared<flag_token>();
    x.request->cancellation = token;
    std::chrono::steady_clock::time_point cancelled_at;
    std::thread canceller([&] {
      ASSERT_TRUE(qmo::test::eventually([&] { return x.body->written() > 0; }));
      cancelled_at = std::chrono::steady_clock::now();
      token->cancel();
    });
    // The cancel comes out of Send as canceled_exception, and the body keeps only what arrived
    // before it.
    EXPECT_THROW(h->Send(x.request), qmo::tasklib::canceled_exception);
    const auto ended = std::chrono::steady_clock::now();
    canceller.join();
    EXPECT_LT(ended - cancelled_at, 1s);
    EXPECT_EQ(x.body->Data(), "first bytes");
  }
  // By the task the request runs in.
  {
    // Here no token is set on the request: the task's cancel must reach the Send running inside
    // it. ended_ns records when Send threw, so the timing measures the handler and not the task's
    // own wait.
    auto tasks = qmo::mi::modules::tasks().get();
    ASSERT_TRUE(tasks);
    exchange x(server.url("/slow"));
    std::atomic<int64_t> ended_ns{0};
    auto task = tasks->run("download", [&] {
      try {
        h->Send(x.request);
      } catch (...) {
        ended_ns = std::chrono::steady_clock::now().time_since_epoch().count();
        throw;
      }
    });
    ASSERT_TRUE(qmo::test::eventually([&] { return x.body->written() > 0; }));
    const auto cancelled_at = std::chrono::steady_clock::now();
    task->cancel();
    ASSERT_TRUE(task->wait_for(5s));
    ASSERT_TRUE(task->failure());
    EXPECT_THROW(std::rethrow_exception(task->failure()), qmo::tasklib::canceled_exception);
    // Both values are steady_clock times since its epoch, so their difference is the delay from
    // the cancel to the end of Send.
    EXPECT_LT(std::chrono::nanoseconds(ended_ns.load()) - cancelled_at.time_since_epoch(), 1s);
  }
  // A token cancelled before the start sends nothing.
  exchange early(server.url("/sized/10"));
  // A token cancelled before Send makes it throw without sending, so the request count does not
  // move.
  early.request->cancellation = std::make_shared<flag_token>();
  early.request->cancellation->cancel();
  const int before = server.requests();
  EXPECT_THROW(h->Send(early.request), qmo::tasklib::canceled_exception);
  EXPECT_EQ(server.requests(), before);
}

// With a 300 ms timeout, a server that accepts and never answers gives kTimeout, and the message
// names the receive step and code 12002.
TEST_P(HttpHandlerTest, AServerThatNeverAnswersTimesOut) {
  silent_server silent;
  exchange x("http://127.0.0.1:" + std::to_string(silent.port()) + "/");
  const auto e = transport_failure(*handler([](auto& s) { s.timeout_ms = 300; }), x);
  EXPECT_EQ(e.winhttp_error(), net::winhttp::kTimeout);
  EXPECT_TRUE(e.message().starts_with("WinHttpReceiveResponse failed. WinHTTP error code: 12002.")) << e.message();
}

// An unreachable proxy gives kCannotConnect and the server sees nothing; an open proxy carries the
// request through, so the server counts exactly one.
TEST_P(HttpHandlerTest, ProxiesCarryTheRequestAndAskForTheirCredentials) {
  test_server server(false);
  exchange unreachable(server.url("/sized/10"));
  const auto e = transport_failure(*handler({}, [](auto& p) {
    p.proxy_type = 2;
    p.proxy_name = "127.0.0.1";
    p.port = static_cast<uint16_t>(closed_port());
  }), unreachable);
  EXPECT_EQ(e.winhttp_error(), net::winhttp::kCannotConnect);
  EXPECT_EQ(server.requests(), 0);

  tiny_proxy open_proxy;
  ASSERT_TRUE(open_proxy.running());
  exchange through(server.url("/sized/5000"));
  EXPECT_EQ(handler({}, [&](auto& p) {
              p.proxy_type = 2;
              p.proxy_name = "127.0.0.1";
              p.port = static_cast<uint16_t>(open_proxy.port());
            })->Send(through.request).status,
            200);
  EXPECT_TRUE(same_bytes(through.body->Data(), pattern(5000)));
  EXPECT_EQ(server.requests(), 1);

  tiny_proxy guarded("agent", "s3cret");
  ASSERT_TRUE(guarded.running());
  for (const char* password : {"", "wrong", "s3cret"}) {
    SCOPED_TRACE(password);
    exchange x(server.url("/sized/10"));
    const int status = handler({}, [&](auto& p) {
                         p.proxy_type = 2;
                         p.proxy_name = "127.0.0.1";
                         p.port = static_cast<uint16_t>(guarded.port());
                         // Authorization is on only for a nonempty password, so the empty case
                         // sends no credentials and gets 407, while a wrong one gets 401.
                         p.authorization = *password ? 1 : 0;
                         p.user_name = "agent";
                         p.user_password = password;
                       })->Send(x.request).status;
    // The proxy asks for credentials when none came, and refuses wrong ones as unauthorised.
    EXPECT_EQ(status, std::string(password) == "s3cret" ? 200 : *password ? 401 : 407);
  }
}

// proxy_type 1 takes the proxy from http_proxy and 0 goes direct; once no_proxy lists the server's
// address, types 1 and 2 both bypass their proxy, even the unusable one on port 1.
TEST_P(HttpHandlerTest, TheSystemProxyIsTheEnvironmentAndNoProxyIsHonoured) {
  test_server server(false);
  const std::string dead = "http://127.0.0.1:" + std::to_string(closed_port());
  setenv("http_proxy", dead.c_str(), 1);
  // An empty no_proxy makes sure no inherited value exempts the server from the dead proxy.
  setenv("no_proxy", "", 1);
  exchange via_env(server.url("/sized/10"));
  EXPECT_EQ(transport_failure(*handler({}, [](auto& p) { p.proxy_type = 1; }), via_env).winhttp_error(),
            net::winhttp::kCannotConnect);
  exchange direct(server.url("/sized/10"));
  EXPECT_EQ(handler({}, [](auto& p) { p.proxy_type = 0; })->Send(direct.request).status, 200);
  setenv("no_proxy", "127.0.0.1", 1);
  for (int type : {1, 2}) {
    exchange x(server.url("/sized/10"));
    EXPECT_EQ(handler({}, [&](auto& p) {
                p.proxy_type = type;
                p.proxy_name = "127.0.0.1";
                p.port = 1;
              })->Send(x.request).status,
              200);
  }
  unsetenv("http_proxy");
  unsetenv("no_proxy");
}

TEST_P(HttpHandlerTest, BodiesOfKnownAndUnknownSizeAreSent) {
  test_server server(false);
  auto h = handler();
  // Reports size -1, an unknown length, which the echo shows going out chunked; Read copies up to
  // n of the remaining bytes and returns 0 at the end.
  struct unknown_size : net::IInputStream {
    std::string data;
    size_t at = 0;
    int64_t Size() override { return -1; }
    size_t Read(void* b, size_t n) override {
      n = std::min(n, data.size() - at);
      std::memcpy(b, data.data() + at, n);
      at += n;
      return n;
    }
    void Seek(int64_t o, int) override { at = static_cast<size_t>(o); }
  };
  const std::string payload = pattern(200000);
  for (auto method : {net::HttpMethod::Post, net::HttpMethod::Put}) {
    for (bool known : {true, false}) {
      SCOPED_TRACE(std::to_string(static_cast<int>(method)) + (known ? " known" : " unknown"));
      exchange x(server.url("/echo"), method);
      if (known) {
        x.request->body = std::make_shared<net::ContainerRefInputStream>(payload);
      } else {
        auto in = std::make_shared<unknown_size>();
        in->data = payload;
        x.request->body = in;
      }
      EXPECT_EQ(h->Send(x.request).status, 200);
      EXPECT_TRUE(same_bytes(x.body->Data(), payload));
      // The echo reports the request's Transfer-Encoding in X-Transfer-Encoding: empty for a known
      // size, "chunked" for an unknown one.
      EXPECT_EQ(*x.request->response_headers->Find("X-Transfer-Encoding"), known ? "" : "chunked");
    }
  }
}

// modification_time goes out as If-Unmodified-Since in HTTP date form and is overwritten from the
// answer's Last-Modified, becoming 0 when the answer has none.
TEST_P(HttpHandlerTest, ModificationTimeGoesOutAsIfUnmodifiedSinceAndComesBackFromLastModified) {
  test_server server(false);
  auto h = handler();
  exchange x(server.url("/echo"));
  x.request->modification_time = 784887151;  // Tue, 15 Nov 1994 08:12:31 GMT
  h->Send(x.request);
  EXPECT_EQ(*x.request->response_headers->Find("X-If-Unmodified-Since"), "Tue, 15 Nov 1994 08:12:31 GMT");
  EXPECT_EQ(x.request->modification_time, 0);  // the echo has no Last-Modified
  exchange m(server.url("/modified"));
  h->Send(m.request);
  EXPECT_EQ(m.request->modification_time, 784887151);
}

// A method value of 4, a resolve list and http_version 300 each throw before anything is sent,
// which the final request count of 0 confirms.
TEST_P(HttpHandlerTest, RequestsItCannotPerformFailBeforeAnythingIsSent) {
  test_server server(false);
  exchange method4(server.url("/sized/10"));
  method4.request->method = static_cast<net::HttpMethod>(4);
  try {
    handler()->Send(method4.request);
    ADD_FAILURE();
  } catch (const qmo::exceptions::error& e) {
    EXPECT_TRUE(e.message().ends_with("::PerformByWinHttp: Http request 4 is not implemented")) << e.message();
  }
  exchange resolve(server.url("/sized/10"));
  try {
    handler([](auto& s) { s.resolve_list.push_back({"a", 80, "127.0.0.1"}); })->Send(resolve.request);
    ADD_FAILURE();
  } catch (const net::WinHttpException& e) {
    EXPECT_EQ(e.message(), "Resolve list is not supported by WinHTTP.");
  }
  exchange version(server.url("/sized/10"));
  EXPECT_THROW(handler([](auto& s) { s.http_version = 300; })->Send(version.request), qmo::exceptions::error);
  EXPECT_EQ(server.requests(), 0);
}

// The stream's own error with code 112 comes out of Send, so a write failure keeps its code and is
// not turned into a transport failure.
TEST_P(HttpHandlerTest, AStreamThatThrowsEndsTheRequestWithItsException) {
  test_server server(false);
  struct full_disk : net::IOutputStream {
    void Write(const void*, size_t) override { throw qmo::exceptions::error(112, "disk full"); }
    uint64_t Size() override { return 0; }
  };
  exchange x(server.url("/sized/100000"));
  x.request->output = std::make_shared<full_disk>();
  try {
    handler()->Send(x.request);
    ADD_FAILURE();
  } catch (const qmo::exceptions::error& e) {
    EXPECT_EQ(e.code(), 112);
  }
}

INSTANTIATE_TEST_SUITE_P(Handlers, HttpHandlerTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Async" : "Blocking"; });

// The process-wide client sends with its current handler, and SetHandler replaces it for every
// later user of Instance.
TEST(HttpClientTest, TheProcessWideClientSendsThroughItsHandler) {
  test_server server(false);
  exchange x(server.url("/sized/64"));
  EXPECT_EQ(net::HttpClient::Instance().Send(x.request).status, 200);
  EXPECT_TRUE(same_bytes(x.body->Data(), pattern(64)));
  auto mine = std::make_shared<net::WinHttpSyncMessageHandler>();
  net::HttpClient::Instance().SetHandler(mine);
  EXPECT_EQ(net::HttpClient::Instance().Handler(), mine);
}

}  // namespace

namespace {

// A request held in one phase by its server while a second one runs beside it on the same handler.
// The second must complete while the first is held (the handler's transfer thread is not blocked by
// it), and a cancel of the first must end its Send long before the phase would end by itself.
struct phase_outcome {
  bool reached = false;           // the held request got to its phase
  bool beside_completed = false;  // the second request was answered while the first was held
  bool cancelled = false;         // the held Send ended with canceled_exception
  // Time from the cancel to the held Send's return.
  std::chrono::milliseconds after_cancel{0};
};

// Sends the held request on its own thread, waits up to 20 s for in_phase, then sends the beside
// request through the same handler; it counts only if answered 200 while the held Send is still
// running, and afterwards the cancel-to-join time is measured.
phase_outcome cancel_in_phase(net::HttpMessageHandler& h, const std::string& held_url,
                              const std::function<bool()>& in_phase, const std::string& beside_url) {
  phase_outcome out;
  exchange held(held_url);
  auto token = std::make_shared<flag_token>();
  held.request->cancellation = token;
  std::atomic<bool> held_done{false};
  std::thread sender([&] {
    try {
      (void)h.Send(held.request);
    } catch (const qmo::tasklib::canceled_exception&) {
      out.cancelled = true;
    } catch (...) {
    }
    // Set whether Send ended by cancel or otherwise, so a held request that ended by itself makes
    // beside_completed false.
    held_done = true;
  });
  out.reached = qmo::test::eventually(in_phase, 20s);
  exchange beside(beside_url);
  try {
    out.beside_completed = h.Send(beside.request).status == 200 && !held_done;
  } catch (...) {
  }
  const auto cancelled_at = std::chrono::steady_clock::now();
  token->cancel();
  sender.join();
  out.after_cancel = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - cancelled_at);
  return out;
}

// The phases a loopback server can hold a request in: the TLS handshake (a server that reads the
// client's hello and says nothing) and the body (a server that sends part of it and stalls).
TEST_P(HttpHandlerTest, ACancelEndsEveryPhaseAtOnceAndHoldsUpNoOtherRequest) {
  // The blocking handler runs one request at a time, so nothing can run beside the held one.
  if (!GetParam()) GTEST_SKIP() << "one request at a time: nothing runs beside it";
  test_server beside(false);
  struct phase_case {
    const char* name;
    raw_server::reply reply;
    bool tls;
  };
  // The TLS case answers nothing and holds, so the handshake stalls after the hello; the body case
  // sends 10 of 1000 promised bytes and holds.
  const phase_case cases[] = {
      {"TLS handshake", {"", true}, true},
      {"body", {"HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n0123456789", true}, false},
  };
  auto h = handler();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    raw_server held([&c](const std::string&) { return c.reply; });
    std::string url = held.url("/held");
    // Replaces the leading "http" with "https", so the same raw server is asked for a TLS
    // handshake.
    if (c.tls) url.replace(0, 4, "https");
    const phase_outcome o = cancel_in_phase(*h, url, [&] { return held.bytes_in() > 0; }, beside.url("/sized/1000"));
    EXPECT_TRUE(o.reached);
    EXPECT_TRUE(o.beside_completed);
    EXPECT_TRUE(o.cancelled);
    // Far below what would end the phase otherwise (the connect time-out, the server's stop).
    EXPECT_LT(o.after_cancel, 5s);
  }
}

// Inside a namespace of its own whose resolver configuration names a DNS server that never answers
// (each lookup takes 10 s to fail): a request to a name stays in its lookup, and is cancelled there.
// Prints the outcome; 0 when it was the right one. Argument: the resolver configuration to use.
QMO_TEST_CHILD(cancel_while_resolving) {
  // Bind-mounts the given resolver configuration over /etc/resolv.conf and brings loopback up,
  // then listens on UDP port 53 of loopback, counting queries without ever answering them.
  if (argc != 1) return 2;
  if (mount(argv[0], "/etc/resolv.conf", nullptr, MS_BIND, nullptr) != 0 || std::system("ip link set lo up") != 0) {
    std::printf("cannot set up the namespace\n");
    return 3;
  }
  const int dns = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(53);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (dns < 0 || bind(dns, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return 4;
  std::atomic<bool> stop{false};
  std::atomic<int> queries{0};
  // The 20 ms poll lets the listener notice stop quickly once the test ends.
  std::thread listener([&] {
    char buffer[1500];
    while (!stop) {
      pollfd p{dns, POLLIN, 0};
      if (poll(&p, 1, 20) > 0 && recv(dns, buffer, sizeof buffer, 0) > 0) ++queries;
    }
  });
  int rc = 0;
  {
    test_server beside(false);
    net::WinHttpMessageHandler h;
    // Only the asynchronous handler can run a second request beside the held one; the blocking
    // handler is tested alone below.
    for (auto* s : {&h}) {
      const phase_outcome o =
          cancel_in_phase(*s, "http://unanswered.example/", [&] { return queries.load() > 0; }, beside.url("/sized/1000"));
      std::printf("reached %d beside %d cancelled %d after %lld ms\n", o.reached, o.beside_completed, o.cancelled,
                  static_cast<long long>(o.after_cancel.count()));
      // The lookup alone would take 10 s.
      if (!o.reached || !o.beside_completed || !o.cancelled || o.after_cancel > 5s) rc = 1;
    }
    // Timeout 5 with 2 attempts makes a lookup last 10 s, so ending within 8 s shows the blocking
    // handler's cancel worked during the lookup.
    net::WinHttpSyncMessageHandler sync;
    exchange alone("http://unanswered.example/");
    auto token = std::make_shared<flag_token>();
    alone.request->cancellation = token;
    const int before = queries.load();
    std::thread canceller([&] {
      (void)qmo::test::eventually([&] { return queries.load() > before; }, 20s);
      token->cancel();
    });
    const auto start = std::chrono::steady_clock::now();
    bool cancelled = false;
    try {
      (void)sync.Send(alone.request);
    } catch (const qmo::tasklib::canceled_exception&) {
      cancelled = true;
    } catch (...) {
    }
    canceller.join();
    const auto took = std::chrono::steady_clock::now() - start;
    std::printf("sync cancelled %d\n", cancelled);
    if (!cancelled || took > 8s) rc = 1;

    // The diagnostics' HTTP check, cancelled through its stopper while it looks the name up.
    qmo::net_diag::test_stopper stopper;
    const int queries_before_check = queries.load();
    std::thread stopper_thread([&] {
      (void)qmo::test::eventually([&] { return queries.load() > queries_before_check; }, 20s);
      stopper.cancel();
    });
    const auto check_start = std::chrono::steady_clock::now();
    const qmo::net_diag::http_check_result check = qmo::net_diag::make_curl_wrapper()->HttpCheck(
        "GET", "http://unanswered.example/", net::HttpHeaders(), "", &stopper);
    stopper_thread.join();
    const auto check_took = std::chrono::steady_clock::now() - check_start;
    std::printf("check result %d\n", check.curl_result);
    if (check.curl_result != 42 || check_took > 8s) rc = 1;
  }
  // The listener is stopped only after the servers and handlers of the block above are gone.
  stop = true;
  listener.join();
  close(dns);
  return rc;
}

// The resolver configuration names a nameserver on loopback, the one the child binds; the child
// needs root for "unshare --mount --net".
TEST(HttpCancelTest, ACancelDuringTheNameLookupEndsAtOnceAndHoldsUpNoOtherRequest) {
  if (geteuid() != 0 || access("/usr/bin/unshare", X_OK) != 0) GTEST_SKIP() << "needs root for a namespace of its own";
  qmo::test::TempRoot root;
  root.write_file("/resolv.conf", "nameserver 127.0.0.1\noptions timeout:5 attempts:2\n");
  std::vector<std::string> argv = {"/usr/bin/unshare", "--mount", "--net", "--"};
  for (const std::string& arg : qmo::test::child_command("cancel_while_resolving", {root.path("/resolv.conf")}))
    argv.push_back(arg);
  std::string out;
  EXPECT_EQ(qmo::test::run_program(argv, &out), 0) << out;
}

}  // namespace
