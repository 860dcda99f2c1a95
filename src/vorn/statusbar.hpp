#pragma once

#include <string>

namespace vorn::cli {

// sessionUI shows which tab the terminal is attached to without taking rows from it: the session's
// name and id go into the terminal's title, and the previous title is restored on Exit. Nothing is
// written when the output is not a terminal. Writes are made while no session output is in flight.
class sessionUI {
 public:
  sessionUI(std::string name, std::string id, int fd);
  void Enter();
  void Exit();

 private:
  std::string name_, id_;
  int fd_;
  bool active_ = false;
};

}  // namespace vorn::cli
