#include "mux/session.hpp"

#include "base/context.hpp"
#include "base/quote.hpp"
#include "mux/screen_rows.hpp"

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include <fmt/format.h>

extern char** environ;

namespace vorn::mux {

namespace sys = boost::system;
using SteadyClock = std::chrono::steady_clock;

namespace {

constexpr std::size_t ReadChunk = 64 * 1024;
// A first read this large suggests a fast writer: only then is it worth asking for more at once.
constexpr std::size_t GatherFrom = 512;
// Output up to this size may go to a reader's sink at once; larger chunks are a flood, which the
// reader's task writes at the terminal's pace anyway.
constexpr std::size_t SinkChunkMax = 16 * 1024;
// Output this soon after typing is taken for its echo: it does not make the tab a waiting one.
constexpr std::chrono::seconds QuietEcho{1};
// How long an ending session waits for its shell's exit status after the terminal closed.
constexpr std::chrono::seconds ExitStatusWait{1};

std::int64_t unixSeconds(Session::Clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

bool cancelled(const asio::cancellation_state& cs) { return cs.cancelled() != asio::cancellation_type::none; }

}  // namespace

base::Result<std::string> ValidateName(std::string_view name) {
  const std::string_view trimmed = base::TrimSpace(name);
  if (trimmed.empty()) return base::Fail("session name must not be empty");
  if (trimmed.size() > MaxNameLength)
    return base::Fail(fmt::format("session name must be at most {} characters", MaxNameLength));
  // A name is printed in tables, titles and messages: one that a terminal could obey, or that splits
  // into rows, is refused here rather than trusted to every place that prints it.
  for (auto rest = trimmed; !rest.empty();) {
    auto [cp, len] = base::DecodeRune(rest);
    if (cp == 0xFFFD && len == 1) return base::Fail("session name must be valid UTF-8");
    if (cp < 0x20 || (cp >= 0x7F && cp <= 0x9F))
      return base::Fail("session name must not contain control characters");
    rest.remove_prefix(len);
  }
  return std::string(trimmed);
}

// Subscriber

Subscriber::Subscriber(const asio::any_io_executor& ex, std::size_t capacity, SubscriberPolicy policy)
    : output_(ex, std::max<std::size_t>(capacity, 1)), policy_(policy) {}

std::shared_ptr<Subscriber> NewSubscriber(const asio::any_io_executor& ex, std::size_t capacity,
                                          SubscriberPolicy policy) {
  return std::make_shared<Subscriber>(ex, capacity, policy);
}

asio::awaitable<std::tuple<sys::error_code, base::Chunk>> Subscriber::Receive() {
  waiting_ = true;
  auto [ec, chunk] = co_await output_.async_receive(base::nothrow);
  waiting_ = false;
  if (!ec && chunk) --queued_;  // the end marker is not counted
  if (endPending_ && output_.try_send(sys::error_code{}, base::Chunk{})) endPending_ = false;
  if (!ec && !chunk) {
    // The end marker: from now on every receive fails at once.
    output_.close();
    ec = asio::experimental::error::channel_closed;
  }
  co_return std::tuple{ec, std::move(chunk)};
}

void Subscriber::closeOnce() {
  if (closed_) return;
  closed_ = true;
  sink_ = nullptr;
  if (output_.try_send(sys::error_code{}, base::Chunk{})) return;
  // Full: a waiting pump gives up on this queue; the marker follows once the reader takes a chunk.
  endPending_ = true;
  output_.cancel();
}

void Subscriber::Poke() {
  static const base::Chunk empty = std::make_shared<const base::Bytes>();
  (void)trySend(empty);
}

bool Subscriber::trySend(const base::Chunk& chunk) {
  if (closed_) return false;
  // Counted first: the reader may take the chunk before try_send returns.
  ++queued_;
  if (output_.try_send(sys::error_code{}, chunk)) return true;
  --queued_;
  return false;
}

base::Chunk Subscriber::takeAtOnce(const base::Chunk& chunk) {
  // Only while the reader has everything sent before: then nothing can overtake what it still holds.
  if (!sink_ || closed_ || !waiting_ || queued_ > 0 || chunk->empty() || chunk->size() > SinkChunkMax)
    return chunk;
  const std::size_t took = std::min(sink_(*chunk), chunk->size());
  if (took == chunk->size()) return nullptr;
  if (took == 0) return chunk;
  return std::make_shared<const base::Bytes>(chunk->begin() + static_cast<std::ptrdiff_t>(took),
                                             chunk->end());
}

asio::awaitable<bool> Subscriber::sendBy(base::Chunk chunk, SteadyClock::time_point deadline) {
  using namespace asio::experimental::awaitable_operators;
  if (closed_) co_return false;
  // Past the deadline there is no wait to race: a timer already due could win over a send that went.
  if (SteadyClock::now() >= deadline) co_return trySend(chunk);
  asio::steady_timer stall(output_.get_executor(), deadline);
  ++queued_;
  auto res = co_await (output_.async_send(sys::error_code{}, std::move(chunk), base::nothrow) ||
                       stall.async_wait(base::nothrow));
  const bool sent = res.index() == 0 && !std::get<0>(std::get<0>(res));
  if (!sent) --queued_;
  co_return sent;
}

// Session

Session::Session(const SessionConfig& cfg, Parts parts)
    : ID(cfg.ID),
      Shell(cfg.Shell),
      Cwd(cfg.Cwd),
      CreatedAt(Clock::now()),
      ex_(parts.ex),
      pty_(std::move(parts.pty)),
      proc_(std::move(parts.proc)),
      scrollbuf_(static_cast<std::size_t>(cfg.ScrollbackCap)),
      marks_{{0, ModeTracker{}}},
      // A replay loses at most a 128th of the scrollback (and the rest of a sequence); a screen drawn
      // for a phone starts within that of where it could.
      markEvery_(std::clamp<std::size_t>(static_cast<std::size_t>(cfg.ScrollbackCap) / 128, 64, 65536)),
      name_(cfg.Name),
      lastActive_(CreatedAt),
      cols_(cfg.Cols),
      rows_(cfg.Rows),
      exitWake_(ex_, SteadyClock::time_point::max()),
      quietAfter_(cfg.QuietAfter),
      quietWake_(ex_, SteadyClock::time_point::max()),
      typingWake_(ex_, SteadyClock::time_point::max()),
      doneEvent_(ex_, SteadyClock::time_point::max()),
      inputReady_(ex_, SteadyClock::time_point::max()),
      inputRoom_(ex_, SteadyClock::time_point::max()),
      redrawWake_(ex_, SteadyClock::time_point::max()) {}

Session::~Session() = default;

pid_t Session::Pid() const { return proc_ ? proc_->Pid() : -1; }

base::Result<std::shared_ptr<Session>> StartSession(const asio::any_io_executor& ex, SessionConfig config) {
  if (config.Cols == 0) config.Cols = 80;
  if (config.Rows == 0) config.Rows = 24;
  if (config.ScrollbackCap <= 0) config.ScrollbackCap = DefaultScrollbackCap;

  pty::Command cmd;
  cmd.Path = config.Shell;
  cmd.Dir = config.Cwd;
  cmd.Cols = config.Cols;
  cmd.Rows = config.Rows;
  // Inherited copies of our two variables are left out, so the shell sees the ones we append.
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    std::string_view kv(*e);
    if (kv.starts_with("VORN_SESSION=") || kv.starts_with("VORN_SESSION_ID=")) continue;
    cmd.Env.emplace_back(kv);
  }
  cmd.Env.push_back("VORN_SESSION=" + config.Name);
  cmd.Env.push_back("VORN_SESSION_ID=" + config.ID);

