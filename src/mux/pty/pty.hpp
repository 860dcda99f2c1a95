#pragma once

// Linux pseudo-terminals for sessions: the master side as an asynchronous stream on the daemon's loop,
// and the shell started on the slave side.

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <tuple>
#include <vector>

#include "base/asio.hpp"
#include "base/bytes.hpp"
#include "base/error.hpp"

namespace vorn::mux::pty {

// What to run: the program with no arguments (argv[0] is Path), in Dir, with exactly Env.
struct Command {
  std::string Path;
  std::string Dir;
  std::vector<std::string> Env;  // "KEY=value" entries
  std::uint16_t Cols = 80;
  std::uint16_t Rows = 24;
};

// PTY is the master side of one pseudo-terminal, non-blocking. Loop thread only.
class PTY {
 public:
  PTY(const asio::any_io_executor& ex, int masterFd);

  // Reads what is available now, without waiting: would_block when nothing is, eof once every
  // slave descriptor is gone (the kernel reports that as EIO), bad_descriptor after Close.
  std::tuple<boost::system::error_code, std::size_t> ReadSome(std::span<std::uint8_t> buf);
  // Completes when the master is readable, with operation_aborted after CancelWait or Close, and with
  // bad_descriptor once closed. Asio's operation itself, not a coroutine around it: the pump waits once
  // per chunk.
  auto WaitReadable() { return stream_.async_wait(asio::posix::descriptor_base::wait_read, base::nothrow); }
  // Wakes a pending WaitReadable.
  void CancelWait();
  // Writes what the terminal's input queue takes now, without waiting: would_block when it takes
  // nothing, bad_descriptor after Close.
  std::tuple<boost::system::error_code, std::size_t> TryWrite(base::ByteView data);
  // Writes all of data, waiting while the terminal's input queue is full.
  asio::awaitable<boost::system::error_code> Write(base::ByteView data);
  base::Result<void> Resize(std::uint16_t cols, std::uint16_t rows);
  // Releases the terminal and ends pending operations. Idempotent; a repeat fails with EBADF like a
  // second close would.
  base::Result<void> Close();
  bool IsOpen() const { return stream_.is_open(); }
  // The process group in the terminal's foreground, or -1.
  pid_t ForegroundGroup();

 private:
  asio::posix::stream_descriptor stream_;
};

// Process is the shell started on a PTY: a new session whose leader it is. Loop thread only.
class Process {
 public:
  Process(const asio::any_io_executor& ex, pid_t pid);
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  pid_t Pid() const { return pid_; }
  // Completes once the process has exited and has been reaped (so it leaves no zombie); returns its
  // wait status. Only one task waits.
  asio::awaitable<int> Wait();
  bool Exited() const { return status_.has_value(); }
  // Hangs up the shell's process group and kills the shell. Does nothing once it was reaped, so a
  // recycled pid is never signalled.
  void Kill();

 private:
  pid_t pid_;
  std::optional<asio::posix::stream_descriptor> pidfd_;  // absent on kernels without pidfd_open
  std::optional<int> status_;
};

struct Started {
  std::shared_ptr<PTY> Pty;
  std::shared_ptr<Process> Proc;
};

// Starts cmd on a new PTY of the given size. A program or directory that cannot be used fails with
// "start <path>: <cause>" or "chdir <dir>: <cause>", and then no process is left behind. A path or
// directory holding a NUL byte is refused: the system would silently use only what comes before it.
base::Result<Started> Start(const asio::any_io_executor& ex, const Command& cmd);

// Raises this process's soft limit on open descriptors to its hard limit, so that a daemon with many tabs
// and clients runs short as late as it can. Programs started afterwards get the limit as it was: many
// still rely on descriptors below 1024 (select). Call once, before any Start.
void RaiseFileLimit();

}  // namespace vorn::mux::pty
