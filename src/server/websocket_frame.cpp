/*
 * Reads and writes the byte layout of WebSocket frames for a server, keeping no state between
 * calls. A reader parses a head, unmasks the payload in pieces of whatever size arrives, then
 * checks finished text for UTF-8 and a peer's close for a permitted status. Outgoing heads are
 * encoded unmasked.
 */
#include "server/websocket_frame.hpp"

#include <cstring>

namespace vorn::server::wsframe {

// Fills out only on Ok; after Incomplete the caller retries from the same first byte with more
// input.
Parsed ParseHead(std::string_view in, Head& out) {
  if (in.size() < 2) return Parsed::Incomplete;
  auto b0 = static_cast<std::uint8_t>(in[0]), b1 = static_cast<std::uint8_t>(in[1]);
  if (b0 & 0x70) return Parsed::Bad;  // no extension was agreed, so no reserved bit may be set
  std::uint8_t op = b0 & 0x0f;
  bool control = op & 0x08;
  if (op != Continuation && op != Text && op != Binary && op != Close && op != Ping && op != Pong)
    return Parsed::Bad;
  if (!(b1 & 0x80)) return Parsed::Bad;  // a client must mask
  bool fin = b0 & 0x80;
  std::uint64_t len = b1 & 0x7f;
  std::size_t size = 2;
  if (len == 126) {
    if (in.size() < 4) return Parsed::Incomplete;
    len =
        static_cast<std::uint64_t>(static_cast<std::uint8_t>(in[2])) << 8 | static_cast<std::uint8_t>(in[3]);
    // A length must use its shortest form: 126 followed by 0x00 0x7d (125) is refused, 0x00 0x7e
    // (126) passes.
    if (len < 126) return Parsed::Bad;
    size = 4;
  } else if (len == 127) {
    if (in.size() < 10) return Parsed::Incomplete;
    len = 0;
    for (int i = 2; i < 10; ++i) len = len << 8 | static_cast<std::uint8_t>(in[i]);
    if (len < 65536 || len >> 63) return Parsed::Bad;
    size = 10;
  }
  if (control && (!fin || len > MaxControlPayload)) return Parsed::Bad;
  if (in.size() < size + 4) return Parsed::Incomplete;
  std::memcpy(out.Mask.data(), in.data() + size, 4);
  out.Fin = fin;
  out.Op = op;
  out.Len = len;
  // Size includes the mask, so the payload starts there: 6, 8 or 14 bytes in.
  out.Size = size + 4;
  return Parsed::Ok;
}

std::size_t EncodeHead(std::array<char, MaxOutHeader>& out, std::uint8_t op, std::uint64_t len) {
  // 0x80 marks the frame as final: every message goes out in one frame.
  out[0] = static_cast<char>(0x80 | op);
  if (len < 126) {
    out[1] = static_cast<char>(len);
    return 2;
  }
  if (len < 65536) {
    // A length of 300 becomes 126, 0x01, 0x2c.
    out[1] = 126;
    out[2] = static_cast<char>(len >> 8);
    out[3] = static_cast<char>(len);
    return 4;
  }
  out[1] = 127;
  for (int i = 0; i < 8; ++i) out[2 + i] = static_cast<char>(len >> (56 - 8 * i));
  return 10;
}

void Unmask(char* dst, const char* src, std::size_t n, const std::array<std::uint8_t, 4>& mask,
            std::uint64_t at) {
  // The key turned to where this piece starts, repeated to a word: eight bytes per step.
  std::uint8_t key[8];
  // With at = 6 the key starts at mask[2], so a payload unmasked in pieces comes out as if done at
  // once.
  for (int i = 0; i < 8; ++i) key[i] = mask[(at + i) % 4];
  std::uint64_t word;
  std::memcpy(&word, key, 8);
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    std::uint64_t v;
    // memcpy allows unaligned data, and loading key and payload alike makes the machine's byte
    // order irrelevant. dst may equal src.
    std::memcpy(&v, src + i, 8);
    v ^= word;
    std::memcpy(dst + i, &v, 8);
  }
  for (; i < n; ++i) dst[i] = static_cast<char>(src[i] ^ key[i % 8]);
}

bool ValidUTF8(std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const auto* end = p + s.size();
  while (p < end) {
    // ASCII runs are the common case: eight at a time.
    while (end - p >= 8) {
      std::uint64_t v;
      std::memcpy(&v, p, 8);
      if (v & 0x8080808080808080ull) break;
      p += 8;
    }
    if (p == end) break;
    unsigned c = *p;
    if (c < 0x80) {
      ++p;
      continue;
    }
    int n;
    unsigned lo = 0x80, hi = 0xbf;  // the range of the byte after the lead
    if (c >= 0xc2 && c <= 0xdf) {
      n = 1;
    } else if (c >= 0xe0 && c <= 0xef) {
      n = 2;
      if (c == 0xe0) lo = 0xa0;  // no overlong forms
      if (c == 0xed) hi = 0x9f;  // no surrogates
    } else if (c >= 0xf0 && c <= 0xf4) {
      n = 3;
      if (c == 0xf0) lo = 0x90;
      if (c == 0xf4) hi = 0x8f;  // nothing past U+10FFFF
    } else {
      // A stray continuation byte, 0xc0, 0xc1 or anything above 0xf4 cannot lead a character.
      return false;
    }
    // A character cut off by the end is invalid, and this check keeps the reads below in bounds.
    if (end - p <= n) return false;
    if (p[1] < lo || p[1] > hi) return false;
    for (int k = 2; k <= n; ++k)
      if ((p[k] & 0xc0) != 0x80) return false;
    p += n + 1;
  }
  return true;
}

bool ValidCloseCode(std::uint16_t code) {
  if (code >= 3000 && code <= 4999) return true;
  if (code < 1000 || code > 1014) return false;
  // 1005 and 1006 only report a missing status or a lost connection locally, and 1004 is reserved;
  // none may appear in a close frame.
  return code != 1004 && code != 1005 && code != 1006;
}

}  // namespace vorn::server::wsframe
