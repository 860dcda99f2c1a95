#pragma once

// The relay's wire codec: what crosses the relay connection, with no I/O of its own: the URL the agent dials,
// the announce that lists the daemon's sessions, the phone's "client_hello", and binary frames of a kind
// byte, an 8-byte session id and a payload (sealed whenever a session key is in force).

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/asio.hpp"
#include "base/base64.hpp"
#include "base/bytes.hpp"
#include "base/context.hpp"
#include "base/error.hpp"
#include "mux/protocol.hpp"
#include "relay/e2e.hpp"
#include "relay/source.hpp"
#include "relay/ws.hpp"

namespace vorn::relay {

class PairingWindow;

// Settings of one relay link, passed by value.
struct Config {
  // Every field has an initializer, so a designated initializer may name only the fields it needs.
  std::string BaseURL{};   // normally http or https
  std::string UserID{};    // last segment of the relay path
  std::string DeviceID{};  // carried only; nothing reads it
  std::string Token{};     // bearer token, sent in the query; empty when nobody is signed in
  std::string Role{};      // "agent" for the daemon
  std::chrono::nanoseconds MinBackoff{0}, MaxBackoff{0};  // carried only; reconnect delays are fixed
  // The daemon's state directory, holding its identity and paired phones; empty: version 1 only.
  std::string PairingDir{};
  std::string Version{};      // the query's "v": "2" for a version 2 link, empty for version 1
  std::string Workstation{};  // the name version 2 announces give; the host name when empty
  // The pairing `vorn pair` holds open, shared with the daemon's local server; the agent offers it
  // the PAIR messages it receives. Null: nothing pairs through this link.
  std::shared_ptr<PairingWindow> Pairing{};

  // The WebSocket URL: scheme http/https mapped to ws/wss, path <base path>/relay/<UserID>, and the
  // base query with role and token set, sorted by key and form-encoded. Fails only when BaseURL does
  // not parse.
  base::Result<std::string> wsURL() const;
};

struct SessionMeta {
  std::string ID{};
  std::string Name{};
  std::string Shell{};
  std::string Cwd{};
  std::int64_t CreatedAt = 0;
  std::int64_t LastActivityAt = 0;
  bool IsAttached = false;
};

struct AnnounceMessage {
  std::string Type = "announce";
  std::vector<SessionMeta> Sessions{};
  std::string AgentPubkey{};  // standard base64 of the agent's public key
};

enum FrameKind : std::uint8_t {
  KindOutput = 1,  // agent to relay
  KindInput = 2,   // relay to agent
  KindResize = 3,  // relay to agent
};

inline constexpr std::size_t FrameIDSize = 8;
inline constexpr std::size_t FrameHeaderLen = 1 + FrameIDSize;
using SessionIDField = std::array<std::uint8_t, FrameIDSize>;

// The id's bytes from the start, zero-padded or cut to 8.
SessionIDField MakeSessionIDField(std::string_view id);

AnnounceMessage MakeAnnounce(const std::vector<mux::SessionInfo>& sessions, const E2E& e2e);
// Compact JSON, keys in declaration order; invalid UTF-8 in a string becomes U+FFFD.
base::Result<std::string> EncodeAnnounce(const AnnounceMessage& m);
// Kind 1, the id field, then the payload: one message, 9 + n bytes.
base::Bytes BuildOutputFrame(const SessionIDField& id, base::ByteView payload);

// Sends one announce of the daemon's current sessions as a text message.
asio::awaitable<base::Result<void>> sendAnnounce(base::Context ctx, std::shared_ptr<Conn> conn,
                                                 std::shared_ptr<DaemonSource> source,
                                                 std::shared_ptr<const E2E> e2e);
// Sends one output frame as a binary message. The caller seals payload when a key is in force.
// payload must stay valid until the call completes.
asio::awaitable<base::Result<void>> SendOutput(base::Context ctx, std::shared_ptr<Conn> conn,
                                               base::ByteView payload, SessionIDField idField);

// The phone's public key from a text message, when it is a "client_hello" whose key decodes as
// standard base64; nothing for anything else. Key names match exactly first, then ignoring case.
std::optional<base::Bytes> ReadClientHello(std::string_view text);

// An inbound binary frame after opening.
struct InboundFrame {
  std::uint8_t Kind = 0;
  std::string SessionID;  // all 8 bytes, zero bytes included
  base::Bytes Payload;    // opened
};
// Nothing while no key is in force, for fewer than 9 bytes, or when the payload does not open
// (E2E::OpenInbound: our own nonces and replays included).
std::optional<InboundFrame> ReadBinaryFrame(base::ByteView msg, E2E& e2e);
// Columns and rows from the first 4 bytes of an opened resize payload; nothing when shorter.
std::optional<std::pair<std::uint16_t, std::uint16_t>> ReadResize(base::ByteView payload);

using base::DecodeBase64;
using base::EncodeBase64;

}  // namespace vorn::relay
