/*
 * Runs a program on a new PTY and plays the person at the keyboard. No thread reads the output: it
 * reaches out_ only through pump, which WaitFor, Wait and, when the PTY is full, Type call.
 * Output() is therefore only as fresh as the last of those calls. Wait records the exit status
 * once the child is reaped, and the destructor uses it to decide whether there is still a process
 * to kill.
 */
#include "support/terminal.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <sstream>

namespace vorn::testing {

Terminal::Terminal(const std::vector<std::string>& argv, const Env& env, unsigned short cols,
                   unsigned short rows) {
  std::vector<std::string> envStrs;
  for (const auto& [k, v] : env) envStrs.push_back(k + "=" + v);
  std::vector<char*> cargv, cenv;
  for (const auto& a : argv) cargv.push_back(const_cast<char*>(a.c_str()));
  cargv.push_back(nullptr);
  for (auto& e : envStrs) cenv.push_back(e.data());
  cenv.push_back(nullptr);
  winsize ws{};
  ws.ws_col = cols;
  ws.ws_row = rows;
  pid_ = ::forkpty(&master_, nullptr, nullptr, &ws);
  if (pid_ == 0) {
    ::execve(cargv[0], cargv.data(), cenv.data());
    ::_exit(127);
  }
  if (pid_ < 0) std::abort();
  ::fcntl(master_, F_SETFL, ::fcntl(master_, F_GETFL) | O_NONBLOCK);
  ::fcntl(master_, F_SETFD, FD_CLOEXEC);
}

Terminal::~Terminal() {
  // Once Wait has reaped the child its pid may belong to another process, so it must not be
  // signalled.
  if (!status_) {
    ::kill(pid_, SIGKILL);
    int st;
    ::waitpid(pid_, &st, 0);
  }
  if (master_ >= 0) ::close(master_);
}

void Terminal::Type(const std::string& keys) {
  std::size_t off = 0;
  while (off < keys.size()) {
    ssize_t n = ::write(master_, keys.data() + off, keys.size() - off);
    if (n > 0) {
      off += static_cast<std::size_t>(n);
    } else if (n < 0 && errno == EAGAIN) {
      // The program may itself be stuck writing output nobody has read; taking it in lets the
      // program get back to its input.
      pump(10ms);
    } else if (n < 0 && errno != EINTR) {
      return;
    }
  }
}

void Terminal::Resize(unsigned short cols, unsigned short rows) {
  winsize ws{};
  ws.ws_col = cols;
  ws.ws_row = rows;
  ::ioctl(master_, TIOCSWINSZ, &ws);  // the kernel sends SIGWINCH to the foreground group
}

// Waits at most this long for the first bytes, then reads until the non-blocking master has no
// more or reports an error, as Linux does once the program's side is closed.
void Terminal::pump(std::chrono::milliseconds wait) {
  pollfd p{master_, POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(wait.count())) <= 0) return;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(master_, buf, sizeof buf);
    if (n <= 0) return;
    out_.append(buf, static_cast<std::size_t>(n));
  }
}

// Earlier output counts as well. To match only what comes next, pass the Output().size() taken
// before the action as from.
bool Terminal::WaitFor(const std::string& text, std::chrono::milliseconds timeout, std::size_t from) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (out_.find(text, from) != std::string::npos) return true;
    if (std::chrono::steady_clock::now() > deadline) return false;
    pump(20ms);
  }
}

std::optional<int> Terminal::Wait(std::chrono::milliseconds timeout) {
  if (status_) return status_;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // Reading goes on during the wait, as a program blocked on a full PTY would never exit.
    pump(10ms);
    int st;
    if (::waitpid(pid_, &st, WNOHANG) == pid_) {
      // Picks up what was written between the last pump and the exit.
      pump(0ms);
      status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      return status_;
    }
    if (std::chrono::steady_clock::now() > deadline) return std::nullopt;
  }
}

std::string Terminal::Settings() const {
  termios t{};
  ::tcgetattr(master_, &t);
  std::ostringstream s;
  s << std::hex << t.c_iflag << ':' << t.c_oflag << ':' << t.c_cflag << ':' << t.c_lflag;
  // The cast prints a number instead of a character: 127 becomes 7f.
  for (auto c : t.c_cc) s << ':' << static_cast<unsigned>(c);
  return s.str();
}

}  // namespace vorn::testing
