#include "server/http.hpp"

#include <array>
#include <type_traits>
#include <unordered_map>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <fmt/format.h>

#include "server/http_request.hpp"
#include "server/websocket.hpp"

namespace vorn::server {

namespace beast = boost::beast;
namespace bhttp = beast::http;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using Clock = std::chrono::steady_clock;

namespace {

// What the handshake left: the stream our own frames run on from now on, without Beast's timers.
tcp::socket streamOf(websocket::stream<beast::tcp_stream>& ws) { return ws.next_layer().release_socket(); }
beast::ssl_stream<beast::tcp_stream> streamOf(websocket::stream<beast::ssl_stream<beast::tcp_stream>>& ws) {
  return std::move(ws.next_layer());
}

struct Deps {
  std::shared_ptr<const Router> router;
  ServeOptions opts;
};

// The connections being served, counted where they are accepted; a Slot gives its place back when the
// connection ends, WebSocket or not.
struct Counts {
  std::size_t open = 0;
  std::unordered_map<std::string, std::size_t> perClient;
  Clock::time_point lastRefusalLog{};
};

class Slot {
 public:
  Slot(std::shared_ptr<Counts> c, std::string client) : counts_(std::move(c)), client_(std::move(client)) {
    ++counts_->open;
    if (!client_.empty()) ++counts_->perClient[client_];
  }
  ~Slot() {
    --counts_->open;
    if (client_.empty()) return;
    auto it = counts_->perClient.find(client_);
    if (it != counts_->perClient.end() && --it->second == 0) counts_->perClient.erase(it);
  }
  Slot(const Slot&) = delete;
  Slot& operator=(const Slot&) = delete;

