#include "relay/agent.hpp"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <map>
#include <optional>
#include <set>
#include <vector>

#include "base/quote.hpp"
#include "base/url.hpp"
#include "mux/daemon.hpp"
#include "mux/session.hpp"
#include "relay/announce.hpp"
#include "relay/pair.hpp"
#include "relay/pairing.hpp"
#include "relay/v1/link.hpp"
#include "relay/wire/v2/codec.hpp"

namespace vorn::relay {

namespace {

struct Viewer;

// One output stream of a session to one viewer. Stopped when the viewer's keys change or it goes; the
// stream then ends at its next chunk.
struct Stream {
  std::shared_ptr<mux::Session> session;
  std::shared_ptr<mux::Subscriber> sub;
  bool stopped = false;
};

// Whoever sessions stream to: the one phone of a version 1 link, or one phone peer of version 2.
struct Viewer {
  // The whole message carrying one chunk of output for the session with this id field; nothing while
  // no key is in force (never plain).
  std::function<std::optional<base::Bytes>(base::ByteView chunk, const SessionIDField& id)> frame;
  // Sessions whose stream runs under the current keys. Cleared when the keys change, and an id leaves
  // it when its stream was dropped for falling behind, so the next tick starts it again.
  std::set<std::string> streamed;
  std::vector<std::shared_ptr<Stream>> streams;  // the running ones
  bool ready = false;                            // keys in force
};

// A version 2 phone: its association and its streams.
struct Phone2 {
  std::shared_ptr<Viewer> viewer = std::make_shared<Viewer>();
  std::shared_ptr<Association> assoc;  // shared with the viewer's sealing
};

// State of one connection, shared by its read loop, its announce ticker and its streams.
struct Link {
  base::Context ctx;      // the agent's: its end drops the transport
  base::Context connCtx;  // ends when the connection's run returns; aborts the ticker and the streams
  asio::any_io_executor ex;
  std::shared_ptr<Conn> conn;
  std::shared_ptr<DaemonSource> source;
  Config cfg;
  // Version 1: one key for the connection, one viewer.
  std::shared_ptr<E2E> e2e;
  std::shared_ptr<Viewer> viewer;
  // Version 2: the daemon's identity, and an association per phone peer.
  std::optional<Identity> identity;
  std::map<PeerID2, Phone2> phones;
};

asio::awaitable<void> streamSession(std::shared_ptr<Link> link, std::shared_ptr<Viewer> v,
                                    std::shared_ptr<Stream> st) {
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
    if (!chunk || !v->ready) break;  // never plain: streams only start under a key
    auto msg = v->frame(*chunk, idField);
    if (!msg || link->ctx.Done()) break;
    auto sent = co_await link->conn->Send(Conn::MessageType::Binary, *msg);
    if (!sent || st->stopped) break;
  }
  st->session->Unsubscribe(st->sub);
  auto it = std::find(v->streams.begin(), v->streams.end(), st);
  if (it == v->streams.end()) co_return;  // stopped by a key change; the new stream owns the id
  v->streams.erase(it);
  if (fellBehind) v->streamed.erase(st->session->ID);
}

// Starts a stream for every open session the viewer has none of. Nothing streams before its keys.
void streamNew(const std::shared_ptr<Link>& link, const std::shared_ptr<Viewer>& v) {
  if (!v->ready || link->connCtx.Done()) return;
  for (const auto& info : link->source->Sessions()) {
    if (v->streamed.contains(info.ID)) continue;
    auto s = link->source->SessionByID(info.ID);
    if (!s || s->Closed()) continue;
    v->streamed.insert(info.ID);
    auto st = std::make_shared<Stream>();
    st->session = s;
    st->sub = mux::NewSubscriber(link->ex, mux::RelayQueueChunks, mux::SubscriberPolicy::Relay);
    // Subscribed here, in the same loop step as the test above, so the scrollback is the first chunk.
    s->Subscribe(st->sub);
    v->streams.push_back(st);
    link->connCtx.Spawn(link->ex, streamSession(link, v, st));
  }
}

// Stops every stream of the viewer; they start again, scrollback first, once it has keys.
void stopStreams(const std::shared_ptr<Viewer>& v) {
  auto old = std::move(v->streams);
  v->streams.clear();
  v->streamed.clear();
  for (const auto& st : old) {
    st->stopped = true;
    st->session->Unsubscribe(st->sub);  // wakes a stream waiting on an empty queue
  }
}

// New keys: every stream starts over, so the phone gets each scrollback sealed under its own keys.
void restartStreams(const std::shared_ptr<Link>& link, const std::shared_ptr<Viewer>& v) {
  stopStreams(v);
  streamNew(link, v);
}

std::string hostName() {
  char buf[256] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0) return "workstation";
  return buf;
}

