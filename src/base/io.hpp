#pragma once

#include <cstddef>
#include <span>

#include "base/bytes.hpp"
#include "base/error.hpp"

namespace vorn::base {

// Blocking byte streams of the front end (standard input, the daemon connection, the terminal).
class Reader {
 public:
  virtual ~Reader() = default;
  // Reads at least one byte, or fails; the end of the stream is ErrEOF.
  virtual Result<std::size_t> Read(std::span<std::uint8_t> buf) = 0;
};

class Writer {
 public:
  virtual ~Writer() = default;
  // Writes all of data, or fails.
  virtual Result<std::size_t> Write(ByteView data) = 0;
};

// Reader and Writer over a file descriptor they do not own. Interrupted calls are retried.
class FdReader : public Reader {
 public:
  explicit FdReader(int fd) : fd_(fd) {}
  Result<std::size_t> Read(std::span<std::uint8_t> buf) override;

 private:
  int fd_;
};

class FdWriter : public Writer {
 public:
  explicit FdWriter(int fd) : fd_(fd) {}
  Result<std::size_t> Write(ByteView data) override;

 private:
  int fd_;
};

// Reads ahead from another Reader, so a frame's small header and the payload behind it cost one read
// of the underlying stream instead of two. A read as large as the buffer bypasses it.
class BufferedReader : public Reader {
 public:
  explicit BufferedReader(Reader& r, std::size_t size = 64 * 1024) : r_(r), buf_(size) {}
  Result<std::size_t> Read(std::span<std::uint8_t> buf) override;

 private:
  Reader& r_;
  Bytes buf_;
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
};

// Reads exactly buf.size() bytes: ErrEOF when the stream ends before the first, ErrUnexpectedEOF after.
Result<void> ReadFull(Reader& r, std::span<std::uint8_t> buf);
// Writes all of data to fd (retrying short writes and interruptions).
Result<void> WriteAll(int fd, ByteView data);

}  // namespace vorn::base
