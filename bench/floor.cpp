// vorn_floor: the least work any client/server terminal multiplexer can do, as a yardstick.
//
//   vorn_floor <program> [args...]
//
// The same shape as vorn and dtach: a server process holds the inner PTY and forwards its bytes over a
// Unix socket to the client, which writes them to its own terminal (raw mode) and sends keystrokes back.
// Nothing else happens: no frames, no scrollback, no event loop, one read and one write per chunk.
// Whatever the machine needs for this path is a limit no multiplexer of this shape can beat.
//
// Built twice more with another server loop and still nothing else: vorn_floor_asio (VORN_FLOOR_ASIO)
// copies through Asio coroutines on an io_context, as vorn's daemon waits; vorn_floor_epoll
// (VORN_FLOOR_EPOLL) waits in a level-triggered epoll instead of poll. Against the plain one they show
// what the event loop costs per keystroke, and whether it is the kernel's side of it.
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#ifdef VORN_FLOOR_ASIO
#include <boost/asio.hpp>
#endif
#ifdef VORN_FLOOR_EPOLL
#include <sys/epoll.h>

#include <initializer_list>
#endif

namespace {

constexpr std::size_t Chunk = 64 * 1024;

bool writeAll(int fd, const char* p, std::size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN) {
        pollfd pf{fd, POLLOUT, 0};
        ::poll(&pf, 1, -1);
        continue;
      }
      return false;
    }
    p += w;
    n -= static_cast<std::size_t>(w);
  }
  return true;
}

// Moves what from holds now to to; false once either side has ended.
bool forward(int from, int to) {
  static char buf[Chunk];
  ssize_t n = ::read(from, buf, sizeof buf);
  return n > 0 && writeAll(to, buf, static_cast<std::size_t>(n));
}

// Copies between a and b until either side ends.
[[maybe_unused]] void pump(int a, int b) {
  pollfd pf[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
  for (;;) {
    if (::poll(pf, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    for (int i = 0; i < 2; ++i) {
      if (!(pf[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      if (!forward(pf[i].fd, pf[1 - i].fd)) return;
    }
  }
}

#ifdef VORN_FLOOR_ASIO
namespace asio = boost::asio;

// One direction: read what the source has, write it all to the sink, as the daemon's tasks do.
asio::awaitable<void> copy(int from, int to, char* buf) {
  auto ex = co_await asio::this_coro::executor;
  asio::posix::stream_descriptor in(ex, from);
  for (;;) {
    auto [ec, n] = co_await in.async_read_some(asio::buffer(buf, Chunk), asio::as_tuple(asio::use_awaitable));
    if (ec || !writeAll(to, buf, n)) break;
  }
  in.release();  // the other direction writes to it
  static_cast<asio::io_context&>(ex.context()).stop();
}

void pumpAsio(int a, int b) {
  static char ab[Chunk], ba[Chunk];
  asio::io_context io;
  asio::co_spawn(io, copy(a, b, ab), asio::detached);
  asio::co_spawn(io, copy(b, a, ba), asio::detached);
  io.run();
}
#endif

#ifdef VORN_FLOOR_EPOLL
// pump, waiting in epoll.
void pumpEpoll(int a, int b) {
  int ep = ::epoll_create1(EPOLL_CLOEXEC);
  for (int fd : {a, b}) {
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.fd = fd;
    if (::epoll_ctl(ep, EPOLL_CTL_ADD, fd, &ev) != 0) return;
  }
  epoll_event ready[2];
  for (;;) {
    int n = ::epoll_wait(ep, ready, 2, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    for (int i = 0; i < n; ++i) {
      const int from = ready[i].data.fd;
      if (!forward(from, from == a ? b : a)) return;
    }
  }
}
#endif

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: vorn_floor <program> [args...]\n");
    return 2;
  }
  ::signal(SIGPIPE, SIG_IGN);
  int sv[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return 1;
  winsize ws{24, 80, 0, 0};
  ::ioctl(0, TIOCGWINSZ, &ws);

  pid_t server = ::fork();
  if (server == 0) {
    ::close(sv[0]);
    ::setsid();
    int master = -1;
    pid_t child = ::forkpty(&master, nullptr, nullptr, &ws);
    if (child == 0) {
      ::execvp(argv[1], argv + 1);
      _exit(127);
    }
#if defined(VORN_FLOOR_ASIO)
    pumpAsio(master, sv[1]);
#elif defined(VORN_FLOOR_EPOLL)
    pumpEpoll(master, sv[1]);
#else
    pump(master, sv[1]);
#endif
    ::kill(child, SIGHUP);
    _exit(0);
  }
  ::close(sv[1]);

  termios saved{};
  bool tty = ::tcgetattr(0, &saved) == 0;
  if (tty) {
    termios raw = saved;
    ::cfmakeraw(&raw);
    ::tcsetattr(0, TCSANOW, &raw);
  }
  // The client: keystrokes to the server, output to the terminal.
  pollfd pf[2] = {{0, POLLIN, 0}, {sv[0], POLLIN, 0}};
  for (bool on = true; on;) {
    if (::poll(pf, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (pf[1].revents & (POLLIN | POLLHUP | POLLERR)) on = forward(sv[0], 1);
    if (on && (pf[0].revents & (POLLIN | POLLHUP | POLLERR))) on = forward(0, sv[0]);
  }
  if (tty) ::tcsetattr(0, TCSANOW, &saved);
  ::close(sv[0]);
  ::waitpid(server, nullptr, 0);
  return 0;
}
