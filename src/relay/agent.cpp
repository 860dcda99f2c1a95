#include "relay/agent.hpp"

#include <algorithm>
#include <cctype>
#include <set>
#include <vector>


#include "base/quote.hpp"
#include "mux/daemon.hpp"
#include "mux/session.hpp"

namespace vorn::relay {

namespace {

// One output stream of a session on one connection. The read loop stops it when a new key comes
// into force; the stream then ends at its next chunk.
struct Stream {
  std::shared_ptr<mux::Session> session;
  std::shared_ptr<mux::Subscriber> sub;
  bool stopped = false;
};

// State of one connection, shared by its read loop, its announce ticker and its streams.
struct Link {
  base::Context ctx;      // the agent's: its end drops the transport
  base::Context connCtx;  // ends when the connection's run returns; aborts the ticker and the streams
  asio::any_io_executor ex;
  std::shared_ptr<Conn> conn;
  std::shared_ptr<E2E> e2e;
  std::shared_ptr<DaemonSource> source;
  // Sessions whose stream runs under the current key. Cleared when the key changes, and an id leaves
  // it when its stream was dropped for falling behind, so the next tick starts it again.
  std::set<std::string> streamed;
  std::vector<std::shared_ptr<Stream>> streams;  // the running ones
};

asio::awaitable<void> streamSession(std::shared_ptr<Link> link, std::shared_ptr<Stream> st) {
  co_await asio::this_coro::throw_if_cancelled(false);
  const auto idField = MakeSessionIDField(st->session->ID);
  bool fellBehind = false;
  for (;;) {
    auto [ec, chunk] = co_await st->sub->Receive();
    if (st->stopped) break;
    if (ec) {
      // A relay queue is closed either by the session's end or for being full; only the latter resumes.
      fellBehind = ec == asio::experimental::error::channel_closed && !st->session->Closed();
      break;
    }
    if (!chunk || !link->e2e->Ready()) break;  // never plain: streams only start under a key
    auto sealed = link->e2e->Encrypt(*chunk);
    if (!sealed) break;
    auto sent = co_await SendOutput(link->ctx, link->conn, *sealed, idField);
    if (!sent) break;
  }
  st->session->Unsubscribe(st->sub);
  auto it = std::find(link->streams.begin(), link->streams.end(), st);
  if (it == link->streams.end()) co_return;  // stopped by a key change; the new stream owns the id
  link->streams.erase(it);
  if (fellBehind) link->streamed.erase(st->session->ID);
}

// Starts a stream for every open session that has none. Nothing streams before the phone's key.
void streamNew(const std::shared_ptr<Link>& link) {
  if (!link->e2e->Ready() || link->connCtx.Done()) return;
  for (const auto& info : link->source->Sessions()) {
    if (link->streamed.contains(info.ID)) continue;
    auto s = link->source->SessionByID(info.ID);
    if (!s || s->Closed()) continue;
    link->streamed.insert(info.ID);
    auto st = std::make_shared<Stream>();
    st->session = s;
    st->sub = mux::NewSubscriber(link->ex, mux::RelayQueueChunks, mux::SubscriberPolicy::Relay);
    // Subscribed here, in the same loop step as the test above, so the scrollback is the first chunk.
    s->Subscribe(st->sub);
    link->streams.push_back(st);
    link->connCtx.Spawn(link->ex, streamSession(link, st));
  }
}

// A new key: every stream starts over, so the phone gets each scrollback sealed under its own key.
void restartStreams(const std::shared_ptr<Link>& link) {
  auto old = std::move(link->streams);
  link->streams.clear();
  link->streamed.clear();
  for (const auto& st : old) {
    st->stopped = true;
    st->session->Unsubscribe(st->sub);  // wakes a stream waiting on an empty queue
  }
  streamNew(link);
}

asio::awaitable<void> announceLoop(std::shared_ptr<Link> link) {
  co_await asio::this_coro::throw_if_cancelled(false);
  asio::steady_timer ticker(link->ex);
  auto next = asio::steady_timer::clock_type::now();
  for (;;) {
    next += AnnouncePeriod;
    ticker.expires_at(next);
    auto [ec] = co_await ticker.async_wait(base::nothrow);
    if (ec || link->connCtx.Done()) co_return;
    streamNew(link);
    co_await sendAnnounce(link->ctx, link->conn, link->source, link->e2e);  // a failure waits for the next
    if (link->connCtx.Done()) co_return;
  }
}

asio::awaitable<void> handleBinary(std::shared_ptr<Link> link, base::ByteView msg) {
  auto frame = ReadBinaryFrame(msg, *link->e2e);
  if (!frame) co_return;
  auto s = link->source->SessionByID(frame->SessionID);
  if (!s || s->Closed()) co_return;
  if (frame->Kind == KindInput) {
    co_await s->Write(std::move(frame->Payload));
  } else if (frame->Kind == KindResize) {
    if (auto size = ReadResize(frame->Payload)) (void)s->Resize(size->first, size->second);
  }
}

// The connection after the dial: first announce, streams, ticker, then reading until a read fails.
asio::awaitable<base::Result<void>> runLink(std::shared_ptr<Link> link) {
  if (auto sent = co_await sendAnnounce(link->ctx, link->conn, link->source, link->e2e); !sent)
    co_return base::Fail(sent.error());
  streamNew(link);
  link->connCtx.Spawn(link->ex, announceLoop(link));
  for (;;) {
    auto msg = co_await link->conn->Read();
    if (!msg) co_return base::Fail(msg.error());
    if (msg->Type == Conn::MessageType::Text) {
      auto key = ReadClientHello(base::AsText(msg->Data));
      if (key && link->e2e->DeriveKey(*key)) restartStreams(link);
    } else {
      co_await handleBinary(link, msg->Data);
    }
  }
}

class registrySource final : public DaemonSource {
 public:
  explicit registrySource(std::shared_ptr<mux::Daemon> d) : d_(std::move(d)) {}
  std::shared_ptr<mux::Session> SessionByID(const std::string& id) override { return d_->SessionByID(id); }
  std::vector<mux::SessionInfo> Sessions() override { return d_->Sessions(); }

