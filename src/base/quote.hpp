#pragma once

#include <string>
#include <string_view>

namespace vorn::base {

// Quote renders s as a double-quoted string with backslash escapes, the way Go's %q does: quotes and
// backslashes escaped, printable characters (Unicode L, M, N, P, S and the ASCII space) kept, \a \b \f
// \n \r \t \v where they apply, \xNN for other control bytes and invalid UTF-8, \uNNNN or \UNNNNNNNN
// for other non-printable characters.
std::string Quote(std::string_view s);

// s with the ASCII letters A-Z lowered; every other byte stays (names, schemes and hex compare so).
std::string LowerASCII(std::string_view s);
// Escape shows the control characters in s (C0, DEL and C1) and its invalid UTF-8 bytes the way Quote
// does, and keeps everything else as it is, quotes and backslashes included: text from data (a name, a
// path, a daemon's message) printed without quotes, so a terminal shows it and never obeys it.
std::string Escape(std::string_view s);
// Escape for text whose tabs and line ends are our own layout (a whole message of ours): those two stay.
std::string EscapeLines(std::string_view s);

// IsPrint reports whether Quote keeps the code point as it is.
bool IsPrint(char32_t cp);

// s without the Unicode white space at either end, as Go's strings.TrimSpace has it; invalid UTF-8 is
// never space.
std::string_view TrimSpace(std::string_view s);

// DecodeRune reads one UTF-8 sequence at the start of s. It returns the code point and its length,
// or U+FFFD with length 1 for an invalid or truncated sequence (length 0 only for empty s).
std::pair<char32_t, std::size_t> DecodeRune(std::string_view s);

}  // namespace vorn::base
