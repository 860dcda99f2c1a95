#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/bytes.hpp"

namespace vorn::base {

// Standard base64 with padding, by OpenSSL. Decoding skips CR and LF and refuses anything else out of
// place: a character outside the alphabet, a length not a multiple of four, padding before the end.
std::string EncodeBase64(ByteView data);
std::optional<Bytes> DecodeBase64(std::string_view text);
// The URL alphabet without padding, as Web Push and JOSE write keys; decoding refuses padding, the
// standard alphabet's '+' and '/', and a length no encoding has.
std::string EncodeBase64URL(ByteView data);
std::optional<Bytes> DecodeBase64URL(std::string_view text);

}  // namespace vorn::base
