// The attach over the client's own terminal, handed over with its hello: the daemon writes the session's
// output to it and reads its keystrokes itself, and the client's connection carries only control.
// Loop thread only.

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <variant>

#include "base/asio.hpp"
#include "base/unique_fd.hpp"
#include <fmt/format.h>

#include "base/quote.hpp"
#include "mux/attention.hpp"
#include "mux/conn.hpp"
#include "mux/modes.hpp"

namespace vorn::mux {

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
  asio::steady_timer wake;   // never expires: cancelled by poke
  bool ending = false;       // the terminal is let go; the control task says so and ends
  bool tmux = false;         // inside tmux: notifications are passed on wrapped
  AttentionScanner notices;  // exactly what was written, for those notifications
  std::string title;         // the title we set; empty while it is the client's own
  // The daemon's attention version the title was last worked out for: it moves with everything a title
  // shows, so output in between needs no look at the other tabs.
  std::uint64_t titleSeen = ~std::uint64_t{0};
};

namespace {

using namespace asio::experimental::awaitable_operators;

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

// A notification as tmux passes it on to its own terminal: inside its DCS, every ESC doubled.
std::string tmuxWrapped(std::string_view seq) {
  std::string out = "\x1bPtmux;";
  for (char c : seq) {
    if (c == '\x1b') out += c;
    out += c;
  }
  return out + "\x1b\\";
}

// The title for a terminal attached to s: the tab's own (as the client sets it), or, while phones are on
// the tab or another tab wants the user (the latest to ask), that too.
std::string wantedTitle(const Daemon& d, const Session& s) {
  const SessionInfo* other = nullptr;
  auto live = d.Sessions();
  for (const auto& info : live)
    if (info.ID != s.ID && info.Attention && (!other || info.Attention->At >= other->Attention->At))
      other = &info;
  std::string phones;
  if (s.PhoneTyping()) {
    phones = " \u00b7 phone typing";
  } else if (const auto n = s.Devices().Count(DeviceKind::Phone); n > 0) {
    phones = n == 1 ? " \u00b7 phone watching" : fmt::format(" \u00b7 {} phones watching", n);
  }
  if (!other && phones.empty())
    return fmt::format("vorn: {} ({})", base::Escape(s.Name()), base::Escape(s.ID));
  std::string title = fmt::format("vorn: {}{}", base::Escape(s.Name()), phones);
  if (other) title += fmt::format(" \u00b7 {} needs you", base::Escape(other->Name));
  return title;
}

// Writes chunk, with each notification in it followed by its wrapped copy when the terminal is inside
// tmux. Old output (the scrollback of an attach) is not news: it is scanned but not passed on again.
asio::awaitable<bool> writeOutput(Terminal& t, asio::steady_timer& stall, base::ByteView chunk, bool news) {
  if (!t.tmux) co_return co_await writeTerminal(t, stall, chunk);
  std::vector<std::pair<std::size_t, std::string>> wrapped;
  t.notices.Feed(chunk, [&](Notice n) {
    if (news && !n.Raw.empty()) wrapped.emplace_back(n.End, tmuxWrapped(n.Raw));
  });
  std::size_t at = 0;
  for (const auto& [end, seq] : wrapped) {
    if (!co_await writeTerminal(t, stall, chunk.subspan(at, end - at))) co_return false;
    if (!co_await writeTerminal(t, stall, base::AsBytes(seq))) co_return false;
    at = end;
  }
  co_return co_await writeTerminal(t, stall, chunk.subspan(at));
}

// Output that comes while the writer waits with nothing queued, written from the session's read: what the
// terminal takes now, the rest is the writer's. A notification for tmux needs its wrapped copy, so
// inside tmux everything goes through the writer.
std::size_t writeAtOnce(Terminal& t, const Daemon& d, Subscriber& sub, base::ByteView chunk) {
  if (t.tmux || !t.out.is_open()) return 0;
  std::size_t done = 0;
  while (done < chunk.size()) {
    const ssize_t n = ::write(t.out.native_handle(), chunk.data() + done, chunk.size() - done);
    if (n > 0) {
      done += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    break;  // full or failed: the writer waits for room, or finds the failure
  }
  t.wrote(chunk.first(done));
  // The writer sets the title, between sequences, when another tab's attention moved.
  if (done == chunk.size() && t.modes.Clean() && d.AttentionVersion() != t.titleSeen) sub.Poke();
  return done;
}

// The session's output to the terminal until the queue ends (everything written: the session ended or
// the attach is over) or the terminal stalls for LocalStallLimit or fails; either way the attach is over.
// The title follows the other tabs' attention, changed only between sequences of the output.
asio::awaitable<void> terminalOutput(TerminalPtr t, std::shared_ptr<Daemon> d, std::shared_ptr<Session> s,
                                     std::shared_ptr<Subscriber> sub, bool replayed, base::Context attach) {
  co_await asio::this_coro::throw_if_cancelled(false);
  asio::steady_timer stall(co_await asio::this_coro::executor);
  for (bool ok = true, first = true; ok; first = false) {
    auto [rec, chunk] = co_await sub->Receive();
    if (rec || !chunk) break;
    ok = co_await writeOutput(*t, stall, *chunk, !(first && replayed));
    if (!ok || !t->modes.Clean() || d->AttentionVersion() == t->titleSeen) continue;
    t->titleSeen = d->AttentionVersion();
    auto title = wantedTitle(*d, *s);
    // Until another tab asks, the title stays the client's own.
    if (title == t->title || (t->title.empty() && title.ends_with(")"))) continue;
    t->title = title;
    auto seq = fmt::format("\x1b]0;{}\x07", title);
    ok = co_await writeTerminal(*t, stall, base::AsBytes(seq));
  }
  attach.Cancel();
}

// Wakes the output task whenever some tab's attention changes, for the title.
asio::awaitable<void> followAttention(std::shared_ptr<Daemon> d, std::shared_ptr<Subscriber> sub,
                                      base::Context attach) {
  co_await asio::this_coro::throw_if_cancelled(false);
  while (!attach.Done()) {
    co_await d->WaitAttention(d->AttentionVersion());
    sub->Poke();
  }
}

// Keystrokes from the terminal to the shell until the terminal fails or hangs up (which ends the attach)
// or is let go (its descriptor closed). Not a task of the attach: keystrokes it has read still reach the
// shell when the attach ends while they wait for room, and nothing more is read meanwhile. The detach key
// never comes here: the terminal turns it into the client's SIGINT.
asio::awaitable<void> terminalInput(TerminalPtr t, std::shared_ptr<Session> s, DeviceID dev,
                                    base::Context attach) {
  co_await asio::this_coro::throw_if_cancelled(false);
  base::Bytes buf(ClientReadBuffer);
  for (;;) {
    auto [ec, n] = co_await t->in.async_read_some(asio::buffer(buf), base::nothrow);
    if (ec) {
      if (ec != asio::error::operation_aborted && ec != asio::error::bad_descriptor) attach.Cancel();
      co_return;
    }
    base::ByteView piece(buf.data(), n);
    s->TypedBy(dev);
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

}  // namespace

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

// The attach of a client's terminal. Nothing touches the terminal before the client's start (it writes
// its attached line and makes the terminal raw first). The client's release, the session's end, a stalled
// or failed terminal and the daemon's end all lead to the same way out: no more writes, the descriptors
// closed, then the client is told. A client whose connection goes first (killed, say) has its terminal
// put back here and let go at once; the keystrokes read from it until then reach the shell.
asio::awaitable<void> terminalAttachLoop(base::Context ctx, ConnPtr conn, std::shared_ptr<Daemon> d,
                                         std::shared_ptr<Session> s, TerminalPtr t, bool tmux, DeviceID dev) {
  auto ex = co_await asio::this_coro::executor;
  t->tmux = tmux;
  auto attach = ctx.WithCancel();
  std::shared_ptr<Subscriber> sub;
  auto control = [&, ex](std::uint8_t type) {
    if (type == FrameRelease) return attach.Cancel();
    if (sub || attach.Done()) return;  // started already
    sub = NewSubscriber(ex, LocalQueueChunks);
    // The sink is the session's to call, only while sub is subscribed: within this attach, which holds
    // the terminal and the daemon.
    sub->SetSink([t = t.get(), d = d.get(), self = sub.get()](base::ByteView chunk) {
      return writeAtOnce(*t, *d, *self, chunk);
    });
    const bool replayed = s->Subscribe(sub);
    // A full-screen program's screen in the scrollback is its history of partial redraws: ask for a whole
    // one.
    if (s->Modes().AltScreen()) s->RequestRedraw();
    attach.Spawn(ex, terminalOutput(t, d, s, sub, replayed, attach));
    attach.Spawn(ex, followAttention(d, sub, attach));
    sub->Poke();  // a tab that asked before we came shows at once
    base::Context::Background().Spawn(ex, terminalInput(t, s, dev, attach));
  };
  auto main = [](ConnPtr conn, std::shared_ptr<Session> s, DeviceID dev, TerminalPtr t, base::Context attach,
                 ControlFn control, std::shared_ptr<Subscriber>& sub) -> asio::awaitable<void> {
    co_await readClientFrames(conn, s, dev, attach, std::move(control));
    const bool clientGone = !attach.Done();
    attach.Cancel();
    if (sub) s->Unsubscribe(sub);
    if (clientGone) co_await putBack(t);
    t->close();
    t->ending = true;
    t->poke();
  };
  co_await (main(conn, s, dev, t, attach, control, sub) && terminalControl(conn, t));
}

}  // namespace vorn::mux
