/*
 * Reads a browser's push subscription, writes it back as JSON, and encrypts messages that only the
 * subscribed browser can open. Encryption agrees on a secret between a sender key and the
 * subscription's public key, mixes in the subscription's auth secret and a salt to derive a
 * content key and nonce, and seals the text as a single record. The message carries the salt and
 * the sender's public key in front, which is what the browser needs to derive the same keys.
 * OpenSSL failures come back as errors at the step where they happen.
 */
#include "relay/wire/webpush.hpp"

#include <algorithm>
#include <bit>
#include <memory>

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <openssl/rand.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/base64.hpp"
#include "base/openssl_ptr.hpp"
#include "relay/wire/crypto.hpp"

namespace vorn::relay {

namespace {

using base::Pkey;
using base::PkeyCtx;

constexpr std::uint32_t RecordSize = MaxPushMessage;
constexpr std::uint8_t LastRecord = 0x02;  // the padding delimiter of a message's only record

// A writable array, because OpenSSL's parameter constructor takes a char* and not a const one.
char group[] = "P-256";

// A P-256 key from its parts: the public point alone, or with the private scalar (big-endian). OpenSSL
// refuses a point that is not on the curve.
base::Result<Pkey> ecKey(base::ByteView point, base::ByteView priv = {}) {
  // An empty priv builds a public-only key, good as the peer of ecdh but not as its private side.
  PkeyCtx ctx(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
  if (!ctx || EVP_PKEY_fromdata_init(ctx.get()) <= 0) return base::Fail(SSLError("p-256 key"));
  // OSSL_PARAM's integers are in the machine's byte order.
  std::array<std::uint8_t, 32> scalar{};
  if (!priv.empty()) {
    if (priv.size() != scalar.size()) return base::Fail("p-256 key: bad private key length");
    std::copy(priv.begin(), priv.end(), scalar.begin());
    // The scalar 1 arrives as 31 zero bytes and then 01. On a little-endian machine the 01 has to
    // come first.
    if constexpr (std::endian::native == std::endian::little) std::reverse(scalar.begin(), scalar.end());
  }
  // Room for the group, the point, the optional scalar and the end marker. The entries point at
  // the caller's bytes and at scalar, so both must stay intact until EVP_PKEY_fromdata has run.
  OSSL_PARAM params[4];
  int i = 0;
  params[i++] = OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, group, 0);
  params[i++] = OSSL_PARAM_construct_octet_string(OSSL_PKEY_PARAM_PUB_KEY,
                                                  const_cast<std::uint8_t*>(point.data()), point.size());
  if (!priv.empty())
    params[i++] = OSSL_PARAM_construct_BN(OSSL_PKEY_PARAM_PRIV_KEY, scalar.data(), scalar.size());
  params[i] = OSSL_PARAM_construct_end();
  EVP_PKEY* raw = nullptr;
  int r = EVP_PKEY_fromdata(ctx.get(), &raw, priv.empty() ? EVP_PKEY_PUBLIC_KEY : EVP_PKEY_KEYPAIR, params);
  OPENSSL_cleanse(scalar.data(), scalar.size());
  if (r <= 0 || raw == nullptr) return base::Fail(SSLError("p-256 key"));
  return Pkey(raw);
}

base::Result<Pkey> ecGenerate() {
  PkeyCtx ctx(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
  EVP_PKEY* raw = nullptr;
  // The context is tested first, so the later calls in the chain do not run on a null one.
  if (!ctx || EVP_PKEY_keygen_init(ctx.get()) <= 0 || EVP_PKEY_CTX_set_group_name(ctx.get(), group) <= 0 ||
      EVP_PKEY_generate(ctx.get(), &raw) <= 0 || raw == nullptr)
    return base::Fail(SSLError("p-256 key"));
  return Pkey(raw);
}

base::Result<PushPoint> publicPoint(EVP_PKEY* key) {
  PushPoint out{};
  std::size_t n = 0;
  // Only the uncompressed form is accepted: a leading 0x04, then both coordinates, filling
  // PushPoint exactly.
  if (EVP_PKEY_get_octet_string_param(key, OSSL_PKEY_PARAM_PUB_KEY, out.data(), out.size(), &n) <= 0 ||
      n != out.size() || out[0] != 0x04)
    return base::Fail(SSLError("p-256 public key"));
  return out;
}

base::Result<base::Bytes> ecdh(EVP_PKEY* priv, EVP_PKEY* peer) {
  PkeyCtx ctx(EVP_PKEY_CTX_new(priv, nullptr));
  if (!ctx || EVP_PKEY_derive_init(ctx.get()) <= 0 || EVP_PKEY_derive_set_peer(ctx.get(), peer) <= 0)
    return base::Fail(SSLError("ecdh"));
  // The shared secret is the x coordinate of a P-256 point, 32 bytes. n goes in as the room
  // available and comes back as the length written.
  base::Bytes out(32);
  std::size_t n = out.size();
  if (EVP_PKEY_derive(ctx.get(), out.data(), &n) <= 0 || n != out.size()) return base::Fail(SSLError("ecdh"));
  return out;
}

// The key must be 16 bytes and the nonce 12, since OpenSSL gets bare pointers and reads those
// lengths. The result is the ciphertext, as long as plain, with the 16-byte tag after it; the tag
// exists only once the final call is done.
base::Result<base::Bytes> aes128gcm(base::ByteView key, base::ByteView nonce, base::ByteView plain) {
  base::CipherCtx ctx(EVP_CIPHER_CTX_new());
  base::Bytes out(plain.size() + 16);
  int n = 0, fin = 0;
  if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_128_gcm(), nullptr, key.data(), nonce.data()) <= 0 ||
      EVP_EncryptUpdate(ctx.get(), out.data(), &n, plain.data(), static_cast<int>(plain.size())) <= 0 ||
      EVP_EncryptFinal_ex(ctx.get(), out.data() + n, &fin) <= 0 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, 16, out.data() + plain.size()) <= 0)
    return base::Fail(SSLError("aes-128-gcm"));
  return out;
}

