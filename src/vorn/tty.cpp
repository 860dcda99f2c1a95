#include "vorn/tty.hpp"

#include <sys/ioctl.h>
#include <unistd.h>

namespace vorn::cli {

std::pair<std::uint16_t, std::uint16_t> terminalSize(int fd) {
  winsize ws{};
  if (::ioctl(fd, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0 && ws.ws_row > 0) return {ws.ws_col, ws.ws_row};
  return {80, 24};
}

rawTerminal::rawTerminal(int fd, unsigned char detachKey) : fd_(fd) {
  if (!::isatty(fd) || ::tcgetattr(fd, &saved_) != 0) return;
  termios raw = saved_;
  ::cfmakeraw(&raw);
  raw.c_lflag |= ISIG;  // the detach key still raises the interrupt that detaches
  raw.c_cc[VINTR] = detachKey;
  raw.c_cc[VQUIT] = _POSIX_VDISABLE;
  raw.c_cc[VSUSP] = _POSIX_VDISABLE;
  raw.c_cc[VMIN] = 1;
  raw.c_cc[VTIME] = 0;
  active_ = ::tcsetattr(fd, TCSANOW, &raw) == 0;
}

rawTerminal::~rawTerminal() {
  if (active_) ::tcsetattr(fd_, TCSANOW, &saved_);
}

}  // namespace vorn::cli
