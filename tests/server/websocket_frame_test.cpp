/*
 * Checks WebSocket frame handling on byte strings in memory, with no socket: reading a client's
 * header, writing the server's own, removing the payload mask and validating UTF-8. All but the
 * unmasking test walk a table of cases, and SCOPED_TRACE puts the current case into a failure's
 * message. The tests share a byte-string builder but no state, so they can run in any order.
 */
#include "server/websocket_frame.hpp"

#include <gtest/gtest.h>

#include <string>

namespace vorn::server::wsframe {
namespace {

// Takes ints so that values above 0x7f need no cast at the call, and keeps zero bytes, at which a
// string built from a plain literal would end.
std::string bytes(std::initializer_list<int> b) {
  std::string s;
  for (int c : b) s.push_back(static_cast<char>(c));
  return s;
}

TEST(WebSocketFrame, AClientHeaderIsReadOrRefusedAsTheLayoutSays) {
  const std::string mask = bytes({1, 2, 3, 4});
  struct Case {
    const char* name;
    std::string in;
    Parsed want;
    std::uint64_t len = 0;
    std::size_t size = 0;
  };
  // Size counts the whole header, mask included: 0xfe is the mask bit plus 126, so two length
  // bytes follow, 0x01 0x00 gives 256, and 2 + 2 + 4 makes 8. A length written in a longer form
  // than it needs is Bad, not Ok.
  const Case cases[] = {
      {"empty", "", Parsed::Incomplete},
      {"short binary", bytes({0x82, 0x85}) + mask, Parsed::Ok, 5, 6},
      {"mask not in yet", bytes({0x82, 0x85, 1, 2}), Parsed::Incomplete},
      {"16-bit length", bytes({0x82, 0xfe, 0x01, 0x00}) + mask, Parsed::Ok, 256, 8},
      {"16-bit length cut", bytes({0x82, 0xfe, 0x01}), Parsed::Incomplete},
      {"64-bit length", bytes({0x82, 0xff, 0, 0, 0, 0, 0, 1, 0, 0}) + mask, Parsed::Ok, 65536, 14},
      {"64-bit top bit", bytes({0x82, 0xff, 0x80, 0, 0, 0, 0, 1, 0, 0}) + mask, Parsed::Bad},
      {"16 bits for a short length", bytes({0x82, 0xfe, 0x00, 0x7d}) + mask, Parsed::Bad},
      {"64 bits for a 16-bit length", bytes({0x82, 0xff, 0, 0, 0, 0, 0, 0, 0xff, 0xff}) + mask, Parsed::Bad},
      {"unmasked", bytes({0x82, 0x05}), Parsed::Bad},
      {"reserved bit", bytes({0xc2, 0x85}) + mask, Parsed::Bad},
      {"unknown data opcode", bytes({0x83, 0x80}) + mask, Parsed::Bad},
      {"unknown control opcode", bytes({0x8b, 0x80}) + mask, Parsed::Bad},
      {"fragmented ping", bytes({0x09, 0x80}) + mask, Parsed::Bad},
      {"ping of 126 bytes", bytes({0x89, 0xfe, 0x00, 0x7e}) + mask, Parsed::Bad},
      {"ping of 125 bytes", bytes({0x89, 0xfd}) + mask, Parsed::Ok, 125, 6},
      {"continuation without fin", bytes({0x00, 0x81}) + mask, Parsed::Ok, 1, 6},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Head h;
    ASSERT_EQ(ParseHead(c.in, h), c.want);
    // Len, Size and Mask are compared only after Ok; the other cases leave len and size at 0.
    if (c.want != Parsed::Ok) continue;
    EXPECT_EQ(h.Len, c.len);
    EXPECT_EQ(h.Size, c.size);
    EXPECT_EQ(std::string(h.Mask.begin(), h.Mask.end()), mask);
  }
}

TEST(WebSocketFrame, OurHeadersUseTheShortestLength) {
  struct Case {
    std::uint64_t len;
    std::string want;
  };
  // The second byte holds lengths up to 125 itself; 126 announces two length bytes and 127 eight,
  // high byte first. The cases sit on both sides of each switch.
  const Case cases[] = {{0, bytes({0x82, 0})},
                        {125, bytes({0x82, 125})},
                        {126, bytes({0x82, 126, 0, 126})},
                        {65535, bytes({0x82, 126, 0xff, 0xff})},
                        {65536, bytes({0x82, 127, 0, 0, 0, 0, 0, 1, 0, 0})}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.len);
    std::array<char, MaxOutHeader> out;
    auto n = EncodeHead(out, Binary, c.len);
    // The buffer starts uninitialised, so only the n bytes reported as written are compared.
    EXPECT_EQ(std::string(out.data(), n), c.want);
  }
}

TEST(WebSocketFrame, APayloadUnmaskedInPiecesReadsAsOne) {
  std::array<std::uint8_t, 4> mask{0x11, 0x22, 0x33, 0x44};
  std::string plain;
  for (int i = 0; i < 100; ++i) plain.push_back(static_cast<char>(i * 7));
  std::string masked = plain;
  for (std::size_t i = 0; i < masked.size(); ++i) masked[i] = static_cast<char>(masked[i] ^ mask[i % 4]);
  for (std::size_t cut : {0, 1, 3, 8, 13, 99}) {
    SCOPED_TRACE(cut);
    std::string out(plain.size(), '\0');
    Unmask(out.data(), masked.data(), cut, mask, 0);
    std::string rest = masked.substr(cut);  // in place, as a read straight into the message does
    // The last argument is the piece's offset in the message, which keeps the mask in step: after
    // a cut at 13 the rest starts with mask[13 % 4], 0x22.
    Unmask(rest.data(), rest.data(), rest.size(), mask, cut);
    out.replace(cut, rest.size(), rest);
    EXPECT_EQ(out, plain);
  }
}

TEST(WebSocketFrame, UTF8IsCheckedAsTheStandardSays) {
  struct Case {
    const char* name;
    std::string in;
    bool valid;
  };
  // The pair around the last code point is U+10FFFF and 0x110000.
  const Case cases[] = {
      {"ascii past a word", "hello, world, hello", true},
      {"two, three and four bytes", "\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80", true},
      {"last code point", "\xf4\x8f\xbf\xbf", true},
      {"past the last code point", "\xf4\x90\x80\x80", false},
      {"overlong slash", "\xc0\xaf", false},
      {"overlong three bytes", "\xe0\x80\xaf", false},
      {"surrogate", "\xed\xa0\x80", false},
      {"cut short", "abc\xe2\x82", false},
      {"lone continuation", "a\x80", false},
      {"high byte after ascii run", "12345678\xff", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ValidUTF8(c.in), c.valid);
  }
}

}  // namespace
}  // namespace vorn::server::wsframe