// Version 2: the signed announce, to every phone.
asio::awaitable<base::Result<void>> sendAnnounce2(std::shared_ptr<Link> link) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::system_clock::now().time_since_epoch());
  auto json = AnnounceJSON(link->cfg.Workstation.empty() ? hostName() : link->cfg.Workstation,
                           AnnouncedSessions(link->source->Sessions()));
  auto body = BuildAnnounce2(*link->identity, static_cast<std::uint64_t>(ms.count()), json);
  if (!body) co_return std::unexpected(body.error());
  if (link->ctx.Done()) co_return std::unexpected(link->ctx.Err());
  co_return co_await link->conn->Send(Conn::MessageType::Binary, Envelope(0, *body));
}

asio::awaitable<base::Result<void>> announce(std::shared_ptr<Link> link) {
  if (link->identity) co_return co_await sendAnnounce2(link);
  co_return co_await sendAnnounce(link->ctx, link->conn, link->source, link->e2e);
}

asio::awaitable<void> send2(std::shared_ptr<Link> link, PeerID2 peer, base::Bytes body) {
  if (link->ctx.Done()) co_return;
  (void)co_await link->conn->Send(Conn::MessageType::Binary, Envelope(peer, body));
}

// The phones paired now; unreadable state pairs nobody.
std::vector<PairedPhone> pairedPhones(const Link& link) {
  auto st = LoadPairing(link.cfg.PairingDir);
  return st ? st->Phones : std::vector<PairedPhone>{};
}

void dropPhone(const std::shared_ptr<Link>& link, PeerID2 peer) {
  auto it = link->phones.find(peer);
  if (it == link->phones.end()) return;
  it->second.viewer->ready = false;
  stopStreams(it->second.viewer);
  link->phones.erase(it);
}

// A phone unpaired since its handshake loses its association at the next tick; the peers dropped.
std::vector<PeerID2> dropUnpaired(const std::shared_ptr<Link>& link) {
  if (link->phones.empty()) return {};
  auto paired = pairedPhones(*link);
  std::vector<PeerID2> gone;
  for (const auto& [peer, ph] : link->phones) {
    bool still = std::any_of(paired.begin(), paired.end(), [&](const PairedPhone& p) {
      return ph.assoc && p.PublicKey == ph.assoc->PeerIdentity();
    });
    if (!still) gone.push_back(peer);
  }
  for (auto peer : gone) dropPhone(link, peer);
  return gone;
}

void streamNewAll(const std::shared_ptr<Link>& link) {
  if (link->viewer) streamNew(link, link->viewer);
  for (auto& [peer, ph] : link->phones) streamNew(link, ph.viewer);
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
    if (link->identity) {
      // Told, so the phone stops typing into nothing and learns from its next hello why.
      for (auto peer : dropUnpaired(link)) co_await send2(link, peer, BuildEnd(EndReason::Unpaired));
      if (link->connCtx.Done()) co_return;
    }
    streamNewAll(link);
    co_await announce(link);  // a failure waits for the next
    if (link->connCtx.Done()) co_return;
  }
}

asio::awaitable<void> apply(std::shared_ptr<Link> link, InboundFrame frame) {
  auto s = link->source->SessionByID(frame.SessionID);
  if (!s || s->Closed()) co_return;
  if (frame.Kind == KindInput) {
    co_await s->Write(std::move(frame.Payload));
  } else if (frame.Kind == KindResize) {
    if (auto size = ReadResize(frame.Payload)) (void)s->Resize(size->first, size->second);
  }
}

asio::awaitable<void> handleBinary(std::shared_ptr<Link> link, base::ByteView msg) {
  auto frame = ReadBinaryFrame(msg, *link->e2e);
  if (!frame) co_return;
  co_await apply(link, std::move(*frame));
}

