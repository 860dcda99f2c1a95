/*
 * Packs session ids into fixed-width frame fields and unpacks resize payloads, without keeping
 * state.
 */
#include "relay/wire/common.hpp"

#include <algorithm>

namespace vorn::relay {

SessionIDField MakeSessionIDField(std::string_view id) {
  SessionIDField f{};
  // The smaller length bounds both the read and the write.
  std::copy_n(id.begin(), std::min(id.size(), f.size()), f.begin());
  return f;
}

std::optional<std::pair<std::uint16_t, std::uint16_t>> ReadResize(base::ByteView payload) {
  if (payload.size() < 4) return std::nullopt;
  // High byte first: bytes 0x01, 0x2C give 256 + 44 = 300.
  auto cols = static_cast<std::uint16_t>(payload[0] << 8 | payload[1]);
  auto rows = static_cast<std::uint16_t>(payload[2] << 8 | payload[3]);
  return std::pair{cols, rows};
}

}  // namespace vorn::relay
