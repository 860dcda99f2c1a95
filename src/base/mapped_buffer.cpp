#include "base/mapped_buffer.hpp"

#include <sys/mman.h>

#include <cstdio>
#include <cstdlib>
#include <utility>

namespace vorn::base {

MappedBuffer::MappedBuffer(std::size_t size) : size_(size) {
  if (size == 0) return;  // mmap refuses a zero length; nothing to store anyway
  void* p = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) {
    std::fprintf(stderr, "vorn: out of memory mapping %zu bytes\n", size);
    std::abort();
  }
  // Adjacent buffers would merge into one region that transparent huge pages back in 2 MiB steps,
  // so a session that printed one line would cost 2 MiB; keep the cost to the pages written.
  (void)::madvise(p, size, MADV_NOHUGEPAGE);
  data_ = static_cast<std::uint8_t*>(p);
}

MappedBuffer::~MappedBuffer() { release(); }

MappedBuffer::MappedBuffer(MappedBuffer&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)), size_(std::exchange(other.size_, 0)) {}

MappedBuffer& MappedBuffer::operator=(MappedBuffer&& other) noexcept {
  if (this != &other) {
    release();
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
  }
  return *this;
}

void MappedBuffer::release() {
  if (data_ != nullptr) ::munmap(data_, size_);
  data_ = nullptr;
  size_ = 0;
}

}  // namespace vorn::base
