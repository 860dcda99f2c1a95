// The daemon's side of the local protocol: one task per connection, one request per connection, and an
// attach stream for "attach" and "create". Loop thread only.

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <optional>
#include <variant>

#include "base/asio.hpp"
#include "mux/asyncframe.hpp"
#include "mux/daemon.hpp"
#include "mux/sockpath.hpp"

namespace vorn::mux {

namespace {

using namespace asio::experimental::awaitable_operators;
using Socket = asio::local::stream_protocol::socket;

// One client connection. Shared with the attach writer task, which may still be suspended on the socket
// when the connection task closes it.
struct Conn {
  explicit Conn(Socket s) : sock(std::move(s)) {}
  void close() {
    boost::system::error_code ec;
    sock.shutdown(Socket::shutdown_both, ec);
    sock.close(ec);
  }
  Socket sock;
  base::Bytes carry;    // the rest of an output frame that the session started to write directly
  bool hungUp = false;  // a write found the client's end closed
};

// Notes on conn a failed write that means the client has closed its end.
void noteWriteFailure(Conn& conn, const boost::system::error_code& ec) {
  if (ec == asio::error::broken_pipe || ec == asio::error::connection_reset) conn.hungUp = true;
}
using ConnPtr = std::shared_ptr<Conn>;

// What one read from an attached client takes at most: many keystroke frames, or a piece of a large one.
// Kept small since every attached client holds one, and sessions outlive many attaches.
constexpr std::size_t ClientReadBuffer = 4 * 1024;

// How long accepting pauses when the process or the system is short of descriptors or memory; the
// pause doubles while the shortage lasts.
constexpr std::chrono::milliseconds AcceptPauseMin{10}, AcceptPauseMax{1000};

// What the accept loop shares with the connection tasks: how many connections have not sent their
// request yet (accepting pauses at MaxWaitingConnections), and the timers it sleeps on, which the end of
// the daemon's context also wakes.
struct AcceptState {
  explicit AcceptState(const asio::any_io_executor& ex)
      : freed(ex, asio::steady_timer::time_point::max()), pause(ex) {}
  std::size_t waiting = 0;
  asio::steady_timer freed;  // never expires: cancelled whenever a waiting connection's place frees up
  asio::steady_timer pause;
};

// A connection's place among those waiting for their request; given back once, at the first frame or
// on the way out.
struct WaitingPlace {
  std::shared_ptr<AcceptState> st;
  void Release() {
    if (!st) return;
    --st->waiting;
    st->freed.cancel();
    st.reset();
  }
  ~WaitingPlace() { Release(); }
};

// One descriptor held back for the moment the process runs out: closing it makes room to take a waiting
// client and tell it why, where a plain pause would leave it hanging in the backlog for as long as the
// shortage lasts.
class SpareDescriptor {
 public:
  SpareDescriptor() { take(); }
  ~SpareDescriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  SpareDescriptor(const SpareDescriptor&) = delete;
  SpareDescriptor& operator=(const SpareDescriptor&) = delete;

  enum Outcome {
    Refused,        // a waiting client was told
    NobodyWaiting,  // the spare is back in place; the next client to come can be told too
    NoSpare,        // the spare is gone (the system itself is short), or the accept failed otherwise
  };

  // Takes one waiting client in the spare's place, refuses it with "busy" and takes the spare back.
  Outcome Refuse(int listener) {
    if (fd_ < 0) {
      take();
      return NoSpare;
    }
    ::close(fd_);
    fd_ = -1;
    int c = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    const int err = errno;
    if (c >= 0) {
      if (PeerIsSameUser(c)) errorFrame(c, "busy", "daemon is out of file descriptors (too many open files)");
      ::close(c);
    }
    take();
    if (fd_ < 0) return NoSpare;
    if (c >= 0) return Refused;
    return err == EAGAIN || err == EWOULDBLOCK ? NobodyWaiting : NoSpare;
  }