// Version 2: one enveloped message from the relay.
asio::awaitable<void> handle2(std::shared_ptr<Link> link, base::ByteView msg) {
  auto env = OpenEnvelope(msg);
  if (!env) co_return;
  const auto peer = env->Peer;
  const auto body = env->Body;
  if (peer == 0) {
    // From the relay itself: a phone's connection ended.
    if (body.size() == 1 + 8 && body[0] == BodyLeft) {
      PeerID2 left = 0;
      for (std::size_t i = 1; i < body.size(); ++i) left = left << 8 | body[i];
      dropPhone(link, left);
    }
    co_return;
  }
  if (body[0] == BodyHello) {
    auto paired = pairedPhones(*link);
    auto ans = Handshake2::AnswerHello(*link->identity, body, [&](const Key& k) {
      return std::any_of(paired.begin(), paired.end(),
                         [&](const PairedPhone& p) { return p.PublicKey == k; });
    });
    if (!ans) co_return;
    if (ans->Assoc) {
      dropPhone(link, peer);
      auto& ph = link->phones[peer];
      ph.assoc = std::make_shared<Association>(std::move(*ans->Assoc));
      ph.viewer->frame = [assoc = ph.assoc, peer](base::ByteView chunk,
                                                  const SessionIDField& id) -> std::optional<base::Bytes> {
        auto f = assoc->Seal(KindOutput, id, chunk);
        if (!f) return std::nullopt;
        return Envelope(peer, *f);
      };
      // The accept goes out before any output sealed under it.
      co_await send2(link, peer, std::move(ans->Body));
      auto it = link->phones.find(peer);
      if (it == link->phones.end() || link->connCtx.Done()) co_return;
      it->second.viewer->ready = true;
      restartStreams(link, it->second.viewer);
    } else {
      co_await send2(link, peer, std::move(ans->Body));
    }
    co_return;
  }
  if (body[0] == BodyPair) {
    // Offered to the pairing `vorn pair` holds open, if any; PAIRED goes back on this link.
    if (link->cfg.Pairing)
      link->cfg.Pairing->Offer(body, [weak = std::weak_ptr<Link>(link), peer](base::Bytes reply) {
        auto l = weak.lock();
        if (!l || l->connCtx.Done()) return;
        l->connCtx.Spawn(l->ex, send2(l, peer, std::move(reply)));
      });
    co_return;
  }
  if (body[0] == BodyFrame) {
    auto it = link->phones.find(peer);
    if (it == link->phones.end() || !it->second.assoc) co_return;
    auto frame = it->second.assoc->Open(body);
    if (!frame) {
      // Out of order, forged or misplaced: nothing more from this phone until it shakes hands again.
      auto why = it->second.assoc->EndedFor().value_or(EndReason::DidNotOpen);
      dropPhone(link, peer);
      co_await send2(link, peer, BuildEnd(why));
      co_return;
    }
    co_await apply(link, std::move(*frame));
  }
}

// The connection after the dial: first announce, streams, ticker, then reading until a read fails.
asio::awaitable<base::Result<void>> runLink(std::shared_ptr<Link> link) {
  if (auto sent = co_await announce(link); !sent) co_return base::Fail(sent.error());
  streamNewAll(link);
  link->connCtx.Spawn(link->ex, announceLoop(link));
  for (;;) {
    auto msg = co_await link->conn->Read();
    if (!msg) co_return base::Fail(msg.error());
    if (link->identity) {
      // Version 2 speaks binary only; text (a version 1 hello the relay slipped in) is ignored.
      if (msg->Type == Conn::MessageType::Binary) co_await handle2(link, msg->Data);
    } else if (msg->Type == Conn::MessageType::Text) {
      auto key = ReadClientHello(base::AsText(msg->Data));
      if (key && link->e2e->DeriveKey(*key)) {
        link->viewer->ready = true;
        restartStreams(link, link->viewer);
      }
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
  std::optional<Identity> identity;
  if (!cfg.PairingDir.empty()) {
    // Once a phone has been paired, version 2 only: a relay cannot talk the daemon down. An open
    // pairing asks for version 2 too, since the phone finds the daemon by its signed announce.
    auto st = LoadPairing(cfg.PairingDir);
    if (!st) co_return base::Fail(st.error().Context("pairing"));
    if (st->Version2Only || cfg.Version == "2") {
      auto id = LoadOrCreateIdentity(cfg.PairingDir);
      if (!id) co_return base::Fail(id.error().Context("identity"));
      identity = std::move(*id);
      cfg.Version = "2";
    }
  }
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
  link->cfg = cfg;
  link->identity = std::move(identity);
  if (!link->identity) {
    link->viewer = std::make_shared<Viewer>();
    link->viewer->frame = [e2e = link->e2e](base::ByteView chunk,
                                            const SessionIDField& id) -> std::optional<base::Bytes> {
      auto sealed = e2e->Encrypt(chunk);
      if (!sealed) return std::nullopt;
      return BuildOutputFrame(id, *sealed);
    };
  }

  auto result = co_await runLink(link);
  // A stopping daemon drops the link at once; otherwise the relay gets a proper close.
  if (ctx.Done()) link->conn->Drop();
  else (void)co_await link->conn->Close();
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

bool LoopbackRelay(std::string_view baseURL) {
  std::string host = base::HostOf(baseURL);
  // The whole host must be an address or the name localhost.
  boost::system::error_code ec;
  auto addr = asio::ip::make_address(host, ec);
  if (!ec) return addr.is_v4() ? (addr.to_v4().to_uint() >> 24) == 127 : addr.to_v6().is_loopback();
  return base::LowerASCII(host) == "localhost";
}

}  // namespace vorn::relay
