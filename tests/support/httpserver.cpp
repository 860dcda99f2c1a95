/*
 * Answers HTTP requests over real loopback sockets, with coroutines run by one background thread.
 * acceptLoop starts a serve task for each connection; serve parses a request, hands it to Handle,
 * which records it and calls the handler, then sends head and body separately so that delays and
 * cut-off bodies can be staged. A handler runs on the server's thread, so one that blocks holds up
 * the other connections too.
 */
#include "support/httpserver.hpp"

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <fmt/format.h>

namespace vorn::testing {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
using asio::ip::tcp;
constexpr auto nothrow = asio::as_tuple(asio::use_awaitable);

asio::awaitable<void> pause(std::chrono::milliseconds d) {
  if (d.count() <= 0) co_return;
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(nothrow);
}

asio::awaitable<void> serve(tcp::socket sock, HttpServer* server) {
  // Outlives the loop body because a read may already take in bytes of the next request. The
  // parser is new each time, since one parser handles one message.
  beast::flat_buffer buf;
  for (;;) {
    beast::http::request_parser<beast::http::string_body> parser;
    parser.body_limit(64 << 20);
    auto [ec, n] = co_await beast::http::async_read(sock, buf, parser, nothrow);
    if (ec) co_return;
    auto& msg = parser.get();
    HttpRequest req;
    req.method = std::string(msg.method_string());
    req.target = std::string(msg.target());
    req.body = msg.body();
    for (const auto& f : msg) {
      std::string name(f.name_string());
      for (char& ch : name) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      req.headers[name] = std::string(f.value());
    }
    if (auto it = req.headers.find("content-type"); it != req.headers.end()) req.contentType = it->second;
    HttpReply reply = server->Handle(req);
    co_await pause(reply.delay);
    // With truncate set, a 5-byte body is announced as 1005 bytes, and the close below then cuts
    // the client off early.
    std::string head = fmt::format("HTTP/1.1 {} Status\r\nContent-Type: {}\r\nContent-Length: {}\r\n", reply.status,
                                   reply.contentType, reply.body.size() + (reply.truncate ? 1000 : 0));
    for (const auto& [k, v] : reply.headers) head += fmt::format("{}: {}\r\n", k, v);
    head += "\r\n";
    auto [werr, wn] = co_await asio::async_write(sock, asio::buffer(head), nothrow);
    if (werr) co_return;
    co_await pause(reply.bodyDelay);
    auto [berr, bn] = co_await asio::async_write(sock, asio::buffer(reply.body), nothrow);
    if (berr || reply.truncate || !msg.keep_alive()) {
      beast::error_code ignored;
      sock.shutdown(tcp::socket::shutdown_both, ignored);
      co_return;
    }
  }
}

asio::awaitable<void> acceptLoop(std::shared_ptr<tcp::acceptor> acc, HttpServer* server) {
  for (;;) {
    auto [ec, sock] = co_await acc->async_accept(nothrow);
    if (ec) co_return;
    asio::co_spawn(acc->get_executor(), serve(std::move(sock), server), asio::detached);
  }
}

}  // namespace

HttpServer::HttpServer(Handler handler) : handler_(std::move(handler)) {
  // Port 0 lets the kernel choose a free port. The socket already listens here, so clients can
  // connect before thread_ has run anything.
  auto acc = std::make_shared<tcp::acceptor>(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  port_ = acc->local_endpoint().port();
  asio::co_spawn(io_, acceptLoop(acc, this), asio::detached);
  thread_ = std::thread([this] { io_.run(); });
}

HttpServer::~HttpServer() {
  io_.stop();
  // The thread uses io_ and may be inside Handle, so it must end before the members go.
  thread_.join();
}

std::string HttpServer::URL() const { return fmt::format("http://127.0.0.1:{}", port_); }

std::vector<HttpRequest> HttpServer::Requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

HttpReply HttpServer::Handle(const HttpRequest& req) {
  {
    std::lock_guard lock(mu_);
    requests_.push_back(req);
  }
  // Called after the lock is released, so a handler may itself call Requests().
  return handler_(req);
}

HttpServer::Handler Routes(std::map<std::string, HttpReply> routes) {
  return [routes = std::move(routes)](const HttpRequest& req) {
    // Compares the whole target, query included: a route for /a does not answer /a?x=1.
    if (auto it = routes.find(req.target); it != routes.end()) return it->second;
    return HttpReply{404, "{\"error\":\"not_found\"}"};
  };
}

}  // namespace vorn::testing
