// The packet-responder test against a configuration service (HTTPS, protobuf) and TCP and UDP
// responders that the tests start on 127.0.0.1.
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/exceptions.h"
#include "base/text.h"
#include "common/log_capture.h"
#include "common/test_support.h"
#include "net/http_handlers.h"
#include "net/net_diag.h"
#include "net/net_test_support.h"
#include "packet_responder.pb.h"
#include "sys/text/base64.h"

namespace qmo::net_diag {
namespace {

namespace proto = com::norve::packetresponder::proto;
using namespace std::chrono_literals;

std::string b64(const std::string& bytes) {
  const std::u16string text =
      sys::base64_encode({reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()});
  return std::string(text.begin(), text.end());
}

// One request the responder waits for (its size) and the pieces of its answer, sent a little apart.
struct step {
  // Number of bytes Play must receive before it sends this step's answer. For TCP several recv
  // calls may add up to it; for UDP each datagram counts with its full received length.
  size_t expect;
  // Sent in order with a 15 ms pause after each, so a TCP reader may see them as separate
  // segments. An empty list makes the step read its request and then stay silent.
  std::vector<std::string> pieces;
};

// A packet responder on 127.0.0.1 that plays its script once to the first peer and then stays
// silent (a TCP connection stays open) unless told to close.
class responder {
 public:
  // protocol is an IP protocol number: 6 selects TCP and anything else UDP (the tests pass 17).
  // Binding to port zero lets the kernel pick a free port, which getsockname then reads back into
  // a.
  responder(int protocol, std::vector<step> script, bool close_after = false)
      : tcp_(protocol == 6), script_(std::move(script)), close_after_(close_after) {
    fd_ = ::socket(AF_INET, tcp_ ? SOCK_STREAM : SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof a;
    // A failure in socket, bind, getsockname or listen throws before the thread is started, so no
    // thread is left to join.
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &length) != 0 || (tcp_ && ::listen(fd_, 4) != 0)) {
      throw std::runtime_error("responder: socket");
    }
    // sin_port is in network byte order, hence ntohs.
    port_ = ntohs(a.sin_port);
    // The thread starts last, after every member Play reads has been set.
    thread_ = std::thread([this] { Play(); });
  }
  // Setting stop_ makes Readable return false within one 20 ms poll and ends the TCP linger loop,
  // so join returns promptly even when no peer ever connected or sent anything.
  ~responder() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  [[nodiscard]] uint16_t port() const { return port_; }

