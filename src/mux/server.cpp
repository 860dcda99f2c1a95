// The daemon's side of the local protocol: one task per connection, one request per connection, and an
// attach stream for "attach" and "create". Loop thread only.

#include <fcntl.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <optional>
#include <variant>
#include <vector>

#include "base/asio.hpp"
#include "base/unique_fd.hpp"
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
  bool peerClosed = false;  // a write found the client's end closed
};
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

asio::awaitable<bool> writeWelcome(ConnPtr conn, std::shared_ptr<Session> s, bool terminal = false) {
  auto body = EncodeWelcome(Welcome{infoOf(*s), terminal});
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
  if (ec == asio::error::broken_pipe || ec == asio::error::connection_reset) conn.peerClosed = true;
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
  if (r.index() != 0) co_return false;
  auto werr = std::get<0>(std::get<0>(r));
  if (werr == asio::error::broken_pipe || werr == asio::error::connection_reset) conn.peerClosed = true;
  co_return !werr;
}

// Sends the session's output, one frame per chunk, until the queue ends or a send fails; either way the
// attach is over. A client that takes no frame for LocalStallLimit is given up on: it can attach again.
// A client that closed its end is not: what it sent before is still to be read (its last keystrokes),
// and the reader ends at the end of it.
asio::awaitable<void> writeLoop(ConnPtr conn, std::shared_ptr<Subscriber> sub, base::Context attach) {
  co_await asio::this_coro::throw_if_cancelled(false);
  asio::steady_timer stall(co_await asio::this_coro::executor);
  boost::system::error_code ec;
  conn->sock.non_blocking(true, ec);
  for (bool ok = !ec; ok;) {
    auto [rec, chunk] = co_await sub->Receive();
    if (rec || !chunk) break;
    // A scrollback larger than a frame goes out in frame-sized pieces.
    for (std::size_t off = 0; ok && off < chunk->size(); off += MaxFramePayload) {
      base::ByteView piece{chunk->data() + off, std::min(MaxFramePayload, chunk->size() - off)};
      auto head = FrameHeader(FrameOutput, piece.size());
      ok = co_await sendAll(*conn, stall, outputFrame(head, piece));
    }
    if (!ok && conn->peerClosed) co_return;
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

// What a client's start and release frames do (only an attach of the client's own terminal has them).
using ControlFn = std::function<void(std::uint8_t type)>;

// Applies a frame whose payload is all in. Types with no meaning during an attach are ignored, and so is a
// resize of any length but 4.
base::Result<void> finishFrame(const std::shared_ptr<Session>& s, const PartFrame& f,
                               const ControlFn& control) {
  if ((f.type == FrameStart || f.type == FrameRelease) && control) control(f.type);
  if (f.type != FrameResize || f.seen != f.size.size()) return {};
  auto size = DecodeResize(base::ByteView(f.size.data(), f.size.size()));
  return s->Resize(size->first, size->second);
}

// Reads the client's frames and applies them in order until the client goes, sends a malformed frame,
// a frame fails, or the attach ends. One read takes whatever the client has sent (a keystroke's header
// and payload together). The end of the attach (the session ended, the writer failed, the daemon
// stopped) cancels the pending read, so the client learns at once.
asio::awaitable<void> readClientFrames(ConnPtr conn, std::shared_ptr<Session> s, base::Context attach,
                                       ControlFn control = {}) {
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
      failed = !finishFrame(s, *cur, control) || attach.Done();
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

// The client's own terminal, passed with its hello, that the daemon reads and writes itself: the client
// then carries only control (sizes, the start and the release, the restore bytes, the end). The
// descriptors are open files of the client's own (non-blocking, opened anew), never the ones its shell
// shares, so nothing set on them reaches another process. Shared by the attach's tasks.
struct Terminal {
  Terminal(const asio::any_io_executor& ex, base::UniqueFd inFd, base::UniqueFd outFd)
      : in(ex, inFd.Release()), out(ex, outFd.Release()), wake(ex, asio::steady_timer::time_point::max()) {}
  void close() {
    boost::system::error_code ec;
    in.close(ec);
    out.close(ec);
  }
  // Something for the control task: the terminal's modes changed, or the attach is ending.
  void poke() { wake.cancel(); }
  // Follows what reached the terminal; the client hears of a change of what would put it back.
  void wrote(base::ByteView bytes) {
    modes.Feed(bytes);
    if (modes.Modes() != toldModes || (modes.Clean() != toldClean && modes.Modes() != TermModes{})) poke();
  }
  bool modesChanged() const {
    return modes.Modes() != toldModes || (modes.Clean() != toldClean && modes.Modes() != TermModes{});
  }

  asio::posix::stream_descriptor in, out;
  termios saved{};      // the settings before the client made it raw, for a client that died
  ModeTracker modes;    // exactly what was written to this terminal
  TermModes toldModes;  // what the client last heard
  bool toldClean = true;
  asio::steady_timer wake;  // never expires: cancelled by poke
  bool ending = false;      // the terminal is let go; the control task says so and ends
};
using TerminalPtr = std::shared_ptr<Terminal>;

// Takes the descriptors of a hello that offers its terminal, when they are what our client passes: two
// terminals, both open files of its own (non-blocking already: we never set a flag on a file that might
// be shared). Anything else is closed, and the attach runs over the socket.
TerminalPtr takeTerminal(const asio::any_io_executor& ex, std::vector<base::UniqueFd>& fds) {
  if (fds.size() != 2) return nullptr;
  for (const auto& fd : fds) {
    const int fl = ::fcntl(fd.Get(), F_GETFL);
    if (!::isatty(fd.Get()) || fl < 0 || (fl & O_NONBLOCK) == 0) return nullptr;
  }
  termios saved{};
  if (::tcgetattr(fds[0].Get(), &saved) != 0) return nullptr;
  auto t = std::make_shared<Terminal>(ex, std::move(fds[0]), std::move(fds[1]));
  t->saved = saved;
  return t;
}

// Writes bytes whole to the terminal, feeding the tracker with exactly what went. Only the waits for a
// full terminal run under the stall limit, counted from the first. False on a stall or a failure.
asio::awaitable<bool> writeTerminal(Terminal& t, asio::steady_timer& stall, base::ByteView bytes,
                                    std::chrono::milliseconds limit = LocalStallLimit) {
  bool waited = false;
  while (!bytes.empty()) {
    if (!t.out.is_open()) co_return false;
    const ssize_t n = ::write(t.out.native_handle(), bytes.data(), bytes.size());
    if (n > 0) {
      t.wrote(bytes.first(static_cast<std::size_t>(n)));
      bytes = bytes.subspan(static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) co_return false;
    if (!waited) stall.expires_after(limit);
    waited = true;
    auto r = co_await (t.out.async_wait(asio::posix::descriptor_base::wait_write, base::nothrow) ||
                       stall.async_wait(base::nothrow));
    if (r.index() != 0 || std::get<0>(std::get<0>(r))) co_return false;
  }
  co_return true;
}

// The session's output to the terminal until the queue ends (everything written: the session ended or
// the attach is over) or the terminal stalls for LocalStallLimit or fails; either way the attach is over.
asio::awaitable<void> terminalOutput(TerminalPtr t, std::shared_ptr<Subscriber> sub, base::Context attach) {
  co_await asio::this_coro::throw_if_cancelled(false);
  asio::steady_timer stall(co_await asio::this_coro::executor);
  for (bool ok = true; ok;) {
    auto [rec, chunk] = co_await sub->Receive();
    if (rec || !chunk) break;
    ok = co_await writeTerminal(*t, stall, *chunk);
  }
  attach.Cancel();
}

// Keystrokes from the terminal to the shell until the terminal fails or hangs up (which ends the attach)
// or is let go (its descriptor closed). Not a task of the attach: keystrokes it has read still reach the
// shell when the attach ends while they wait for room, and nothing more is read meanwhile. The detach key
// never comes here: the terminal turns it into the client's SIGINT.
asio::awaitable<void> terminalInput(TerminalPtr t, std::shared_ptr<Session> s, base::Context attach) {
  co_await asio::this_coro::throw_if_cancelled(false);
  base::Bytes buf(ClientReadBuffer);
  for (;;) {
    auto [ec, n] = co_await t->in.async_read_some(asio::buffer(buf), base::nothrow);
    if (ec) {
      if (ec != asio::error::operation_aborted && ec != asio::error::bad_descriptor) attach.Cancel();
      co_return;
    }
    base::ByteView piece(buf.data(), n);
    const std::size_t done = s->WriteNow(piece);
    if (done < n &&
        !co_await s->Write(base::Bytes(piece.begin() + static_cast<std::ptrdiff_t>(done), piece.end())))
      co_return;  // the session is gone
  }
}

// Sends the client what would put its terminal back whenever that changes, and, once the terminal is let
// go, that it is. A client that stopped reading is not waited for longer than the stall limit per frame.
asio::awaitable<void> terminalControl(ConnPtr conn, TerminalPtr t) {
  co_await asio::this_coro::throw_if_cancelled(false);
  bool ok = true;
  for (;;) {
    while (ok && t->modesChanged()) {
      t->toldModes = t->modes.Modes();
      t->toldClean = t->modes.Clean();
      auto body = RestoreBytes(t->modes);
      ok = co_await sendFrame(conn, FrameModes, std::move(body));
    }
    if (t->ending) break;
    co_await t->wake.async_wait(base::nothrow);
  }
  if (ok) (void)co_await sendFrame(conn, FrameReleased, std::string());
}

// How long the terminal of a client that went without letting go may take the bytes that switch its
// modes off, behind the output it still holds; its keyboard is the user's shell's again at once.
constexpr std::chrono::milliseconds PutBackLimit{1000};

// Leaves the terminal of a client that is gone without letting go as the client would have: its settings
// from before the attach, and the modes switched off.
asio::awaitable<void> putBack(TerminalPtr t) {
  if (t->in.is_open()) ::tcsetattr(t->in.native_handle(), TCSANOW, &t->saved);
  boost::system::error_code ec;
  t->in.close(ec);
  asio::steady_timer stall(co_await asio::this_coro::executor);
  if (auto bytes = RestoreBytes(t->modes); !bytes.empty())
    (void)co_await writeTerminal(*t, stall, base::AsBytes(bytes), PutBackLimit);
}

// The attach of a client's terminal. Nothing touches the terminal before the client's start (it writes
// its attached line and makes the terminal raw first). The client's release, the session's end, a stalled
// or failed terminal and the daemon's end all lead to the same way out: no more writes, the descriptors
// closed, then the client is told. A client whose connection goes first (killed, say) has its terminal
// put back here and let go at once; the keystrokes read from it until then reach the shell.
asio::awaitable<void> terminalAttachLoop(base::Context ctx, ConnPtr conn, std::shared_ptr<Session> s,
                                         TerminalPtr t) {
  auto ex = co_await asio::this_coro::executor;
  auto attach = ctx.WithCancel();
  std::shared_ptr<Subscriber> sub;
  auto control = [&, ex](std::uint8_t type) {
    if (type == FrameRelease) return attach.Cancel();
    if (sub || attach.Done()) return;  // started already
    sub = NewSubscriber(ex, LocalQueueChunks);
    s->Subscribe(sub);
    // A full-screen program's screen in the scrollback is its history of partial redraws: ask for a whole
    // one.
    if (s->Modes().AltScreen()) s->RequestRedraw();
    attach.Spawn(ex, terminalOutput(t, sub, attach));
    base::Context::Background().Spawn(ex, terminalInput(t, s, attach));
  };
  auto main = [](ConnPtr conn, std::shared_ptr<Session> s, TerminalPtr t, base::Context attach,
                 ControlFn control, std::shared_ptr<Subscriber>& sub) -> asio::awaitable<void> {
    co_await readClientFrames(conn, s, attach, std::move(control));
    const bool clientGone = !attach.Done();
    attach.Cancel();
    if (sub) s->Unsubscribe(sub);
    if (clientGone) co_await putBack(t);
    t->close();
    t->ending = true;
    t->poke();
  };
  co_await (main(conn, s, t, attach, control, sub) && terminalControl(conn, t));
}

asio::awaitable<void> runAttachLoop(base::Context ctx, ConnPtr conn, std::shared_ptr<Session> s) {
  auto ex = co_await asio::this_coro::executor;
  auto sub = NewSubscriber(ex, LocalQueueChunks);
  s->Subscribe(sub);
  // A full-screen program's screen in the scrollback is its history of partial redraws: ask for a whole one.
  if (s->Modes().AltScreen()) s->RequestRedraw();
  auto attach = ctx.WithCancel();
  attach.Spawn(ex, writeLoop(conn, sub, attach));
  co_await readClientFrames(conn, s, attach);
  attach.Cancel();
  s->Unsubscribe(sub);
}

// Runs the attach over the terminal the client passed, or over the socket.
asio::awaitable<void> runAttach(base::Context ctx, ConnPtr conn, std::shared_ptr<Session> s,
                                TerminalPtr term) {
  if (term) co_return co_await terminalAttachLoop(ctx, conn, s, term);
  co_await runAttachLoop(ctx, conn, s);
}

asio::awaitable<void> create(base::Context ctx, ConnPtr conn, std::shared_ptr<Daemon> d, Hello h,
                             TerminalPtr term) {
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
  if (!co_await writeWelcome(conn, *s, term != nullptr)) co_return d->RemoveSession((*s)->ID);
  co_await runAttach(ctx, conn, *s, term);
}

asio::awaitable<void> attachByRef(base::Context ctx, ConnPtr conn, std::shared_ptr<Daemon> d, Hello h,
                                  TerminalPtr term) {
  const std::string ref = helloRef(h);
  if (ref.empty()) co_return co_await sendError(conn, "missing_ref", "attach requires session id or name");
  auto s = resolve(*d, h);
  if (!s || s->Closed()) co_return co_await sendError(conn, "no_session", ref);
  if (h.Cols != 0 && h.Rows != 0) (void)s->Resize(h.Cols, h.Rows);
  if (!co_await writeWelcome(conn, s, term != nullptr)) co_return;
  co_await runAttach(ctx, conn, s, term);
}

// The first frame and the descriptors passed with it. Read with recvmsg, and no further than the frame: a
// plain read would have the kernel close descriptors that came along. The payload's room grows with what
// arrives, as AsyncReadFrame's does.
struct FirstFrame {
  Frame frame;
  std::vector<base::UniqueFd> fds;
};

asio::awaitable<base::Result<FirstFrame>> readFirstFrame(Socket& sock) {
  co_await asio::this_coro::throw_if_cancelled(false);
  FirstFrame first;
  std::array<std::uint8_t, FrameHeaderSize> head{};
  std::size_t got = 0, len = 0;
  bool haveHead = false;
  for (;;) {
    std::uint8_t* at;
    std::size_t room;
    if (!haveHead) {
      at = head.data() + got;
      room = head.size() - got;
    } else {
      if (got == len) break;
      if (got == first.frame.Payload.size())
        first.frame.Payload.resize(std::min(len, got + std::max<std::size_t>(got, 4096)));
      at = first.frame.Payload.data() + got;
      room = first.frame.Payload.size() - got;
    }
    iovec iov{at, room};
    alignas(cmsghdr) std::array<char, CMSG_SPACE(sizeof(int) * 4)> control{};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control.data();
    msg.msg_controllen = control.size();
    const ssize_t n = ::recvmsg(sock.native_handle(), &msg, MSG_DONTWAIT | MSG_CMSG_CLOEXEC);
    if (n > 0) {
      for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
        if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
        const std::size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
        for (std::size_t i = 0; i < count; ++i) {
          int fd;
          std::memcpy(&fd, CMSG_DATA(c) + i * sizeof(int), sizeof fd);
          first.fds.emplace_back(fd);
        }
      }
    }
    if (n == 0) co_return base::Fail(got > 0 || haveHead ? base::ErrUnexpectedEOF : base::ErrEOF);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) co_return base::Fail(base::Error::FromErrno(errno));
      auto [ec] = co_await sock.async_wait(Socket::wait_read, base::nothrow);
      if (ec) co_return base::Fail(FromErrorCode(ec));
      continue;
    }
    got += static_cast<std::size_t>(n);
    if (!haveHead && got == head.size()) {
      auto parsed = ParseFrameHeader(head);
      if (!parsed) co_return base::Fail(parsed.error());
      first.frame.Type = head[0];
      len = *parsed;
      haveHead = true;
      got = 0;
    }
  }
  co_return first;
}

asio::awaitable<void> dispatch(base::Context ctx, ConnPtr conn, std::shared_ptr<Daemon> d,
                               WaitingPlace& place) {
  // The request comes within RequestTimeout or not at all: a silent or trickling client is closed.
  asio::steady_timer limit(conn->sock.get_executor(), RequestTimeout);
  auto read = readFirstFrame(conn->sock);
  auto first = co_await (std::move(read) || limit.async_wait(base::nothrow));
  place.Release();
  if (first.index() != 0) co_return;
  auto& ff = std::get<0>(first);
  if (!ff) co_return;  // nothing sent, or garbage: nobody to answer
  const Frame* f = &ff->frame;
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
  // Only an attach takes a terminal; descriptors sent with anything else are closed unused.
  TerminalPtr term;
  if (h->Terminal && (role == "attach" || role == "create"))
    term = takeTerminal(conn->sock.get_executor(), ff->fds);
  ff->fds.clear();
  if (role == "attach") co_return co_await attachByRef(ctx, conn, d, *h, std::move(term));
  if (role == "create") co_return co_await create(ctx, conn, d, *h, std::move(term));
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
