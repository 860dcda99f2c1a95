#pragma once

// The service's VAPID key (a P-256 pair) and the tokens it signs for push services. The key is derived
// from a secret of the secrets file, so every node that shares that file signs with the same key and
// the phones' subscriptions, made for its public half, outlive restarts. Immutable once made; any thread.

#include <cstdint>
#include <ctime>
#include <memory>
#include <string>

#include "base/bytes.hpp"
#include "base/error.hpp"
#include "server/tokens.hpp"

namespace vorn::server {

class VAPIDKey {
 public:
  // The same seed always gives the same key.
  static base::Result<std::shared_ptr<const VAPIDKey>> Derive(const SecretKey& seed);
  ~VAPIDKey();
  VAPIDKey(const VAPIDKey&) = delete;
  VAPIDKey& operator=(const VAPIDKey&) = delete;

  // The uncompressed point (65 bytes), and as base64url without padding: the page's applicationServerKey.
  const base::Bytes& PublicKey() const { return public_; }
  const std::string& PublicKeyText() const { return publicText_; }
  // An ES256 JWT for a push service: aud is its origin, sub who to contact, exp when the token ends.
  base::Result<std::string> Token(const std::string& aud, const std::string& sub, std::time_t exp) const;
  // The raw r||s signature (64 bytes) of data under SHA-256, as JWS wants it.
  base::Result<base::Bytes> Sign(base::ByteView data) const;

 private:
  struct Pkey;
  VAPIDKey(std::unique_ptr<Pkey> key, base::Bytes pub);
  std::unique_ptr<Pkey> key_;
  base::Bytes public_;
  std::string publicText_;
};

}  // namespace vorn::server
