/*
 * Carries one conversation over a caller's socket: it sends the input in whatever pieces the
 * socket takes, half-closes, and discards replies until the peer closes or three seconds pass.
 */
#include "fuzz/exchange.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstddef>

namespace vorn::fuzz {

void Exchange(int fd, base::ByteView data) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
  bool halfClosed = false;
  while (std::chrono::steady_clock::now() < deadline) {
    // Writable also means connected, so the half-close never races a connect still under way.
    pollfd p{fd, static_cast<short>(POLLIN | (halfClosed ? 0 : POLLOUT)), 0};
    if (poll(&p, 1, 100) <= 0) continue;
    if (p.revents & (POLLIN | POLLHUP | POLLERR)) {
      char buf[65536];
      auto n = read(fd, buf, sizeof buf);
      if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) return;
    }
    if (halfClosed || !(p.revents & POLLOUT)) continue;
    // Empty input gets here on the first writable poll. Setting halfClosed also drops POLLOUT from
    // later polls, which would otherwise return at once and spin.
    if (data.empty()) {
      shutdown(fd, SHUT_WR);
      halfClosed = true;
      continue;
    }
    auto n = send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno != EAGAIN && errno != EINTR) return;  // the peer closed first
    if (n > 0) data = data.subspan(static_cast<std::size_t>(n));
  }
}

}  // namespace vorn::fuzz
