// libFuzzer target: every input through the entry named at build time, in this one process.

#include <cstddef>
#include <cstdint>

#include "fuzz/entries.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Called by name, not through Find, so the link takes only what this entry reaches: libFuzzer scans
  // every coverage counter after each input, and the whole project's counters cost most of the time.
  vorn::fuzz::VORN_FUZZ_FUNC(vorn::base::ByteView(data, size));
  return 0;
}
