#include "mux/ringbuffer.hpp"

#include <algorithm>
#include <cstring>

namespace vorn::mux {

RingBuffer::RingBuffer(std::size_t capacity) : buf_(capacity), cap_(capacity) {}

void RingBuffer::Write(base::ByteView chunk) {
  const std::size_t n = chunk.size();
  written_ += n;
  if (n >= cap_) {
    // Only the tail survives; with cap 0 this stores nothing and never divides.
    if (cap_ > 0) std::memcpy(buf_.data(), chunk.data() + (n - cap_), cap_);
    head_ = 0;
    size_ = cap_;
    full_ = true;
    return;
  }
  if (n == 0) return;
  const std::size_t start = (head_ + size_) % cap_;
  const std::size_t k = std::min(n, cap_ - start);
  std::memcpy(buf_.data() + start, chunk.data(), k);
  if (n > k) std::memcpy(buf_.data(), chunk.data() + k, n - k);
  const std::size_t total = size_ + n;
  if (total > cap_) {
    head_ = (head_ + total - cap_) % cap_;
    size_ = cap_;
    full_ = true;
  } else {
    size_ = total;
  }
}

base::Bytes RingBuffer::Snapshot(std::size_t skip) const { return copy(skip, size_); }

base::Bytes RingBuffer::Since(std::uint64_t from, std::size_t max) const {
  if (from < Begin() || from >= End()) return {};
  const auto skip = static_cast<std::size_t>(from - Begin());
  return copy(skip, std::min(max, size_ - skip));
}

base::Bytes RingBuffer::copy(std::size_t skip, std::size_t len) const {
  if (skip >= size_) return {};
  const std::size_t n = std::min(len, size_ - skip);
  base::Bytes out(n);
  const std::size_t from = (head_ + skip) % cap_;
  const std::size_t k = std::min(n, cap_ - from);
  std::memcpy(out.data(), buf_.data() + from, k);
  if (n > k) std::memcpy(out.data() + k, buf_.data(), n - k);
  return out;
}

std::size_t RingBuffer::Len() const { return size_; }

}  // namespace vorn::mux
