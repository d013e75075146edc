// The HTTP server of /metrics on Boost.Beast and Boost.Asio: one
// io_context on the serving thread, an acceptor, and a session per
// connection that reads a request head under a time-out, answers it and
// reads the next (or closes).
//
// <utility> must come before Boost.Asio with g++ 12 in C++20 (its
// awaitable.hpp uses std::exchange without including it).
#include <utility>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <exception>
#include <memory>
#include <optional>
#include <string>

#include "metrics_exposition.h"
#include "metrics_http.h"

namespace hbainfo {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;

namespace {

constexpr std::uint32_t kHeaderLimit = 8192;
// A GET carries no body; anything more is refused.
constexpr std::uint64_t kBodyLimit = 0;
constexpr const char* kMetricsPath = "/metrics";
constexpr const char* kServerName = "hbainfo";
constexpr auto kStopLook = std::chrono::milliseconds(100);

}  // namespace

// State shared by the acceptor and the sessions, which hold a plain reference to it and so must
// not outlive it.
struct MetricsHttpServer::Impl {
  Options options;
  Handler handler;
  // Sessions open; the serving thread alone. Before the io_context, which
  // ends the sessions still queued when it goes.
  std::size_t active = 0;
  // The hint 1 tells Asio that a single thread runs the context; the acceptor below is built on it
  // and therefore has to be declared after it.
  net::io_context io{1};
  tcp::acceptor acceptor{io};
  std::string bound;
  std::uint16_t port = 0;

  void Accept();
};

namespace {

// One connection. Each pending read or write holds a shared_ptr to the session in its completion
// handler, so the session lives as long as an operation is outstanding. When a handler returns
// without starting another, the last reference goes and the destructor frees the connection's
// place in the count.
class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(tcp::socket socket, MetricsHttpServer::Impl& server)
      : stream_(std::move(socket)), server_(server) {
    ++server_.active;
  }
  ~Session() { --server_.active; }

  void Read() {
    // A parser serves one message only, so each request gets a new one. buffer_ is kept, because
    // it may already hold the first bytes of the next request.
    parser_.emplace();
    parser_->header_limit(kHeaderLimit);
    parser_->body_limit(kBodyLimit);
    // The deadline covers the wait for the request as well as its arrival, so it also limits how
    // long a kept-alive connection may idle.
    stream_.expires_after(server_.options.requestTimeout);
    http::async_read(
        stream_, buffer_, *parser_,
        [self = shared_from_this()](beast::error_code ec, std::size_t) {
          self->OnRead(ec);
        });
  }

 private:
  void OnRead(beast::error_code ec) {
    if (ec == http::error::end_of_stream || ec == beast::error::timeout ||
        ec == net::error::operation_aborted ||
        ec == net::error::connection_reset || ec == net::error::eof) {
      Close();  // the client went, or sent nothing in time
      return;
    }
    if (ec) {
      // A head too large or not HTTP: answered, then closed.
      Answer(ec == http::error::header_limit
                 ? http::status::request_header_fields_too_large
                 : http::status::bad_request,
             "text/plain; charset=utf-8", "bad request\n", 11, true);
      return;
    }
    const auto& req = parser_->get();
    const bool keepAlive = req.keep_alive();
    std::string target(req.target());
    // Drops the query: "/metrics?x=1" becomes "/metrics". Without a '?' find gives npos and the
    // whole target stays.
    target = target.substr(0, target.find('?'));
    // The path is tested before the method, so a POST to another path gets 404 and not 405.
    if (target != kMetricsPath) {
      Answer(http::status::not_found, "text/plain; charset=utf-8",
             "not found: the metrics are at /metrics\n", req.version(),
             !keepAlive);
      return;
    }
    const bool head = req.method() == http::verb::head;
    if (req.method() != http::verb::get && !head) {
      allow_ = true;
      Answer(http::status::method_not_allowed, "text/plain; charset=utf-8",
             "method not allowed\n", req.version(), !keepAlive);
      return;
    }
    MetricsHttpServer::Reply reply;
    try {
      const beast::string_view accept = req[http::field::accept];
      // Runs on the serving thread, so other connections wait until the handler returns. A request
      // without an Accept header gives an empty value here, which selects the text format.
      reply = server_.handler(
          WantsOpenMetrics(std::string_view(accept.data(), accept.size())));
    } catch (const std::exception&) {
      Answer(http::status::internal_server_error, "text/plain; charset=utf-8",
             "the scrape failed\n", req.version(), !keepAlive);
      return;
    }
    head_ = head;
    Answer(http::status::ok, reply.contentType, std::move(reply.body),
           req.version(), !keepAlive);
  }

  void Answer(http::status status, const std::string& type, std::string body,
              unsigned version, bool close) {
    // The response is a member because async_write refers to it until the write completes; it is
    // cleared here so that no field of the previous answer remains.
    res_ = {};
    res_.version(version);
    res_.result(status);
    res_.set(http::field::server, kServerName);
    res_.set(http::field::content_type, type);
    if (allow_) res_.set(http::field::allow, "GET, HEAD");
    res_.keep_alive(!close);
    // Taken before the body is moved away. For HEAD the body stays empty while Content-Length
    // still gives the size a GET would have had, say 5000.
    const std::size_t length = body.size();
    if (!head_) res_.body() = std::move(body);
    res_.content_length(length);
    // Both flags describe one answer only and must be reset before the connection carries another
    // request.
    head_ = false;
    allow_ = false;
    stream_.expires_after(server_.options.requestTimeout);
    http::async_write(
        stream_, res_,
        [self = shared_from_this(), close](beast::error_code e, std::size_t) {
          if (e || close) {
            self->Close();
            return;
          }
          self->Read();
        });
  }