 private:
  // Polls in 20 ms slices so a stop request is noticed. It returns true as soon as fd has input
  // (for a listening socket, a pending connection) and false only once stop_ is set; it has no
  // time-out of its own.
  bool Readable(int fd) {
    while (!stop_) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 20) > 0) return true;
    }
    return false;
  }

  // For TCP this serves exactly one accepted connection. For UDP the bound socket itself is used,
  // and each reply goes to the address of the last datagram received.
  void Play() {
    int conn = fd_;
    if (tcp_) {
      // Stopped before any client connected: returns without accepting, so there is no connection
      // to close.
      if (!Readable(fd_)) return;
      conn = ::accept(fd_, nullptr, nullptr);
    }
    // peer is filled by recvfrom and reused by every later sendto in the script.
    sockaddr_storage peer{};
    socklen_t peer_length = sizeof peer;
    for (const step& s : script_) {
      size_t got = 0;
      char buffer[4096];
      while (got < s.expect && Readable(conn)) {
        const ssize_t n = tcp_ ? ::recv(conn, buffer, sizeof buffer, 0)
                               : ::recvfrom(conn, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&peer), &peer_length);
        if (n <= 0) break;
        got += static_cast<size_t>(n);
      }
      for (const std::string& piece : s.pieces) {
        // MSG_NOSIGNAL keeps a send to a peer that has gone from raising SIGPIPE in the test
        // process; send results are ignored.
        if (tcp_) {
          (void)::send(conn, piece.data(), piece.size(), MSG_NOSIGNAL);
        } else {
          (void)::sendto(conn, piece.data(), piece.size(), 0, reinterpret_cast<sockaddr*>(&peer), peer_length);
        }
        // The pause lets each piece reach the reader separately, so the client must assemble an
        // answer from several reads.
        std::this_thread::sleep_for(15ms);
      }
    }
    // Without close_after the TCP connection stays open until destruction, so a client waiting for
    // more bytes sees silence rather than end of stream. With close_after it is closed as soon as
    // the script ends.
    if (tcp_ && !close_after_) {
      while (!stop_) std::this_thread::sleep_for(10ms);
    }
    if (tcp_) ::close(conn);
  }

  bool tcp_;
  std::vector<step> script_;
  bool close_after_;
  int fd_ = -1;
  uint16_t port_ = 0;
  // Atomic because the destructor writes it on the test thread while Play reads it on its own
  // thread.
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// The configuration service on 127.0.0.1 over HTTPS with the tests' certificate.
class config_service {
 public:
  // The server uses the shared test certificate, and Options makes the client trust that same
  // certificate file, so the HTTPS handshake can verify.
  config_service() : server_(test::net::test_certificate::get().cert_file.c_str(),
                             test::net::test_certificate::get().key_file.c_str()) {
    // Every request is counted and its headers checked. A body that does not parse gets status 400
    // and is not recorded in contexts_. Otherwise the handler waits while hold_ is set, then
    // answers with status_ and every configuration stored for the requested context, each with ttl
    // 3600.
    server_.Post("/v1/context", [this](const httplib::Request& req, httplib::Response& res) {
      proto::DownloadContextRequest request;
      std::unique_lock lock(mutex_);
      ++requests_;
      // Latches: one request with a wrong header keeps headers_ok_ false for the rest of the
      // service's life.
      headers_ok_ = headers_ok_ && req.get_header_value("Didu-Version") == "0" &&
                    req.get_header_value("Didu-Header-Content-Type") == "application/json";
      if (!request.ParseFromString(req.body)) {
        res.status = 400;
        return;
      }
      contexts_.push_back(request.context());
      // wait_for releases mutex_ while it waits, so Hold, Add and the accessors can still run. The
      // predicate guards against spurious wake-ups, and after 10 s the handler answers even if
      // still held.
      held_.wait_for(lock, 10s, [this] { return !hold_; });
      // The body below is built and set whatever the status is.
      res.status = status_;
      proto::DownloadContextResponse answer;
      // operator[] creates an empty list for an unknown context, so such a context gets a response
      // with no configurations.
      for (const auto& [id, json] : configs_[request.context()]) {
        auto* config = answer.add_config();
        config->set_config_id(id);
        config->set_content(json);
        config->set_ttl(3600);
      }
      res.set_content(answer.SerializeAsString(), "application/octet-stream");
    });
    // Binding to a free port before listening makes port_ known for Options. The wait loop after
    // it keeps the first request from racing the server's start.
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(1ms);
  }
  // Hold(false) first wakes any handler blocked in the hold, so stop and join do not wait out the
  // 10 s.
  ~config_service() {
    Hold(false);
    server_.stop();
    thread_.join();
  }

  // Appends, so adding the same id twice gives two entries.
  void Add(const std::string& context, const std::string& id, const std::string& json) {
    std::lock_guard lock(mutex_);
    configs_[context].emplace_back(id, json);
  }
  // Applies to every later response; the default is 200.
  void SetStatus(int status) {
    std::lock_guard lock(mutex_);
    status_ = status;
  }
  // notify_all wakes every handler waiting on held_ so each rechecks hold_.
  void Hold(bool hold) {
    std::lock_guard lock(mutex_);
    hold_ = hold;
    held_.notify_all();
  }
  int Requests() {
    std::lock_guard lock(mutex_);
    return requests_;
  }
  std::vector<std::string> Contexts() {
    std::lock_guard lock(mutex_);
    return contexts_;
  }
  bool HeadersOk() {
    std::lock_guard lock(mutex_);
    return headers_ok_;
  }

  // Builds executor options aimed at this service; the handler's settings carry the test
  // certificate as CA file.
  executor_options Options() const {
    executor_options options;
    options.responder.host = "127.0.0.1";
    options.responder.port = static_cast<uint16_t>(port_);
    auto settings = std::make_shared<net::HttpSettings>();
    settings->ca_file = test::net::test_certificate::get().cert_file;
    options.responder.handler = std::make_shared<net::WinHttpSyncMessageHandler>();
    options.responder.handler->SetSettings(settings);
    return options;
  }

