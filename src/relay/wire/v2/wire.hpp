#pragma once

// The wire constants of the relay's version 2 (docs/relay-protocol.md): the body kinds, the fixed
// lengths and the codes carried in REFUSE and END. One header for every user of the wire: the agent,
// the service's relay and the fuzz targets.

#include <array>
#include <cstddef>
#include <cstdint>

#include "relay/wire/common.hpp"
#include "relay/wire/crypto.hpp"

namespace vorn::relay::v2 {

inline constexpr std::uint8_t Version = 2;
// The revision of version 2 spoken here, in the announce: a phone of another one does not shake hands.
inline constexpr int Revision = 3;

enum Body : std::uint8_t {
  BodyAnnounce = 0x10,
  BodyHello = 0x11,
  BodyAccept = 0x12,
  BodyRefuse = 0x13,
  BodyFrame = 0x14,
  BodyEnd = 0x15,
  BodyPair = 0x16,    // phone to the agent whose `vorn pair` gave it the secret
  BodyPaired = 0x17,  // the agent's answer once the user confirmed
  BodyLeft = 0x31,    // from the relay: a peer's connection ended
};

inline constexpr std::size_t EnvelopeLen = 8;
inline constexpr std::size_t SignatureSize = 64;
inline constexpr std::size_t HelloRandomSize = 16;
inline constexpr std::size_t HelloLen = 2 + 3 * KeySize + HelloRandomSize + SignatureSize;  // 178
// A HELLO that names the tab the phone is about to show.
inline constexpr std::size_t HelloViewLen = HelloLen + FrameIDSize;    // 186
inline constexpr std::size_t AcceptLen = 1 + KeySize + SignatureSize;  // 97
inline constexpr std::size_t RefuseLen = 2 + SignatureSize;            // 66
inline constexpr std::size_t FrameHeaderLen = 2 + FrameIDSize + 8;     // 18
inline constexpr std::size_t PairSecretSize = 32;
inline constexpr std::size_t PairProofSize = 32;
inline constexpr std::size_t PairedLen = 1 + SignatureSize;  // 65

using Signature = std::array<std::uint8_t, SignatureSize>;
using PeerID = std::uint64_t;

// FRAME kinds of the tab in view, after the three both versions share (FrameKind). A receiver drops
// kinds it does not know, so new ones take the next number.
enum ViewKind : std::uint8_t {
  KindView = 4,     // phone to agent: the tab shown, and the offset it has drawn up to
  KindGrant = 5,    // phone to agent: the window
  KindOlder = 6,    // phone to agent: the history before an offset
  KindScreen = 7,   // agent to phone: the tab drawn afresh
  KindHistory = 8,  // agent to phone: the answer to KindOlder
};
// FRAME kinds of typing that arrives once across lost links: the phone resends what has no receipt.
enum TypingKind : std::uint8_t {
  KindTyped = 9,     // phone to agent: stream, sequence and the bytes typed
  KindReceipt = 10,  // agent to phone: stream and the highest sequence applied
};
// FRAME kinds of tabs made, renamed and closed from a phone, and what the agent tells the phone of its
// rights and requests.
enum TabKind : std::uint8_t {
  KindMake = 16,    // phone to agent: a new tab, named by the plaintext (empty: the next automatic name)
  KindRename = 17,  // phone to agent: the tab's new name
  KindClose = 18,   // phone to agent: closes the tab
  KindState = 19,   // agent to phone: JSON, what this phone may do and how its last request went
};

// FRAME kinds of notifications pushed while the page is closed.
enum PushKind : std::uint8_t {
  KindPush = 24,  // phone to agent: its Web Push subscription as JSON; empty: push no more
};

// FRAME kinds of a file sent from a phone into a tab, one transfer at a time per phone.
enum FileKind : std::uint8_t {
  KindFile = 32,      // phone to agent: a transfer starts (its size, digest and name)
  KindChunk = 33,     // phone to agent: the file's bytes from an offset
  KindSent = 34,      // phone to agent: every byte is sent; check and save
  KindCancel = 35,    // phone to agent: keep nothing
  KindReceived = 36,  // agent to phone: the bytes written so far, and how many more may come
  KindSaved = 37,     // agent to phone: JSON, where the file went or why nothing was kept
};

// Which end sends a kind; a kind neither names is one a receiver does not know, and drops.
constexpr bool AgentSends(std::uint8_t k) {
  return k == KindOutput || k == KindScreen || k == KindHistory || k == KindReceipt || k == KindState ||
         k == KindReceived || k == KindSaved;
}
constexpr bool PhoneSends(std::uint8_t k) {
  return (k >= KindInput && k <= KindOlder) || k == KindTyped || (k >= KindMake && k <= KindClose) ||
         k == KindPush || (k >= KindFile && k <= KindCancel);
}

inline constexpr std::uint8_t ScreenSkipped = 1;                 // output before the screen was left out
inline constexpr std::uint8_t ScreenNotHeld = 2;                 // the offset asked for is not held
inline constexpr std::uint64_t ViewNothing = ~std::uint64_t{0};  // a VIEW's from: the phone holds nothing
inline constexpr std::uint32_t InitialWindow = 65536;            // until the phone's first GRANT
inline constexpr std::size_t OutputHeaderLen = 8, ScreenHeaderLen = 17, HistoryHeaderLen = 16;
inline constexpr std::size_t TypedHeaderLen = 16, ReceiptLen = 16;

// Why an agent refuses a hello; the order is the order of the checks.
enum class Refusal : std::uint8_t { Version = 1, WrongDaemon = 2, UnknownPhone = 3, BadSignature = 4 };
// Why a receiver ended an association.
enum class EndReason : std::uint8_t { OutOfOrder = 1, DidNotOpen = 2, UnexpectedKind = 3, Unpaired = 4 };

}  // namespace vorn::relay::v2
