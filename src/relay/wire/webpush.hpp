#pragma once

// A phone's Web Push subscription as it arrives in a sealed PUSH frame, and the message encryption of
// RFC 8291 (`aes128gcm`, one record) that makes a notification readable by that phone alone: the
// service and the push service see its size and nothing else. Pure; any thread.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/bytes.hpp"
#include "base/error.hpp"

namespace vorn::relay {

inline constexpr std::size_t PushPointSize = 65;  // an uncompressed P-256 point: 0x04 || x || y
inline constexpr std::size_t PushAuthSize = 16;
inline constexpr std::size_t PushSaltSize = 16;
inline constexpr std::size_t MaxPushEndpoint = 2048;
inline constexpr std::size_t MaxPushGrant = 1024;
// What the service forwards at most; the record size this encryption announces, too.
inline constexpr std::size_t MaxPushMessage = 4096;
// The plaintext that fits: the header (salt, rs, idlen, key id), the delimiter and the tag take the rest.
inline constexpr std::size_t MaxPushPlain = MaxPushMessage - (PushSaltSize + 4 + 1 + PushPointSize) - 1 - 16;

using PushPoint = std::array<std::uint8_t, PushPointSize>;
using PushAuth = std::array<std::uint8_t, PushAuthSize>;

struct PushSubscription {
  std::string Endpoint;
  PushPoint P256dh{};  // the phone's key, checked to be on the curve
  PushAuth Auth{};
  std::string Grant;  // the service's word that this endpoint is the user's own; opaque here
  bool operator==(const PushSubscription&) const = default;
};

// The subscription of a PUSH frame's JSON (`endpoint`, `p256dh`, `auth`, `grant`); the error says which
// member is missing or malformed, never its value.
base::Result<PushSubscription> ReadPushSubscription(std::string_view json);
// The same JSON, as the daemon keeps it.
std::string PushSubscriptionJSON(const PushSubscription& s);

// The push message for plain (at most MaxPushPlain bytes): a fresh ephemeral key and salt each time.
base::Result<base::Bytes> EncryptPush(const PushPoint& p256dh, const PushAuth& auth, base::ByteView plain);
// The same with the sender's key pair (its 32-byte private scalar, big-endian, and its point) and the
// salt given, so a published example can be reproduced byte for byte.
base::Result<base::Bytes> EncryptPushWith(const PushPoint& p256dh, const PushAuth& auth, base::ByteView plain,
                                          base::ByteView senderPrivate, base::ByteView senderPublic,
                                          base::ByteView salt);

}  // namespace vorn::relay
