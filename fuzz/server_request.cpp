// The request half of vorn-server's connections (see entries.hpp).

#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/system/system_error.hpp>

#include <exception>
#include <optional>
#include <variant>

#include "fuzz/entries.hpp"
#include "fuzz/server_routes.hpp"
#include "server/http_request.hpp"

namespace vorn::fuzz {
namespace {

using boost::system::error_code;

// An input as the bytes of a connection that has sent them all and then closed.
class Sent {
 public:
  explicit Sent(base::ByteView data) : rest_(data) {}

  template <class Buffers>
  std::size_t read_some(const Buffers& b, error_code& ec) {
    if (rest_.empty()) {
      ec = asio::error::eof;
      return 0;
    }
    ec = {};
    auto n = asio::buffer_copy(b, asio::buffer(rest_.data(), rest_.size()));
    rest_ = rest_.subspan(n);
    return n;
  }
  template <class Buffers>
  std::size_t read_some(const Buffers& b) {
    error_code ec;
    auto n = read_some(b, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }

 private:
  base::ByteView rest_;
};

}  // namespace

void ServerRequest(base::ByteView data) {
  static asio::io_context io{1};
  // Routes of its own for each input: what one input leaves in them (a sign-in's code, its rate counts)
  // goes with it, so anything still allocated after an input is a leak.
  auto router = NewRouter();
  Sent conn(data);
  boost::beast::flat_buffer buf;
  for (;;) {
    server::RequestParser parser;
    server::LimitParser(parser, Setup().Serve);
    error_code rerr;
    boost::beast::http::read(conn, buf, parser, rerr);
    if (rerr) {
      // A refusal closes the connection; so does any other failure, with no answer.
      if (server::LimitRefusal(rerr)) (void)server::TakeRequest(parser.get(), "127.0.0.1");
      return;
    }
    auto& msg = parser.get();
    bool keepAlive = msg.keep_alive();
    static const auto peer = boost::asio::ip::make_address("127.0.0.1");
    auto r = server::TakeRequest(msg, server::ClientOf(msg, peer, Setup().Serve.Trusted));
    std::optional<std::variant<server::Response, server::Upgrade>> answer;
    asio::co_spawn(io, router->Answer(r), [&](std::exception_ptr e, auto a) {
      if (e) std::rethrow_exception(e);
      answer = std::move(a);
    });
    while (!answer) io.run_one();
    if (io.stopped()) io.restart();
    // The connection now belongs to a WebSocket, which server_http runs.
    if (std::holds_alternative<server::Upgrade>(*answer) || !keepAlive) return;
  }
}

}  // namespace vorn::fuzz