 private:
  void take() { fd_ = ::open("/dev/null", O_RDONLY | O_CLOEXEC); }
  int fd_ = -1;
};

std::int64_t unixSeconds(Session::Clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

// The session as the list reply shows it.
SessionInfo infoOf(const Session& s) {
  auto [cols, rows] = s.Size();
  return SessionInfo{s.ID, s.Name(), s.Shell, s.Cwd, unixSeconds(s.CreatedAt), unixSeconds(s.LastActive()),
                     cols, rows};
}

std::string helloRef(const Hello& h) { return h.Ref.empty() ? h.SessionID : h.Ref; }

// The session a hello names: "ref" by name first, then by id; "sessionId" alone by id only, so a tab
// named like another tab's id never stands in for it.
std::shared_ptr<Session> resolve(const Daemon& d, const Hello& h) {
  if (!h.Ref.empty()) return d.ResolveSession(h.Ref);
  if (!h.SessionID.empty()) return d.SessionByID(h.SessionID);
  return nullptr;
}

// Sends one reply frame within the stall limit: a client that asks and never reads is not kept.
asio::awaitable<bool> sendFrame(ConnPtr conn, std::uint8_t type, std::string body) {
  asio::steady_timer stall(conn->sock.get_executor(), LocalStallLimit);
  auto write = AsyncWriteFrame(conn->sock, type, base::AsBytes(body));
  auto r = co_await (std::move(write) || stall.async_wait(base::nothrow));
  co_return r.index() == 0 && std::get<0>(r).has_value();
}

// Bodies are built before the co_await: g++ 12 can destroy a temporary inside a co_await expression twice.
asio::awaitable<void> sendError(ConnPtr conn, std::string code, std::string message) {
  auto body = EncodeError(code, message);
  (void)co_await sendFrame(conn, FrameError, std::move(body));
}

asio::awaitable<bool> writeWelcome(ConnPtr conn, std::shared_ptr<Session> s) {
  auto body = EncodeWelcome(Welcome{infoOf(*s)});
  co_return co_await sendFrame(conn, FrameWelcome, std::move(body));
}

asio::awaitable<void> respondList(ConnPtr conn, std::shared_ptr<Daemon> d) {
  auto body = EncodeSessionList(d->Sessions());
  (void)co_await sendFrame(conn, FrameSessionList, std::move(body));
}

asio::awaitable<void> respondKill(ConnPtr conn, std::shared_ptr<Daemon> d, Hello h) {
  auto s = resolve(*d, h);
  if (!s) co_return co_await sendError(conn, "no_session", helloRef(h));
  std::string id = s->ID;
  d->RemoveSession(id);
  (void)co_await sendFrame(conn, FrameEnded, id);
}

asio::awaitable<void> respondRename(ConnPtr conn, std::shared_ptr<Daemon> d, Hello h) {
  const std::string ref = helloRef(h);
  const std::string& name = h.Name;
  if (ref.empty()) co_return co_await sendError(conn, "missing_ref", "rename requires session id or name");
  auto renamed = h.Ref.empty() ? d->RenameSessionByID(h.SessionID, name) : d->RenameSession(ref, name);
  if (!renamed) {
    const auto& e = renamed.error();
    std::string code = e.Is(ErrSessionNotFound) ? "no_session"
                       : e.Is(ErrNameInUse)     ? "name_taken"
                                                : "internal";
    co_return co_await sendError(conn, code, e.Message());
  }
  auto stored = ValidateName(name);
  auto s = stored ? d->ResolveSession(*stored) : nullptr;
  if (!s) co_return co_await sendError(conn, "internal", "renamed session vanished");
  (void)co_await writeWelcome(conn, s);
}

using FrameBuffers = std::array<asio::const_buffer, 2>;

FrameBuffers outputFrame(const std::array<std::uint8_t, FrameHeaderSize>& head, base::ByteView piece) {
  return {asio::buffer(head), asio::buffer(piece.data(), piece.size())};
}

// Writes what the socket takes now (it is non-blocking, so this never waits) and moves bufs past it.
// False on a failure other than a full socket.
bool writeNow(Conn& conn, FrameBuffers& bufs) {
  boost::system::error_code ec;
  std::size_t sent = conn.sock.write_some(bufs, ec);
  if (ec == asio::error::would_block || ec == asio::error::try_again) return true;
  if (ec) {
    noteWriteFailure(conn, ec);
    return false;
  }
  const std::size_t first = bufs[0].size();
  bufs[0] += sent;
  if (sent > first) bufs[1] += sent - first;
  return true;
}

// Sends bufs whole. Most go out at once with a single write; only what the socket cannot take now waits
// for it, and only that wait runs under the stall limit.
asio::awaitable<bool> sendAll(Conn& conn, asio::steady_timer& stall, FrameBuffers bufs) {
  if (!writeNow(conn, bufs)) co_return false;
  if (asio::buffer_size(bufs) == 0) co_return true;
  stall.expires_after(LocalStallLimit);
  auto r = co_await (asio::async_write(conn.sock, bufs, base::nothrow) || stall.async_wait(base::nothrow));
  if (r.index() != 0) co_return false;
  auto ec = std::get<0>(std::get<0>(r));
  noteWriteFailure(conn, ec);
  co_return !ec;
}

// The session's direct hand-over to an idle writer (Subscriber::SetDirect): the frame goes out with one
// non-blocking write, and what the socket does not take waits in conn.carry for the writer.
Handover sendNow(Conn& conn, const base::Chunk& chunk) {
  if (chunk->size() > MaxFramePayload) return Handover::None;
  auto head = FrameHeader(FrameOutput, chunk->size());
  auto bufs = outputFrame(head, *chunk);
  const std::size_t whole = asio::buffer_size(bufs);
  if (!writeNow(conn, bufs)) return Handover::None;  // the writer meets the failure and ends the attach
  const std::size_t left = asio::buffer_size(bufs);
  if (left == 0) return Handover::Whole;
  if (left == whole) return Handover::None;
  for (const auto& b : bufs) {
    auto p = static_cast<const std::uint8_t*>(b.data());
    conn.carry.insert(conn.carry.end(), p, p + b.size());
  }
  return Handover::Part;
}

// Sends the session's output, one frame per chunk, until the queue ends or a send fails; either way the
// attach is over. A client that takes no frame for LocalStallLimit is given up on: it can attach again.
asio::awaitable<void> writeLoop(ConnPtr conn, std::shared_ptr<Subscriber> sub, base::Context attach) {
  co_await asio::this_coro::throw_if_cancelled(false);
  asio::steady_timer stall(co_await asio::this_coro::executor);
  boost::system::error_code ec;
  conn->sock.non_blocking(true, ec);
  for (bool ok = !ec; ok;) {
    auto [rec, chunk] = co_await sub->Receive();
    if (rec || !chunk) break;
    // A frame the session started comes first (its chunk here is empty).
    if (!conn->carry.empty()) {
      ok = co_await sendAll(*conn, stall, {asio::buffer(conn->carry), asio::const_buffer()});
      conn->carry.clear();
    }
    // A scrollback larger than a frame goes out in frame-sized pieces.
    for (std::size_t off = 0; ok && off < chunk->size(); off += MaxFramePayload) {
      base::ByteView piece{chunk->data() + off, std::min(MaxFramePayload, chunk->size() - off)};
      auto head = FrameHeader(FrameOutput, piece.size());
      ok = co_await sendAll(*conn, stall, outputFrame(head, piece));
    }
  }
  // A client that closed its end may have sent keystrokes just before, still unread: the reader ends
  // the attach when it meets the end, and output meanwhile goes nowhere rather than hold up the session.
  if (conn->hungUp)
    for (;;) {
      auto [rec, chunk] = co_await sub->Receive();
      if (rec || !chunk) break;
    }
  attach.Cancel();
}

// A client frame whose header is in and whose payload arrives in pieces. Input goes to the shell piece by
// piece; of other payloads only a resize's four bytes are kept. So an attached client costs its read
// buffer, whatever length it declares.
struct PartFrame {
  std::uint8_t type = 0;
  std::size_t left = 0;  // payload bytes still to come
  std::size_t seen = 0;  // payload bytes so far
  std::array<std::uint8_t, 4> size{};
};

// Keeps what a piece of a frame's payload holds of a resize: its first four bytes.
void keepSize(PartFrame& f, base::ByteView piece) {
  for (std::size_t i = 0; i < piece.size() && f.seen + i < f.size.size(); ++i) f.size[f.seen + i] = piece[i];
}

// Input the terminal did not take at once: it waits for the shell, and this client with it (nothing
// more is read from it meanwhile). The end of the attach ends the wait. False when the attach is over.
asio::awaitable<bool> queueInput(std::shared_ptr<Session> s, base::ByteView piece, base::Context attach) {
  auto write = s->Write(base::Bytes(piece.begin(), piece.end()));
  auto end = attach.AsyncWait();
  auto r = co_await (std::move(write) || std::move(end));
  co_return r.index() == 0 && std::get<0>(r).has_value();
}

// Applies a frame whose payload is all in. Types with no meaning during an attach are ignored, and so is a
// resize of any length but 4.
base::Result<void> finishFrame(const std::shared_ptr<Session>& s, const PartFrame& f) {
  if (f.type != FrameResize || f.seen != f.size.size()) return {};
  auto size = DecodeResize(base::ByteView(f.size.data(), f.size.size()));
  return s->Resize(size->first, size->second);
}

// Reads the client's frames and applies them in order until the client goes, sends a malformed frame,
// a frame fails, or the attach ends. One read takes whatever the client has sent (a keystroke's header
// and payload together). The end of the attach (the session ended, the writer failed, the daemon
// stopped) cancels the pending read, so the client learns at once.
asio::awaitable<void> readClientFrames(ConnPtr conn, std::shared_ptr<Session> s, base::Context attach) {
  auto ex = co_await asio::this_coro::executor;
  auto stop = attach.OnCancel([conn, ex] {
    asio::post(ex, [conn] {
      boost::system::error_code ec;
      conn->sock.cancel(ec);
    });
  });
  base::Bytes buf(ClientReadBuffer);
  std::size_t start = 0, end = 0;  // buf[start, end) holds what is read and not yet applied
  std::optional<PartFrame> cur;    // the frame whose payload is being read
  bool failed = false;
  while (!failed && !attach.Done()) {
    // Apply what we hold: whole frames, and the start of the last one.
    while (!failed) {
      if (!cur) {
        if (end - start < FrameHeaderSize) break;
        auto len = ParseFrameHeader(
            std::span<const std::uint8_t, FrameHeaderSize>(buf.data() + start, FrameHeaderSize));
        if (!len) {
          failed = true;
          break;
        }
        cur = PartFrame{buf[start], *len};
        start += FrameHeaderSize;
      }
      const std::size_t take = std::min(cur->left, end - start);
      base::ByteView piece(buf.data() + start, take);
      start += take;
      cur->left -= take;
      if (cur->type == FrameResize) keepSize(*cur, piece);
      cur->seen += take;
      // Keystrokes the terminal takes at once are written from here, with no copy and no task.
      if (cur->type == FrameInput && take > 0) {
        const std::size_t done = s->WriteNow(piece);
        if (done < take && !co_await queueInput(s, piece.subspan(done), attach)) {
          failed = true;
          break;
        }
      }
      if (cur->left > 0) break;  // the rest of the payload is on its way
      failed = !finishFrame(s, *cur) || attach.Done();
      cur.reset();
    }
    if (failed) break;
    // Keep a partial header at the front, with the rest of the buffer free behind it.
    if (start > 0) {
      std::memmove(buf.data(), buf.data() + start, end - start);
      end -= start;
      start = 0;
    }
    auto [ec, n] =
        co_await conn->sock.async_read_some(asio::buffer(buf.data() + end, buf.size() - end), base::nothrow);
    if (ec) break;
    end += n;
  }
  attach.RemoveCallback(stop);
}

asio::awaitable<void> runAttachLoop(base::Context ctx, ConnPtr conn, std::shared_ptr<Session> s) {
  auto ex = co_await asio::this_coro::executor;
  auto sub = NewSubscriber(ex, LocalQueueChunks);
  sub->SetDirect([conn](const base::Chunk& chunk) { return sendNow(*conn, chunk); });
  s->Subscribe(sub);
  // A full-screen program's screen in the scrollback is its history of partial redraws: ask for a whole one.
  if (s->Modes().AltScreen()) s->RequestRedraw();
  auto attach = ctx.WithCancel();
  attach.Spawn(ex, writeLoop(conn, sub, attach));
  co_await readClientFrames(conn, s, attach);
  attach.Cancel();
  s->Unsubscribe(sub);
}

asio::awaitable<void> create(base::Context ctx, ConnPtr conn, std::shared_ptr<Daemon> d, Hello h) {
  if (h.Shell.empty()) co_return co_await sendError(conn, "missing_shell", "create requires shell");
  SessionConfig cfg;
  cfg.Name = h.Name;
  cfg.Shell = h.Shell;
  cfg.Cwd = h.Cwd;
  cfg.Cols = h.Cols;
  cfg.Rows = h.Rows;
  auto s = d->CreateSession(std::move(cfg));
  if (!s)
    co_return co_await sendError(conn, s.error().Is(ErrNameInUse) ? "name_taken" : "internal",
                                 s.error().Message());
  // Nobody would ever see a session whose creator is already gone.
  if (!co_await writeWelcome(conn, *s)) co_return d->RemoveSession((*s)->ID);
  co_await runAttachLoop(ctx, conn, *s);
}

asio::awaitable<void> attachByRef(base::Context ctx, ConnPtr conn, std::shared_ptr<Daemon> d, Hello h) {
  const std::string ref = helloRef(h);
  if (ref.empty()) co_return co_await sendError(conn, "missing_ref", "attach requires session id or name");
  auto s = resolve(*d, h);
  if (!s || s->Closed()) co_return co_await sendError(conn, "no_session", ref);
  if (h.Cols != 0 && h.Rows != 0) (void)s->Resize(h.Cols, h.Rows);
  if (!co_await writeWelcome(conn, s)) co_return;
  co_await runAttachLoop(ctx, conn, s);
}

asio::awaitable<void> dispatch(base::Context ctx, ConnPtr conn, std::shared_ptr<Daemon> d,
                               WaitingPlace& place) {
  // The request comes within RequestTimeout or not at all: a silent or trickling client is closed.
  asio::steady_timer limit(conn->sock.get_executor(), RequestTimeout);
  auto read = AsyncReadFrame(conn->sock);
  auto first = co_await (std::move(read) || limit.async_wait(base::nothrow));
  place.Release();
  if (first.index() != 0) co_return;
  auto& f = std::get<0>(first);
  if (!f) co_return;  // nothing sent, or garbage: nobody to answer
  if (f->Type != FrameHello)
    co_return co_await sendError(conn, "expected_hello", "first frame must be hello");
  auto h = DecodeHello(f->Payload);
  if (!h) co_return co_await sendError(conn, "bad_hello", h.error().Message());
  if (h->ProtoVersion != ProtocolVersion)
    co_return co_await sendError(conn, "proto_mismatch",
                                 fmt::format("daemon={} client={}", ProtocolVersion, h->ProtoVersion));
  const std::string& role = h->Role;
  if (role == "kill") co_return co_await respondKill(conn, d, *h);
  if (role == "list") co_return co_await respondList(conn, d);
  if (role == "attach") co_return co_await attachByRef(ctx, conn, d, *h);
  if (role == "create") co_return co_await create(ctx, conn, d, *h);
  if (role == "rename") co_return co_await respondRename(conn, d, *h);
  if (auto it = d->ExtraRoles.find(role); it != d->ExtraRoles.end())
    co_return co_await it->second(ctx, conn->sock, *h);
  co_await sendError(conn, "bad_role", role);
}

// The connection task: one request, then the connection is closed on every way out. It holds a place
// among the waiting connections, counted by the accept loop, until its request is in.
asio::awaitable<void> handleClient(base::Context ctx, Socket sock, std::shared_ptr<Daemon> d,
                                   std::shared_ptr<AcceptState> st) {
  WaitingPlace place{std::move(st)};
  co_await asio::this_coro::throw_if_cancelled(false);
  auto conn = std::make_shared<Conn>(std::move(sock));
  struct Closer {
    ConnPtr c;
    ~Closer() { c->close(); }
  } closer{conn};
  co_await dispatch(ctx, conn, d, place);
}

bool isClosed(const boost::system::error_code& ec, const Daemon::Listener& l) {
  return ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor || !l.is_open();
}

}  // namespace

// Accepts until ctx ends. Nothing the clients do ends it: a shortage of descriptors or memory pauses
// accepting (the spare descriptor tells a waiting client why), and every tab and client carries on.
asio::awaitable<base::Result<void>> Daemon::Serve(base::Context ctx) {
  co_await asio::this_coro::throw_if_cancelled(false);
  auto self = shared_from_this();
  auto ex = co_await asio::this_coro::executor;
  auto st = std::make_shared<AcceptState>(ex);
  // The closer: the end of ctx closes the listener, which ends the accept below, and wakes the pauses.
  auto closerId = ctx.OnCancel([self, ex, st] {
    asio::post(ex, [self, st] {
      boost::system::error_code ec;
      self->listener_.close(ec);
      st->freed.cancel();
      st->pause.cancel();
    });
  });
  boost::system::error_code nbErr;
  listener_.non_blocking(true, nbErr);  // the spare's accept must never wait
  SpareDescriptor spare;
  auto pause = AcceptPauseMin;
  for (;;) {
    while (st->waiting >= MaxWaitingConnections && !ctx.Done()) co_await st->freed.async_wait(base::nothrow);
    if (ctx.Done()) break;
    auto [ec, sock] = co_await listener_.async_accept(base::nothrow);
    if (ec) {
      if (isClosed(ec, listener_)) break;
      if (ec == boost::system::errc::too_many_files_open ||
          ec == boost::system::errc::too_many_files_open_in_system) {
        auto outcome = spare.Refuse(listener_.native_handle());
        if (outcome == SpareDescriptor::Refused) continue;
        if (outcome == SpareDescriptor::NobodyWaiting) {
          // Accept again when someone comes: served if descriptors are back by then, else told at once.
          (void)co_await listener_.async_wait(Listener::wait_read, base::nothrow);
          continue;
        }
      }
      // The system is short of descriptors or memory (ENFILE, ENOBUFS, ENOMEM), or the error is one we
      // cannot name: wait a little, longer while it lasts, and accept again.
      st->pause.expires_after(pause);
      co_await st->pause.async_wait(base::nothrow);
      pause = std::min(pause * 2, AcceptPauseMax);
      continue;
    }
    pause = AcceptPauseMin;
    // Only our own user may drive our shells.
    if (!PeerIsSameUser(sock.native_handle())) {
      boost::system::error_code ignored;
      sock.close(ignored);
      continue;
    }
    ++st->waiting;
    ctx.Spawn(ex, handleClient(ctx, std::move(sock), self, st));
  }
  ctx.RemoveCallback(closerId);
  co_return base::Result<void>{};
}

}  // namespace vorn::mux
