/*
 * Open either reopens the descriptor or duplicates it. Only the duplicate records the borrowed
 * descriptor and its flags, which the destructor puts back, so that descriptor must stay open for
 * as long as the stream lives.
 */
#include "base/stdstream.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "base/unique_fd.hpp"

namespace vorn::base {

Result<StdStream> StdStream::Open(asio::io_context& io, int fd, int mode) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return Fail(Error::FromErrno(errno, fmt::format("stat descriptor {}", fd)));
  int shared = -1, flags = -1;
  UniqueFd own;
  // Reopening a regular file would start at its beginning, not where the shell left it.
  if (S_ISFIFO(st.st_mode) || ::isatty(fd))
    own.Reset(::open(fmt::format("/proc/self/fd/{}", fd).c_str(), mode | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!own) {
    flags = ::fcntl(fd, F_GETFL);
    if (flags < 0) return Fail(Error::FromErrno(errno, fmt::format("descriptor {}", fd)));
    own.Reset(::fcntl(fd, F_DUPFD_CLOEXEC, 0));
    if (!own) return Fail(Error::FromErrno(errno, fmt::format("dup descriptor {}", fd)));
    shared = fd;
  }
  asio::posix::stream_descriptor s(io);
  boost::system::error_code ec;
  s.assign(own.Get(), ec);
  if (ec) return Fail(Error::FromErrno(ec.value(), fmt::format("descriptor {}", fd)));
  // Until assign succeeds, own closes the descriptor on an early return; from here the stream
  // does, and keeping both would close it twice.
  own.Release();
  return StdStream(std::move(s), shared, flags);
}

// The source is left with -1, so destroying it does not restore the flags while the new stream
// still needs them.
StdStream::StdStream(StdStream&& o) noexcept
    : stream_(std::move(o.stream_)), shared_(std::exchange(o.shared_, -1)), sharedFlags_(o.sharedFlags_) {}

StdStream::~StdStream() {
  boost::system::error_code ec;
  stream_.close(ec);
  if (shared_ >= 0) ::fcntl(shared_, F_SETFL, sharedFlags_);
}

}  // namespace vorn::base
