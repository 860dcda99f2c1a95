#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>

#include "base/bytes.hpp"
#include "base/error.hpp"

namespace vorn::relay {

inline constexpr std::size_t KeySize = 32;
inline constexpr std::size_t NonceSize = 12;
inline constexpr std::size_t TagSize = 16;

using Key = std::array<std::uint8_t, KeySize>;

// E2E is the cipher state of one relay connection: an X25519 key pair made once, and the AES-256-GCM
// key agreed with the phone. Shared by the connection's read loop (DeriveKey, Decrypt), its streams
// (Ready, Encrypt) and its announces (PublicKey), on any thread. The key state is swapped as one
// whole, so every call seals or opens under one key, the earlier or the later.
class E2E {
 public:
  E2E(const E2E&) = delete;
  E2E& operator=(const E2E&) = delete;
  ~E2E();

  const Key& PublicKey() const { return publicKey_; }

  // Agrees a session key with the phone's public key. A failure leaves the key in force untouched.
  base::Result<void> DeriveKey(base::ByteView peerPublic);
  // Nonce, ciphertext and tag: 12 + n + 16 bytes, under a fresh random nonce.
  base::Result<base::Bytes> Encrypt(base::ByteView plaintext) const;
  base::Result<base::Bytes> Decrypt(base::ByteView sealed) const;
  bool Ready() const;

 private:
  struct KeyState;
  E2E() = default;
  friend base::Result<std::shared_ptr<E2E>> NewE2E();
  std::shared_ptr<const KeyState> current() const;

  Key privateKey_{};  // never leaves the record; wiped when it goes
  Key publicKey_{};
  mutable std::mutex mu_;             // guards keyState_ (the pointer, not what it points to)
  std::shared_ptr<const KeyState> keyState_;  // null until the first successful DeriveKey
};

// A fresh key pair and no session key.
base::Result<std::shared_ptr<E2E>> NewE2E();

// The primitives the cipher is built from, exposed so they can be checked against published vectors.
// X25519 of RFC 7748 (the scalar is clamped inside); fails for an all-zero result.
base::Result<Key> X25519(base::ByteView scalar, base::ByteView u);
// HKDF of RFC 5869 over SHA-256; an empty salt means 32 zero bytes.
base::Result<base::Bytes> HKDFSHA256(base::ByteView ikm, base::ByteView salt, base::ByteView info,
                                     std::size_t length);

}  // namespace vorn::relay
