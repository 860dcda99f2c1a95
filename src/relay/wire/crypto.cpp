/*
 * Wraps OpenSSL's X25519 agreement and HKDF-SHA-256 as calls that take byte views and return
 * either a result or an error. Nothing is kept between calls: both functions build the OpenSSL
 * objects they need afresh. SSLError turns the thread's OpenSSL error queue into the message they
 * return when a library step fails.
 */
#include "relay/wire/crypto.hpp"

#include <memory>

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/params.h>

#include <fmt/format.h>

#include "base/openssl_ptr.hpp"

namespace vorn::relay {

namespace {

using base::Pkey;
using base::PkeyCtx;

}  // namespace

base::Error SSLError(std::string_view what) {
  // Takes the oldest queued entry, then drops the others so they cannot show up in the message of
  // a later, unrelated failure. Code 0 means the queue was empty, so there is no OpenSSL text to
  // quote.
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return base::Error(fmt::format("{}: failed", what));
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return base::Error(fmt::format("{}: {}", what, buf));
}

base::Result<Key> X25519(base::ByteView scalar, base::ByteView u) {
  if (scalar.size() != KeySize) return base::Fail(fmt::format("x25519: bad scalar length {}", scalar.size()));
  if (u.size() != KeySize) return base::Fail(fmt::format("x25519: bad public key length {}", u.size()));
  Pkey priv(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, scalar.data(), scalar.size()));
  if (!priv) return base::Fail(SSLError("x25519"));
  Pkey peer(EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, u.data(), u.size()));
  if (!peer) return base::Fail(SSLError("x25519"));
  PkeyCtx ctx(EVP_PKEY_CTX_new(priv.get(), nullptr));
  if (!ctx || EVP_PKEY_derive_init(ctx.get()) <= 0 || EVP_PKEY_derive_set_peer(ctx.get(), peer.get()) <= 0)
    return base::Fail(SSLError("x25519"));
  Key out{};
  std::size_t n = out.size();
  // n goes in as the buffer size and comes out as the length written; anything but 32 counts as a
  // failure, and whatever was written is wiped.
  if (EVP_PKEY_derive(ctx.get(), out.data(), &n) <= 0 || n != out.size()) {
    OPENSSL_cleanse(out.data(), out.size());
    return base::Fail(SSLError("x25519"));
  }
  // A low-order peer point gives all zeros; OpenSSL refuses it too, but the check must not depend on that.
  static const Key zero{};
  if (CRYPTO_memcmp(out.data(), zero.data(), out.size()) == 0)
    return base::Fail("x25519: bad input point: low order point");
  return out;
}

base::Result<base::Bytes> HKDFSHA256(base::ByteView ikm, base::ByteView salt, base::ByteView info,
                                     std::size_t length) {
  base::Kdf kdf(EVP_KDF_fetch(nullptr, "HKDF", nullptr));
  if (!kdf) return base::Fail(SSLError("hkdf"));
  base::KdfCtx ctx(EVP_KDF_CTX_new(kdf.get()));
  if (!ctx) return base::Fail(SSLError("hkdf"));
  char digest[] = "SHA256";
  // Five slots are the most this can fill: digest, key, salt, info and the end marker. Without a
  // salt, four are used.
  OSSL_PARAM params[5];
  int i = 0;
  params[i++] = OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0);
  params[i++] = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, const_cast<std::uint8_t*>(ikm.data()),
                                                  ikm.size());
  if (!salt.empty())
    params[i++] = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT,
                                                    const_cast<std::uint8_t*>(salt.data()), salt.size());
  params[i++] = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, const_cast<std::uint8_t*>(info.data()),
                                                  info.size());
  params[i] = OSSL_PARAM_construct_end();
  base::Bytes out(length);
  // HKDF over SHA-256 can expand to at most 255 * 32 = 8160 bytes, so a longer length fails here.
  if (EVP_KDF_derive(ctx.get(), out.data(), out.size(), params) <= 0) {
    OPENSSL_cleanse(out.data(), out.size());
    return base::Fail(SSLError("hkdf"));
  }
  return out;
}

}  // namespace vorn::relay