 private:
  httplib::SSLServer server_;
  std::thread thread_;
  // Stored as int from bind_to_any_port and narrowed to uint16_t in Options.
  int port_ = 0;
  std::mutex mutex_;
  std::condition_variable held_;
  bool hold_ = false;
  int status_ = 200;
  int requests_ = 0;
  bool headers_ok_ = true;
  std::vector<std::string> contexts_;
  std::map<std::string, std::vector<std::pair<std::string, std::string>>> configs_;
};

// JSON of one endpoint with one exchange.
std::string endpoint_json(const char* protocol, uint16_t port, uint32_t timeout_ms, const std::vector<std::string>& requests,
                          const std::vector<std::string>& responses) {
  // Built by plain concatenation with no escaping; the packets are safe because base64 never
  // contains quotes. Example: endpoint_json("udp", 9, 100, {"a"}, {}) gives
  // {"protocol":"udp","port":9,"timeout":100,"exchange":[{"request":["YQ=="],"response":[]}]}.
  std::string out = std::string(R"({"protocol":")") + protocol + R"(","port":)" + std::to_string(port) +
                    R"(,"timeout":)" + std::to_string(timeout_ms) + R"(,"exchange":[{"request":[)";
  // The first element gets only an opening quote and later ones a comma before it, so no trailing
  // comma appears.
  for (size_t i = 0; i < requests.size(); ++i) out += (i ? ",\"" : "\"") + b64(requests[i]) + "\"";
  out += R"(],"response":[)";
  for (size_t i = 0; i < responses.size(); ++i) out += (i ? ",\"" : "\"") + b64(responses[i]) + "\"";
  return out + "]}]}";
}

// Joins ready-made endpoint objects; an empty list gives {"endpoints":[]}.
std::string config_json(const std::vector<std::string>& endpoints) {
  std::string out = R"({"endpoints":[)";
  for (size_t i = 0; i < endpoints.size(); ++i) out += (i ? "," : "") + endpoints[i];
  return out + "]}";
}

// Result messages are UTF-16, so they are narrowed before comparison with narrow literals.
std::string narrow(const std::u16string& text) { return to_narrow(text.data(), static_cast<ptrdiff_t>(text.size())); }

TEST(PacketResponderConfig, ParsesEndpointsAndRefusesWhatIsNotAConfiguration) {
  // The first request packet has a CR LF inside its base64 text, and the protocol names differ in
  // case; the test expects both endpoints to be accepted.
  const responder_config good = parse_responder_config(
      R"({"endpoints":[{"protocol":"TCP","port":7,"timeout":250,"exchange":[{"request":["aGVs\r\nbG8="],"response":["b2s="]}]},)"
      R"({"protocol":"udp","port":65535,"timeout":0,"exchange":[]}]})");
  ASSERT_EQ(good.endpoints.size(), 2u);
  EXPECT_EQ(good.endpoints[0].protocol, 6);
  EXPECT_EQ(good.endpoints[0].port, 7);
  EXPECT_EQ(good.endpoints[0].timeout_ms, 250u);
  ASSERT_EQ(good.endpoints[0].exchanges.size(), 1u);
  EXPECT_EQ(good.endpoints[0].exchanges[0].requests, (std::vector<std::vector<uint8_t>>{{'h', 'e', 'l', 'l', 'o'}}));
  EXPECT_EQ(good.endpoints[0].exchanges[0].responses, (std::vector<std::vector<uint8_t>>{{'o', 'k'}}));
  // Port 65535, time-out 0 and an empty exchange list on the second endpoint are all accepted.
  EXPECT_EQ(good.endpoints[1].protocol, 17);

  struct bad_case {
    const char* name;
    std::string json;
    const char* message;  // null: not JSON at all
  };
  // 200 nested brackets; the case expects this to be refused with responder_json_error, like text
  // that is not JSON.
  const std::string deep = std::string(200, '[') + std::string(200, ']');
  const bad_case cases[] = {
      {"icmp endpoint", R"({"endpoints":[{"protocol":"icmp","port":1,"timeout":1,"exchange":[]}]})",
       "packet-responder endpoint: invalid communication protocol!"},
      {"four letters", R"({"endpoints":[{"protocol":"tcpx","port":1,"timeout":1,"exchange":[]}]})",
       "packet-responder endpoint: invalid communication protocol!"},
      {"no endpoints", R"({"endpoint":[]})", "packet-responder config: endpoint array expected!"},
      {"root is an array", R"([1])", "packet-responder config: endpoint array expected!"},
      {"endpoint is a number", R"({"endpoints":[3]})", "packet-responder endpoint: invalid received json!"},
      {"port out of range", R"({"endpoints":[{"protocol":"tcp","port":70000,"timeout":1,"exchange":[]}]})",
       "packet-responder endpoint: invalid received json!"},
      {"negative time-out", R"({"endpoints":[{"protocol":"tcp","port":1,"timeout":-1,"exchange":[]}]})",
       "packet-responder endpoint: invalid received json!"},
      {"port beyond 64 bits", R"({"endpoints":[{"protocol":"tcp","port":18446744073709551615,"timeout":1,"exchange":[]}]})",
       "packet-responder endpoint: invalid received json!"},
      {"port as fraction", R"({"endpoints":[{"protocol":"tcp","port":1.5,"timeout":1,"exchange":[]}]})",
       "packet-responder endpoint: invalid received json!"},
      {"port as text", R"({"endpoints":[{"protocol":"tcp","port":"1","timeout":1,"exchange":[]}]})",
       "packet-responder endpoint: invalid received json!"},
      {"packet not base64", R"({"endpoints":[{"protocol":"tcp","port":1,"timeout":1,"exchange":[{"request":["*"],"response":[]}]}]})",
       "packet-responder exchange: invalid received json!"},
      {"packet not text", R"({"endpoints":[{"protocol":"tcp","port":1,"timeout":1,"exchange":[{"request":[1],"response":[]}]}]})",
       "packet-responder exchange: invalid received json!"},
      {"no response list", R"({"endpoints":[{"protocol":"tcp","port":1,"timeout":1,"exchange":[{"request":[]}]}]})",
       "packet-responder exchange: invalid received json!"},
      {"not json", "{endpoints", nullptr},
      {"too deep", deep, nullptr},
  };
  // Cases with a message must throw exceptions::error with code 13 and exactly that text; cases
  // without one must throw responder_json_error. ADD_FAILURE is reached only when parsing returns
  // normally.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.message == nullptr) {
      EXPECT_THROW(parse_responder_config(c.json), responder_json_error);
      continue;
    }
    try {
      parse_responder_config(c.json);
      ADD_FAILURE() << "accepted";
    } catch (const exceptions::error& e) {
      EXPECT_EQ(e.code(), 13);
      EXPECT_STREQ(e.what(), c.message);
    }
  }
}

