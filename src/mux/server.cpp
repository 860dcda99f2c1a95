// The daemon's side of the local protocol: one task per connection, one request per connection, and an
// attach stream for "attach" and "create". Loop thread only.

#include <array>
#include <chrono>
#include <cstring>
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
  base::Bytes carry;  // the rest of an output frame that the session started to write directly
};
using ConnPtr = std::shared_ptr<Conn>;

// What one read from an attached client takes at most, unless a larger frame needs more: many keystroke
// frames. Kept small since every attached client holds one, and sessions outlive many attaches.
constexpr std::size_t ClientReadBuffer = 4 * 1024;

std::int64_t unixSeconds(Session::Clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

// The session as the list reply shows it.
SessionInfo infoOf(const Session& s) {
  auto [cols, rows] = s.Size();
  return SessionInfo{s.ID,    s.Name(), s.Shell, s.Cwd, unixSeconds(s.CreatedAt), unixSeconds(s.LastActive()),
                     cols, rows};
}

std::string helloRef(const Hello& h) { return h.Ref.empty() ? h.SessionID : h.Ref; }

asio::awaitable<void> sendError(ConnPtr conn, std::string code, std::string message) {
  co_await errorFrame(conn->sock, std::move(code), std::move(message));
}

asio::awaitable<bool> writeWelcome(ConnPtr conn, std::shared_ptr<Session> s) {
  auto body = EncodeWelcome(Welcome{infoOf(*s)});
  auto r = co_await AsyncWriteFrame(conn->sock, FrameWelcome, base::AsBytes(body));
  co_return r.has_value();
}

asio::awaitable<void> respondList(ConnPtr conn, std::shared_ptr<Daemon> d) {
  auto body = EncodeSessionList(d->Sessions());
  (void)co_await AsyncWriteFrame(conn->sock, FrameSessionList, base::AsBytes(body));
}

asio::awaitable<void> respondKill(ConnPtr conn, std::shared_ptr<Daemon> d, std::string ref) {
  auto s = ref.empty() ? nullptr : d->ResolveSession(ref);
  if (!s) co_return co_await sendError(conn, "no_session", ref);
  std::string id = s->ID;
  d->RemoveSession(id);
  (void)co_await AsyncWriteFrame(conn->sock, FrameEnded, base::AsBytes(id));
}

asio::awaitable<void> respondRename(ConnPtr conn, std::shared_ptr<Daemon> d, std::string ref, std::string name) {
  if (ref.empty()) co_return co_await sendError(conn, "missing_ref", "rename requires session id or name");
  if (auto r = d->RenameSession(ref, name); !r) {
    const auto& e = r.error();
    std::string code = e.Is(ErrSessionNotFound) ? "no_session" : e.Is(ErrNameInUse) ? "name_taken" : "internal";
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
  if (ec) return false;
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
  co_return r.index() == 0 && !std::get<0>(std::get<0>(r));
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
  attach.Cancel();
}

// Applies one client frame to the session. Types with no meaning during an attach are ignored.
asio::awaitable<base::Result<void>> applyClientFrame(std::shared_ptr<Session> s, Frame f) {
  switch (f.Type) {
    case FrameInput: {
      auto r = co_await s->Write(std::move(f.Payload));
      if (!r) co_return base::Fail(r.error());
      co_return base::Result<void>{};
    }
    case FrameResize: {
      auto size = DecodeResize(f.Payload);
      if (!size) co_return base::Fail("bad resize payload");
      co_return s->Resize(size->first, size->second);
    }
    default:
      co_return base::Result<void>{};
  }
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
  while (!attach.Done()) {
    // Apply every whole frame we hold.
    bool failed = false;
    while (!failed && end - start >= FrameHeaderSize) {
      auto len = ParseFrameHeader(std::span<const std::uint8_t, FrameHeaderSize>(buf.data() + start, FrameHeaderSize));
      if (!len) {
        failed = true;
        break;
      }
      const std::size_t whole = FrameHeaderSize + *len;
      if (end - start < whole) {
        if (buf.size() < whole) buf.resize(whole);  // within the frame limit, checked above
        break;
      }
      const std::uint8_t type = buf[start];
      std::size_t body = start + FrameHeaderSize;
      start += whole;
      // Keystrokes the terminal takes at once are written from here, with no copy and no task.
      if (type == FrameInput) {
        body += s->WriteNow(base::ByteView(buf.data() + body, start - body));
        if (body == start && *len > 0) continue;
      }
      Frame f{type, base::Bytes(buf.begin() + static_cast<std::ptrdiff_t>(body),
                                buf.begin() + static_cast<std::ptrdiff_t>(start))};
      failed = !co_await applyClientFrame(s, std::move(f)) || attach.Done();
    }
    if (failed) break;
    // Keep the partial frame at the front, with the rest of the buffer free behind it.
    if (start > 0) {
      std::memmove(buf.data(), buf.data() + start, end - start);
      end -= start;
      start = 0;
    }
    if (end == 0 && buf.size() > ClientReadBuffer) {  // a large frame has gone through: give its room back
      buf.resize(ClientReadBuffer);
      buf.shrink_to_fit();
    }
    auto [ec, n] = co_await conn->sock.async_read_some(asio::buffer(buf.data() + end, buf.size() - end), base::nothrow);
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
  if (!s) co_return co_await sendError(conn, s.error().Is(ErrNameInUse) ? "name_taken" : "internal", s.error().Message());
  // Nobody would ever see a session whose creator is already gone.
  if (!co_await writeWelcome(conn, *s)) co_return d->RemoveSession((*s)->ID);
  co_await runAttachLoop(ctx, conn, *s);
}

asio::awaitable<void> attachByRef(base::Context ctx, ConnPtr conn, std::shared_ptr<Daemon> d, std::string ref, Hello h) {
  if (ref.empty()) co_return co_await sendError(conn, "missing_ref", "attach requires session id or name");
  auto s = d->ResolveSession(ref);
  if (!s || s->Closed()) co_return co_await sendError(conn, "no_session", ref);
  if (h.Cols != 0 && h.Rows != 0) (void)s->Resize(h.Cols, h.Rows);
  if (!co_await writeWelcome(conn, s)) co_return;
  co_await runAttachLoop(ctx, conn, s);
}

asio::awaitable<void> dispatch(base::Context ctx, ConnPtr conn, std::shared_ptr<Daemon> d) {
  auto f = co_await AsyncReadFrame(conn->sock);
  if (!f) co_return;  // nothing sent, or garbage: nobody to answer
  if (f->Type != FrameHello) co_return co_await sendError(conn, "expected_hello", "first frame must be hello");
  auto h = DecodeHello(f->Payload);
  if (!h) co_return co_await sendError(conn, "bad_hello", h.error().Message());
  if (h->ProtoVersion != ProtocolVersion)
    co_return co_await sendError(conn, "proto_mismatch",
                                 fmt::format("daemon={} client={}", ProtocolVersion, h->ProtoVersion));
  const std::string& role = h->Role;
  if (role == "kill") co_return co_await respondKill(conn, d, helloRef(*h));
  if (role == "list") co_return co_await respondList(conn, d);
  if (role == "attach") co_return co_await attachByRef(ctx, conn, d, helloRef(*h), *h);
  if (role == "create") co_return co_await create(ctx, conn, d, *h);
  if (role == "rename") co_return co_await respondRename(conn, d, helloRef(*h), h->Name);
  co_await sendError(conn, "bad_role", role);
}

// The connection task: one request, then the connection is closed on every way out.
asio::awaitable<void> handleClient(base::Context ctx, Socket sock, std::shared_ptr<Daemon> d) {
  co_await asio::this_coro::throw_if_cancelled(false);
  auto conn = std::make_shared<Conn>(std::move(sock));
  struct Closer {
    ConnPtr c;
    ~Closer() { c->close(); }
  } closer{conn};
  co_await dispatch(ctx, conn, d);
}

}  // namespace

asio::awaitable<base::Result<void>> Daemon::Serve(base::Context ctx) {
  co_await asio::this_coro::throw_if_cancelled(false);
  auto self = shared_from_this();
  auto ex = co_await asio::this_coro::executor;
  // The closer: the end of ctx closes the listener, which ends the accept below.
  auto closerId = ctx.OnCancel([self, ex] {
    asio::post(ex, [self] {
      boost::system::error_code ec;
      self->listener_.close(ec);
    });
  });
  for (;;) {
    auto [ec, sock] = co_await listener_.async_accept(base::nothrow);
    if (ec) {
      ctx.RemoveCallback(closerId);
      if (ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor || !listener_.is_open())
        co_return base::Result<void>{};
      co_return base::Fail(FromErrorCode(ec));
    }
    // Only our own user may drive our shells.
    if (!PeerIsSameUser(sock.native_handle())) {
      boost::system::error_code ignored;
      sock.close(ignored);
      continue;
    }
    ctx.Spawn(ex, handleClient(ctx, std::move(sock), self));
  }
}

}  // namespace vorn::mux
