/*
 * Turns raw read and write calls, which may be interrupted or move fewer bytes than asked, into
 * operations that finish or fail.
 */
#include "base/io.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <unistd.h>

namespace vorn::base {

Result<std::size_t> FdReader::Read(std::span<std::uint8_t> buf) {
  for (;;) {
    ssize_t n = ::read(fd_, buf.data(), buf.size());
    if (n > 0) return static_cast<std::size_t>(n);
    // read also returns 0 for an empty buffer, so buf needs room for a byte.
    if (n == 0) return Fail(ErrEOF);
    if (errno == EINTR) continue;
    return Fail(Error::FromErrno(errno, "read"));
  }
}

Result<std::size_t> FdWriter::Write(ByteView data) {
  if (auto r = WriteAll(fd_, data); !r) return Fail(r.error());
  return data.size();
}

Result<void> ReadFull(Reader& r, std::span<std::uint8_t> buf) {
  std::size_t got = 0;
  // An empty buf succeeds without touching the reader.
  while (got < buf.size()) {
    auto n = r.Read(buf.subspan(got));
    if (!n) {
      if (n.error().Is(ErrEOF)) return Fail(got == 0 ? ErrEOF : ErrUnexpectedEOF);
      return Fail(n.error());
    }
    got += *n;
  }
  return {};
}

Result<void> WriteAll(int fd, ByteView data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(Error::FromErrno(errno, "write"));
    }
    // Drops what was accepted: if write takes 4 of 10 bytes, the next round offers the last 6.
    data = data.subspan(static_cast<std::size_t>(n));
  }
  return {};
}

}  // namespace vorn::base
