#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <deque>
#include <set>

#include "base/bytes.hpp"
#include "base/error.hpp"
#include "relay/wire/crypto.hpp"

namespace vorn::relay {

inline constexpr std::size_t NoncePrefixSize = 6;  // random per connection; a 48-bit counter follows
// How many accepted inbound nonces a connection remembers to refuse their replay.
inline constexpr std::size_t ReplayWindow = 8192;

using Nonce = std::array<std::uint8_t, NonceSize>;

// E2E is the cipher state of one relay connection: an X25519 key pair made once, and the AES-256-GCM
// key agreed with the phone. One thread only (the agent's loop thread, or a test's phone): the
// connection's read loop (DeriveKey, Decrypt), its streams (Ready, Encrypt) and its announces
// (PublicKey) all run there. A new key replaces the old one whole, between two calls.
class E2E {
 public:
  E2E(const E2E&) = delete;
  E2E& operator=(const E2E&) = delete;
  ~E2E();

  const Key& PublicKey() const { return publicKey_; }

  // Agrees a session key with the phone's public key. A failure leaves the key in force untouched.
  base::Result<void> DeriveKey(base::ByteView peerPublic);
  // Nonce, ciphertext and tag: 12 + n + 16 bytes. The nonce is this record's random prefix and a
  // counter, so it never repeats, and a frame of ours sent back to us is known by its prefix.
  base::Result<base::Bytes> Encrypt(base::ByteView plaintext) const;
  base::Result<base::Bytes> Decrypt(base::ByteView sealed) const;
  // Decrypt for what the peer sends, refusing what only a relay in the middle would send: a nonce
  // with our own prefix (our output reflected back) and a nonce already accepted here (a replay; the
  // last ReplayWindow accepted ones are remembered, across key changes, since a replayed hello
  // brings an earlier key back).
  base::Result<base::Bytes> OpenInbound(base::ByteView sealed);
  bool Ready() const;

 private:
  struct KeyState;
  E2E() = default;
  friend base::Result<std::shared_ptr<E2E>> NewE2E();
  std::shared_ptr<const KeyState> current() const;

  Key privateKey_{};  // never leaves the record; wiped when it goes
  Key publicKey_{};
  std::array<std::uint8_t, NoncePrefixSize> prefix_{};
  mutable std::uint64_t sent_ = 0;  // nonces used so far
  std::set<Nonce> seen_;
  std::deque<Nonce> seenOrder_;               // oldest first, to forget beyond ReplayWindow
  std::shared_ptr<const KeyState> keyState_;  // null until the first successful DeriveKey
};

// A fresh key pair and no session key.
base::Result<std::shared_ptr<E2E>> NewE2E();

}  // namespace vorn::relay