// Each test gets a fresh config_service, with its own port, counters and stored configurations.
class PacketResponderTest : public ::testing::Test {
 protected:
  config_service service_;
};

TEST_F(PacketResponderTest, TcpAndUdpExchangesMatchWhenAnswersArriveInPieces) {
  test::LogCapture log;
  // The TCP responder waits for 5 bytes and answers in three pieces, a different split from the
  // two response pieces in the configuration, so the match must hold over the joined stream. Its
  // second step waits for 3 bytes.
  responder tcp(6, {{5, {"wor", "l", "d!"}}, {3, {"second answer"}}});
  responder udp(17, {{4, {"pong"}}});
  // Registered under a second id in the same context, so the download done for the first test
  // already holds it.
  responder later(17, {{5, {"later"}}});
  service_.Add(kDefaultResponderContext, "both",
               config_json({
                   R"({"protocol":"tcp","port":)" + std::to_string(tcp.port()) +
                       R"(,"timeout":3000,"exchange":[{"request":["aGVs","bG8="],"response":["d29y","bGQh"]},)"
                       R"({"request":[")" + b64("abc") + R"("],"response":[")" + b64("second answer") + R"("]}]})",
                   endpoint_json("udp", udp.port(), 3000, {"ping"}, {"pong"}),
               }));
  service_.Add(kDefaultResponderContext, "later", config_json({endpoint_json("udp", later.port(), 3000, {"again"}, {"later"})}));
  auto executor = diag_factory::create_test_executor(service_.Options());
  // A null stopper means the test cannot be cancelled.
  const responder_result result = executor->RunPacketResponderTest(kDefaultResponderContext, "both", nullptr);
  EXPECT_EQ(result.result, 0u) << narrow(result.message);
  EXPECT_TRUE(service_.HeadersOk());
  EXPECT_TRUE(log.contains(kCategory, "Result code from packet-responder: 200"));
  EXPECT_TRUE(log.contains(kCategory, "Executing packet_responder test, context = 'network-diagnostics', config = 'both'"));

  // The stored configuration serves a later test of the same executor without a new download.
  const int downloads = service_.Requests();
  const responder_result second = executor->RunPacketResponderTest(kDefaultResponderContext, "later", nullptr);
  EXPECT_EQ(second.result, 0u) << narrow(second.message);
  // An unchanged request count shows the second test used the stored configuration.
  EXPECT_EQ(service_.Requests(), downloads);
}

