/*
 * Turns a secret seed into a P-256 key pair and signs JWTs with it through OpenSSL. Derive finds a
 * valid private scalar, wraps it in DER for OpenSSL to load, and keeps the public point beside the
 * loaded key. Token builds the text to be signed and hands it to Sign, which rewrites OpenSSL's
 * DER signature as the fixed 64 bytes a JWT carries.
 */
#include "server/vapid.hpp"

#include <algorithm>
#include <array>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

namespace vorn::server {

// Owns the OpenSSL key, so the early returns in Derive free it too; EVP_PKEY_free accepts null.
struct VAPIDKey::Pkey {
  EVP_PKEY* p = nullptr;
  ~Pkey() { EVP_PKEY_free(p); }
};

namespace {

// The order of P-256's group: a private scalar lies in [1, n-1].
constexpr std::array<std::uint8_t, 32> groupOrder = {
    0xff, 0xff, 0xff, 0xff, 0x00, 0x00, 0x00, 0x00, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
    0xbc, 0xe6, 0xfa, 0xad, 0xa7, 0x17, 0x9e, 0x84, 0xf3, 0xb9, 0xca, 0xc2, 0xfc, 0x63, 0x25, 0x51};

bool validScalar(const SecretKey& k) {
  bool zero = std::all_of(k.begin(), k.end(), [](std::uint8_t b) { return b == 0; });
  // Both arrays are big-endian and equally long, so byte order is numeric order; n itself is
  // refused.
  return !zero && std::lexicographical_compare(k.begin(), k.end(), groupOrder.begin(), groupOrder.end());
}

// An ECPrivateKey (SEC1) for P-256 without its public point, which OpenSSL computes when it reads it.
base::Bytes sec1(const SecretKey& scalar) {
  // 0x31 counts what follows it: 3 bytes of version, 2 + 32 of scalar and 12 of curve make 49.
  base::Bytes der = {0x30, 0x31, 0x02, 0x01, 0x01, 0x04, 0x20};
  der.insert(der.end(), scalar.begin(), scalar.end());
  const std::uint8_t curve[] = {0xa0, 0x0a, 0x06, 0x08, 0x2a, 0x86, 0x48, 0xce, 0x3d, 0x03, 0x01, 0x07};
  der.insert(der.end(), std::begin(curve), std::end(curve));
  return der;
}

// One INTEGER of a DER ECDSA signature, as 32 big-endian bytes.
bool readInteger(base::ByteView der, std::size_t& pos, std::uint8_t* out) {
  if (pos + 2 > der.size() || der[pos] != 0x02) return false;
  std::size_t len = der[pos + 1];
  pos += 2;
  // DER puts a zero byte before a value whose top bit is set, hence up to 33 bytes.
  if (len == 0 || len > 33 || pos + len > der.size()) return false;
  base::ByteView v = der.subspan(pos, len);
  pos += len;
  while (v.size() > 32 && v[0] == 0) v = v.subspan(1);
  if (v.size() > 32) return false;
  std::fill(out, out + 32, 0);
  // Right-aligned: a 31-byte value lands at out + 1, behind one zero.
  std::copy(v.begin(), v.end(), out + (32 - v.size()));
  return true;
}

}  // namespace

// The text is encoded from public_, as pub has been moved from by then; public_ must stay declared
// before publicText_.
VAPIDKey::VAPIDKey(std::unique_ptr<Pkey> key, base::Bytes pub)
    : key_(std::move(key)), public_(std::move(pub)), publicText_(Base64URL(public_)) {}

// Defined here because unique_ptr needs the complete Pkey to delete it.
VAPIDKey::~VAPIDKey() = default;

base::Result<std::shared_ptr<const VAPIDKey>> VAPIDKey::Derive(const SecretKey& seed) {
  // Candidates are drawn from the seed in turn until one is a valid scalar (all but one in 2^32 are).
  SecretKey scalar{};
  for (int i = 0;; ++i) {
    // The counter gives each try a different input. Changing this text changes the derived key,
    // and subscriptions made for the old one stop matching.
    scalar = HMAC256(seed, base::AsBytes(fmt::format("vorn vapid p-256 key {}", i)));
    if (validScalar(scalar)) break;
  }
  auto der = sec1(scalar);
  // d2i_PrivateKey advances the pointer it is given, so it gets a copy.
  const unsigned char* p = der.data();
  auto key = std::make_unique<Pkey>();
  key->p = d2i_PrivateKey(EVP_PKEY_EC, nullptr, &p, static_cast<long>(der.size()));
  // Wiped before the result is checked, so a failed load clears both buffers too.
  OPENSSL_cleanse(der.data(), der.size());
  OPENSSL_cleanse(scalar.data(), scalar.size());
  if (key->p == nullptr) return base::Fail("vapid key: openssl could not read the derived key");
  base::Bytes pub(65);
  std::size_t n = 0;
  if (EVP_PKEY_get_octet_string_param(key->p, OSSL_PKEY_PARAM_PUB_KEY, pub.data(), pub.size(), &n) != 1 ||
      n != 65 || pub[0] != 0x04)
    return base::Fail("vapid key: no uncompressed public point");
  return std::shared_ptr<const VAPIDKey>(new VAPIDKey(std::move(key), std::move(pub)));
}

base::Result<base::Bytes> VAPIDKey::Sign(base::ByteView data) const {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  if (ctx == nullptr) return base::Fail("vapid sign: out of memory");
  // Two INTEGERs of at most 2 + 33 bytes and the 2-byte SEQUENCE head make 72 at most.
  std::uint8_t der[80];
  std::size_t len = sizeof der;
  bool ok = EVP_DigestSignInit(ctx, nullptr, EVP_sha256(), nullptr, key_->p) == 1 &&
            EVP_DigestSign(ctx, der, &len, data.data(), data.size()) == 1;
  EVP_MD_CTX_free(ctx);
  if (!ok) return base::Fail("vapid sign: openssl refused");
  // SEQUENCE { INTEGER r, INTEGER s }, short lengths only at this size.
  base::ByteView sig(der, len);
  if (sig.size() < 8 || sig[0] != 0x30 || sig[1] != sig.size() - 2) return base::Fail("vapid sign: bad DER");
  base::Bytes raw(64);
  std::size_t pos = 2;
  if (!readInteger(sig, pos, raw.data()) || !readInteger(sig, pos, raw.data() + 32) || pos != sig.size())
    return base::Fail("vapid sign: bad DER");
  return raw;
}

base::Result<std::string> VAPIDKey::Token(const std::string& aud, const std::string& sub,
                                          std::time_t exp) const {
  static const std::string header = Base64URL(base::AsBytes(R"({"typ":"JWT","alg":"ES256"})"));
  nlohmann::ordered_json claims = {{"aud", aud}, {"exp", static_cast<std::int64_t>(exp)}, {"sub", sub}};
  // The signature covers exactly this text, so the same string is returned in front of it.
  std::string signing = header + "." + Base64URL(base::AsBytes(claims.dump()));
  auto sig = Sign(base::AsBytes(signing));
  if (!sig) return base::Fail(sig.error());
  return signing + "." + Base64URL(*sig);
}

}  // namespace vorn::server