 private:
  std::shared_ptr<mux::Daemon> d_;
};

}  // namespace

std::chrono::seconds NextBackoff(std::chrono::seconds delay) { return std::min(delay * 2, MaxBackoff); }

asio::awaitable<base::Result<void>> RunAgent(base::Context ctx, std::shared_ptr<DaemonSource> source,
                                             Config cfg, std::function<void()> onConnected) {
  co_await asio::this_coro::throw_if_cancelled(false);
  auto e2e = NewE2E();
  if (!e2e) co_return base::Fail(e2e.error().Context("e2e init"));
  auto url = cfg.wsURL();
  if (!url) co_return base::Fail(url.error());
  auto conn = co_await Conn::Dial(ctx, *url);
  if (!conn) co_return base::Fail(conn.error().Context("dial relay"));
  if (onConnected) onConnected();

  auto link = std::make_shared<Link>();
  link->ctx = ctx;
  link->connCtx = ctx.WithCancel();
  link->ex = co_await asio::this_coro::executor;
  link->conn = *conn;
  link->e2e = *e2e;
  link->source = std::move(source);

  auto result = co_await runLink(link);
  // A stopping daemon drops the link at once; otherwise the relay gets a proper close.
  if (ctx.Done())
    link->conn->Drop();
  else
    (void)co_await link->conn->Close();
  link->connCtx.Cancel();
  co_return result;
}

asio::awaitable<void> RunAgentWithBackoff(base::Context ctx, std::shared_ptr<DaemonSource> source,
                                          Config cfg) {
  co_await asio::this_coro::throw_if_cancelled(false);
  auto ex = co_await asio::this_coro::executor;
  auto delay = FirstBackoff;
  for (;;) {
    (void)co_await RunAgent(ctx, source, cfg);  // the agent retries rather than reports
    if (ctx.Done()) co_return;
    auto timer = std::make_shared<asio::steady_timer>(ex, delay);
    auto id = ctx.OnCancel([timer, ex] { asio::post(ex, [timer] { timer->cancel(); }); });
    co_await timer->async_wait(base::nothrow);
    ctx.RemoveCallback(id);
    if (ctx.Done()) co_return;
    delay = NextBackoff(delay);  // never reset: a flapping relay is not hammered
  }
}

std::shared_ptr<DaemonSource> SourceOf(std::shared_ptr<mux::Daemon> daemon) {
  return std::make_shared<registrySource>(std::move(daemon));
}

namespace {

// The host of a URL's authority, brackets removed; empty when there is none. Read from the text itself:
// the URL parser of Boost 1.81 takes "127.0.0.1.example.com" for the address 127.0.0.1.
std::string hostOf(std::string_view url) {
  auto scheme = url.find("://");
  if (scheme == std::string_view::npos || scheme == 0) return {};
  auto start = scheme + 3;
  auto end = url.find_first_of("/?#", start);
  auto authority = url.substr(start, end == std::string_view::npos ? url.npos : end - start);
  if (auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  if (authority.starts_with('[')) {
    auto close = authority.find(']');
    return close == std::string_view::npos ? std::string() : std::string(authority.substr(1, close - 1));
  }
  return std::string(authority.substr(0, authority.rfind(':')));
}

}  // namespace

bool LoopbackRelay(std::string_view baseURL) {
  std::string host = hostOf(baseURL);
  // The whole host must be an address or the name localhost.
  boost::system::error_code ec;
  auto addr = asio::ip::make_address(host, ec);
  if (!ec) return addr.is_v4() ? (addr.to_v4().to_uint() >> 24) == 127 : addr.to_v6().is_loopback();
  return base::LowerASCII(host) == "localhost";
}

std::string RedactedURL(std::string_view url) {
  std::string out(url);
  auto scheme = url.find("://");
  if (scheme == std::string_view::npos) return out;
  auto start = scheme + 3;
  auto end = url.find_first_of("/?#", start);
  if (end == std::string_view::npos) end = url.size();
  auto authority = url.substr(start, end - start);
  auto at = authority.rfind('@');
  if (at == std::string_view::npos) return out;
  auto colon = authority.find(':');
  if (colon == std::string_view::npos || colon > at) return out;
  return std::string(url.substr(0, start + colon + 1)) + "xxxxx" + std::string(url.substr(start + at));
}

}  // namespace vorn::relay
