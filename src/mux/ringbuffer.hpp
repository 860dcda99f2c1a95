#pragma once

#include <cstddef>
#include <cstdint>

#include "base/bytes.hpp"
#include "base/mapped_buffer.hpp"

namespace vorn::mux {

// RingBuffer keeps a session's newest output, oldest byte first, so a client attaching later can rebuild its
// screen. Bytes are opaque: the oldest byte kept may fall inside a UTF-8 or escape sequence. Loop thread
// only. Storage is an anonymous mmap, so an idle session's untouched pages cost no memory.
// Every byte has an offset, the number of bytes written before it, so a reader that has seen the output
// up to an offset can ask for what follows it as long as the buffer still holds that.
class RingBuffer {
 public:
  explicit RingBuffer(std::size_t capacity);
  void Write(base::ByteView chunk);                  // drops the oldest bytes that no longer fit
  base::Bytes Snapshot(std::size_t skip = 0) const;  // a copy without the oldest skip bytes; later writes
                                                     // don't change it
  std::size_t Len() const;
  std::uint64_t End() const { return written_; }            // the offset of the next byte written
  std::uint64_t Begin() const { return written_ - size_; }  // the offset of the oldest byte held
  // Up to max bytes from offset from on; empty unless Begin() <= from < End().
  base::Bytes Since(std::uint64_t from, std::size_t max) const;

  // For inspection only; nothing in the program depends on them.
  std::size_t Cap() const { return cap_; }
  std::size_t Head() const { return head_; }
  bool Full() const { return full_; }  // has ever discarded bytes or taken a chunk of cap bytes

 private:
  base::Bytes copy(std::size_t skip, std::size_t len) const;  // len bytes after the oldest skip
  base::MappedBuffer buf_;                                    // cap_ bytes, zero pages until written
  std::size_t cap_;
  std::size_t head_ = 0, size_ = 0;
  bool full_ = false;
  std::uint64_t written_ = 0;
};

}  // namespace vorn::mux
