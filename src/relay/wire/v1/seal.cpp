/*
 * Seals and opens the payloads of one version 1 connection. NewE2E makes the key pair and a random
 * nonce prefix; DeriveKey runs X25519 and HKDF and puts the session key in force, and until then
 * Encrypt and Decrypt fail. One key serves both directions, so much rests on the nonces: Encrypt
 * builds them from the prefix and a counter, and OpenInbound, the entry for received data, wraps
 * Decrypt in checks for our own prefix and for repeats. The counter and the remembered nonces
 * carry on through a change of key.
 */
#include "relay/wire/v1/seal.hpp"

#include <algorithm>
#include <string_view>

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <fmt/format.h>

#include "base/openssl_ptr.hpp"

namespace vorn::relay {

namespace {

constexpr std::string_view kInfo = "vorn-e2e-v1";

using base::CipherCtx;

// Wipes a buffer of key material on every way out of a scope.
template <class T>
struct Wipe {
  // A reference, so the guard has to be declared after its buffer: it is then destroyed first,
  // while the buffer still exists.
  T& buf;
  ~Wipe() { OPENSSL_cleanse(buf.data(), buf.size()); }
};

}  // namespace

// The expanded session key; immutable once built, wiped when the last user lets go of it.
struct E2E::KeyState {
  Key key{};
  ~KeyState() { OPENSSL_cleanse(key.data(), key.size()); }
};

base::Result<std::shared_ptr<E2E>> NewE2E() {
  // The constructor is private and open only to this friend, which rules out make_shared.
  std::shared_ptr<E2E> e(new E2E());
  if (RAND_bytes(e->privateKey_.data(), static_cast<int>(e->privateKey_.size())) != 1 ||
      RAND_bytes(e->prefix_.data(), static_cast<int>(e->prefix_.size())) != 1)
    return base::Fail(SSLError("crypto/rand"));
  const Key basePoint{9};  // u = 9
  auto pub = X25519(e->privateKey_, basePoint);
  if (!pub) return std::unexpected(pub.error());
  e->publicKey_ = *pub;
  return e;
}

E2E::~E2E() { OPENSSL_cleanse(privateKey_.data(), privateKey_.size()); }

std::shared_ptr<const E2E::KeyState> E2E::current() const { return keyState_; }

bool E2E::Ready() const { return current() != nullptr; }

base::Result<void> E2E::DeriveKey(base::ByteView peerPublic) {
  auto shared = X25519(privateKey_, peerPublic);
  if (!shared) return std::unexpected(shared.error());
  Wipe<Key> wipeShared{*shared};
  auto okm = HKDFSHA256(*shared, {}, base::AsBytes(kInfo), KeySize);
  if (!okm) return std::unexpected(okm.error());
  Wipe<base::Bytes> wipeOkm{*okm};
  // AES-256-GCM needs nothing beyond the key bytes; each call builds its own context from them.
  auto next = std::make_shared<KeyState>();
  std::copy(okm->begin(), okm->end(), next->key.begin());
  keyState_ = std::move(next);
  return {};
}

base::Result<base::Bytes> E2E::Encrypt(base::ByteView plaintext) const {
  auto ks = current();
  if (!ks) return base::Fail("e2e: key not derived yet");
  constexpr std::uint64_t counterLimit = std::uint64_t{1} << (8 * (NonceSize - NoncePrefixSize));
  // Counted on across key changes: the same peer key derives the same session key again, so a
  // counter restarted at zero would repeat nonces under it. A number is spent even if a step below
  // fails.
  auto n0 = sent_++;
  if (n0 >= counterLimit) return base::Fail("e2e: nonces used up");
  base::Bytes out(NonceSize + plaintext.size() + TagSize);
  std::copy(prefix_.begin(), prefix_.end(), out.begin());
  // Writes the counter big-endian into bytes 6 to 11: for n0 = 258, byte 10 is 1, byte 11 is 2 and
  // the others are 0.
  for (std::size_t i = NonceSize; i-- > NoncePrefixSize; n0 >>= 8) out[i] = static_cast<std::uint8_t>(n0);
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  int n = 0;
  if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, ks->key.data(), out.data()) != 1)
    return base::Fail(SSLError("cipher"));
  if (!plaintext.empty() && EVP_EncryptUpdate(ctx.get(), out.data() + NonceSize, &n, plaintext.data(),
                                              static_cast<int>(plaintext.size())) != 1)
    return base::Fail(SSLError("cipher"));
  int fin = 0;
  if (EVP_EncryptFinal_ex(ctx.get(), out.data() + NonceSize + n, &fin) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, TagSize,
                          out.data() + NonceSize + plaintext.size()) != 1)
    return base::Fail(SSLError("cipher"));
  return out;
}

base::Result<base::Bytes> E2E::Decrypt(base::ByteView sealed) const {
  auto ks = current();
  if (!ks) return base::Fail("e2e: key not derived yet");
  // Under 12 bytes there is no whole nonce. From 12 to 27 the tag cannot fit, which is reported
  // like a failed authentication; 28 bytes are a sealed empty plaintext.
  if (sealed.size() < NonceSize) return base::Fail("e2e: ciphertext too short");
  static const base::Error authFailed("cipher: message authentication failed");
  if (sealed.size() < NonceSize + TagSize) return std::unexpected(authFailed);
  std::size_t ctLen = sealed.size() - NonceSize - TagSize;
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  if (!ctx || EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, ks->key.data(), sealed.data()) != 1)
    return base::Fail(SSLError("cipher"));
  base::Bytes out(ctLen);
  int n = 0;
  if (ctLen > 0 &&
      EVP_DecryptUpdate(ctx.get(), out.data(), &n, sealed.data() + NonceSize, static_cast<int>(ctLen)) != 1)
    return base::Fail(SSLError("cipher"));
  // The tag argument is not written through; OpenSSL's signature just lacks const.
  auto* tag = const_cast<std::uint8_t*>(sealed.data() + NonceSize + ctLen);
  int fin = 0;
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, TagSize, tag) != 1 ||
      EVP_DecryptFinal_ex(ctx.get(), out.data() + n, &fin) != 1) {
    // EVP_DecryptUpdate has already written plaintext that is not authenticated, so it is wiped
    // before returning. The queue is emptied because authFailed carries no OpenSSL text.
    ERR_clear_error();
    OPENSSL_cleanse(out.data(), out.size());
    return std::unexpected(authFailed);
  }
  return out;
}

base::Result<base::Bytes> E2E::OpenInbound(base::ByteView sealed) {
  // Our own output would pass Decrypt, since both directions use the same key, so the prefix is
  // compared first.
  if (sealed.size() >= NonceSize && std::equal(prefix_.begin(), prefix_.end(), sealed.begin()))
    return base::Fail("e2e: our own nonce came back");
  auto opened = Decrypt(sealed);
  if (!opened) return opened;
  Nonce n;
  std::copy_n(sealed.begin(), NonceSize, n.begin());
  // Recorded only once authentic, so a relay cannot push real nonces out with forged ones.
  if (!seen_.insert(n).second) {
    OPENSSL_cleanse(opened->data(), opened->size());
    return base::Fail("e2e: replayed nonce");
  }
  seenOrder_.push_back(n);
  // seen_ and seenOrder_ must hold the same nonces; the 8193rd accepted one pushes the oldest out
  // of both.
  if (seenOrder_.size() > ReplayWindow) {
    seen_.erase(seenOrder_.front());
    seenOrder_.pop_front();
  }
  return opened;
}

}  // namespace vorn::relay
