#pragma once

// Version 2 of the relay's end-to-end format (docs/relay-protocol.md): long-term Ed25519 identities,
// the signed announce, the handshake that gives each phone keys of its own per direction, and frames
// bound to their direction, kind, session and place. Pure: no I/O, no clock. An Association belongs
// to whoever drives that peer's messages (the agent's loop thread, or a test's phone).

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.hpp"
#include "base/error.hpp"
#include "relay/wire/common.hpp"
#include "relay/wire/crypto.hpp"
#include "relay/wire/v2/wire.hpp"

struct evp_pkey_st;  // OpenSSL's EVP_PKEY

namespace vorn::relay::v2 {

// A long-term Ed25519 key pair: the daemon's identity, or a phone's. The seed is wiped when it goes.
class Identity {
 public:
  static base::Result<Identity> Generate();
  static base::Result<Identity> FromSeed(base::ByteView seed);
  Identity(const Identity&) = default;
  Identity& operator=(const Identity&) = default;
  ~Identity();

  const Key& Public() const { return public_; }
  const Key& Seed() const { return seed_; }  // for storing it, nothing else
  base::Result<Signature> Sign(base::ByteView msg) const;

 private:
  Identity() = default;
  Key seed_{};
  Key public_{};
  // The key as OpenSSL holds it, made once: making it from the seed costs as much as a signature.
  std::shared_ptr<evp_pkey_st> key_;
};

bool VerifySignature(base::ByteView publicKey, base::ByteView msg, base::ByteView signature);
// SHA-256 of the raw public key, 64 lower-case hex digits.
std::string Fingerprint(base::ByteView publicKey);
// A fingerprint in groups of four digits, as `vorn phones`, `vorn pair` and the page show it.
std::string GroupedFingerprint(const std::string& hex);
base::Bytes SHA256(base::ByteView data);

// peer (u64) || body.
base::Bytes Envelope(PeerID peer, base::ByteView body);
struct Enveloped {
  PeerID Peer = 0;
  base::ByteView Body;  // into the message it was read from
};
std::optional<Enveloped> OpenEnvelope(base::ByteView msg);

// A signed announce; json is the workstation and its sessions.
base::Result<base::Bytes> BuildAnnounce(const Identity& id, std::uint64_t timeMs, std::string_view json);
struct Announce {
  Key Identity{};
  std::uint64_t TimeMs = 0;
  std::string JSON;
};
// Nothing unless the layout is right and the signature holds for the identity it carries.
std::optional<Announce> ReadAnnounce(base::ByteView body);
std::string AnnounceJSON(std::string_view workstation, const std::vector<SessionMeta>& sessions,
                         bool sound = true);

// One peer's keys and counters after a handshake. Seal and Open fail for good once Open has failed:
// the association has ended and a new handshake is needed.
class Association {
 public:
  // FRAME body of kind for session id, under the next counter of our direction.
  base::Result<base::Bytes> Seal(std::uint8_t kind, const SessionIDField& id, base::ByteView plain);
  // The frame, or the reason the association ends (as an Error carrying it, see EndOf).
  base::Result<InboundFrame> Open(base::ByteView body);
  bool Ended() const { return ended_.has_value(); }
  std::optional<EndReason> EndedFor() const { return ended_; }
  const Key& PeerIdentity() const { return peer_; }
  ~Association();

 private:
  friend struct Handshake;
  Key peer_{};  // the other end's identity
  Key sendKey_{}, recvKey_{};
  std::uint64_t sent_ = 0, expected_ = 0;
  std::optional<EndReason> ended_;
  bool agentSide_ = false;
  // No tail padding: libc++ 16's std::expected keeps its flag there, and copying an Association into a
  // Result would overwrite it.
  [[maybe_unused]] std::uint8_t unused_[5]{};
};
static_assert(sizeof(Association) == 3 * sizeof(Key) + 2 * sizeof(std::uint64_t) + 8);

// END body for a reason.
base::Bytes BuildEnd(EndReason why);

struct Handshake {
  // The agent's answer to a HELLO: an ACCEPT and the association, or a signed REFUSE.
  struct Answer {
    base::Bytes Body;
    std::optional<Association> Assoc;  // empty for a refusal
    std::optional<Refusal> Refused;
    std::optional<std::string> View;  // the session id field the HELLO named, if it named one
  };
  // Nothing for a body that is not a HELLO of the right length (no answer is owed).
  static std::optional<Answer> AnswerHello(const Identity& daemon, base::ByteView hello,
                                           const std::function<bool(const Key&)>& paired);

  // The phone's side: a HELLO for daemon, then the association from the agent's ACCEPT.
  static base::Result<Handshake> Start(const Identity& phone, const Key& daemon,
                                       std::optional<SessionIDField> view = std::nullopt);
  base::Bytes Hello;
  // The association when accept is a valid ACCEPT for this HELLO; the refusal code when it is a REFUSE
  // that the daemon signed; an error otherwise.
  base::Result<Association> Finish(base::ByteView accept) const;
  std::optional<Refusal> Refused(base::ByteView refuse) const;

  Key Daemon{};
  Key Phone{};
  Key EphemeralPrivate{};  // wiped when the handshake goes
  ~Handshake();
};

// Pairing: a phone proves it holds the one-time secret that `vorn pair` printed, names itself and signs
// all of it with its identity; the daemon answers PAIRED, signed, once the user has confirmed.
struct PairRequest {
  Key Phone{};
  std::string Name;  // as the phone sent it: UTF-8 by the protocol's word, unchecked
};
enum class PairCheck { Ok, Malformed, OtherDaemon, BadProof, BadSignature };
struct PairRead {
  PairCheck Check = PairCheck::Malformed;
  PairRequest Request;  // filled only when Check is Ok
};
// The phone's side: PAIR for daemon; name is at most 255 bytes.
base::Result<base::Bytes> BuildPair(const Identity& phone, const Key& daemon, std::string_view name,
                                    base::ByteView secret);
// The checks of a PAIR body in this order: layout, daemon identity, proof (compared in constant time),
// signature.
PairRead ReadPair(base::ByteView body, const Key& daemon, base::ByteView secret);
// PAIRED for the PAIR body it answers, and the phone's check of it.
base::Result<base::Bytes> BuildPaired(const Identity& daemon, base::ByteView pair);
bool VerifyPaired(const Key& daemon, base::ByteView pair, base::ByteView paired);

}  // namespace vorn::relay::v2
