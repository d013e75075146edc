// The HTTP server of `metrics --listen`, spoken to over loopback with raw
// requests: /metrics in the format the Accept header asks for, 404 and
// 405 elsewhere, HEAD, kept-alive connections, a head too large, and a
// client that sends nothing, which is dropped after the request time-out
// without holding up the others.
#include <utility>

#include <boost/asio.hpp>

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include "metrics_exposition.h"
#include "metrics_http.h"

namespace hbainfo {
namespace {

namespace net = boost::asio;
using tcp = net::ip::tcp;
using namespace std::chrono_literals;

// Runs a real MetricsHttpServer on a thread of its own, with a callback that returns a fixed body
// in place of a scrape, and talks to it from the test's thread over plain sockets. Talk opens a
// connection, sends raw bytes and hands over to ReadAll, which collects the answer until the
// server closes. Requests therefore mostly ask for the connection to be closed, as reading would
// otherwise go on until the server's time-out. The callback records its calls in atomics, which
// the tests read back to see whether and how a scrape happened.
constexpr const char* kBody = "svfc_x 1\n";
constexpr const char* kPrometheusAccept =
    "application/openmetrics-text;version=1.0.0,application/"
    "openmetrics-text;version=0.0.1;q=0.75,text/plain;version=0.0.4;q=0.5,*/"
    "*;q=0.1";
// How long a test waits for an answer before it gives up (not a measure:
// the answers come at once, or after the server's 300 ms time-out).
constexpr auto kPatience = 10s;

// Owns the server and the thread that serves it for the length of one test. A failed start leaves
// port() at 0, which the tests assert against before they connect.
class Server {
 public:
  explicit Server(std::chrono::milliseconds timeout = 300ms) {
    MetricsHttpServer::Options o;
    o.address.host = "127.0.0.1";
    // Port 0 lets the system pick a free port, so that tests running side by side do not collide.
    // The port actually bound is read back through port().
    o.address.port = 0;
    o.requestTimeout = timeout;
    std::string error;
    http_ = MetricsHttpServer::Start(
        o,
        [this](bool openMetrics) {
          // Shared with the test's thread, hence the atomics. Both are set before the reply is
          // returned, so a test that has read the answer sees its scrape counted.
          lastOpenMetrics_ = openMetrics;
          ++scrapes_;
          return openMetrics
                     ? MetricsHttpServer::Reply{kOpenMetricsContentType,
                                                std::string(kBody) + "# EOF\n"}
                     : MetricsHttpServer::Reply{kTextFormatContentType, kBody};
        },
        &error);
    // The ASSERT macros return from the function and cannot be used in a constructor, so the
    // failure is recorded here and the next line leaves by hand.
    EXPECT_NE(http_, nullptr) << error;
    if (http_ == nullptr) return;
    thread_ =
        std::thread([this] { http_->Serve([this] { return stop_.load(); }); });
  }
  ~Server() {
    // The flag must be set before the join: Serve returns only once its predicate says stop, and
    // joining first would wait forever. The thread is not joinable when the start failed.
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  std::uint16_t port() const { return http_ ? http_->port() : 0; }
  bool lastOpenMetrics() const { return lastOpenMetrics_; }
  int scrapes() const { return scrapes_; }

 private:
  std::unique_ptr<MetricsHttpServer> http_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> lastOpenMetrics_{false};
  std::atomic<int> scrapes_{0};
  std::thread thread_;
};

struct Exchange {
  std::string reply;
  bool closed = false;  // the server closed the connection
};

// Reads what the server sends on `s` until it closes or kPatience passes.
Exchange ReadAll(tcp::socket& s, net::io_context& io) {
  Exchange e;
  std::array<char, 4096> buf;
  std::function<void(boost::system::error_code, std::size_t)> onRead =
      [&](boost::system::error_code ec, std::size_t n) {
        // The bytes are kept before the error is looked at, so none that arrive along with an
        // error are lost.
        e.reply.append(buf.data(), n);
        if (ec) {
          // A reset counts as a close too: a server that closes with unread input may cause one
          // instead of an orderly end. When patience runs out instead, closed stays false.
          e.closed =
              ec == net::error::eof || ec == net::error::connection_reset;
          return;
        }
        // The handler passes itself on for the next read, which is why it is a named std::function
        // and not a lambda written in the call.
        s.async_read_some(net::buffer(buf), onRead);
      };
  s.async_read_some(net::buffer(buf), onRead);
  // An io_context that has run out of work stays stopped, and run_for would return at once without
  // a restart.
  io.restart();
  io.run_for(kPatience);
  return e;
}

// Sends `request` as it stands on a new connection and reads the answers.
Exchange Talk(std::uint16_t port, const std::string& request) {
  net::io_context io;
  tcp::socket s(io);
  s.connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), port));
  net::write(s, net::buffer(request));
  return ReadAll(s, io);
}

