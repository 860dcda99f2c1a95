/*
 * Agrees on a session key with the phone, then seals and opens payloads with AES-256-GCM. NewE2E
 * makes a key pair and a random nonce prefix; DeriveKey runs X25519 against the phone's public
 * key, expands the result with HKDF and installs it, and until then Encrypt and Decrypt fail. A
 * sealed payload is the nonce, the ciphertext and the tag, in that order. A mutex guards only the
 * key pointer, so a call already under way finishes with the key it took even if DeriveKey
 * installs another. OpenInbound wraps Decrypt with the checks against reflected and repeated
 * messages.
 */
#include "relay/e2e.hpp"

#include <algorithm>
#include <string_view>

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/params.h>
#include <openssl/rand.h>

#include <fmt/format.h>

namespace vorn::relay {

namespace {

// Goes into the HKDF expansion, so both ends must use the same bytes or they derive different
// keys.
constexpr std::string_view kInfo = "vorn-e2e-v1";

// The newest OpenSSL error on this thread, behind what, and the queue emptied.
base::Error sslError(std::string_view what) {
  // ERR_get_error takes the earliest queued entry; the rest are cleared so that a later failure
  // does not report them.
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  // No code is queued when a check of ours failed and not an OpenSSL call, such as an unexpected
  // output length.
  if (code == 0) return base::Error(fmt::format("{}: failed", what));
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return base::Error(fmt::format("{}: {}", what, buf));
}

// These deleters let every early return below release its OpenSSL objects.
struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct PkeyCtxFree {
  void operator()(EVP_PKEY_CTX* p) const { EVP_PKEY_CTX_free(p); }
};
struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* p) const { EVP_CIPHER_CTX_free(p); }
};
struct KdfFree {
  void operator()(EVP_KDF* p) const { EVP_KDF_free(p); }
};
struct KdfCtxFree {
  void operator()(EVP_KDF_CTX* p) const { EVP_KDF_CTX_free(p); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using PkeyCtx = std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree>;
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;

// Wipes a buffer of key material on every way out of a scope.
template <class T>
struct Wipe {
  // Only a reference, so the Wipe must be declared after its buffer: it is then destroyed first,
  // while the bytes still exist.
  T& buf;
  ~Wipe() { OPENSSL_cleanse(buf.data(), buf.size()); }
};

}  // namespace

// The expanded session key; immutable once built, wiped when the last user lets go of it.
struct E2E::KeyState {
  Key key{};
  ~KeyState() { OPENSSL_cleanse(key.data(), key.size()); }
};

base::Result<Key> X25519(base::ByteView scalar, base::ByteView u) {
  if (scalar.size() != KeySize) return base::Fail(fmt::format("x25519: bad scalar length {}", scalar.size()));
  if (u.size() != KeySize) return base::Fail(fmt::format("x25519: bad public key length {}", u.size()));
  Pkey priv(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, scalar.data(), scalar.size()));
  if (!priv) return base::Fail(sslError("x25519"));
  Pkey peer(EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, u.data(), u.size()));
  if (!peer) return base::Fail(sslError("x25519"));
  PkeyCtx ctx(EVP_PKEY_CTX_new(priv.get(), nullptr));
  // The order is fixed: derivation must be initialised before the peer is set. Failure can be zero
  // or negative, hence <= 0.
  if (!ctx || EVP_PKEY_derive_init(ctx.get()) <= 0 || EVP_PKEY_derive_set_peer(ctx.get(), peer.get()) <= 0)
    return base::Fail(sslError("x25519"));
  Key out{};
  // Holds the buffer's capacity going in and the number of bytes written coming out.
  std::size_t n = out.size();
  if (EVP_PKEY_derive(ctx.get(), out.data(), &n) <= 0 || n != out.size()) {
    OPENSSL_cleanse(out.data(), out.size());
    return base::Fail(sslError("x25519"));
  }
  // A low-order peer point gives all zeros; OpenSSL refuses it too, but the check must not depend on that.
  static const Key zero{};
  // Compared in constant time, since the bytes are secret.
  if (CRYPTO_memcmp(out.data(), zero.data(), out.size()) == 0)
    return base::Fail("x25519: bad input point: low order point");
  return out;
}

