#pragma once

// Where a terminal's current screen begins in its output, counted in rows rather than bytes: a phone
// that opens a tab gets the last few screens' worth, however long or short the lines are. Pure.

#include <cstdint>
#include <optional>

#include "base/bytes.hpp"
#include "mux/modes.hpp"

namespace vorn::mux {

// The offset of the oldest line start in out such that the lines from there to the end take at most
// maxRows rows of a terminal cols wide (a line longer than cols takes the rows it wraps to). out begins
// at offset at, and t is the tracker as it stood there; a line start is a line feed's next byte,
// outside any escape sequence, and only those at or after notBefore count. Visible width is counted
// from printable bytes outside sequences (a wide character counts as one column, so a line is never
// thought longer than it is). Nothing when no line start qualifies.
std::optional<std::uint64_t> RowsStart(ModeTracker t, base::ByteView out, std::uint64_t at,
                                       std::uint64_t notBefore, std::uint16_t cols, std::size_t maxRows);

}  // namespace vorn::mux
