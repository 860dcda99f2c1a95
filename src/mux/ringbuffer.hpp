#pragma once

#include <cstddef>

#include "base/bytes.hpp"
#include "base/mapped_buffer.hpp"

namespace vorn::mux {

// RingBuffer keeps a session's newest output, oldest byte first, so a client attaching later can rebuild its
// screen. Bytes are opaque: the oldest byte kept may fall inside a UTF-8 or escape sequence. Loop thread
// only. Storage is an anonymous mmap, so an idle session's untouched pages cost no memory.
class RingBuffer {
 public:
  explicit RingBuffer(std::size_t capacity);
  void Write(base::ByteView chunk);                  // drops the oldest bytes that no longer fit
  base::Bytes Snapshot(std::size_t skip = 0) const;  // a copy without the oldest skip bytes; later writes
                                                     // don't change it
  std::size_t Len() const;

  // For inspection only; nothing in the program depends on them.
  std::size_t Cap() const { return cap_; }
  std::size_t Head() const { return head_; }
  bool Full() const { return full_; }  // has ever discarded bytes or taken a chunk of cap bytes

 private:
  base::MappedBuffer buf_;  // cap_ bytes, zero pages until written
  std::size_t cap_;
  std::size_t head_ = 0, size_ = 0;
  bool full_ = false;
};

}  // namespace vorn::mux
