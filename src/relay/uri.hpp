#pragma once

// Reading relay URLs with Boost.URL 1.81, which takes a host that only begins like an IPv4 address
// ("10.1.2.3.nip.io") for that address and the rest of the name for the path.

#include <string>
#include <string_view>

namespace vorn::relay {

// The text to hand to Boost.URL for uri: uri itself, or, when Boost.URL would misread its host, uri
// with the host's first character percent-encoded, which makes the host a name with the same decoded
// text. masked says which.
std::string ParsableURI(std::string_view uri, bool& masked);

// Undoes ParsableURI's mask in a URL built from the masked text (the scheme may have changed).
std::string UnmaskedURI(std::string built);

// The authority of a URL as written, without user information: "host:port".
std::string_view HostAndPortOf(std::string_view uri);

}  // namespace vorn::relay
