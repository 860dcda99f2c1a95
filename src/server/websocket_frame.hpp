#pragma once

// The WebSocket frame layout (RFC 6455) as the server side of a connection reads and writes it, without
// extensions: a client's frames come masked and are checked here before any of their payload is used;
// the server's go out unmasked. Pure functions, no I/O.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace vorn::server::wsframe {

enum Opcode : std::uint8_t { Continuation = 0, Text = 1, Binary = 2, Close = 8, Ping = 9, Pong = 10 };

// Close statuses for what the codec refuses.
inline constexpr std::uint16_t CloseNormal = 1000;
inline constexpr std::uint16_t CloseProtocolError = 1002;
inline constexpr std::uint16_t CloseBadData = 1007;  // a text message or close reason that is not UTF-8
inline constexpr std::uint16_t CloseTooBig = 1009;

inline constexpr std::size_t MaxHeader = 14;     // a client's: 2 + 8 length bytes + 4 mask bytes
inline constexpr std::size_t MaxOutHeader = 10;  // ours, unmasked
inline constexpr std::size_t MaxControlPayload = 125;

struct Head {
  bool Fin = false;
  std::uint8_t Op = 0;
  std::uint64_t Len = 0;
  std::array<std::uint8_t, 4> Mask{};
  std::size_t Size = 0;  // bytes of the header itself
};

enum class Parsed { Incomplete, Ok, Bad };

// Reads a client frame's header from the start of in. Bad for reserved bits, unknown opcodes, an
// unmasked frame, a length not in its shortest form or past 2^63, or a control frame that is fragmented
// or longer than 125 bytes: each a protocol error (1002).
Parsed ParseHead(std::string_view in, Head& out);

// Writes the header of an unmasked frame with FIN set into out; returns its size.
std::size_t EncodeHead(std::array<char, MaxOutHeader>& out, std::uint8_t op, std::uint64_t len);

// Copies n bytes from src to dst unmasked; at is how many bytes of this frame's payload came before, so a
// payload unmasked in pieces reads as one. src and dst may be the same.
void Unmask(char* dst, const char* src, std::size_t n, const std::array<std::uint8_t, 4>& mask,
            std::uint64_t at);

bool ValidUTF8(std::string_view s);

// Whether a close status the peer sent may be sent on the wire (1005, 1006 and 1015 are never sent).
bool ValidCloseCode(std::uint16_t code);

}  // namespace vorn::server::wsframe