TEST_F(PacketResponderTest, FailuresGiveTheirCodeAndMessage) {
  struct failure_case {
    const char* name;
    int protocol;
    std::vector<step> script;
    bool close_after;
    std::vector<std::string> requests;
    std::vector<std::string> responses;
    uint32_t timeout_ms;
    uint32_t code;
    const char* message;
  };
  // Each case has its own responder script; in the closed half-way case the responder sends 2 of
  // the 4 expected bytes and then closes the connection.
  const failure_case cases[] = {
      {"wrong byte", 6, {{4, {"pon", "G"}}}, false, {"ping"}, {"pong"}, 3000, 13, "Packet responder returned unexpected content"},
      {"wrong udp answer", 17, {{4, {"pang"}}}, false, {"ping"}, {"pong"}, 3000, 13, "Packet responder returned unexpected content"},
      // The kernel cuts a datagram to the receive buffer: its first bytes alone must not pass.
      {"longer udp answer", 17, {{4, {"pong and more"}}}, false, {"ping"}, {"pong"}, 3000, 13, "Packet responder returned unexpected content"},
      {"silent", 6, {{4, {}}}, false, {"ping"}, {"pong"}, 200, 1460, "Communication with packet-responder timed out."},
      {"silent udp", 17, {{4, {}}}, false, {"ping"}, {"pong"}, 200, 1460, "Communication with packet-responder timed out."},
      {"closed half-way", 6, {{4, {"po"}}}, true, {"ping"}, {"pong"}, 3000, 1236, "Connection to packet-responder has been closed."},
  };
  // One executor serves every case, so its stored configurations accumulate from case to case.
  auto executor = diag_factory::create_test_executor(service_.Options());
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Built inside the loop, so each responder's thread stops when its iteration ends.
    responder peer(c.protocol, c.script, c.close_after);
    const std::string context = "case" + std::to_string(n++);
    // Configurations are kept by id, whatever their context: each case has its own.
    service_.Add(context, context, config_json({endpoint_json(c.protocol == 6 ? "tcp" : "udp", peer.port(), c.timeout_ms,
                                                          c.requests, c.responses)}));
    // The context and the id are both "caseN".
    const responder_result result = executor->RunPacketResponderTest(context, context, nullptr);
    EXPECT_EQ(result.result, c.code);
    EXPECT_EQ(narrow(result.message), c.message);
  }
}

