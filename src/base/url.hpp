#pragma once

// URLs: read with Boost.URL, and the one workaround Boost.URL 1.81 needs, here alone: it takes a host
// that only begins like an IPv4 address ("10.1.2.3.nip.io") for that address and the rest of the name
// for the path. The authority is read from the text as written wherever that matters, so a URL that
// Boost.URL refuses ('@' unescaped in a password) still has its password hidden.

#include <string>
#include <string_view>

namespace vorn::base {

// The text to hand to Boost.URL for uri: uri itself, or, when Boost.URL would misread its host, uri
// with the host's first character percent-encoded, which makes the host a name with the same decoded
// text. masked says which.
std::string ParsableURI(std::string_view uri, bool& masked);

// Undoes ParsableURI's mask in a URL built from the masked text (the scheme may have changed).
std::string UnmaskedURI(std::string built);

// The authority of a URL as written, without user information: "host:port".
std::string_view HostAndPortOf(std::string_view uri);

// The host of a URL as written, brackets of an IPv6 address removed; empty when there is none.
std::string HostOf(std::string_view uri);

// The URL as given, but a password in its user information shown as "xxxxx", so it can be printed.
std::string RedactedURL(std::string_view uri);

}  // namespace vorn::base