 private:
  std::shared_ptr<Counts> counts_;
  std::string client_;  // empty: not counted per client (a trusted proxy)
};

template <class Stream>
asio::awaitable<void> writeResponse(Stream& stream, const Request& req, Response& resp, bool keepAlive,
                                    bool tls, error_code& ec) {
  auto setCommon = [&](auto& msg) {
    msg.result(resp.Status);
    msg.keep_alive(keepAlive);
    msg.set(bhttp::field::cache_control, "no-store");
    msg.set("X-Content-Type-Options", "nosniff");
    // Served over TLS ourselves: browsers are to come back only that way.
    if (tls) msg.set(bhttp::field::strict_transport_security, "max-age=31536000");
    if (!resp.ContentType.empty()) msg.set(bhttp::field::content_type, resp.ContentType);
    for (const auto& [k, v] : resp.Headers) msg.set(k, v);
  };
  if (!resp.File.empty()) {
    bhttp::response<bhttp::file_body> msg;
    bhttp::file_body::value_type body;
    body.open(resp.File.c_str(), beast::file_mode::scan, ec);
    if (!ec) {
      msg.body() = std::move(body);
      setCommon(msg);
      msg.prepare_payload();
      if (req.Method == "HEAD") {
        bhttp::response_serializer<bhttp::file_body> sr(msg);
        std::tie(ec, std::ignore) = co_await bhttp::async_write_header(stream, sr, base::nothrow);
      } else {
        std::tie(ec, std::ignore) = co_await bhttp::async_write(stream, msg, base::nothrow);
      }
      co_return;
    }
    resp = Response::Error(404, "not_found", "no such file");
    ec = {};
  }
  bhttp::response<bhttp::string_body> msg;
  setCommon(msg);
  msg.body() = req.Method == "HEAD" ? std::string() : resp.Body;
  msg.prepare_payload();
  if (req.Method == "HEAD" && resp.Status != 304) msg.content_length(resp.Body.size());
  std::tie(ec, std::ignore) = co_await bhttp::async_write(stream, msg, base::nothrow);
}

template <class Stream>
asio::awaitable<void> serveStream(Stream stream, asio::ip::address peer, std::shared_ptr<Slot> slot,
                                  std::shared_ptr<const Deps> deps) {
  constexpr bool tls = !std::is_same_v<Stream, beast::tcp_stream>;
  beast::flat_buffer buf;
  for (bool first = true;; first = false) {
    RequestParser parser;
    LimitParser(parser, deps->opts);
    // One deadline for the whole request, so a client that trickles bytes is cut off; a shorter one for
    // the header of a connection's first request, so silent connections give their descriptors back soon.
    auto begin = Clock::now();
    beast::get_lowest_layer(stream).expires_after(
        first ? std::min(deps->opts.FirstRequestTimeout, deps->opts.ReadTimeout) : deps->opts.ReadTimeout);
    auto [rerr, n] = co_await bhttp::async_read_header(stream, buf, parser, base::nothrow);
    if (!rerr && !parser.is_done()) {
      beast::get_lowest_layer(stream).expires_at(begin + deps->opts.ReadTimeout);
      std::tie(rerr, n) = co_await bhttp::async_read(stream, buf, parser, base::nothrow);
    }
    auto start = Clock::now();
    auto took = [&] { return std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start); };
    if (rerr) {
      auto refusal = LimitRefusal(rerr);
      if (!refusal) break;
      Request r = TakeRequest(parser.get(), Unmapped(peer).to_string());
      error_code ec;
      beast::get_lowest_layer(stream).expires_after(deps->opts.ReadTimeout);
      co_await writeResponse(stream, r, *refusal, false, tls, ec);
      LogRequest(r.Method, r.Path, refusal->Status, took());
      break;
    }

    auto& msg = parser.get();
    bool keepAlive = msg.keep_alive();
    Request r = TakeRequest(msg, ClientOf(msg, peer, deps->opts.Trusted));
    auto answer = co_await deps->router->Answer(r);
    if (auto* up = std::get_if<Upgrade>(&answer)) {
      beast::get_lowest_layer(stream).expires_never();
      websocket::stream<Stream> ws(std::move(stream));
      ws.set_option(websocket::stream_base::timeout{deps->opts.ReadTimeout, up->Idle, false});
      auto [aerr] = co_await ws.async_accept(msg, base::nothrow);
      LogRequest(r.Method, r.Path, aerr ? 400 : 101, took());
      if (aerr) co_return;
      // The socket runs on in a task of its own, so this request's buffers and parser go now: an idle
      // relay connection holds only what the WebSocket needs. Bytes the client sent right behind its
      // request are the first of the socket's.
      auto early = buf.data();
      auto sock =
          NewWebSocket(streamOf(ws), std::string_view(static_cast<const char*>(early.data()), early.size()),
                       WebSocketLimits{up->ReadLimit, up->Idle}, std::move(slot));
      // Run takes no cancellation (it ends its socket itself when the service stops), so it needs no task
      // slot of the context: a frame, a signal and a callback less for every idle socket.
      asio::co_spawn(co_await asio::this_coro::executor, up->Run(std::move(sock)),
                     [](const std::exception_ptr& e) { LogIfThrew(e, "a WebSocket's task"); });
      co_return;
    }
    auto& resp = std::get<Response>(answer);
    error_code werr;
    beast::get_lowest_layer(stream).expires_after(deps->opts.ReadTimeout);
    co_await writeResponse(stream, r, resp, keepAlive, tls, werr);
    LogRequest(r.Method, r.Path, resp.Status, took());
    if (werr || !keepAlive) break;
  }
  error_code ec;
  beast::get_lowest_layer(stream).socket().shutdown(tcp::socket::shutdown_send, ec);
}

asio::awaitable<void> serveTLS(beast::ssl_stream<beast::tcp_stream> stream, asio::ip::address peer,
                               std::shared_ptr<Slot> slot, std::shared_ptr<const Deps> deps) {
  beast::get_lowest_layer(stream).expires_after(
      std::min(deps->opts.FirstRequestTimeout, deps->opts.ReadTimeout));
  auto [ec] = co_await stream.async_handshake(ssl::stream_base::server, base::nothrow);
  if (ec) co_return;
  co_await serveStream(std::move(stream), std::move(peer), std::move(slot), deps);
}

}  // namespace

struct HTTPServer::Impl {
  tcp::acceptor acceptor;
  std::shared_ptr<const Deps> deps;
  std::unique_ptr<ssl::context> tls;
  std::shared_ptr<Counts> counts = std::make_shared<Counts>();
};