// A context holding an invalid configuration makes the lookup report "not found" with code 1168,
// and the parse error only shows in the log.
TEST_F(PacketResponderTest, MissingOrInvalidConfigurationIsNotFound) {
  test::LogCapture log;
  service_.Add("bad", "icmp", R"({"endpoints":[{"protocol":"icmp","port":1,"timeout":1,"exchange":[]}]})");
  auto executor = diag_factory::create_test_executor(service_.Options());
  const responder_result invalid = executor->RunPacketResponderTest("bad", "icmp", nullptr);
  EXPECT_EQ(invalid.result, 1168u);
  EXPECT_EQ(narrow(invalid.message), "Test hasn't been found in config, most likely not downloaded. Context: bad ID: icmp");
  EXPECT_TRUE(log.contains(kCategory, "qmo exception caught during download of packet-responder configurations."));
  EXPECT_TRUE(log.contains(kCategory, "packet-responder endpoint: invalid communication protocol! (13)"));
  EXPECT_TRUE(log.contains(kCategory, "Requesting download of test, context = 'bad', config = 'icmp'"));
  EXPECT_TRUE(log.contains(kCategory, "packet-responder test_id 'icmp' haven't been found."));

  // A context is downloaded again when a later test asks for it: a refused download is no
  // remembered failure.
  service_.SetStatus(404);
  // Captured after the status is switched to 404, so the count covers just the next run.
  const int before = service_.Requests();
  EXPECT_EQ(executor->RunPacketResponderTest("bad", "icmp", nullptr).result, 1168u);
  // Exactly one more request shows that a failed download is fetched again next time rather than
  // remembered.
  EXPECT_EQ(service_.Requests(), before + 1);
  EXPECT_TRUE(log.contains(kCategory, "Downloading config context badfailed with status code 404"));
  const auto contexts = service_.Contexts();
  // The first request the service saw was for the default context, and the last one for "bad".
  EXPECT_EQ(contexts.front(), kDefaultResponderContext);
  EXPECT_EQ(contexts.back(), "bad");

  // Not JSON at all.
  service_.SetStatus(200);
  // The service still answers 200 and delivers this text as the configuration's content.
  service_.Add("garbage", "x", "{not json");
  EXPECT_EQ(executor->RunPacketResponderTest("garbage", "x", nullptr).result, 1168u);
  EXPECT_TRUE(log.contains(kCategory, "JSON exception caught during download of packet-responder configurations."));
}

TEST_F(PacketResponderTest, CancelEndsTheWaitAtOnce) {
  responder silent(6, {{4, {}}});
  service_.Add(kDefaultResponderContext, "silent", config_json({endpoint_json("tcp", silent.port(), 60000, {"ping"}, {"pong"})}));
  auto executor = diag_factory::create_test_executor(service_.Options());

  struct wait_case {
    const char* name;
    const char* context;
    bool hold_service;  // the download of the configuration never ends
  };
  // The first case downloads normally and then waits on a responder that never answers within its
  // 60 s time-out. The second asks for a context whose download the service holds, so the executor
  // is stuck in the download.
  for (const wait_case c : {wait_case{"waiting for the responder", kDefaultResponderContext, false},
                            wait_case{"waiting for the download", "held", true}}) {
    SCOPED_TRACE(c.name);
    // Hold applies to every request, so it is switched off explicitly for the first case.
    service_.Hold(c.hold_service);
    test_stopper stopper;
    // Cancels from another thread after 100 ms while RunPacketResponderTest is blocked.
    std::thread canceller([&stopper] {
      std::this_thread::sleep_for(100ms);
      stopper.cancel();
    });
    const auto start = std::chrono::steady_clock::now();
    const responder_result result = executor->RunPacketResponderTest(c.context, "silent", &stopper);
    const auto waited = std::chrono::steady_clock::now() - start;
    // Joined before the checks so that stopper outlives the thread that cancels it.
    canceller.join();
    EXPECT_EQ(result.result, 1223u);
    EXPECT_EQ(narrow(result.message), "Cancel has been requested during test execution.");
    // Far below the 60 s time-out of the responder and the service's 10 s hold.
    EXPECT_LT(waited, 5s);
  }
  // The executor goes while a download is still held: its worker stops all the same.
  executor.reset();
  // Releases the handler still held from the second case now rather than at fixture teardown.
  service_.Hold(false);

  // A stopper cancelled before the test starts stops it before anything is sent.
  auto again = diag_factory::create_test_executor(service_.Options());
  test_stopper stopper;
  // Cancelled before the run, so the result code must be the cancel code even though the responder
  // never sees a request.
  stopper.cancel();
  EXPECT_EQ(again->RunPacketResponderTest(kDefaultResponderContext, "silent", &stopper).result, 1223u);
}

