#include "mux/screen_rows.hpp"

#include <algorithm>
#include <utility>
#include <vector>

namespace vorn::mux {

std::optional<std::uint64_t> RowsStart(ModeTracker t, base::ByteView out, std::uint64_t at,
                                       std::uint64_t notBefore, std::uint16_t cols, std::size_t maxRows) {
  if (cols == 0 || maxRows == 0) return std::nullopt;
  std::vector<std::pair<std::uint64_t, std::size_t>> lines;  // each qualifying line's start and rows
  std::size_t col = 0, rows = 1;
  for (std::size_t i = 0; i < out.size(); ++i) {
    const std::uint8_t c = out[i];
    const bool ground = t.Clean();
    t.Feed(base::ByteView(&c, 1));
    if (!ground || !t.Clean()) continue;  // part of a sequence
    if (c == '\n') {
      if (!lines.empty()) lines.back().second = rows;
      if (at + i + 1 >= notBefore) lines.emplace_back(at + i + 1, 1);
      col = 0;
      rows = 1;
    } else if (c == '\r') {
      col = 0;
    } else if (c == '\b') {
      col -= col > 0 ? 1 : 0;
    } else if (c == '\t') {
      col = std::min<std::size_t>(cols, (col / 8 + 1) * 8);
    } else if (c >= 0x20 && c != 0x7f && (c & 0xC0) != 0x80) {
      // A character past the last column wraps (the last column itself leaves the cursor there).
      if (col >= cols) {
        ++rows;
        col = 0;
      }
      ++col;
    }
  }
  if (!lines.empty()) lines.back().second = rows;
  std::optional<std::uint64_t> start;
  std::size_t total = 0;
  for (auto l = lines.rbegin(); l != lines.rend() && total + l->second <= maxRows; ++l) {
    total += l->second;
    start = l->first;
  }
  return start;
}

}  // namespace vorn::mux
