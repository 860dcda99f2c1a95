#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "base/io.hpp"

namespace vorn::cli {

// lockedWriter writes session output to standard output. The status display writes through the same
// writer, so its escape sequences never land inside a chunk of output. Any thread.
class lockedWriter : public base::Writer {
 public:
  explicit lockedWriter(int fd) : fd_(fd), mu_(std::make_shared<std::mutex>()) {}
  base::Result<std::size_t> Write(base::ByteView data) override;
  int Fd() const { return fd_; }

 private:
  int fd_;
  std::shared_ptr<std::mutex> mu_;  // shared by copies: one terminal, one lock
};

lockedWriter newLockedStdout();

// sessionUI shows which tab the terminal is attached to without taking rows from it: the session's
// name and id go into the terminal's title, and the previous title is restored on Exit. Nothing is
// written when the output is not a terminal.
class sessionUI {
 public:
  sessionUI(std::string name, std::string id, lockedWriter out);
  void Enter(std::uint16_t cols, std::uint16_t rows);
  void Resize(std::uint16_t cols, std::uint16_t rows);
  void Exit();

 private:
  std::string name_, id_;
  lockedWriter out_;
  bool active_ = false;
};

sessionUI newSessionUI(std::string name, std::string id, lockedWriter out);

}  // namespace vorn::cli
