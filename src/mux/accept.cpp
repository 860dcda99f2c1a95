// The daemon's accept loop: takes local clients of our own user, bounds those that have not sent their
// request yet, and rides out a shortage of descriptors. Loop thread only.

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

#include "base/asio.hpp"
#include "mux/conn.hpp"
#include "mux/daemon.hpp"
#include "mux/sockpath.hpp"

namespace vorn::mux {

namespace {

using namespace asio::experimental::awaitable_operators;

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
  co_await serveRequest(ctx, conn, d, [&place] { place.Release(); });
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
