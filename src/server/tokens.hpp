#pragma once

// The server's secrets and the tokens made from them. A token is a JWT (HS256) carrying the user id,
// the role it was issued for ("agent" or "phone") and its times, never the address. The user id is a
// keyed hash of the lower-cased address, so the same address always maps to the same channel and no
// user table is kept. An operator revokes a user's tokens by adding a line to the revocation file
// (`vorn-server revoke`); tokens issued up to that second are refused from then on.

#include <array>
#include <chrono>
#include <cstdint>
#include <ctime>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "base/bytes.hpp"
#include "base/error.hpp"

namespace vorn::server {

using SecretKey = std::array<std::uint8_t, 32>;

struct Secrets {
  SecretKey TokenKey{};  // signs tokens
  SecretKey CodeKey{};   // hashes sign-in codes
  SecretKey UserKey{};   // turns addresses into user ids
};

// Reads the secrets file, or makes one with fresh random keys (mode 0600, parents 0700) when there is
// none. A file that others may read is refused: whoever reads it can sign tokens.
base::Result<Secrets> LoadOrCreateSecrets(const std::string& path);

// HMAC-SHA256.
SecretKey HMAC256(const SecretKey& key, base::ByteView data);
// Fills out from the secure random source; ends the process if the source fails (nothing is safe then).
void RandomBytes(std::uint8_t* out, std::size_t n);
std::string HexOf(base::ByteView b);
// Constant-time equality of two equally long byte strings.
bool SameBytes(base::ByteView a, base::ByteView b);

inline constexpr std::string_view RoleAgent = "agent", RolePhone = "phone";
inline constexpr std::chrono::hours TokenLifetime{24 * 365};

struct Claims {
  std::string UserID;
  std::string Role;
  std::int64_t IssuedAt = 0, Expires = 0;
};

// Issues and checks tokens; the revocation list is re-read when its file changes. Loop thread only.
class Tokens {
 public:
  Tokens(Secrets secrets, std::string revokedFile);

  std::string UserID(std::string_view email) const;
  std::string Issue(const std::string& userID, std::string_view role, std::time_t now) const;
  // Signature, algorithm, expiry and revocation; the caller compares the user id and role.
  base::Result<Claims> Verify(std::string_view jwt, std::time_t now) const;
  // Tokens of userID issued up to this second are refused; 0 when never revoked.
  std::int64_t RevokedAt(const std::string& userID) const { return revokedAt(userID); }
  const std::string& RevokedFile() const { return revokedFile_; }

 private:
  std::int64_t revokedAt(const std::string& userID) const;  // 0 when never
  Secrets secrets_;
  std::string revokedFile_;
  mutable std::map<std::string, std::int64_t> revoked_;
  mutable std::timespec revokedMtime_{};
};

// Appends a revocation of userID at now to the file (created 0600).
base::Result<void> Revoke(const std::string& revokedFile, const std::string& userID, std::time_t now);
// The revocation file's lines ("<user id> <unix seconds>"), the latest per user; empty when unreadable.
std::map<std::string, std::int64_t> ReadRevocations(const std::string& revokedFile);

std::string Base64URL(base::ByteView b);  // no padding
std::optional<base::Bytes> DecodeBase64URL(std::string_view s);

}  // namespace vorn::server