  auto started = pty::Start(ex, cmd);
  if (!started) return base::Fail(started.error());
  auto s = std::make_shared<Session>(config,
                                     Session::Parts{ex, std::move(started->Pty), std::move(started->Proc)});
  s->start();
  return s;
}

void Session::start() {
  // Each task holds the session until it ends; all of them end once the session is closed.
  auto self = shared_from_this();
  auto spawn = [this](asio::awaitable<void> task) {
    base::Context::Background().Spawn(ex_, std::move(task));
  };
  spawn([](std::shared_ptr<Session> s) -> asio::awaitable<void> { co_await s->readLoop(); }(self));
  spawn([](std::shared_ptr<Session> s) -> asio::awaitable<void> { co_await s->waitLoop(); }(self));
  spawn([](std::shared_ptr<Session> s) -> asio::awaitable<void> { co_await s->writeLoop(); }(self));
  if (quietAfter_.count() > 0)
    spawn([](std::shared_ptr<Session> s) -> asio::awaitable<void> { co_await s->quietLoop(); }(self));
}

SessionInfo Session::Info() const {
  SessionInfo info{ID, name_, Shell, Cwd, unixSeconds(CreatedAt), unixSeconds(lastActive_), cols_, rows_};
  if (attention_)
    info.Attention = AttentionInfo{std::string(AttentionKindName(attention_->Kind)),
                                   unixSeconds(attention_->At), attention_->Text};
  for (const auto& sub : subscribers_) {
    if (sub->Policy() == SubscriberPolicy::Local) ++info.Clients;
    else ++info.Phones;
  }
  info.Phones += presence_.Count(DeviceKind::Phone);
  if (auto k = presence_.OwnerKind()) info.SizedBy = *k == DeviceKind::Terminal ? "terminal" : "phone";
  info.ExitStatus = exitStatus_;
  return info;
}

void Session::raise(AttentionKind kind, std::string text) {
  attention_ = mux::Attention{kind, Clock::now(), std::move(text)};
  if (onAttention_) onAttention_();
}

void Session::ClearAttention() {
  if (!attention_) return;
  attention_.reset();
  if (onAttention_) onAttention_();
}

void Session::typed() {
  lastInput_ = SteadyClock::now();
  quietArmed_ = false;
  ClearAttention();
}

// Fires "quiet" once per burst of output that the tab then follows with silence, unless the shell itself
// has the foreground again (a prompt waiting is no news).
asio::awaitable<void> Session::quietLoop() {
  for (;;) {
    if (closed_) co_return;
    if (!quietArmed_) {
      quietWake_.expires_at(SteadyClock::time_point::max());
    } else if (const auto due = lastOutput_ + quietAfter_; SteadyClock::now() < due) {
      quietWake_.expires_at(due);
    } else {
      quietArmed_ = false;
      const pid_t fg = pty_ && pty_->IsOpen() ? pty_->ForegroundGroup() : -1;
      if (fg > 0 && fg != Pid()) raise(AttentionKind::Quiet, {});
      continue;
    }
    co_await quietWake_.async_wait(base::nothrow);
  }
}

bool Session::Subscribe(const std::shared_ptr<Subscriber>& sub) {
  // Snapshot and joining the set happen in one step of the loop, so each chunk reaches sub exactly once:
  // inside the snapshot or live.
  base::Bytes snap = replay();
  bool wasClosed = closed_;
  if (!wasClosed) subscribers_.push_back(sub);
  // A terminal attaching is the user looking at the tab; a relay stream may be one of many.
  if (sub->Policy() == SubscriberPolicy::Local) ClearAttention();
  const bool replayed = !snap.empty() && sub->trySend(std::make_shared<const base::Bytes>(std::move(snap)));
  if (wasClosed) sub->closeOnce();
  return replayed;
}

base::Bytes Session::replay() const {
  const std::uint64_t oldest = written_ - scrollbuf_.Len();
  auto mark = std::find_if(marks_.begin(), marks_.end(), [&](const Mark& m) { return m.At >= oldest; });
  base::Bytes body;
  std::string before, after;
  if (mark != marks_.end()) {
    body = scrollbuf_.Snapshot(static_cast<std::size_t>(mark->At - oldest));
    ModeTracker t = mark->Tracker;
    const std::size_t clean = t.FeedToClean(body);
    body.erase(body.begin(), body.begin() + static_cast<std::ptrdiff_t>(clean));
    before = ModeChange(TermModes{}, t.Modes());
  }
  // Our bytes may only follow the output where it stands between sequences and characters.
  if (outputClean_) after = ModeReassert(modes_.Modes());
  if (body.empty()) {  // nothing to replay, or no clean point in it: the current modes alone, if we may
    before = outputClean_ ? ModeChange(TermModes{}, modes_.Modes()) : std::string();
    after.clear();
  }
  if (before.empty() && after.empty()) return body;
  base::Bytes out;
  out.reserve(before.size() + body.size() + after.size());
  out.insert(out.end(), before.begin(), before.end());
  out.insert(out.end(), body.begin(), body.end());
  out.insert(out.end(), after.begin(), after.end());
  return out;
}

std::optional<Session::Drawing> Session::drawFrom(const Mark& mark, std::uint64_t end) const {
  if (mark.At < scrollbuf_.Begin() || mark.At >= end) return std::nullopt;
  base::Bytes body = scrollbuf_.Since(mark.At, static_cast<std::size_t>(end - mark.At));
  ModeTracker t = mark.Tracker;
  const std::size_t clean = t.FeedToClean(body);
  if (clean == body.size()) return std::nullopt;
  const std::string modes = ModeChange(TermModes{}, t.Modes());
  Drawing d{mark.At + clean, end, {}};
  d.Bytes.reserve(modes.size() + body.size() - clean);
  d.Bytes.insert(d.Bytes.end(), modes.begin(), modes.end());
  d.Bytes.insert(d.Bytes.end(), body.begin() + static_cast<std::ptrdiff_t>(clean), body.end());
  return d;
}

Session::Drawing Session::fromClear(const ModeTracker::ClearPoint& clear, std::uint64_t end) const {
  const std::string modes = ModeChange(TermModes{}, clear.Modes);
  Drawing d{clear.At, end, {}};
  const base::Bytes body = scrollbuf_.Since(clear.At, static_cast<std::size_t>(end - clear.At));
  d.Bytes.reserve(modes.size() + body.size());
  d.Bytes.insert(d.Bytes.end(), modes.begin(), modes.end());
  d.Bytes.insert(d.Bytes.end(), body.begin(), body.end());
  return d;
}

Session::Drawing Session::modesOnly(std::uint64_t end) const {
  Drawing d{end, end, {}};
  if (outputClean_) {
    const std::string modes = ModeChange(TermModes{}, modes_.Modes());
    d.Bytes.assign(modes.begin(), modes.end());
  }
  return d;
}

Session::Drawing Session::Screen(std::size_t bound) const {
  const std::uint64_t end = scrollbuf_.End();
  const std::uint64_t lo = std::max(scrollbuf_.Begin(), end - std::min<std::uint64_t>(bound, end));
  if (const auto& clear = modes_.LastClear(); clear && clear->At >= lo) return fromClear(*clear, end);
  // The first mark inside the bound with a clean point after it; failing that, the newest one before.
  auto first = std::find_if(marks_.begin(), marks_.end(), [&](const Mark& m) { return m.At >= lo; });
  for (auto m = first; m != marks_.end(); ++m)
    if (auto d = drawFrom(*m, end)) return std::move(*d);
  for (auto m = std::make_reverse_iterator(first); m != marks_.rend(); ++m)
    if (auto d = drawFrom(*m, end)) return std::move(*d);
  return modesOnly(end);
}

Session::Drawing Session::SizedScreen(std::size_t bound) const {
  const std::uint64_t begin = scrollbuf_.Begin(), end = scrollbuf_.End();
  const std::uint64_t lo = std::max(begin, end - std::min<std::uint64_t>(bound, end));
  const auto& clear = modes_.LastClear();
  const std::uint64_t cells = std::uint64_t{cols_} * rows_;
  if (modes_.Modes().AltScreen()) {
    // A full-screen program draws by moving the cursor, so only its clear is a place to start from.
    const std::uint64_t within =
        std::min<std::uint64_t>(std::max(AltScreenBytesPerCell * cells, MinAltScreen), bound);
    if (clear && clear->At >= begin && end - clear->At <= within) return fromClear(*clear, end);
    Drawing d = modesOnly(end);
    d.Redraw = true;
    return d;
  }
  // Lines are counted from the newest mark at or before the bound, whose tracker knows what is a sequence.
  auto m = std::find_if(marks_.rbegin(), marks_.rend(), [&](const Mark& k) { return k.At <= lo; });
  if (m == marks_.rend() || m->At < begin) {
    auto oldest = std::find_if(marks_.begin(), marks_.end(), [&](const Mark& k) { return k.At >= begin; });
    if (oldest == marks_.end()) return Screen(bound);
    m = std::make_reverse_iterator(std::next(oldest));
  }
  const Mark& mark = *m;
  const base::Bytes body = scrollbuf_.Since(mark.At, static_cast<std::size_t>(end - mark.At));
  const auto start = RowsStart(mark.Tracker, body, mark.At, lo, cols_, ScreenRowsShown * std::size_t{rows_});
  if (clear && clear->At >= lo && (!start || clear->At >= *start)) return fromClear(*clear, end);
  if (!start) return Screen(bound);
  ModeTracker t = mark.Tracker;
  const std::size_t skip = static_cast<std::size_t>(*start - mark.At);
  t.Feed(base::ByteView(body.data(), skip));
  if (!t.Clean()) return Screen(bound);
  const std::string modes = ModeChange(TermModes{}, t.Modes());
  Drawing d{*start, end, {}};
  d.Bytes.reserve(modes.size() + body.size() - skip);
  d.Bytes.insert(d.Bytes.end(), modes.begin(), modes.end());
  d.Bytes.insert(d.Bytes.end(), body.begin() + static_cast<std::ptrdiff_t>(skip), body.end());
  return d;
}

Session::Drawing Session::Older(std::uint64_t before, std::size_t bound) const {
  Drawing none{before, before, {}};
  if (before <= scrollbuf_.Begin() || before > scrollbuf_.End()) return none;
  const std::uint64_t lo = std::max(scrollbuf_.Begin(), before - std::min<std::uint64_t>(bound, before));
  for (const auto& m : marks_) {
    if (m.At < lo) continue;
    if (m.At >= before) break;
    if (auto d = drawFrom(m, before)) return std::move(*d);
  }
  return none;
}

std::uint64_t Session::Watch(std::function<void()> fn) {
  const std::uint64_t id = nextWatch_++;
  if (closed_) {
    fn();  // ended already: the one call it would have had
    return id;
  }
  watchers_.emplace_back(id, std::move(fn));
  return id;
}

void Session::Unwatch(std::uint64_t id) {
  std::erase_if(watchers_, [id](const auto& w) { return w.first == id; });
}

void Session::track(const base::Bytes& chunk) {
  // Fed in pieces that end where a mark is due, so even a chunk larger than the scrollback leaves marks
  // inside it. Usually one piece.
  for (std::size_t off = 0; off < chunk.size();) {
    const std::size_t due = markEvery_ - static_cast<std::size_t>(written_ - marks_.back().At);
    const std::size_t n = std::min(due, chunk.size() - off);
    modes_.Feed(base::ByteView(chunk.data() + off, n));
    written_ += n;
    off += n;
    if (n == due) marks_.push_back({written_, modes_});
  }
  const std::uint64_t oldest = written_ - scrollbuf_.Len();
  while (marks_.size() > 1 && marks_.front().At < oldest) marks_.pop_front();
  outputClean_ = modes_.Clean() && Utf8Boundary(chunk) == chunk.size();
}

void Session::RequestRedraw() {
  if (closed_ || redrawing_ || !pty_ || !pty_->IsOpen()) return;
  const bool byRow = rows_ > 1;
  if (!byRow && cols_ <= 1) return;
  if (!pty_->Resize(byRow ? cols_ : cols_ - 1, byRow ? rows_ - 1 : rows_)) return;
  redrawing_ = true;
  redrawAnswered_ = false;
  base::Context::Background().Spawn(ex_, [](std::shared_ptr<Session> s) -> asio::awaitable<void> {
    co_await s->redrawLoop();
  }(shared_from_this()));
}

asio::awaitable<void> Session::redrawLoop() {
  const auto start = SteadyClock::now();
  const auto early = start + RedrawWaitMin, late = start + RedrawWaitMax;
  for (;;) {
    const auto now = SteadyClock::now();
    if (closed_ || now >= late || (redrawAnswered_ && now >= early)) break;
    redrawWake_.expires_at(redrawAnswered_ ? early : late);
    co_await redrawWake_.async_wait(base::nothrow);
  }
  redrawing_ = false;
  if (!closed_ && pty_->IsOpen()) (void)pty_->Resize(cols_, rows_);
}

void Session::Unsubscribe(const std::shared_ptr<Subscriber>& sub) {
  std::erase(subscribers_, sub);
  sub->closeOnce();
}

asio::awaitable<base::Result<std::size_t>> Session::Write(base::Bytes data) {
  if (closed_ || inputBroken_) co_return base::Fail("session closed");
  const std::size_t n = data.size();
  if (n == 0) co_return 0;
  typed();
  // A keystroke usually fits the terminal's input queue at once: write it here rather than wake the
  // writer for it. The rest, or any failure, is the writer's to deal with.
  if (auto done = WriteNow(data); done == n) {
    co_return n;
  } else if (done > 0) {
    data.erase(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(done));
  }
  // Room first, then the queue: however many callers there are, what waits for a shell that is far
  // behind stays bounded, and each caller is paced to the shell's reading.
  while (inputBytes_ >= MaxQueuedInput && !closed_ && !inputBroken_) {
    co_await inputRoom_.async_wait(base::nothrow);
    auto cs = co_await asio::this_coro::cancellation_state;
    if (cancelled(cs)) co_return base::Fail(base::ErrCanceled);
  }
  if (closed_ || inputBroken_) co_return base::Fail("session closed");
  inputBytes_ += data.size();
  input_.push_back(std::move(data));
  inputReady_.cancel();
  co_return n;
}

bool Session::NoteTyped(const std::string& sender, std::uint64_t stream, std::uint64_t sequence) {
  auto it = std::find_if(typed_.begin(), typed_.end(),
                         [&](const TypedMark& m) { return m.Sender == sender && m.Stream == stream; });
  if (it != typed_.end() && sequence <= it->Sequence) return false;
  if (it != typed_.end()) typed_.erase(it);
  // A stream per page a phone opened: the newest are enough, and a tab keeps no more.
  constexpr std::size_t MaxStreams = 64;
  if (typed_.size() >= MaxStreams) typed_.pop_front();
  typed_.push_back({sender, stream, sequence});
  return true;
}

std::uint64_t Session::TypedUpTo(const std::string& sender, std::uint64_t stream) const {
  for (const auto& m : typed_)
    if (m.Sender == sender && m.Stream == stream) return m.Sequence;
  return 0;
}

std::size_t Session::WriteNow(base::ByteView data) {
  if (closed_ || inputBroken_ || data.empty()) return 0;
  typed();
  if (!input_.empty()) return 0;
  auto [ec, done] = pty_->TryWrite(data);
  return ec ? 0 : done;
}

asio::awaitable<void> Session::writeLoop() {
  auto keep = pty_;
  for (;;) {
    while (input_.empty() && !closed_) co_await inputReady_.async_wait(base::nothrow);
    if (closed_) break;
    // Stays queued while it is written (new pieces go behind it), so an empty queue means an idle writer.
    const base::Bytes& data = input_.front();
    auto ec = co_await keep->Write(data);
    inputBytes_ -= data.size();
    input_.pop_front();
    inputRoom_.cancel();
    if (ec) break;  // the terminal is gone; the pump ends the session
  }
  inputBroken_ = true;
  input_.clear();
  inputBytes_ = 0;
  inputRoom_.cancel();
}

base::Result<void> Session::Resize(std::uint16_t cols, std::uint16_t rows) {
  if (cols == 0 || rows == 0) return {};  // not a size: programs in the tab would divide by it
  // During a redraw the size is applied when it ends: a change now could undo the reduced one too fast.
  if (auto r = redrawing_ ? base::Result<void>{} : pty_->Resize(cols, rows); !r) return r;
  cols_ = cols;
  rows_ = rows;
  return {};
}

template <class F>
void Session::changePresence(F change) {
  const auto shown = [this] {
    // The size too: phones draw the tab at it, so they hear of a change at once.
    return std::tuple{presence_.Owner(), presence_.Count(DeviceKind::Terminal),
                      presence_.Count(DeviceKind::Phone), phoneTyping_, Size()};
  };
  const auto before = shown();
  change();
  if (closed_) return;
  if (auto size = presence_.Wanted(); size && *size != Size()) (void)Resize(size->first, size->second);
  if (shown() != before && onPresence_) onPresence_();
}

DeviceID Session::Join(DeviceKind kind) {
  DeviceID id = 0;
  changePresence([&] { id = presence_.Join(kind); });
  return id;
}

void Session::Leave(DeviceID id) {
  changePresence([&] {
    presence_.Leave(id);
    // Nobody types from a phone that no phone shows.
    if (presence_.Count(DeviceKind::Phone) == 0) phoneTyping_ = false;
  });
}

void Session::ReportSize(DeviceID id, std::uint16_t cols, std::uint16_t rows) {
  changePresence([&] { presence_.Report(id, cols, rows); });
}

void Session::TakeSize(DeviceID id) {
  changePresence([&] { presence_.Take(id); });
}

void Session::Viewing(DeviceID id, bool on) {
  changePresence([&] { presence_.View(id, on); });
}

void Session::TypedBy(DeviceID id) {
  if (presence_.Owner() != id) changePresence([&] { presence_.Take(id); });
  if (presence_.KindOf(id) != DeviceKind::Phone || closed_) return;
  phoneTypedAt_ = SteadyClock::now();
  if (phoneTyping_) return;
  changePresence([&] { phoneTyping_ = true; });
  base::Context::Background().Spawn(ex_, [](std::shared_ptr<Session> s) -> asio::awaitable<void> {
    co_await s->typingLoop();
  }(shared_from_this()));
}

// Ends "a phone is typing" once no phone typed for PhoneTypingShown.
asio::awaitable<void> Session::typingLoop() {
  for (;;) {
    if (closed_) co_return;
    const auto due = phoneTypedAt_ + PhoneTypingShown;
    if (SteadyClock::now() >= due) break;
    typingWake_.expires_at(due);
    co_await typingWake_.async_wait(base::nothrow);
  }
  changePresence([&] { phoneTyping_ = false; });
}

base::Result<void> Session::SetName(std::string_view name) {
  auto n = ValidateName(name);
  if (!n) return base::Fail(n.error());
  name_ = std::move(*n);
  return {};
}

asio::awaitable<void> Session::readLoop() {
  auto keep = pty_;
  auto buf = std::make_unique_for_overwrite<std::uint8_t[]>(ReadChunk);
  // The last read found nothing waiting, or was a small piece that a flood would not produce: wait at
  // once instead of asking the terminal again. The wait re-arms the descriptor, so output that is
  // already there ends it at once.
  bool drained = false;
  for (;;) {
    if (!drained || shellExited_) {
      auto [ec, n] = keep->ReadSome({buf.get(), ReadChunk});
      if (!ec) {
        // Take what else is waiting too: a fast writer's output then travels in a few large chunks
        // instead of many page-sized ones, which every subscriber (and the relay's cipher) pays for.
        // An error here shows again on the next read, after this output went out.
        drained = n < GatherFrom;
        while (!drained && n < ReadChunk) {
          auto [more, m] = keep->ReadSome({buf.get() + n, ReadChunk - n});
          if (more) {
            drained = more == asio::error::would_block;
            break;
          }
          n += m;
        }
        auto chunk = std::make_shared<const base::Bytes>(buf.get(), buf.get() + n);
        if (auto waiting = handOut(chunk); !waiting.empty())
          co_await waitForRoom(std::move(chunk), std::move(waiting));
        continue;
      }
      if (ec != asio::error::would_block) break;  // end of output, or closed
      // Drained. Once the shell is gone, what a background job may still write is not ours to wait for.
      if (shellExited_) break;
    }
    drained = false;
    auto [werr] = co_await keep->WaitReadable();
    if (werr && werr != asio::error::operation_aborted) break;
  }
  // The terminal closes as the shell exits: its status, a moment later, says how it went.
  if (!shellExited_ && !killed_) {
    exitWake_.expires_after(ExitStatusWait);
    co_await exitWake_.async_wait(base::nothrow);
  }
  markClosed();
}

std::vector<std::shared_ptr<Subscriber>> Session::handOut(const base::Chunk& chunk) {
  // Readers first, the bookkeeping after: an echo waits for the former only. A later Subscribe finds this
  // chunk in its snapshot, since both happen before the loop moves on.
  std::vector<std::shared_ptr<Subscriber>> waiting;
  std::vector<std::shared_ptr<Subscriber>> dropped;
  for (const auto& sub : subscribers_) {
    const base::Chunk rest = sub->takeAtOnce(chunk);
    if (!rest) continue;
    // After a sink the queue is empty, so what it left goes in.
    if (sub->trySend(rest)) continue;
    if (sub->Policy() == SubscriberPolicy::Relay) dropped.push_back(sub);
    else waiting.push_back(sub);
  }
  scrollbuf_.Write(*chunk);
  track(*chunk);
  if (redrawing_ && !redrawAnswered_) {  // the program has answered the reduced size
    redrawAnswered_ = true;
    redrawWake_.cancel();
  }
  lastActive_ = Clock::now();
  std::optional<Notice> last;
  attentionScan_.Feed(*chunk, [&](Notice n) {
    if (n.Final) last = std::move(n);
  });
  if (last) raise(last->Kind, std::move(last->Text));
  if (quietAfter_.count() > 0) {
    lastOutput_ = SteadyClock::now();
    if (!quietArmed_ && lastOutput_ - lastInput_ > QuietEcho) {
      quietArmed_ = true;
      quietWake_.cancel();
    }
  }
  for (const auto& sub : dropped) Unsubscribe(sub);
  for (const auto& [id, fn] : watchers_) fn();
  return waiting;
}

asio::awaitable<void> Session::waitForRoom(base::Chunk chunk,
                                           std::vector<std::shared_ptr<Subscriber>> waiting) {
  // A full local queue pauses the pump (and so the shell) instead of losing output, within a bound.
  // One deadline for all: a client behind a stalled one has had the whole wait to make room, so it is
  // offered the chunk again before anything is charged to it.
  const auto deadline = SteadyClock::now() + LocalStallLimit;
  for (const auto& sub : waiting) {
    if (sub->trySend(chunk)) continue;
    if (!co_await sub->sendBy(chunk, deadline)) Unsubscribe(sub);
  }
}

asio::awaitable<void> Session::waitLoop() {
  auto proc = proc_;
  const int status = co_await proc->Wait();
  shellExited_ = true;
  exitWake_.cancel();
  if (!killed_ && status >= 0) {  // below 0: the wait was cancelled
    if (WIFSIGNALED(status)) {
      exitStatus_ = 128 + WTERMSIG(status);
      raise(AttentionKind::Exit, fmt::format("signal {}", WTERMSIG(status)));
    } else {
      exitStatus_ = WEXITSTATUS(status);
      raise(AttentionKind::Exit, fmt::format("exit {}", *exitStatus_));
    }
  }
  // Wake the pump so it reads what the shell left and then ends the session.
  if (pty_->IsOpen()) pty_->CancelWait();
}

void Session::markClosed() {
  if (closed_) return;
  closed_ = true;
  auto subs = std::move(subscribers_);
  subscribers_.clear();
  for (const auto& sub : subs) sub->closeOnce();
  for (const auto& [id, fn] : std::exchange(watchers_, {})) fn();
  // Wake the writer and any Write waiting for room; they see the session closed.
  inputReady_.cancel();
  inputRoom_.cancel();
  redrawWake_.cancel();
  quietWake_.cancel();
  typingWake_.cancel();
  exitWake_.cancel();
  if (!doneFired_) {
    doneFired_ = true;
    doneEvent_.cancel();
  }
}

base::Result<void> Session::Close() {
  if (!closed_ && !shellExited_) killed_ = true;
  markClosed();
  if (proc_) proc_->Kill();
  if (pty_) return pty_->Close();
  return {};
}

asio::awaitable<void> Session::Done() {
  for (;;) {
    if (doneFired_) co_return;
    co_await doneEvent_.async_wait(base::nothrow);
    auto cs = co_await asio::this_coro::cancellation_state;
    if (cancelled(cs)) co_return;
  }
}

}  // namespace vorn::mux
