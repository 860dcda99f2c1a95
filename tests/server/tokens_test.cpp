// Tokens and secrets, without I/O beyond a temporary state directory.

#include "server/tokens.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "support/support.hpp"

namespace vorn::server {
namespace {

using testing::TempDir;

// Fixed keys make the tests repeatable. The steps of 1, 2 and 3 keep the three keys apart: seed 1
// gives 1, 2, 3 then 1, 3, 5 then 1, 4, 7. Another seed changes all three.
Secrets fixedSecrets(std::uint8_t seed) {
  Secrets s;
  for (std::size_t i = 0; i < 32; ++i) {
    s.TokenKey[i] = static_cast<std::uint8_t>(seed + i);
    s.CodeKey[i] = static_cast<std::uint8_t>(seed + 2 * i);
    s.UserKey[i] = static_cast<std::uint8_t>(seed + 3 * i);
  }
  return s;
}

TEST(Tokens, AnIssuedTokenVerifiesAndEveryAlterationIsRefused) {
  TempDir dir;
  Tokens tokens(fixedSecrets(1), dir / "revoked");
  // The same instant as iat in the swapped claims below, whose exp lies later, so that row cannot
  // fail merely for being out of date.
  const std::time_t now = 1'800'000'000;
  auto jwt = tokens.Issue("u1", RolePhone, now);
  auto c = tokens.Verify(jwt, now + 10);
  ASSERT_TRUE(c) << c.error().Message();
  EXPECT_EQ(c->UserID, "u1");
  EXPECT_EQ(c->Role, "phone");
  EXPECT_EQ(c->IssuedAt, now);
  EXPECT_EQ(jwt.find("@"), std::string::npos);

  auto parts = [&](const std::string& t) {
    auto a = t.find('.'), b = t.rfind('.');
    return std::tuple{t.substr(0, a), t.substr(a + 1, b - a - 1), t.substr(b + 1)};
  };
  auto [h, p, s] = parts(jwt);
  auto otherClaims = Base64URL(base::AsBytes(R"({"sub":"u2","role":"agent","iat":1800000000,"exp":1900000000})"));
  auto noneHeader = Base64URL(base::AsBytes(R"({"alg":"none","typ":"JWT"})"));
  // Shares the revocation file with the first object, so the signing key is the difference that
  // matters.
  Tokens otherKey(fixedSecrets(2), dir / "revoked");
  struct Case { const char* name; std::string token; std::time_t at; };
  // Every row but the expired one is checked at the time of issue, so age is no reason for its
  // refusal. The expired one is tried one second past the lifetime.
  const Case cases[] = {
      {"claims swapped", h + "." + otherClaims + "." + s, now},
      {"alg none, no signature", noneHeader + "." + p + ".", now},
      {"signed by another key", otherKey.Issue("u1", RolePhone, now), now},
      {"expired", jwt, now + std::chrono::duration_cast<std::chrono::seconds>(TokenLifetime).count() + 1},
      {"two parts", h + "." + p, now},
      {"empty", "", now},
  };
  for (const auto& c2 : cases) {
    SCOPED_TRACE(c2.name);
    EXPECT_FALSE(tokens.Verify(c2.token, c2.at));
  }
}

TEST(Tokens, RevocationRefusesTokensIssuedUpToItOnly) {
  TempDir dir;
  Tokens tokens(fixedSecrets(1), dir / "state/revoked");
  auto before = tokens.Issue("u1", RoleAgent, 1000);
  auto other = tokens.Issue("u2", RoleAgent, 1000);
  // Nothing has been revoked yet and the test has made no file, so a missing list must count as
  // empty.
  ASSERT_TRUE(tokens.Verify(before, 1001));
  // Revoke works on the file alone, and the Tokens object made earlier must notice the change
  // without being rebuilt.
  ASSERT_TRUE(Revoke(dir / "state/revoked", "u1", 1000));
  EXPECT_FALSE(tokens.Verify(before, 1001));
  EXPECT_TRUE(tokens.Verify(other, 1001));
  EXPECT_TRUE(tokens.Verify(tokens.Issue("u1", RoleAgent, 1001), 1002));
  // A sign-in in the very second of the revocation, after it, gets a token that works.
  auto sameSecond = tokens.Issue("u1", RoleAgent, 1000);
  EXPECT_TRUE(tokens.Verify(sameSecond, 1000)) << tokens.Verify(sameSecond, 1000).error().Message();
}

TEST(Tokens, UserIDIsAKeyedHashOfTheLowerCasedAddress) {
  // Computing an ID needs no revocation file, so the path may lead nowhere.
  Tokens a(fixedSecrets(1), "/nonexistent"), b(fixedSecrets(2), "/nonexistent");
  EXPECT_EQ(a.UserID("Me@X.io"), a.UserID("me@x.io"));
  EXPECT_NE(a.UserID("me@x.io"), a.UserID("you@x.io"));
  EXPECT_NE(a.UserID("me@x.io"), b.UserID("me@x.io"));
  EXPECT_EQ(a.UserID("me@x.io").size(), 32u);
}

TEST(Secrets, MadeOnceWithMode0600AndReadBackTheSame) {
  TempDir dir;
  // The state folder does not exist yet, so its mode, checked below, is the one the call gave it.
  auto path = dir / "state/secrets";
  auto first = LoadOrCreateSecrets(path);
  ASSERT_TRUE(first) << first.error().Message();
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat((dir / "state").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  auto again = LoadOrCreateSecrets(path);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->TokenKey, first->TokenKey);
  EXPECT_EQ(again->UserKey, first->UserKey);
  EXPECT_NE(first->TokenKey, first->CodeKey);

  ::chmod(path.c_str(), 0640);
  // Read permission for the group is enough for the file to be refused, even though its contents
  // are unchanged.
  auto open = LoadOrCreateSecrets(path);
  ASSERT_FALSE(open);
  EXPECT_NE(open.error().Message().find("readable by others"), std::string::npos);
}

}  // namespace
}  // namespace vorn::server
