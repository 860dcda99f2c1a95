#include "relay/link.hpp"

#include <algorithm>

namespace vorn::relay {

Link::Link(Parts parts)
    : ctx_(parts.ctx),
      connCtx_(parts.ctx.WithCancel()),
      ex_(parts.ex),
      conn_(std::move(parts.conn)),
      source_(std::move(parts.source)),
      cfg_(std::move(parts.cfg)),
      wake_(ex_) {}

asio::awaitable<base::Result<void>> Link::Run(std::shared_ptr<Link> link) {
  std::weak_ptr<Link> weak = link;
  auto watch = link->source_->Watch([weak] {
    if (auto l = weak.lock()) l->sessionsChanged();
  });
  auto result = co_await link->serve();
  // A stopping daemon drops the link at once; otherwise the relay gets a proper close.
  if (link->ctx_.Done()) link->conn_->Drop();
  else (void)co_await link->conn_->Close();
  link->connCtx_.Cancel();
  link->leaveAll();  // the phones of this link are gone from every tab
  co_return result;
}

asio::awaitable<base::Result<void>> Link::serve() {
  if (auto sent = co_await announce(); !sent) co_return base::Fail(sent.error());
  streamNewAll();
  connCtx_.Spawn(ex_, announceLoop(shared_from_this()));
  for (;;) {
    auto msg = co_await conn_->Read();
    if (!msg) co_return base::Fail(msg.error());
    co_await handle(std::move(*msg));
  }
}

void Link::sessionsChanged() {
  sessionsChanged_ = true;
  wake_.cancel();
}

void Link::streamNewAll() {
  for (const auto& v : viewers()) streamNew(v);
}

// Announces on the heartbeat, and soon after the sessions change: a burst of changes (a script making
// ten tabs) costs one announce per AnnounceCoalesce.
asio::awaitable<void> Link::announceLoop(std::shared_ptr<Link> link) {
  co_await asio::this_coro::throw_if_cancelled(false);
  using Clock = asio::steady_timer::clock_type;
  auto heartbeat = Clock::now() + AnnouncePeriod;
  auto last = Clock::now();
  while (!link->connCtx_.Done()) {
    const auto due = link->sessionsChanged_ ? std::min(heartbeat, last + AnnounceCoalesce) : heartbeat;
    if (Clock::now() < due) {
      link->wake_.expires_at(due);
      co_await link->wake_.async_wait(base::nothrow);
      continue;  // due now, woken early by a change, or stopped: look again
    }
    if (due == heartbeat)
      while (heartbeat <= Clock::now()) heartbeat += AnnouncePeriod;
    link->sessionsChanged_ = false;
    last = Clock::now();
    co_await link->beforeAnnounce();
    if (link->connCtx_.Done()) break;
    link->prunePlaces();
    link->streamNewAll();
    (void)co_await link->announce();  // a failure waits for the next
  }
}

asio::awaitable<void> Link::streamSession(std::shared_ptr<Link> link, std::shared_ptr<Viewer> v,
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
    if (!msg || link->ctx_.Done()) break;
    auto sent = co_await link->conn_->Send(Conn::MessageType::Binary, *msg);
    if (!sent || st->stopped) break;
  }
  st->session->Unsubscribe(st->sub);
  auto it = std::find(v->streams.begin(), v->streams.end(), st);
  if (it == v->streams.end()) co_return;  // stopped by a key change; the new stream owns the id
  v->streams.erase(it);
  if (fellBehind) v->streamed.erase(st->session->ID);
}

void Link::streamNew(const std::shared_ptr<Viewer>& v) {
  if (!v->ready || connCtx_.Done()) return;
  for (const auto& info : source_->Sessions()) {
    if (v->streamed.contains(info.ID)) continue;
    auto s = source_->SessionByID(info.ID);
    if (!s || s->Closed()) continue;
    v->streamed.insert(info.ID);
    auto st = std::make_shared<Stream>();
    st->session = s;
    st->sub = mux::NewSubscriber(ex_, mux::RelayQueueChunks, mux::SubscriberPolicy::Relay);
    // Subscribed here, in the same loop step as the test above, so the scrollback is the first chunk.
    s->Subscribe(st->sub);
    v->streams.push_back(st);
    connCtx_.Spawn(ex_, streamSession(shared_from_this(), v, st));
  }
}