  void Close() {
    // The peer may already be gone, so errors from shutdown and close do not matter.
    beast::error_code ignored;
    stream_.socket().shutdown(tcp::socket::shutdown_both, ignored);
    stream_.socket().close(ignored);
  }

  beast::tcp_stream stream_;
  MetricsHttpServer::Impl& server_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::empty_body>> parser_;
  http::response<http::string_body> res_;
  bool head_ = false;
  bool allow_ = false;
};

}  // namespace

void MetricsHttpServer::Impl::Accept() {
  acceptor.async_accept([this](beast::error_code ec, tcp::socket socket) {
    // Closing the acceptor aborts the pending accept; returning here ends the chain of accepts.
    if (ec == net::error::operation_aborted) return;
    if (!ec) {
      // The Session constructor raises active before the next accept is started, so this test sees
      // every open session. With a limit of 16, a seventeenth connection is closed without an
      // answer.
      if (active >= options.maxConnections) {
        beast::error_code ignored;
        socket.close(ignored);
      } else {
        std::make_shared<Session>(std::move(socket), *this)->Read();
      }
    }
    Accept();
  });
}

bool HttpServerAvailable() { return true; }

MetricsHttpServer::MetricsHttpServer(std::unique_ptr<Impl> impl)
    : impl_(std::move(impl)) {}

// Defined here, where Impl is a complete type, as the unique_ptr needs to delete it.
MetricsHttpServer::~MetricsHttpServer() = default;

std::unique_ptr<MetricsHttpServer> MetricsHttpServer::Start(
    const Options& options, Handler handler, std::string* error) {
  auto impl = std::make_unique<Impl>();
  impl->options = options;
  impl->handler = std::move(handler);
  // An IPv6 host is put in brackets so that its colons do not run into the port: "::1" with 18140
  // is shown as "[::1]:18140".
  const std::string shown = (options.address.host.find(':') != std::string::npos
                                 ? "[" + options.address.host + "]"
                                 : options.address.host) +
                            ":" + std::to_string(options.address.port);
  beast::error_code ec;
  // Parses a literal address and resolves no names, so "localhost" is refused.
  const net::ip::address address =
      net::ip::make_address(options.address.host, ec);
  if (ec) {
    *error = "cannot listen on " + shown + ": not an IP address";
    return nullptr;
  }
  const tcp::endpoint endpoint(address, options.address.port);
  impl->acceptor.open(endpoint.protocol(), ec);
#ifndef _WIN32
  // A restarted exporter gets its port back while the old connections
  // linger. (Under Windows the same option would let a second server take
  // a port that one already listens on.)
  if (!ec) impl->acceptor.set_option(net::socket_base::reuse_address(true), ec);
#endif
  // Each step runs only if the one before succeeded, so ec keeps the first error for the message.
  if (!ec) impl->acceptor.bind(endpoint, ec);
  if (!ec) impl->acceptor.listen(net::socket_base::max_listen_connections, ec);
  if (ec) {
    *error = "cannot listen on " + shown + ": " + ec.message();
    return nullptr;
  }
  // Asks the socket rather than the options, since port 0 lets the system choose one.
  impl->port = impl->acceptor.local_endpoint(ec).port();
  impl->bound = (address.is_v6() ? "[" + options.address.host + "]"
                                 : options.address.host) +
                ":" + std::to_string(impl->port);
  // std::make_unique cannot reach the private constructor, hence the plain new.
  return std::unique_ptr<MetricsHttpServer>(
      new MetricsHttpServer(std::move(impl)));
}

std::string MetricsHttpServer::Bound() const { return impl_->bound; }

std::uint16_t MetricsHttpServer::port() const { return impl_->port; }

void MetricsHttpServer::Serve(const std::function<bool()>& stopRequested) {
  Impl& s = *impl_;
  net::steady_timer look(s.io);
  // onLook re-arms the timer with itself and captures look and itself by reference; both are
  // locals that have to stay alive until run() returns.
  std::function<void(beast::error_code)> onLook = [&](beast::error_code ec) {
    if (ec) return;
    // Checked on the serving thread, so a stop request waits for a running scrape and then up to
    // 100 ms more. An empty stopRequested is never called.
    if (stopRequested && stopRequested()) {
      beast::error_code ignored;
      s.acceptor.close(ignored);
      // Makes run() return without waiting for the reads and writes that open sessions still have
      // pending.
      s.io.stop();
      return;
    }
    look.expires_after(kStopLook);
    look.async_wait(onLook);
  };
  look.expires_after(kStopLook);
  look.async_wait(onLook);
  s.Accept();
  s.io.run();
  s.io.restart();
}

}  // namespace hbainfo