base::Result<base::Bytes> HKDFSHA256(base::ByteView ikm, base::ByteView salt, base::ByteView info,
                                     std::size_t length) {
  std::unique_ptr<EVP_KDF, KdfFree> kdf(EVP_KDF_fetch(nullptr, "HKDF", nullptr));
  if (!kdf) return base::Fail(sslError("hkdf"));
  std::unique_ptr<EVP_KDF_CTX, KdfCtxFree> ctx(EVP_KDF_CTX_new(kdf.get()));
  if (!ctx) return base::Fail(sslError("hkdf"));
  // A writable array because the OpenSSL constructor takes a non-const char pointer; the length 0
  // passed with it means "use strlen".
  char digest[] = "SHA256";
  // Room for digest, key, optional salt, info and the end marker; a further parameter needs a
  // larger array. The entries only point at the caller's bytes, which must stay valid until the
  // derive call returns.
  OSSL_PARAM params[5];
  int i = 0;
  params[i++] = OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0);
  params[i++] = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, const_cast<std::uint8_t*>(ikm.data()),
                                                  ikm.size());
  // An empty salt is left out, and HKDF then uses its default of zero bytes.
  if (!salt.empty())
    params[i++] = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT,
                                                    const_cast<std::uint8_t*>(salt.data()), salt.size());
  params[i++] = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, const_cast<std::uint8_t*>(info.data()),
                                                  info.size());
  params[i] = OSSL_PARAM_construct_end();
  // HKDF with SHA-256 yields at most 255 * 32 = 8160 bytes; a greater length makes the derive call
  // fail.
  base::Bytes out(length);
  if (EVP_KDF_derive(ctx.get(), out.data(), out.size(), params) <= 0) {
    OPENSSL_cleanse(out.data(), out.size());
    return base::Fail(sslError("hkdf"));
  }
  return out;
}

base::Result<std::shared_ptr<E2E>> NewE2E() {
  std::shared_ptr<E2E> e(new E2E());
  // RAND_bytes reports success only as 1, so any other value counts as failure.
  if (RAND_bytes(e->privateKey_.data(), static_cast<int>(e->privateKey_.size())) != 1 ||
      RAND_bytes(e->prefix_.data(), static_cast<int>(e->prefix_.size())) != 1)
    return base::Fail(sslError("crypto/rand"));
  // Sets the first byte and zeroes the rest, which is 9 in X25519's little-endian form.
  // Multiplying it by the private scalar gives the public key.
  const Key basePoint{9};  // u = 9
  auto pub = X25519(e->privateKey_, basePoint);
  if (!pub) return std::unexpected(pub.error());
  e->publicKey_ = *pub;
  return e;
}

E2E::~E2E() { OPENSSL_cleanse(privateKey_.data(), privateKey_.size()); }

// Hands out a counted reference, so callers use the key without the lock and it is wiped only
// after the last of them is done.
std::shared_ptr<const E2E::KeyState> E2E::current() const {
  std::lock_guard lk(mu_);
  return keyState_;
}

bool E2E::Ready() const { return current() != nullptr; }

// An error on the way leaves the previous key in force. The nonce counter is not reset: the same
// phone key sent twice derives the same session key, and starting over would then repeat nonces.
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
  // Locked only now, when the new state is complete, so readers see either the old key or the
  // whole new one.
  std::lock_guard lk(mu_);
  keyState_ = std::move(next);
  return {};
}