void Link::stopStreams(const std::shared_ptr<Viewer>& v) {
  auto old = std::move(v->streams);
  v->streams.clear();
  v->streamed.clear();
  for (const auto& st : old) {
    st->stopped = true;
    st->session->Unsubscribe(st->sub);  // wakes a stream waiting on an empty queue
  }
}

void Link::restartStreams(const std::shared_ptr<Viewer>& v) {
  stopStreams(v);
  streamNew(v);
}

mux::DeviceID Link::placeOf(std::uint64_t phone, const std::shared_ptr<mux::Session>& s) {
  auto& p = places_[{phone, s->ID}];
  if (p.dev == 0 || p.session.lock() != s) p = Place{s, s->Join(mux::DeviceKind::Phone)};
  return p.dev;
}

asio::awaitable<void> Link::apply(InboundFrame frame, std::uint64_t phone) {
  auto s = source_->SessionByID(frame.SessionID);
  if (!s || s->Closed()) co_return;
  const auto dev = placeOf(phone, s);
  if (frame.Kind == KindInput) {
    s->TypedBy(dev);  // typing takes the size, as tmux's "latest" does
    co_await s->Write(std::move(frame.Payload));
  } else if (frame.Kind == KindResize) {
    auto size = ReadResize(frame.Payload);
    if (!size || size->first == 0 || size->second == 0) co_return;
    s->ReportSize(dev, size->first, size->second);
    if (frame.Payload.size() > 4 && (frame.Payload[4] & ResizeTake)) s->TakeSize(dev);
  }
}

void Link::phoneViews(std::uint64_t phone, const std::string& sessionID) {
  auto s = source_->SessionByID(sessionID);
  if (s && s->Closed()) s = nullptr;
  auto before = viewing_.find(phone);
  if (before != viewing_.end()) {
    if (s && before->second == s->ID) return;
    if (auto p = places_.find({phone, before->second}); p != places_.end())
      if (auto was = p->second.session.lock()) was->Viewing(p->second.dev, false);
    viewing_.erase(before);
  }
  if (!s) return;
  viewing_[phone] = s->ID;
  s->Viewing(placeOf(phone, s), true);
}

void Link::phoneLeft(std::uint64_t phone) {
  viewing_.erase(phone);
  for (auto it = places_.lower_bound({phone, std::string()});
       it != places_.end() && it->first.first == phone;) {
    if (auto s = it->second.session.lock()) s->Leave(it->second.dev);
    it = places_.erase(it);
  }
}

void Link::leaveAll() {
  viewing_.clear();
  for (const auto& [key, p] : std::exchange(places_, {}))
    if (auto s = p.session.lock()) s->Leave(p.dev);
}

void Link::prunePlaces() {
  std::erase_if(places_, [](const auto& kv) {
    auto s = kv.second.session.lock();
    return !s || s->Closed();
  });
}

std::vector<std::string> Link::sizedBy(std::uint64_t phone) const {
  std::vector<std::string> ids;
  for (auto it = places_.lower_bound({phone, std::string()}); it != places_.end() && it->first.first == phone;
       ++it) {
    auto s = it->second.session.lock();
    if (s && !s->Closed() && s->Devices().Owner() == it->second.dev) ids.push_back(it->first.second);
  }
  return ids;
}

asio::awaitable<base::Result<void>> Link::sendBinary(base::Bytes msg) {
  if (ctx_.Done()) co_return std::unexpected(ctx_.Err());
  co_return co_await conn_->Send(Conn::MessageType::Binary, msg);
}

}  // namespace vorn::relay
