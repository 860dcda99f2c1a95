/*
 * Keeps the service's three keys, and issues, checks and revokes the tokens signed with one of
 * them. LoadOrCreateSecrets supplies the keys a Tokens object is built from; Issue signs a set of
 * claims, and Verify checks the signature over the same text before it reads them. Both ask
 * revokedAt, which caches the revocation file that Revoke appends to, so a revocation made by
 * another process is noticed through the file alone. That cache changes inside const methods
 * without a lock.
 */
#include "server/tokens.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <sstream>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <toml++/toml.h>

#include "base/files.hpp"
#include "base/json.hpp"
#include "base/base64.hpp"

namespace vorn::server {

// A SHA-256 MAC is 32 bytes long, which fills a SecretKey exactly.
SecretKey HMAC256(const SecretKey& key, base::ByteView data) {
  SecretKey out{};
  unsigned int n = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), data.data(), data.size(), out.data(), &n);
  return out;
}

void RandomBytes(std::uint8_t* out, std::size_t n) {
  // RAND_bytes returns 1 on success; 0 and -1 are both failures.
  if (RAND_bytes(out, static_cast<int>(n)) != 1) {
    std::fputs("vorn-server: the secure random source failed\n", stderr);
    std::abort();
  }
}

// The digits must stay lower-case: keyFromHex reads the secrets file back and refuses upper-case
// ones.
std::string HexOf(base::ByteView b) {
  std::string s;
  s.reserve(b.size() * 2);
  for (auto c : b) s += fmt::format("{:02x}", c);
  return s;
}

// CRYPTO_memcmp needs equal lengths, so these are compared first. Its time does not depend on
// where the bytes differ, so a guessed signature learns nothing from the delay.
bool SameBytes(base::ByteView a, base::ByteView b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// A 32-byte MAC encodes to 44 characters, the last a '='; without it 43 remain.
std::string Base64URL(base::ByteView b) {
  std::string s = base::EncodeBase64(b);
  while (!s.empty() && s.back() == '=') s.pop_back();
  for (char& c : s) c = c == '+' ? '-' : c == '/' ? '_' : c;
  return s;
}

// Undoes Base64URL: maps the two changed characters back and pads to a multiple of four, so 43
// characters get one '='.
std::optional<base::Bytes> DecodeBase64URL(std::string_view in) {
  std::string s(in);
  for (char& c : s) {
    // The standard alphabet, padding and line breaks are refused, or one signature could be
    // written in several ways.
    if (c == '+' || c == '/' || c == '=' || c == '\r' || c == '\n') return std::nullopt;
    c = c == '-' ? '+' : c == '_' ? '/' : c;
  }
  while (s.size() % 4 != 0) s += '=';
  return base::DecodeBase64(s);
}

namespace {

// Two digits make a byte, the high one first: "a7" is 10 * 16 + 7 = 167. Another length, an
// upper-case digit or any other character gives nullopt.
std::optional<SecretKey> keyFromHex(std::string_view hex) {
  SecretKey k{};
  if (hex.size() != 64) return std::nullopt;
  for (std::size_t i = 0; i < 32; ++i) {
    unsigned v = 0;
    for (int j = 0; j < 2; ++j) {
      char c = hex[2 * i + j];
      int d = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
      if (d < 0) return std::nullopt;
      v = v * 16 + static_cast<unsigned>(d);
    }
    k[i] = static_cast<std::uint8_t>(v);
  }
  return k;
}

// All three keys must be present and well formed. A missing key, one that is not a string and a
// malformed one give the same error, which names the key but does not repeat its value.
base::Result<Secrets> parseSecrets(const std::string& path, const std::string& text) {
  auto parsed = toml::parse(text, path);
  if (!parsed) return base::Fail(fmt::format("secrets {}: {}", path, parsed.error().description()));
  toml::table& t = parsed.table();
  Secrets s;
  const std::pair<const char*, SecretKey*> keys[] = {
      {"token_key", &s.TokenKey}, {"code_key", &s.CodeKey}, {"user_key", &s.UserKey}};
  for (auto [name, out] : keys) {
    auto v = t[name].value<std::string>();
    auto k = v ? keyFromHex(*v) : std::nullopt;
    if (!k) return base::Fail(fmt::format("secrets {}: {} must be 64 lower-case hex digits", path, name));
    *out = *k;
  }
  return s;
}

}  // namespace

// The first pass reads the file or makes it. If another process makes it between the open and the
// link, the second pass reads that one, so both end up with the same keys.
base::Result<Secrets> LoadOrCreateSecrets(const std::string& path) {
  // A path without a slash gives dir == path, and one directly under the root gives an empty dir;
  // neither needs a directory made.
  auto dir = path.substr(0, path.rfind('/'));
  if (!dir.empty() && dir != path) {
    if (auto r = base::MakeDirs(dir, 0700); !r) return base::Fail(r.error().Context("state directory"));
  }
  for (int attempt = 0; attempt < 2; ++attempt) {
    // O_NOFOLLOW makes a symbolic link at this name an error other than ENOENT, so it is reported
    // below and not replaced.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd >= 0) {
      struct stat st {};
      ::fstat(fd, &st);
      ::close(fd);
      // Any permission bit for group or others counts: 0640 & 077 leaves 040 and is refused, 0600
      // leaves 0.
      if ((st.st_mode & 077) != 0)
        return base::Fail(
            fmt::format("secrets {}: readable by others (mode {:o}); chmod 600 it", path, st.st_mode & 0777));
      auto text = base::ReadWholeFile(path);
      if (!text) return base::Fail(text.error());
      return parseSecrets(path, *text);
    }
    // Only a file that does not exist may lead to new keys. Making them after some other error
    // would void the issued tokens and give each address a new user id.
    if (errno != ENOENT) return base::Fail(base::Error::FromErrno(errno, "secrets " + path));
    Secrets s;
    RandomBytes(s.TokenKey.data(), 32);
    RandomBytes(s.CodeKey.data(), 32);
    RandomBytes(s.UserKey.data(), 32);
    std::string text = fmt::format(
        "# vorn-server secrets: keep private; nodes of one service share them\n"
        "token_key = \"{}\"\ncode_key = \"{}\"\nuser_key = \"{}\"\n",
        HexOf(s.TokenKey), HexOf(s.CodeKey), HexOf(s.UserKey));
    // Written whole to a temporary name and linked in, so a racing node reads either nothing or all.
    std::string tmp = fmt::format("{}.tmp{}", path, ::getpid());
    int out = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (out < 0) return base::Fail(base::Error::FromErrno(errno, "create " + tmp));
    // A short write counts as a failure, and the data is synced before the link, so the final name
    // is never given to a partial file.
    bool ok =
        ::write(out, text.data(), text.size()) == static_cast<ssize_t>(text.size()) && ::fsync(out) == 0;
    ::close(out);
    // link fails with EEXIST when the name is taken, where rename would overwrite the other node's
    // keys.
    int linked = ok ? ::link(tmp.c_str(), path.c_str()) : -1;
    // Kept now because unlink may change errno.
    int err = errno;
    ::unlink(tmp.c_str());
    if (linked == 0) return s;
    if (!ok) return base::Fail(base::Error::FromErrno(err, "write " + tmp));
    if (err != EEXIST) return base::Fail(base::Error::FromErrno(err, "create " + path));
    // Another node made it first: read theirs.
  }
  // Reached when both passes found no file to open and yet met one when linking.
  return base::Fail(fmt::format("secrets {}: cannot be read or made", path));
}