base::Result<base::Bytes> encrypt(const PushPoint& p256dh, const PushAuth& auth, base::ByteView plain,
                                  EVP_PKEY* sender, base::ByteView salt) {
  // Refused before any key work, so a message is never split over several records.
  if (plain.size() > MaxPushPlain)
    return base::Fail(fmt::format("push message: {} bytes, more than {}", plain.size(), MaxPushPlain));
  auto senderPublic = publicPoint(sender);
  if (!senderPublic) return base::Fail(senderPublic.error());
  auto phone = ecKey(p256dh);
  if (!phone) return base::Fail(phone.error());
  auto shared = ecdh(sender, phone->get());
  if (!shared) return base::Fail(shared.error());
  // The info binds the derived key to both ends: label, a zero byte, the phone's point, then the
  // sender's. The browser builds the same bytes, so swapping the points would leave it with
  // another key.
  base::Bytes keyInfo = base::ToBytes("WebPush: info");
  keyInfo.push_back(0);
  keyInfo.insert(keyInfo.end(), p256dh.begin(), p256dh.end());
  keyInfo.insert(keyInfo.end(), senderPublic->begin(), senderPublic->end());
  auto ikm = HKDFSHA256(*shared, auth, keyInfo, 32);
  OPENSSL_cleanse(shared->data(), shared->size());
  if (!ikm) return base::Fail(ikm.error());
  // The lengths are given so that the closing zero byte stays in the string: 18 + 9 + 1 is 28, and
  // 18 + 5 + 1 is 24. Built from the literal alone, each would stop before it.
  static const std::string cekInfo("Content-Encoding: aes128gcm\0", 28),
      nonceInfo("Content-Encoding: nonce\0", 24);
  auto cek = HKDFSHA256(*ikm, salt, base::AsBytes(cekInfo), 16);
  auto nonce = HKDFSHA256(*ikm, salt, base::AsBytes(nonceInfo), 12);
  OPENSSL_cleanse(ikm->data(), ikm->size());
  if (!cek) return base::Fail(cek.error());
  if (!nonce) return base::Fail(nonce.error());
  base::Bytes record(plain.begin(), plain.end());
  // The delimiter is encrypted with the text, so the record is one byte longer than plain and the
  // sealed form 17 bytes longer.
  record.push_back(LastRecord);
  auto sealed = aes128gcm(*cek, *nonce, record);
  OPENSSL_cleanse(cek->data(), cek->size());
  if (!sealed) return base::Fail(sealed.error());

  // The header goes in clear: salt, record size in four bytes with the highest first, length of
  // the sender's point, the point. A record size of 4096 would be written 00 00 10 00.
  base::Bytes out(salt.begin(), salt.end());
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(RecordSize >> shift));
  out.push_back(static_cast<std::uint8_t>(PushPointSize));
  out.insert(out.end(), senderPublic->begin(), senderPublic->end());
  out.insert(out.end(), sealed->begin(), sealed->end());
  return out;
}

}  // namespace