base::Result<base::Bytes> E2E::Encrypt(base::ByteView plaintext) const {
  auto ks = current();
  if (!ks) return base::Fail("e2e: key not derived yet");
  // One more than the largest counter that fits in the nonce bytes after the prefix. The prefix
  // must leave fewer than 8 of them, or the shift is not a valid constant.
  constexpr std::uint64_t counterLimit = std::uint64_t{1} << (8 * (NonceSize - NoncePrefixSize));
  // The atomic step gives concurrent calls different numbers, as GCM must not see a nonce twice
  // under one key. A number is spent even if sealing then fails.
  auto n0 = sent_.fetch_add(1);
  if (n0 >= counterLimit) return base::Fail("e2e: nonces used up");
  base::Bytes out(NonceSize + plaintext.size() + TagSize);
  std::copy(prefix_.begin(), prefix_.end(), out.begin());
  // Writes the counter big-endian, from the last byte backwards: 258 puts 2 in the last byte, 1
  // before it and zeros in the others.
  for (std::size_t i = NonceSize; i-- > NoncePrefixSize; n0 >>= 8) out[i] = static_cast<std::uint8_t>(n0);
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  int n = 0;
  // The nonce is read from the front of out, so it must be written before this call.
  if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, ks->key.data(), out.data()) != 1)
    return base::Fail(sslError("cipher"));
  // Empty plaintext skips the update and still gives a valid message of nonce and tag.
  if (!plaintext.empty() && EVP_EncryptUpdate(ctx.get(), out.data() + NonceSize, &n, plaintext.data(),
                                              static_cast<int>(plaintext.size())) != 1)
    return base::Fail(sslError("cipher"));
  int fin = 0;
  // The tag exists only after the final step, so the two calls cannot change places.
  if (EVP_EncryptFinal_ex(ctx.get(), out.data() + NonceSize + n, &fin) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, TagSize,
                          out.data() + NonceSize + plaintext.size()) != 1)
    return base::Fail(sslError("cipher"));
  return out;
}

base::Result<base::Bytes> E2E::Decrypt(base::ByteView sealed) const {
  auto ks = current();
  if (!ks) return base::Fail("e2e: key not derived yet");
  if (sealed.size() < NonceSize) return base::Fail("e2e: ciphertext too short");
  static const base::Error authFailed("cipher: message authentication failed");
  if (sealed.size() < NonceSize + TagSize) return std::unexpected(authFailed);
  // The length checks above keep this from wrapping below zero. With a 12-byte nonce and a 16-byte
  // tag, 33 sealed bytes leave 5 of ciphertext.
  std::size_t ctLen = sealed.size() - NonceSize - TagSize;
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  if (!ctx || EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, ks->key.data(), sealed.data()) != 1)
    return base::Fail(sslError("cipher"));
  base::Bytes out(ctLen);
  int n = 0;
  if (ctLen > 0 &&
      EVP_DecryptUpdate(ctx.get(), out.data(), &n, sealed.data() + NonceSize, static_cast<int>(ctLen)) != 1)
    return base::Fail(sslError("cipher"));
  // The tag argument is not written through; OpenSSL's signature just lacks const.
  auto* tag = const_cast<std::uint8_t*>(sealed.data() + NonceSize + ctLen);
  int fin = 0;
  // The tag must be set before the final step, which does the comparison; until it succeeds, out
  // holds unverified bytes.
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, TagSize, tag) != 1 ||
      EVP_DecryptFinal_ex(ctx.get(), out.data() + n, &fin) != 1) {
    // A bad tag is an expected outcome, so its errors are dropped and the unverified bytes wiped
    // before returning.
    ERR_clear_error();
    OPENSSL_cleanse(out.data(), out.size());
    return std::unexpected(authFailed);
  }
  return out;
}

base::Result<base::Bytes> E2E::OpenInbound(base::ByteView sealed) {
  // One key serves both directions, so a message of ours sent back would decrypt correctly; the
  // prefix gives it away.
  if (sealed.size() >= NonceSize && std::equal(prefix_.begin(), prefix_.end(), sealed.begin()))
    return base::Fail("e2e: our own nonce came back");
  auto opened = Decrypt(sealed);
  if (!opened) return opened;
  Nonce n;
  // Decrypt has already refused anything shorter than a nonce, so this copy stays in range.
  std::copy_n(sealed.begin(), NonceSize, n.begin());
  // Taken after decryption, which needs no lock. The insert below tests and records in one step,
  // so of two copies opened at once only one gets through.
  std::lock_guard lk(seenMu_);
  // Recorded only once authentic, so a relay cannot push real nonces out with forged ones.
  if (!seen_.insert(n).second) {
    OPENSSL_cleanse(opened->data(), opened->size());
    return base::Fail("e2e: replayed nonce");
  }
  // seenOrder_ lists the nonces of seen_ in order of arrival, and the two must change together.
  // Past ReplayWindow entries the oldest leaves both, which bounds the memory used.
  seenOrder_.push_back(n);
  if (seenOrder_.size() > ReplayWindow) {
    seen_.erase(seenOrder_.front());
    seenOrder_.pop_front();
  }
  return opened;
}

}  // namespace vorn::relay
