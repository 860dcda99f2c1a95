/*
 * Runs a client WebSocket on Asio coroutines over plain TCP or over TLS, with the URL's scheme
 * choosing which. Dial resolves, connects, does the TLS handshake for wss, configures the stream
 * and makes the WebSocket handshake, then hands out the shared Conn that the other calls work on.
 * Writers take turns through a one-slot channel, and Close takes the same slot before sending its
 * close frame. Cancelling the dialling context leads to Drop, which sets a shared flag and closes
 * the socket; coroutines test that flag again after waiting, since they may resume on a transport
 * that is gone.
 */
#include "relay/ws.hpp"

#include <algorithm>
#include <cctype>
#include <optional>
#include <variant>

#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http/field.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>
#include <openssl/ssl.h>

#include "base/quote.hpp"
#include "base/url.hpp"

namespace vorn::relay {

namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace {

using PlainWs = websocket::stream<beast::tcp_stream>;
using TlsWs = websocket::stream<beast::ssl_stream<beast::tcp_stream>>;
// A one-slot channel used as a FIFO lock over the write side: Beast allows one write at a time.
using WriteLock = asio::experimental::channel<void(error_code)>;

// Large enough that a masked message of output or an announce goes out in one write.
constexpr std::size_t kWriteBuffer = 1 << 17;

// Must run before the WebSocket handshake: the decorator edits the upgrade request, and
// compression is negotiated in it.
template <class WS>
void configure(WS& ws) {
  // No handshake limit, no idle limit and no keep-alive pings, so a quiet connection stays up
  // until the context or a caller ends it. Close replaces these values with its own limit.
  ws.set_option(
      websocket::stream_base::timeout{websocket::stream_base::none(), websocket::stream_base::none(), false});
  // Only the standard handshake headers: the token travels in the query, never in a header.
  ws.set_option(websocket::stream_base::decorator(
      [](websocket::request_type& req) { req.erase(beast::http::field::user_agent); }));
  ws.set_option(websocket::permessage_deflate{});  // offers no compression
  ws.read_message_max(Conn::MaxMessage);
  // One message goes out as one frame instead of being split at the write buffer's size.
  ws.auto_fragment(false);
  ws.write_buffer_bytes(kWriteBuffer);
}

}  // namespace

// The constructor makes exactly one of plainWs and tlsWs, and neither is replaced later; visit and
// lowest rely on that.
struct Conn::Impl {
  Impl(const asio::any_io_executor& ex, bool tls) : resolver(ex), wlock(ex, 1) {
    if (tls) {
      sslctx.emplace(ssl::context::tls_client);
      tlsWs = std::make_unique<TlsWs>(ex, *sslctx);
    } else {
      plainWs = std::make_unique<PlainWs>(ex);
    }
  }

  // f is instantiated for both stream types and must return the same type for each, because the
  // return type is deduced from both branches.
  template <class F>
  decltype(auto) visit(F&& f) {
    if (plainWs) return f(*plainWs);
    return f(*tlsWs);
  }
  beast::tcp_stream& lowest() {
    return plainWs ? beast::get_lowest_layer(*plainWs) : beast::get_lowest_layer(*tlsWs);
  }
  bool isOpen() {
    return visit([](auto& ws) { return ws.is_open(); });
  }

