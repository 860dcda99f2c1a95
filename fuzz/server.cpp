// Entries for vorn-server's parsers of outside input (see entries.hpp).

#include <stdlib.h>
#include <sys/socket.h>

#include <chrono>
#include <memory>

#include "base/asio.hpp"
#include "base/context.hpp"
#include "fuzz/entries.hpp"
#include "fuzz/server_routes.hpp"
#include "server/http.hpp"

namespace vorn::fuzz {
namespace {

// One server for the life of the process, run on the fuzzer's own thread. Each input is one connection
// over a socket pair, so no input waits on another thread or on TCP, and what the server does between
// inputs (the relay's timers, a WebSocket still closing) runs while the next input is served.
struct Server {
  base::Context ctx;
  asio::io_context io{1};
  std::shared_ptr<server::HTTPServer> http;

  Server() {
    // Never accepts: the inputs' connections are handed to the server directly.
    asio::ip::tcp::acceptor acceptor(io, asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    auto s = server::HTTPServer::New(std::move(acceptor), NewRouter(), Setup().Serve);
    if (!s) std::abort();
    http = *s;
  }
  static Server& instance() {
    static auto* s = new Server;  // never destroyed: connections may still be open at exit
    return *s;
  }
};

// The client's side of one connection: all of data, the sending half closed, then everything the
// server says until it closes.
asio::awaitable<void> converse(asio::local::stream_protocol::socket& sock, base::ByteView data, bool& done) {
  auto [werr, wn] = co_await asio::async_write(sock, asio::buffer(data.data(), data.size()), base::nothrow);
  (void)wn;
  if (!werr) {
    boost::system::error_code ec;
    sock.shutdown(asio::socket_base::shutdown_send, ec);
    char buf[16384];
    for (;;) {
      auto [rerr, n] = co_await sock.async_read_some(asio::buffer(buf), base::nothrow);
      (void)n;
      if (rerr) break;
    }
  }
  done = true;
}

}  // namespace

void ServerHTTP(base::ByteView data) {
  auto& s = Server::instance();
  int sv[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, sv) != 0) std::abort();
  asio::ip::tcp::socket server(s.io);
  asio::local::stream_protocol::socket client(s.io);
  server.assign(asio::ip::tcp::v4(), sv[0]);
  client.assign(asio::local::stream_protocol(), sv[1]);
  bool done = false;
  s.ctx.Spawn(s.io.get_executor(), s.http->ServeConnection(std::move(server)));
  asio::co_spawn(s.io, converse(client, data, done), asio::detached);
  // Bounded as a peer's patience is; past it the client hangs up, and its side ends before the input
  // (which it reads from) goes.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
  while (!done && std::chrono::steady_clock::now() < deadline) s.io.run_one_until(deadline);
  if (!done) client.close();
  while (!done) s.io.run_one();
  if (s.io.stopped()) s.io.restart();
}

}  // namespace vorn::fuzz
