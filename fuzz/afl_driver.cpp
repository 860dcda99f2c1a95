// AFL++ driver: one input from standard input through the entry named at build time, one process per
// input. Kept as the baseline bench/fuzz measures the in-process targets against.

#include <unistd.h>

#include <cstdint>
#include <vector>

#include "fuzz/entries.hpp"

int main() {
  std::vector<std::uint8_t> data;
  std::uint8_t buf[65536];
  for (;;) {
    auto n = read(STDIN_FILENO, buf, sizeof buf);
    if (n <= 0) break;
    data.insert(data.end(), buf, buf + n);
  }
  vorn::fuzz::VORN_FUZZ_FUNC(vorn::base::ByteView(data.data(), data.size()));
  return 0;
}