base::Result<PushSubscription> ReadPushSubscription(std::string_view json) {
  nlohmann::json j;
  try {
    j = nlohmann::json::parse(json);
  } catch (const nlohmann::json::exception& e) {
    return base::Fail(fmt::format("subscription: {}", e.what()));
  }
  if (!j.is_object()) return base::Fail("subscription: not an object");
  // Null for a missing key and for a value that is not a string, so both fail alike below. The
  // pointer is into j and holds while j does.
  auto text = [&](const char* key) -> const std::string* {
    auto it = j.find(key);
    return it != j.end() && it->is_string() ? it->get_ptr<const std::string*>() : nullptr;
  };
  PushSubscription s;
  const std::string* endpoint = text("endpoint");
  // Spaces and control characters are refused. The cast matters where char is signed: a byte such
  // as 0xC3 would be negative there and be taken for a control character.
  if (endpoint == nullptr || endpoint->empty() || endpoint->size() > MaxPushEndpoint ||
      !(endpoint->starts_with("https://") || endpoint->starts_with("http://")) ||
      std::any_of(endpoint->begin(), endpoint->end(),
                  [](char c) { return static_cast<unsigned char>(c) <= 0x20 || c == 0x7F; }))
    return base::Fail("subscription: bad endpoint");
  s.Endpoint = *endpoint;
  const std::string* grant = text("grant");
  if (grant == nullptr || grant->empty() || grant->size() > MaxPushGrant)
    return base::Fail("subscription: bad grant");
  s.Grant = *grant;
  const std::string* key = text("p256dh");
  auto point = key != nullptr ? base::DecodeBase64URL(*key) : std::nullopt;
  // The length is checked before the first byte is read, and ecKey is called only to have OpenSSL
  // reject a point off the curve; the key it makes is dropped.
  if (!point || point->size() != PushPointSize || (*point)[0] != 0x04 || !ecKey(*point))
    return base::Fail("subscription: bad p256dh");
  std::copy(point->begin(), point->end(), s.P256dh.begin());
  const std::string* auth = text("auth");
  auto secret = auth != nullptr ? base::DecodeBase64URL(*auth) : std::nullopt;
  if (!secret || secret->size() != PushAuthSize) return base::Fail("subscription: bad auth");
  std::copy(secret->begin(), secret->end(), s.Auth.begin());
  return s;
}

std::string PushSubscriptionJSON(const PushSubscription& s) {
  nlohmann::ordered_json j = {{"endpoint", s.Endpoint},
                              {"p256dh", base::EncodeBase64URL(s.P256dh)},
                              {"auth", base::EncodeBase64URL(s.Auth)},
                              {"grant", s.Grant}};
  // Invalid UTF-8 in a string is written as the replacement character, where the default handler
  // would throw.
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Each call makes a new sender key and salt, so two pushes of the same text do not share a content
// key or nonce.
base::Result<base::Bytes> EncryptPush(const PushPoint& p256dh, const PushAuth& auth, base::ByteView plain) {
  auto sender = ecGenerate();
  if (!sender) return base::Fail(sender.error());
  std::array<std::uint8_t, PushSaltSize> salt{};
  if (RAND_bytes(salt.data(), static_cast<int>(salt.size())) != 1) return base::Fail(SSLError("push salt"));
  return encrypt(p256dh, auth, plain, sender->get(), salt);
}

// The caller supplies the key pair and salt, so equal inputs give equal output. A pair and salt
// must not serve two different texts for one subscription, because content key and nonce would
// repeat.
base::Result<base::Bytes> EncryptPushWith(const PushPoint& p256dh, const PushAuth& auth, base::ByteView plain,
                                          base::ByteView senderPrivate, base::ByteView senderPublic,
                                          base::ByteView salt) {
  if (salt.size() != PushSaltSize) return base::Fail("push salt: bad length");
  auto sender = ecKey(senderPublic, senderPrivate);
  if (!sender) return base::Fail(sender.error());
  return encrypt(p256dh, auth, plain, sender->get(), salt);
}

}  // namespace vorn::relay