HTTPServer::HTTPServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defined here because unique_ptr needs the complete Impl to delete it.
HTTPServer::~HTTPServer() = default;

// Loads the certificate and key up front, so a bad path or file fails here and not at the first
// connection. opts is moved into Deps last, after its paths have been read.
base::Result<std::shared_ptr<HTTPServer>> HTTPServer::New(tcp::acceptor acceptor,
                                                          std::shared_ptr<const Router> router,
                                                          ServeOptions opts) {
  auto impl = std::make_unique<Impl>(Impl{std::move(acceptor), nullptr, nullptr});
  if (!opts.TLSCert.empty()) {
    auto ctx = std::make_unique<ssl::context>(ssl::context::tls_server);
    ctx->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3 |
                     ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1);
    error_code ec;
    ctx->use_certificate_chain_file(opts.TLSCert, ec);
    if (ec) return base::Fail(fmt::format("tls certificate {}: {}", opts.TLSCert, ec.message()));
    ctx->use_private_key_file(opts.TLSKey, ssl::context::pem, ec);
    if (ec) return base::Fail(fmt::format("tls key {}: {}", opts.TLSKey, ec.message()));
    impl->tls = std::move(ctx);
  }
  impl->deps = std::make_shared<const Deps>(Deps{std::move(router), std::move(opts)});
  return std::shared_ptr<HTTPServer>(new HTTPServer(std::move(impl)));
}

asio::awaitable<void> HTTPServer::Serve(base::Context ctx) {
  auto self = shared_from_this();
  auto ex = co_await asio::this_coro::executor;
  while (!ctx.Done()) {
    auto [ec, sock] = co_await impl_->acceptor.async_accept(base::nothrow);
    if (ctx.Done()) break;
    if (ec) {
      // Out of descriptors and the like: wait a moment rather than spin.
      asio::steady_timer t(ex, std::chrono::milliseconds(100));
      co_await t.async_wait(base::nothrow);
      continue;
    }
    ctx.Spawn(ex, ServeConnection(std::move(sock)));
  }
  error_code ec;
  impl_->acceptor.close(ec);
}

asio::awaitable<void> HTTPServer::ServeConnection(tcp::socket sock) {
  auto self = shared_from_this();  // the TLS context outlives every connection
  error_code perr;
  auto ep = sock.remote_endpoint(perr);
  if (perr) co_return;  // gone before we looked
  auto peer = Unmapped(ep.address());
  const auto& opts = impl_->deps->opts;
  auto& counts = *impl_->counts;
  // A trusted proxy carries everyone's connections: only the overall cap applies to it.
  std::string key = opts.Trusted.Contains(peer) ? std::string() : peer.to_string();
  auto mine = key.empty() ? 0 : counts.perClient.contains(key) ? counts.perClient.at(key) : 0;
  if (counts.open >= opts.MaxConnections || (!key.empty() && mine >= opts.MaxConnectionsPerClient)) {
    // Closed at once, so one client's pile of sockets costs the others nothing; logged at most once a
    // minute, so that the log does not become the next thing to fill.
    if (auto now = Clock::now(); now - counts.lastRefusalLog >= std::chrono::minutes(1)) {
      counts.lastRefusalLog = now;
      Logf(fmt::format("refusing connections: {} open, {} from {} (caps {} and {} per client)", counts.open,
                       mine, peer.to_string(), opts.MaxConnections, opts.MaxConnectionsPerClient));
    }
    sock.close(perr);
    co_return;
  }
  auto slot = std::make_shared<Slot>(impl_->counts, key);
  sock.set_option(tcp::no_delay(true), perr);
  if (impl_->tls) {
    beast::ssl_stream<beast::tcp_stream> stream(beast::tcp_stream(std::move(sock)), *impl_->tls);
    co_await serveTLS(std::move(stream), peer, std::move(slot), impl_->deps);
  } else {
    co_await serveStream(beast::tcp_stream(std::move(sock)), peer, std::move(slot), impl_->deps);
  }
}

std::size_t HTTPServer::Open() const { return impl_->counts->open; }

}  // namespace vorn::server
