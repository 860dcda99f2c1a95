#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "support/support.hpp"

namespace vorn::testing {

// Terminal plays the user's terminal: it runs a program as the session leader of a new PTY (so Ctrl+C
// typed into it raises SIGINT there) and collects everything the program writes.
class Terminal {
 public:
  Terminal(const std::vector<std::string>& argv, const Env& env, unsigned short cols = 80,
           unsigned short rows = 24);
  ~Terminal();  // kills the program if it still runs
  Terminal(const Terminal&) = delete;
  Terminal& operator=(const Terminal&) = delete;

  void Type(const std::string& keys);
  void Resize(unsigned short cols, unsigned short rows);
  // Waits until the output holds text (after `from`); returns false on the deadline.
  bool WaitFor(const std::string& text, std::chrono::milliseconds timeout = 10s, std::size_t from = 0);
  // Waits for the program to exit and returns its status (128+signal when killed), or nothing on the deadline.
  std::optional<int> Wait(std::chrono::milliseconds timeout = 10s);
  const std::string& Output() const { return out_; }
  // The settings of the terminal as `stty -g` would print them, read from the master side.
  std::string Settings() const;
  pid_t Pid() const { return pid_; }

 private:
  void pump(std::chrono::milliseconds wait);
  int master_ = -1;
  pid_t pid_ = -1;
  std::string out_;
  std::optional<int> status_;
};

}  // namespace vorn::testing