// An empty accept leaves the header out altogether. Connection: close makes the server end the
// connection after its answer, so ReadAll returns without waiting for a time-out.
std::string Get(const std::string& path, const std::string& accept = "") {
  return "GET " + path + " HTTP/1.1\r\nHost: x\r\n" +
         (accept.empty() ? "" : "Accept: " + accept + "\r\n") +
         "Connection: close\r\n\r\n";
}

bool Contains(const std::string& s, const std::string& part) {
  return s.find(part) != std::string::npos;
}

TEST(MetricsHttp, MetricsInTheFormatTheScraperAsksFor) {
  Server server;
  ASSERT_NE(server.port(), 0);
  Exchange e = Talk(server.port(), Get("/metrics"));
  // rfind with position 0 can match only at the start, which makes it a test for a prefix.
  EXPECT_EQ(e.reply.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << e.reply;
  EXPECT_TRUE(Contains(
      e.reply, std::string("Content-Type: ") + kTextFormatContentType + "\r\n"))
      << e.reply;
  // The blank line that ends the head is part of the text looked for, so the body must begin right
  // after it.
  EXPECT_TRUE(Contains(e.reply, "\r\n\r\nsvfc_x 1\n")) << e.reply;
  EXPECT_FALSE(server.lastOpenMetrics());
  EXPECT_TRUE(e.closed);

  // The query string does not keep the path from matching.
  e = Talk(server.port(), Get("/metrics?x=1", kPrometheusAccept));
  EXPECT_TRUE(Contains(e.reply, std::string("Content-Type: ") +
                                    kOpenMetricsContentType + "\r\n"))
      << e.reply;
  EXPECT_TRUE(Contains(e.reply, "\r\n\r\nsvfc_x 1\n# EOF\n")) << e.reply;
  EXPECT_TRUE(server.lastOpenMetrics());
}

TEST(MetricsHttp, OtherPathsAndMethodsAreRefusedAndHeadHasNoBody) {
  Server server;
  ASSERT_NE(server.port(), 0);
  // The path must match exactly: a trailing slash or a capital letter is enough for a 404.
  for (const char* path : {"/", "/metrics/", "/favicon.ico", "/Metrics"}) {
    const Exchange e = Talk(server.port(), Get(path));
    EXPECT_EQ(e.reply.rfind("HTTP/1.1 404 Not Found\r\n", 0), 0u) << path;
  }
  const Exchange post =
      Talk(server.port(),
           "POST /metrics HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(post.reply.rfind("HTTP/1.1 405 Method Not Allowed\r\n", 0), 0u)
      << post.reply;
  EXPECT_TRUE(Contains(post.reply, "Allow: GET, HEAD\r\n")) << post.reply;
  const Exchange head =
      Talk(server.port(),
           "HEAD /metrics HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(head.reply.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << head.reply;
  // HEAD announces the length GET would have: "svfc_x 1" and its line feed make 9 bytes, though
  // none are sent.
  EXPECT_TRUE(Contains(head.reply, "Content-Length: 9\r\n")) << head.reply;
  EXPECT_EQ(head.reply.substr(head.reply.find("\r\n\r\n") + 4), "");
  // Only GET and HEAD of /metrics scrape.
  EXPECT_EQ(server.scrapes(), 1);
}

TEST(MetricsHttp, AKeptAliveConnectionIsAnsweredRequestByRequest) {
  Server server;
  ASSERT_NE(server.port(), 0);
  // Both requests go out in a single write, so the second may already be waiting while the first
  // is answered. Only the second asks for a close, which ends the reading.
  const Exchange e = Talk(server.port(),
                          "GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n"
                          "GET /metrics HTTP/1.1\r\nHost: x\r\n"
                          "Connection: close\r\n\r\n");
  const std::size_t first = e.reply.find("HTTP/1.1 200 OK");
  ASSERT_NE(first, std::string::npos) << e.reply;
  // Starting one past the first match keeps the search from finding the same status line again.
  EXPECT_NE(e.reply.find("HTTP/1.1 200 OK", first + 1), std::string::npos)
      << e.reply;
  EXPECT_EQ(server.scrapes(), 2);
  EXPECT_TRUE(e.closed);
}

TEST(MetricsHttp, AHeadTooLargeOrNotHttpIsRefusedAndClosed) {
  Server server;
  ASSERT_NE(server.port(), 0);
  // Neither this request nor the next asks for a close, so closed shows that the server ends the
  // connection of its own accord after refusing.
  const Exchange big =
      Talk(server.port(), "GET /metrics HTTP/1.1\r\nX-Padding: " +
                              std::string(10000, 'a') + "\r\n\r\n");
  EXPECT_EQ(big.reply.rfind("HTTP/1.1 431", 0), 0u) << big.reply.substr(0, 80);
  EXPECT_TRUE(big.closed);
  const Exchange junk = Talk(server.port(), "\x16\x03\x01 hello\r\n\r\n");
  EXPECT_EQ(junk.reply.rfind("HTTP/1.1 400", 0), 0u) << junk.reply;
  EXPECT_TRUE(junk.closed);
  EXPECT_EQ(server.scrapes(), 0);
}

TEST(MetricsHttp, AClientThatSendsNothingIsDroppedAndHoldsUpNoOther) {
  Server server;
  ASSERT_NE(server.port(), 0);
  net::io_context io;
  tcp::socket silent(io);
  silent.connect(
      tcp::endpoint(net::ip::make_address("127.0.0.1"), server.port()));
  // Half a request: the head never ends.
  net::write(silent, net::buffer(std::string("GET /metr")));
  // Another client is answered meanwhile.
  const Exchange other = Talk(server.port(), Get("/metrics"));
  EXPECT_EQ(other.reply.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << other.reply;
  // The silent one is closed by the server, with no answer.
  const Exchange dropped = ReadAll(silent, io);
  EXPECT_TRUE(dropped.closed);
  EXPECT_EQ(dropped.reply, "");
}

TEST(MetricsHttp, AnAddressInUseIsAFailureNamingIt) {
  Server first;
  ASSERT_NE(first.port(), 0);
  MetricsHttpServer::Options o;
  o.address.host = "127.0.0.1";
  // The first server still holds this port, so a second bind to it has to fail.
  o.address.port = first.port();
  std::string error;
  EXPECT_EQ(MetricsHttpServer::Start(
                o, [](bool) { return MetricsHttpServer::Reply{}; }, &error),
            nullptr);
  EXPECT_TRUE(Contains(error, "127.0.0.1:" + std::to_string(first.port())))
      << error;
  // The host must be a numeric address; the error has to say so for a name.
  o.address.host = "not-an-address";
  EXPECT_EQ(MetricsHttpServer::Start(
                o, [](bool) { return MetricsHttpServer::Reply{}; }, &error),
            nullptr);
  EXPECT_TRUE(Contains(error, "not an IP address")) << error;
}

}  // namespace
}  // namespace hbainfo