  std::optional<ssl::context> sslctx;  // outlives the TLS stream that refers to it
  tcp::resolver resolver;
  std::unique_ptr<PlainWs> plainWs;
  std::unique_ptr<TlsWs> tlsWs;
  WriteLock wlock;
  // Goes from false to true once, in Drop, and is never cleared.
  bool dropped = false;
};

Conn::Conn(base::Context ctx, std::unique_ptr<Impl> impl) : ctx_(std::move(ctx)), impl_(std::move(impl)) {}

Conn::~Conn() { ctx_.RemoveCallback(cancelId_); }

namespace {

bool isIPAddress(const std::string& host) {
  error_code ec;
  asio::ip::make_address(host, ec);
  return !ec;
}

}  // namespace

asio::awaitable<base::Result<std::shared_ptr<Conn>>> Conn::Dial(base::Context ctx, std::string url) {
  auto ex = co_await asio::this_coro::executor;
  if (ctx.Done()) co_return std::unexpected(ctx.Err());

  bool masked = false;
  const std::string text = base::ParsableURI(url, masked);  // parsed views it
  auto parsed = boost::urls::parse_uri(text);
  if (!parsed) co_return base::Fail(fmt::format("parse url: {}", parsed.error().message()));
  auto scheme = base::LowerASCII(parsed->scheme());
  if (scheme != "ws" && scheme != "wss")
    co_return base::Fail(fmt::format("unexpected url scheme: {}", base::Quote(scheme)));
  bool tls = scheme == "wss";
  std::string host = parsed->host_address();
  if (!parsed->has_authority() || host.empty()) co_return base::Fail("url has no host");
  std::string port = parsed->has_port() ? std::string(parsed->port()) : (tls ? "443" : "80");
  std::string hostHeader(base::HostAndPortOf(url));
  std::string target = parsed->encoded_path().empty() ? "/" : std::string(parsed->encoded_path());
  if (parsed->has_query()) target += "?" + std::string(parsed->encoded_query());

  // Until the final co_return this frame holds the lasting reference, so an early return destroys
  // the half-made connection and its socket.
  std::shared_ptr<Conn> conn;
  try {
    conn.reset(new Conn(ctx, std::make_unique<Impl>(ex, tls)));
  } catch (const std::exception& e) {
    co_return base::Fail(fmt::format("tls setup: {}", e.what()));
  }
  // The callback holds a weak pointer so that a long-lived context does not keep the connection
  // alive. It posts to the executor because the cancelling thread may not be the one that runs the
  // connection.
  std::weak_ptr<Conn> weak = conn;
  conn->cancelId_ = ctx.OnCancel([weak, ex] {
    asio::post(ex, [weak] {
      if (auto c = weak.lock()) c->Drop();
    });
  });
  auto& impl = *conn->impl_;
  // Each step checks for a drop that landed between two operations, where nothing was there to abort.
  auto stopped = [&]() -> std::optional<base::Error> {
    if (impl.dropped || ctx.Done())
      return ctx.Done() ? ctx.Err() : base::Error("websocket: connection dropped");
    return std::nullopt;
  };

  auto [rerr, endpoints] = co_await impl.resolver.async_resolve(host, port, base::nothrow);
  // Tested before the operation's own error, so a cancelled dial reports the context's error and
  // not the aborted operation it caused. The later steps do the same.
  if (auto s = stopped()) co_return std::unexpected(*s);
  if (rerr) co_return base::Fail(fmt::format("resolve {}: {}", host, rerr.message()));

  auto [cerr, ep] = co_await impl.lowest().async_connect(endpoints, base::nothrow);
  if (auto s = stopped()) co_return std::unexpected(*s);
  if (cerr) co_return base::Fail(fmt::format("connect {}: {}", hostHeader, cerr.message()));
  error_code nerr;
  // Turns off Nagle's delay for small messages. A failure here is ignored, since the connection
  // works without the option.
  impl.lowest().socket().set_option(tcp::no_delay(true), nerr);

  if (tls) {
    auto& stream = impl.tlsWs->next_layer();
    error_code verr;
    impl.sslctx->set_default_verify_paths(verr);  // SSL_CERT_FILE and SSL_CERT_DIR are honoured here
    if (verr) co_return base::Fail(fmt::format("tls setup: {}", verr.message()));
    stream.set_verify_mode(ssl::verify_peer);
    // Checks the certificate against the host taken from the URL, on top of the chain check that
    // verify_peer asks for.
    stream.set_verify_callback(ssl::host_name_verification(host));
    // Server name indication carries names only, never an address literal.
    if (!isIPAddress(host) && !SSL_set_tlsext_host_name(stream.native_handle(), host.c_str()))
      co_return base::Fail("tls setup: cannot set server name");
    auto [herr] = co_await stream.async_handshake(ssl::stream_base::client, base::nothrow);
    if (auto s = stopped()) co_return std::unexpected(*s);
    if (herr) co_return base::Fail(fmt::format("tls handshake: {}", herr.message()));
  }

  auto [werr] = co_await impl.visit([&](auto& ws) {
    configure(ws);
    return ws.async_handshake(hostHeader, target, base::nothrow);
  });
  if (auto s = stopped()) co_return std::unexpected(*s);
  if (werr) co_return base::Fail(fmt::format("websocket handshake: {}", werr.message()));
  co_return conn;
}

asio::awaitable<base::Result<Conn::Message>> Conn::Read() {
  // Keeps the connection alive while the coroutine is suspended, even if the caller lets go of its
  // own reference.
  auto self = shared_from_this();
  if (impl_->dropped)
    co_return std::unexpected(ctx_.Done() ? ctx_.Err() : base::Error("websocket: connection dropped"));
  beast::flat_buffer buf;
  auto [ec, n] = co_await impl_->visit([&](auto& ws) { return ws.async_read(buf, base::nothrow); });
  if (ec) {
    if (ctx_.Done()) co_return std::unexpected(ctx_.Err());
    if (ec == websocket::error::closed)
      co_return base::Fail(fmt::format("websocket: closed by peer with status {}", PeerCloseCode()));
    co_return base::Fail(fmt::format("websocket read: {}", ec.message()));
  }
  Message m;
  // got_text describes the latest message read, so it is taken before another read can begin.
  m.Type = impl_->visit([](auto& ws) { return ws.got_text(); }) ? MessageType::Text : MessageType::Binary;
  auto data = buf.cdata();
  auto* p = static_cast<const std::uint8_t*>(data.data());
  m.Data.assign(p, p + data.size());
  co_return m;
}

asio::awaitable<base::Result<void>> Conn::Send(MessageType type, base::ByteView data) {
  auto self = shared_from_this();
  auto gone = [&] {
    return std::unexpected(ctx_.Done() ? ctx_.Err() : base::Error("websocket: connection closed"));
  };
  if (impl_->dropped || ctx_.Done()) co_return gone();
  // Filling the slot takes the lock: the first sender passes at once, later ones wait in order
  // until the holder empties it.
  auto [lerr] = co_await impl_->wlock.async_send(error_code{}, base::nothrow);
  // The slot is not emptied on this path; Drop has closed the channel, so later senders fail
  // instead of waiting for it.
  if (lerr || impl_->dropped) co_return gone();
  auto [ec, n] = co_await impl_->visit([&](auto& ws) {
    // The text flag belongs to the stream, not to the message, so it is set while the lock is
    // held.
    ws.text(type == MessageType::Text);
    return ws.async_write(asio::buffer(data.data(), data.size()), base::nothrow);
  });
  // Emptying the slot lets the next sender in. It comes before the error check so that a failed
  // write gives the lock back too.
  impl_->wlock.try_receive([](error_code) {});
  if (ec) {
    if (impl_->dropped || ctx_.Done()) co_return gone();
    co_return base::Fail(fmt::format("websocket write: {}", ec.message()));
  }
  co_return base::Result<void>{};
}

asio::awaitable<base::Result<void>> Conn::Close() {
  using namespace asio::experimental::awaitable_operators;
  auto self = shared_from_this();
  if (impl_->dropped || !impl_->isOpen()) {
    Drop();
    co_return base::Result<void>{};
  }
  // The close frame waits its turn behind messages already being written, but only so long.
  asio::steady_timer limit(co_await asio::this_coro::executor, CloseWriteLimit);
  // Whichever finishes first cancels the other: index 0 means the slot was taken, index 1 that
  // CloseWriteLimit ran out.
  auto got =
      co_await (impl_->wlock.async_send(error_code{}, base::nothrow) || limit.async_wait(base::nothrow));
  // The index is tested first because reading alternative 0 when the timer won would throw.
  if (got.index() != 0 || std::get<0>(std::get<0>(got)) || impl_->dropped) {
    Drop();
    co_return base::Fail("websocket close: timed out");
  }
  // The stream may have closed during the wait, for instance when a reader answered the peer's
  // close, and then there is no close frame left to send.
  if (!impl_->isOpen()) {
    impl_->wlock.try_receive([](error_code) {});
    Drop();
    co_return base::Result<void>{};
  }
  // Beast's closing-handshake timer bounds the frame's write and the wait for the peer's answer.
  auto [ec] = co_await impl_->visit([&](auto& ws) {
    ws.set_option(websocket::stream_base::timeout{CloseWaitLimit, websocket::stream_base::none(), false});
    return ws.async_close(websocket::close_code::normal, base::nothrow);
  });
  impl_->wlock.try_receive([](error_code) {});
  Drop();
  if (ec) co_return base::Fail(fmt::format("websocket close: {}", ec.message()));
  co_return base::Result<void>{};
}

// The flag is set before anything is cancelled, so coroutines woken by the steps below find it
// set. Cancelling the channel fails the senders already waiting, and closing it fails those that
// come later.
void Conn::Drop() {
  if (impl_->dropped) return;
  impl_->dropped = true;
  impl_->resolver.cancel();
  impl_->lowest().close();
  impl_->wlock.cancel();
  impl_->wlock.close();
}

int Conn::PeerCloseCode() const {
  return impl_->visit([](auto& ws) { return static_cast<int>(ws.reason().code); });
}

}  // namespace vorn::relay