Tokens::Tokens(Secrets secrets, std::string revokedFile)
    : secrets_(secrets), revokedFile_(std::move(revokedFile)) {}

// The id is the first 16 bytes of the MAC, as 32 hex digits. A change to the key, the lower-casing
// or the cut gives users new ids, which their old tokens and revocation lines do not match.
std::string Tokens::UserID(std::string_view email) const {
  std::string lower(email);
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  auto mac = HMAC256(secrets_.UserKey, base::AsBytes(lower));
  return HexOf(base::ByteView(mac.data(), 16));
}

std::string Tokens::Issue(const std::string& userID, std::string_view role, std::time_t now) const {
  static const std::string header = Base64URL(base::AsBytes(R"({"alg":"HS256","typ":"JWT"})"));
  // Revocations are kept in whole seconds and refuse every token issued up to theirs: a token issued
  // after a revocation in the same second is dated the next one, or it would be refused all its life.
  if (auto revoked = revokedAt(userID); static_cast<std::int64_t>(now) <= revoked)
    now = static_cast<std::time_t>(revoked + 1);
  // The lifetime counts from now as adjusted above: 365 days add 31536000 seconds to iat.
  nlohmann::ordered_json claims = {
      {"sub", userID},
      {"role", std::string(role)},
      {"iat", static_cast<std::int64_t>(now)},
      {"exp", static_cast<std::int64_t>(now) +
                  std::chrono::duration_cast<std::chrono::seconds>(TokenLifetime).count()}};
  // The MAC covers the encoded text, dot included, so Verify can check it without rebuilding the
  // JSON.
  std::string signing = header + "." + Base64URL(base::AsBytes(claims.dump()));
  auto mac = HMAC256(secrets_.TokenKey, base::AsBytes(signing));
  return signing + "." + Base64URL(mac);
}

