// libFuzzer target: every input through the entry named at build time, in this one process.

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "fuzz/entries.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const auto entry = vorn::fuzz::Find(VORN_FUZZ_ENTRY);
  if (!entry) std::abort();
  entry(vorn::base::ByteView(data, size));
  return 0;
}
