/*
 * Turns arbitrary bytes into text fit to show, on top of one UTF-8 decoder. Quote, Escape,
 * EscapeLines and TrimSpace walk their input with DecodeRune and advance by the length it returns;
 * that is at least 1 for non-empty input, so the loops end. A broken byte comes back as U+FFFD
 * with length 1, while a real U+FFFD in the text has length 3, which is why callers look at the
 * length too. No state is kept between calls.
 */
#include "base/quote.hpp"

#include <algorithm>
#include <array>

#include <fmt/format.h>

namespace vorn::base {
namespace {

struct Range {
  char32_t lo, hi;
};
// Both ends of a range are inclusive. The binary search in IsPrint needs the ranges sorted by lo
// and free of overlap.
constexpr Range kPrintable[] = {
#include "base/printable_table.inc"
};

constexpr char kHex[] = "0123456789abcdef";

void appendHexByte(std::string& out, unsigned char b) {
  out += "\\x";
  out += kHex[b >> 4];
  out += kHex[b & 0xF];
}

void appendEscape(std::string& out, char32_t cp) {
  switch (cp) {
    case '\a': out += "\\a"; break;
    case '\b': out += "\\b"; break;
    case '\f': out += "\\f"; break;
    case '\n': out += "\\n"; break;
    case '\r': out += "\\r"; break;
    case '\t': out += "\\t"; break;
    case '\v': out += "\\v"; break;
    default:
      if (cp < 0x20 || cp == 0x7F) {
        appendHexByte(out, static_cast<unsigned char>(cp));
      } else if (cp < 0x10000) {
        out += fmt::format("\\u{:04x}", static_cast<unsigned>(cp));
      } else {
        out += fmt::format("\\U{:08x}", static_cast<unsigned>(cp));
      }
  }
}

bool isControl(char32_t cp) { return cp < 0x20 || (cp >= 0x7F && cp <= 0x9F); }

std::string escape(std::string_view s, bool keepLayout) {
  std::string out;
  out.reserve(s.size());
  while (!s.empty()) {
    auto [cp, len] = DecodeRune(s);
    if (cp == 0xFFFD && len == 1 && static_cast<unsigned char>(s[0]) >= 0x80) {
      appendHexByte(out, static_cast<unsigned char>(s[0]));  // invalid UTF-8: a raw 8-bit control, perhaps
    } else if (isControl(cp) && !(keepLayout && (cp == '\n' || cp == '\t'))) {
      appendEscape(out, cp);
    } else {
      out.append(s.substr(0, len));
    }
    s.remove_prefix(len);
  }
  return out;
}

}  // namespace

std::string Escape(std::string_view s) { return escape(s, false); }
std::string EscapeLines(std::string_view s) { return escape(s, true); }

bool IsPrint(char32_t cp) {
  if (cp < 0x80) return cp >= 0x20 && cp < 0x7F;
  if (cp < 0x100) return cp >= 0xA1 && cp != 0xAD;
  // Finds the first range that starts after cp, so the one before it is the only range that can
  // hold cp. With none before it, cp lies below the whole table.
  auto it = std::upper_bound(std::begin(kPrintable), std::end(kPrintable), cp,
                             [](char32_t c, const Range& r) { return c < r.lo; });
  if (it == std::begin(kPrintable)) return false;
  --it;
  return cp <= it->hi;
}

std::pair<char32_t, std::size_t> DecodeRune(std::string_view s) {
  constexpr std::pair<char32_t, std::size_t> bad{0xFFFD, 1};
  if (s.empty()) return {0xFFFD, 0};
  const auto b0 = static_cast<unsigned char>(s[0]);
  if (b0 < 0x80) return {b0, 1};
  std::size_t n;
  char32_t cp, min;
  // C0 and C1 could only begin overlong forms, and F5 and above would pass U+10FFFF, so they are
  // refused here along with stray continuation bytes.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    n = 2, cp = b0 & 0x1F, min = 0x80;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    n = 3, cp = b0 & 0x0F, min = 0x800;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    n = 4, cp = b0 & 0x07, min = 0x10000;
  } else {
    return bad;
  }
  if (s.size() < n) return bad;
  for (std::size_t i = 1; i < n; ++i) {
    const auto b = static_cast<unsigned char>(s[i]);
    if ((b & 0xC0) != 0x80) return bad;
    // Each continuation byte adds six bits: E2 82 AC goes from 0x2 to 0x82 to 0x20AC.
    cp = (cp << 6) | (b & 0x3F);
  }
  // The lead byte alone does not rule out E0 80 80 (overlong), ED A0 80 (a surrogate) or F4 90 80
  // 80 (0x110000).
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return bad;
  return {cp, n};
}

std::string Quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  while (!s.empty()) {
    auto [cp, len] = DecodeRune(s);
    if (cp == 0xFFFD && len == 1 && static_cast<unsigned char>(s[0]) >= 0x80) {
      appendHexByte(out, static_cast<unsigned char>(s[0]));  // invalid UTF-8
    } else if (cp == '"' || cp == '\\') {
      out += '\\';
      out += static_cast<char>(cp);
    } else if (IsPrint(cp)) {
      out.append(s.substr(0, len));
    } else {
      appendEscape(out, cp);
    }
    s.remove_prefix(len);
  }
  out += '"';
  return out;
}

std::string LowerASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

namespace {

bool isUnicodeSpace(char32_t cp) {
  switch (cp) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000: return true;
    default: return cp >= 0x2000 && cp <= 0x200A;
  }
}

}  // namespace

std::string_view TrimSpace(std::string_view s) {
  // begin at s.size() means that nothing has been kept yet. Empty or all-space input leaves end at
  // 0 and so gives an empty view.
  std::size_t begin = s.size(), end = 0;
  for (std::size_t i = 0; i < s.size();) {
    auto [cp, len] = DecodeRune(s.substr(i));
    const bool invalid = len == 1 && static_cast<unsigned char>(s[i]) >= 0x80;
    if (invalid || !isUnicodeSpace(cp)) {
      if (begin == s.size()) begin = i;
      // end follows the last kept sequence, so inner space survives: " a b " gives begin 1 and end
      // 4.
      end = i + len;
    }
    i += len;
  }
  return begin >= end ? std::string_view() : s.substr(begin, end - begin);
}

}  // namespace vorn::base