// The signature comes first, so JSON is parsed only from text that was signed with TokenKey. The
// checks of shape, expiry and revocation follow.
base::Result<Claims> Tokens::Verify(std::string_view jwt, std::time_t now) const {
  auto dot1 = jwt.find('.');
  auto dot2 = dot1 == std::string_view::npos ? dot1 : jwt.find('.', dot1 + 1);
  // Exactly two dots are needed: "a.b" and "a.b.c.d" both fail. With no dot at all, dot2 takes
  // npos from dot1.
  if (dot2 == std::string_view::npos || jwt.find('.', dot2 + 1) != std::string_view::npos)
    return base::Fail("malformed token");
  auto sig = DecodeBase64URL(jwt.substr(dot2 + 1));
  auto mac = HMAC256(secrets_.TokenKey, base::AsBytes(jwt.substr(0, dot2)));
  if (!sig || !SameBytes(*sig, mac)) return base::Fail("bad token signature");
  auto header = DecodeBase64URL(jwt.substr(0, dot1));
  auto body = DecodeBase64URL(jwt.substr(dot1 + 1, dot2 - dot1 - 1));
  if (!header || !body) return base::Fail("malformed token");
  auto h = base::ParseJSON(base::AsText(*header));
  if (!h) return base::Fail("malformed token");
  if (!h->is_object()) return base::Fail("unexpected token algorithm");
  auto alg = h->find("alg");
  // The type is tested before get_ref, which throws on a value that is not a string.
  if (alg != h->end() && !alg->is_string()) return base::Fail("malformed token");
  if (alg == h->end() || alg->get_ref<const std::string&>() != "HS256")
    return base::Fail("unexpected token algorithm");
  auto b = base::ParseJSON(base::AsText(*body));
  if (!b || !b->is_object()) return base::Fail("malformed token");
  // The pointer leads into b and holds as long as b does; a missing member gives null.
  auto member = [&](const char* name) -> const nlohmann::json* {
    auto it = b->find(name);
    return it == b->end() ? nullptr : &*it;
  };
  auto sub = member("sub"), role = member("role"), iat = member("iat"), exp = member("exp");
  // With the types settled here the get calls below cannot throw. A time such as 1.5 is refused.
  if (!sub || !sub->is_string() || !role || !role->is_string() || !iat || !iat->is_number_integer() || !exp ||
      !exp->is_number_integer())
    return base::Fail("malformed token");
  Claims c;
  c.UserID = sub->get<std::string>();
  c.Role = role->get<std::string>();
  c.IssuedAt = iat->get<std::int64_t>();
  c.Expires = exp->get<std::int64_t>();
  // A token is already expired in the second its exp names.
  if (c.Expires <= now) return base::Fail("token expired");
  // Equality is refused too, which is why Issue dates a token one second past a revocation. iat is
  // not compared with now, so such a token works at once.
  if (c.IssuedAt <= revokedAt(c.UserID)) return base::Fail("token revoked");
  return c;
}

std::int64_t Tokens::revokedAt(const std::string& userID) const {
  struct stat st {};
  if (::stat(revokedFile_.c_str(), &st) != 0) {
    revoked_.clear();
    // Forgetting the time makes a file that comes back be read again, even if it carries the same
    // time as before.
    revokedMtime_ = {};
    return 0;
  }
  // Any difference counts, not just a later time, so putting back an older copy is noticed as
  // well.
  if (st.st_mtim.tv_sec != revokedMtime_.tv_sec || st.st_mtim.tv_nsec != revokedMtime_.tv_nsec) {
    revoked_ = ReadRevocations(revokedFile_);
    revokedMtime_ = st.st_mtim;
  }
  auto it = revoked_.find(userID);
  return it == revoked_.end() ? 0 : it->second;
}

// Reads pairs split by white space. The larger time wins whatever the order of the lines: 500 and
// then 300 for one id gives 500.
std::map<std::string, std::int64_t> ReadRevocations(const std::string& revokedFile) {
  std::map<std::string, std::int64_t> out;
  if (auto text = base::ReadWholeFile(revokedFile)) {
    std::istringstream in(*text);
    std::string id;
    std::int64_t at = 0;
    while (in >> id >> at) out[id] = std::max(out[id], at);
  }
  return out;
}

base::Result<void> Revoke(const std::string& revokedFile, const std::string& userID, std::time_t now) {
  auto dir = revokedFile.substr(0, revokedFile.rfind('/'));
  if (!dir.empty() && dir != revokedFile) {
    if (auto r = base::MakeDirs(dir, 0700); !r) return base::Fail(r.error());
  }
  // O_APPEND puts each write at the current end of the file, so revocations made at the same time
  // do not overwrite each other.
  int fd = ::open(revokedFile.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return base::Fail(base::Error::FromErrno(errno, "open " + revokedFile));
  std::string line = fmt::format("{} {}\n", userID, static_cast<std::int64_t>(now));
  bool ok = ::write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size());
  // Kept before close, which may change errno.
  int err = errno;
  ::close(fd);
  if (!ok) return base::Fail(base::Error::FromErrno(err, "write " + revokedFile));
  return {};
}

}  // namespace vorn::server
