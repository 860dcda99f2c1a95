#pragma once

// Version 1 of the relay's wire (the phones that are not paired): the JSON announce that lists the
// daemon's sessions, the phone's "client_hello", and binary frames of a kind byte, an 8-byte session id
// and a payload sealed under the connection's key. Pure: no I/O.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.hpp"
#include "base/error.hpp"
#include "relay/wire/common.hpp"
#include "relay/wire/v1/seal.hpp"

namespace vorn::relay {

inline constexpr std::size_t FrameHeaderLen = 1 + FrameIDSize;

struct AnnounceMessage {
  std::string Type = "announce";
  std::vector<SessionMeta> Sessions{};
  std::string AgentPubkey{};  // standard base64 of the agent's public key
  bool Sound = true;          // false: the page neither sounds nor vibrates when a tab wants the user
};

// Compact JSON, keys in declaration order; invalid UTF-8 in a string becomes U+FFFD.
base::Result<std::string> EncodeAnnounce(const AnnounceMessage& m);
// Kind 1, the id field, then the payload: one message, 9 + n bytes.
base::Bytes BuildOutputFrame(const SessionIDField& id, base::ByteView payload);

// The phone's public key from a text message, when it is a "client_hello" whose key decodes as
// standard base64; nothing for anything else. Key names match exactly first, then ignoring case.
std::optional<base::Bytes> ReadClientHello(std::string_view text);

// Nothing while no key is in force, for fewer than 9 bytes, or when the payload does not open
// (E2E::OpenInbound: our own nonces and replays included).
std::optional<InboundFrame> ReadBinaryFrame(base::ByteView msg, E2E& e2e);

}  // namespace vorn::relay
