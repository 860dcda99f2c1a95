#pragma once

#include <cstddef>
#include <cstdint>

namespace vorn::base {

// MappedBuffer is a fixed-size block of zeroed bytes backed by an anonymous private mapping, so pages
// cost memory only once they are written. Move-only; the mapping goes with the object.
class MappedBuffer {
 public:
  MappedBuffer() = default;
  // Aborts when the mapping cannot be made, like a failed allocation would.
  explicit MappedBuffer(std::size_t size);
  ~MappedBuffer();
  MappedBuffer(MappedBuffer&& other) noexcept;
  MappedBuffer& operator=(MappedBuffer&& other) noexcept;
  MappedBuffer(const MappedBuffer&) = delete;
  MappedBuffer& operator=(const MappedBuffer&) = delete;

  std::uint8_t* data() { return data_; }
  const std::uint8_t* data() const { return data_; }
  std::size_t size() const { return size_; }

 private:
  void release();
  std::uint8_t* data_ = nullptr;
  std::size_t size_ = 0;
};

}  // namespace vorn::base
