#pragma once

#include <termios.h>

#include <cstdint>
#include <utility>

namespace vorn::cli {

// rawTerminal puts the terminal of fd in the raw mode of an attach for as long as it lives: only detachKey
// raises the interrupt (Ctrl+Z and Ctrl+\ reach the session as bytes, and so does Ctrl+C when it is not the
// detach key). The settings it found come back when it goes. Nothing is changed when fd is not a terminal.
class rawTerminal {
 public:
  rawTerminal(int fd, unsigned char detachKey);
  ~rawTerminal();
  rawTerminal(const rawTerminal&) = delete;
  rawTerminal& operator=(const rawTerminal&) = delete;

  bool Active() const { return active_; }

 private:
  int fd_;
  termios saved_{};
  bool active_ = false;
};

// The terminal size of fd, or 80 by 24 when it has none.
std::pair<std::uint16_t, std::uint16_t> terminalSize(int fd);

}  // namespace vorn::cli
