/*
 * Converts bytes to base64 text and back through OpenSSL's block routines, with stricter checks on
 * decoding. The URL forms are layers over the standard ones: encoding strips padding and swaps two
 * characters, decoding undoes both and leaves the remaining checks to DecodeBase64.
 */
#include "base/base64.hpp"

#include <openssl/evp.h>

namespace vorn::base {
namespace {

bool inAlphabet(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
}

}  // namespace

std::string EncodeBase64(ByteView data) {
  std::string out((data.size() + 2) / 3 * 4 + 1, '\0');  // with room for the terminating NUL
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), data.data(),
                          static_cast<int>(data.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

std::optional<Bytes> DecodeBase64(std::string_view text) {
  std::string s;
  for (char c : text)
    if (c != '\r' && c != '\n') s += c;
  if (s.size() % 4 != 0) return std::nullopt;
  // OpenSSL's decoder is lenient about white space and padding in the middle; we are not.
  std::size_t pad = s.ends_with("==") ? 2 : s.ends_with('=') ? 1 : 0;
  // A third '=' falls inside this range and is refused: "====" has pad 2, so index 0 fails.
  for (std::size_t i = 0; i < s.size() - pad; ++i)
    if (!inAlphabet(s[i])) return std::nullopt;
  Bytes out(s.size() / 4 * 3);
  if (s.empty()) return out;
  int n = EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(s.data()),
                          static_cast<int>(s.size()));
  if (n < 0) return std::nullopt;
  // The decoder counts padding as zero bytes: "QQ==" gives n = 3, and taking off pad = 2 leaves
  // the one real byte.
  out.resize(static_cast<std::size_t>(n) - pad);
  return out;
}

std::string EncodeBase64URL(ByteView data) {
  std::string s = EncodeBase64(data);
  while (!s.empty() && s.back() == '=') s.pop_back();
  for (char& c : s) c = c == '+' ? '-' : c == '/' ? '_' : c;
  return s;
}

std::optional<Bytes> DecodeBase64URL(std::string_view text) {
  // One leftover character holds only 6 bits, less than a byte.
  if (text.size() % 4 == 1) return std::nullopt;
  std::string s;
  s.reserve(text.size() + 2);
  for (char c : text) {
    if (c == '+' || c == '/' || c == '=' || c == '\r' || c == '\n') return std::nullopt;
    s += c == '-' ? '+' : c == '_' ? '/' : c;
  }
  // The outer % 4 keeps a full last group from gaining four '='; lengths 6 and 7 gain two and one.
  s.append((4 - s.size() % 4) % 4, '=');
  return DecodeBase64(s);
}

}  // namespace vorn::base
