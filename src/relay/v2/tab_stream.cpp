#include "relay/v2/tab_stream.hpp"

#include <algorithm>

#include "mux/session.hpp"

namespace vorn::relay::v2 {

namespace {

// Questions kept per phone: an honest phone has one open, and more would only cost memory.
constexpr std::size_t MaxQuestions = 4;

}  // namespace

TabStream::TabStream(asio::any_io_executor ex, std::shared_ptr<DaemonSource> source, Send send)
    : ex_(std::move(ex)),
      source_(std::move(source)),
      send_(std::move(send)),
      wake_(ex_, asio::steady_timer::time_point::max()) {}

TabStream::~TabStream() { unwatch(); }

void TabStream::Start(const base::Context& ctx) {
  ctx.Spawn(ex_, [](std::shared_ptr<TabStream> self) -> asio::awaitable<void> {
    co_await self->run();
  }(shared_from_this()));
}

void TabStream::Stop() {
  stopped_ = true;
  unwatch();
  session_.reset();
  older_.clear();
  wake();
}

void TabStream::wake() {
  woken_ = true;
  wake_.cancel();
}

void TabStream::unwatch() {
  if (session_ && watch_ != 0) session_->Unwatch(watch_);
  watch_ = 0;
}

bool TabStream::Take(std::uint8_t kind, const std::string& sessionID, base::ByteView plain) {
  switch (kind) {
    case KindView:
      if (auto from = ReadView(plain)) view(sessionID, *from);
      return true;
    case KindGrant:
      if (auto g = ReadGrant(plain)) {
        window_.Take(*g);
        wake();
      }
      return true;
    case KindOlder:
      if (auto before = ReadOlder(plain); before && older_.size() < MaxQuestions) {
        older_.push_back({sessionID, *before});
        wake();
      }
      return true;
    default: return false;
  }
}

void TabStream::view(const std::string& sessionID, std::uint64_t from) {
  unwatch();
  session_.reset();
  screenDue_ = false;
  const bool none = std::all_of(sessionID.begin(), sessionID.end(), [](char c) { return c == 0; });
  auto s = none ? nullptr : source_->SessionByID(sessionID);
  if (s) {
    session_ = s;
    id_ = MakeSessionIDField(sessionID);
    const auto plan = PlanResume(from, s->OutputBegin(), s->OutputEnd(), CatchUpBound);
    screenDue_ = plan.Screen;
    screenFlags_ = plan.Flags;
    next_ = plan.From;
    // Woken by the tab's output and by its end; a weak hold, so a stream that went is not kept.
    watch_ = s->Watch([weak = std::weak_ptr<TabStream>(weak_from_this())] {
      if (auto self = weak.lock()) self->wake();
    });
  }
  wake();
}

std::optional<TabStream::Frame> TabStream::next() {
  if (auto f = nextLive()) return f;  // the tab in view before history
  return nextOlder();
}

std::optional<TabStream::Frame> TabStream::nextLive() {
  if (!session_) return std::nullopt;
  const std::uint64_t begin = session_->OutputBegin(), end = session_->OutputEnd();
  if (session_->Closed() && !screenDue_ && next_ >= end) {  // all of it sent: let the tab go
    unwatch();
    session_.reset();
    return std::nullopt;
  }
  if (!screenDue_ && (next_ < begin || end - next_ > CatchUpBound)) {
    // The phone cannot keep up: the current screen instead of what it has not been sent.
    screenDue_ = true;
    screenFlags_ = ScreenSkipped;
  }
  if (screenDue_) {
    // Built only when it may go: a window that is nearly full would build it for nothing.
    const std::uint64_t estimate = std::min<std::uint64_t>(end - begin, ScreenBound) + ScreenHeaderLen;
    if (!window_.Idle() && window_.Left() < estimate) return std::nullopt;
    auto d = session_->SizedScreen(ScreenBound);
    Frame f{KindScreen, id_, ScreenPlain(screenFlags_, d.Start, d.End, d.Bytes)};
    if (!window_.Room(f.Plain.size())) return std::nullopt;
    screenDue_ = false;
    next_ = d.End;
    // A full-screen program's screen is drawn afresh by the program itself, as live output after this.
    if (d.Redraw) session_->RequestRedraw();
    return f;
  }
  if (next_ >= end) return std::nullopt;
  std::uint64_t n = std::min<std::uint64_t>(end - next_, OutputChunk);
  if (!window_.Idle()) {
    // What fits in the window; a sliver is not worth a frame of its own.
    const std::uint64_t left = window_.Left();
    if (left < OutputHeaderLen + std::min<std::uint64_t>(n, 512)) return std::nullopt;
    n = std::min(n, left - OutputHeaderLen);
  }
  auto bytes = session_->OutputSince(next_, static_cast<std::size_t>(n));
  if (bytes.empty()) return std::nullopt;
  Frame f{KindOutput, id_, OutputPlain(next_, bytes)};
  next_ += bytes.size();
  return f;
}

std::optional<TabStream::Frame> TabStream::nextOlder() {
  if (older_.empty()) return std::nullopt;
  auto q = older_.front();
  auto s = source_->SessionByID(q.SessionID);
  mux::Session::Drawing d{q.Before, q.Before, {}};
  if (s) d = s->Older(q.Before, HistoryBound);
  Frame f{KindHistory, MakeSessionIDField(q.SessionID), HistoryPlain(d.Start, d.End, d.Bytes)};
  if (!window_.Room(f.Plain.size())) return std::nullopt;
  older_.pop_front();
  return f;
}

asio::awaitable<void> TabStream::run() {
  co_await asio::this_coro::throw_if_cancelled(false);
  auto self = shared_from_this();
  while (!stopped_) {
    woken_ = false;
    auto f = next();
    if (!f) {
      if (woken_) continue;  // changed while looking
      wake_.expires_at(asio::steady_timer::time_point::max());
      (void)co_await wake_.async_wait(base::nothrow);
      auto cs = co_await asio::this_coro::cancellation_state;
      if (cs.cancelled() != asio::cancellation_type::none) break;
      continue;
    }
    window_.Sent(f->Plain.size());
    if (!co_await send_(f->Kind, f->ID, std::move(f->Plain))) break;
  }
  unwatch();
}

}  // namespace vorn::relay::v2
