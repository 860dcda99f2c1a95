#pragma once

#include <cstddef>
#include <span>

#include "base/bytes.hpp"
#include "base/error.hpp"

namespace vorn::base {

// Blocking byte streams of the front end outside an attach (a prompt reading standard input).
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

// Reads exactly buf.size() bytes: ErrEOF when the stream ends before the first, ErrUnexpectedEOF after.
Result<void> ReadFull(Reader& r, std::span<std::uint8_t> buf);
// Writes all of data to fd (retrying short writes and interruptions).
Result<void> WriteAll(int fd, ByteView data);

}  // namespace vorn::base