TEST_F(PacketResponderTest, UnreachableResponderAndUnresolvableHost) {
  // closed_port supplies a port the test expects to refuse connections, giving code 1225.
  service_.Add(kDefaultResponderContext, "refused", config_json({endpoint_json("tcp", static_cast<uint16_t>(test::net::closed_port()), 1000, {"x"}, {"y"})}));
  auto executor = diag_factory::create_test_executor(service_.Options());
  const responder_result refused = executor->RunPacketResponderTest(kDefaultResponderContext, "refused", nullptr);
  EXPECT_EQ(refused.result, 1225u);
  EXPECT_EQ(narrow(refused.message), "Failed to connect on packet-responder's socket");

  executor_options options = service_.Options();
  // The .invalid top-level name is reserved and never resolves; only the message is checked
  // exactly, the code just has to be non-zero.
  options.responder.host = "no-such-host.invalid";
  auto lost = diag_factory::create_test_executor(options);
  const responder_result unresolved = lost->RunPacketResponderTest(kDefaultResponderContext, "refused", nullptr);
  EXPECT_NE(unresolved.result, 0u);
  EXPECT_EQ(narrow(unresolved.message), "Couldn't resolve host: no-such-host.invalid");
}

// Runs the pelbase program as a child process: exit 0 with "result: 0" on success, exit 1 with the
// code and message on failure, and exit 2 when no configuration id is given.
TEST_F(PacketResponderTest, HostCommandPrintsTheResult) {
  responder tcp(6, {{4, {"pong"}}});
  service_.Add(kDefaultResponderContext, "ok", config_json({endpoint_json("tcp", tcp.port(), 3000, {"ping"}, {"pong"})}));
  service_.Add(kDefaultResponderContext, "bad", config_json({endpoint_json("tcp", static_cast<uint16_t>(test::net::closed_port()), 1000, {"x"}, {"y"})}));
  test::TempRoot root;
  const std::string pelbase = test::bin_dir() + "/pelbase";
  const std::string port = std::to_string(service_.Options().responder.port);
  const std::string& ca = test::net::test_certificate::get().cert_file;
  std::string out;
  ASSERT_EQ(test::run_program({pelbase, "--root", root.path(), "diag", "responder", "ok", "--host", "127.0.0.1", "--port",
                               port, "--cacert", ca},
                              &out),
            0);
  EXPECT_EQ(out, "result: 0\n");
  EXPECT_EQ(test::run_program({pelbase, "--root", root.path(), "diag", "responder", "bad", "--host", "127.0.0.1",
                               "--port", port, "--cacert", ca},
                              &out),
            1);
  EXPECT_EQ(out, "result: 1225\nFailed to connect on packet-responder's socket\n");
  EXPECT_EQ(test::run_program({pelbase, "--root", root.path(), "diag", "responder"}, &out), 2);
}

TEST_F(PacketResponderTest, HostCommandBoundsItsWaitsWhateverTheConfigurationSays) {
  // An endpoint that asks for 24.8 days of patience, and a configuration service that never answers.
  responder silent(6, {{4, {}}});
  service_.Add(kDefaultResponderContext, "patient",
               config_json({endpoint_json("tcp", silent.port(), 0x7FFFFFFF, {"ping"}, {"pong"})}));
  test::net::silent_server mute;
  test::TempRoot root;
  const std::string pelbase = test::bin_dir() + "/pelbase";
  const std::string& ca = test::net::test_certificate::get().cert_file;
  std::string out;
  // --timeout 300 must bound the wait despite the configured time-out, so the run ends with code
  // 1460.
  EXPECT_EQ(test::run_program({pelbase, "--root", root.path(), "diag", "responder", "patient", "--host", "127.0.0.1",
                               "--port", std::to_string(service_.Options().responder.port), "--cacert", ca, "--timeout",
                               "300"},
                              &out),
            1);
  EXPECT_EQ(out, "result: 1460\nCommunication with packet-responder timed out.\n");
  // Pointed at silent_server, the configuration download never gets an answer, so the
  // configuration is not found.
  EXPECT_EQ(test::run_program({pelbase, "--root", root.path(), "diag", "responder", "patient", "--host", "127.0.0.1",
                               "--port", std::to_string(mute.port()), "--cacert", ca, "--timeout", "300"},
                              &out),
            1);
  // rfind with position 0 tests only the prefix, since more text follows the result line.
  EXPECT_EQ(out.rfind("result: 1168\n", 0), 0u) << out;
  // A time-out of 0 is refused as a usage error with exit 2.
  EXPECT_EQ(test::run_program({pelbase, "--root", root.path(), "diag", "responder", "patient", "--timeout", "0"}, &out), 2);
}

}  // namespace
}  // namespace qmo::net_diag
