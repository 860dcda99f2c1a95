#pragma once

#include "base/asio.hpp"
#include "base/error.hpp"

namespace vorn::base {

// StdStream lets the loop read or write a descriptor we only borrow (standard input or output) without
// changing it for the other processes that share it: Asio makes every descriptor it waits on
// non-blocking, and that flag belongs to the open file, which the user's shell holds too. A terminal
// or a pipe is opened anew through /proc/self/fd, which gives an open file of our own. Anything else
// (a socket, a regular file, /dev/null, or a terminal we may not open) is used through a duplicate,
// and the flags of the shared open file are put back when the stream goes. A regular file or
// /dev/null, which the loop cannot wait on, is read and written directly: it never blocks.
// Loop thread only.
class StdStream {
 public:
  // mode is O_RDONLY or O_WRONLY.
  static Result<StdStream> Open(asio::io_context& io, int fd, int mode);
  StdStream(StdStream&&) noexcept;
  StdStream& operator=(StdStream&&) = delete;
  ~StdStream();

  asio::posix::stream_descriptor& Stream() { return stream_; }

 private:
  StdStream(asio::posix::stream_descriptor s, int shared, int flags)
      : stream_(std::move(s)), shared_(shared), sharedFlags_(flags) {}

  asio::posix::stream_descriptor stream_;
  int shared_ = -1;       // the borrowed descriptor whose flags are restored, or -1 when untouched
  int sharedFlags_ = -1;  // its file status flags as we found them
};

}  // namespace vorn::base
