#pragma once

// What both versions of the relay's wire share: the session a frame is for (an 8-byte id field), the
// kinds of frame, a frame once opened, a resize's payload, and a session as an announce lists it.
// Pure: no I/O.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/base64.hpp"
#include "base/bytes.hpp"

namespace vorn::relay {

enum FrameKind : std::uint8_t {
  KindOutput = 1,  // agent to relay
  KindInput = 2,   // relay to agent
  KindResize = 3,  // relay to agent
};

inline constexpr std::size_t FrameIDSize = 8;
using SessionIDField = std::array<std::uint8_t, FrameIDSize>;

// The id's bytes from the start, zero-padded or cut to 8.
SessionIDField MakeSessionIDField(std::string_view id);

// An inbound binary frame after opening.
struct InboundFrame {
  std::uint8_t Kind = 0;
  std::string SessionID;  // all 8 bytes, zero bytes included
  base::Bytes Payload;    // opened
};

// A resize's fifth byte, when present: bit 0 asks for the tab's size ("fit to this phone").
inline constexpr std::uint8_t ResizeTake = 1;

// Columns and rows from the first 4 bytes of an opened resize payload; nothing when shorter.
std::optional<std::pair<std::uint16_t, std::uint16_t>> ReadResize(base::ByteView payload);

struct SessionMeta {
  std::string ID{};
  std::string Name{};
  std::string Shell{};
  std::string Cwd{};
  std::int64_t CreatedAt = 0;
  std::int64_t LastActivityAt = 0;
  bool IsAttached = false;
  // Why the tab wants the user, by kind and time only: its text is terminal output, never sent in clear.
  std::string AttentionKind{};  // empty: nothing
  std::int64_t AttentionAt = 0;
  bool Ended = false;  // the shell exited; the tab stays listed a while
  std::optional<int> ExitStatus{};
  // Who else has the tab, and the size they see it at, so a phone can show both.
  std::uint32_t Terminals = 0;  // attached local terminals
  std::uint32_t Phones = 0;     // phones showing the tab
  std::string SizedBy{};        // "terminal" or "phone": who sizes the tab; empty: nobody now
  std::uint16_t Cols = 0, Rows = 0;
};

using base::DecodeBase64;
using base::EncodeBase64;

}  // namespace vorn::relay
