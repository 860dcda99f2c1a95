// The VAPID key: derived the same from the same secret, and its tokens checked by an independent ES256
// implementation (Python's cryptography).

#include "server/vapid.hpp"

#include <gtest/gtest.h>

#include "base/openssl.hpp"
#include "server/fixture.hpp"

namespace vorn::server {
namespace {

using namespace std::chrono_literals;

SecretKey seed(std::uint8_t fill) {
  SecretKey k{};
  k.fill(fill);
  return k;
}

TEST(VAPID, TheSameSecretGivesTheSameKeyAndAnotherAnother) {
  ASSERT_TRUE(base::LoadOpenSSL());
  auto a = VAPIDKey::Derive(seed(1)), again = VAPIDKey::Derive(seed(1)), b = VAPIDKey::Derive(seed(2));
  ASSERT_TRUE(a && again && b);
  EXPECT_EQ((*a)->PublicKey().size(), 65u);
  EXPECT_EQ((*a)->PublicKey()[0], 0x04);
  EXPECT_EQ((*a)->PublicKeyText().size(), 87u);
  EXPECT_EQ((*a)->PublicKey(), (*again)->PublicKey());
  EXPECT_NE((*a)->PublicKey(), (*b)->PublicKey());
}

// Enough signatures that some have an r or s with leading zero bytes, which the DER form shortens.
TEST(VAPID, TokensAreES256SignaturesAnotherImplementationAccepts) {
  ASSERT_TRUE(base::LoadOpenSSL());
  auto key = VAPIDKey::Derive(seed(7));
  ASSERT_TRUE(key);
  testing::TempDir dir;
  std::string tokens;
  for (int i = 0; i < 1500; ++i) {
    auto t = (*key)->Token("https://push" + std::to_string(i) + ".example", "mailto:ops@example.org", 1 << 30);
    ASSERT_TRUE(t) << t.error().Message();
    tokens += *t + "\n";
  }
  testing::Child check({"/usr/bin/python3", VORN_TEST_DATA "/server/pushd.py", "verify", (*key)->PublicKeyText()},
                       testing::Env{{"PATH", "/usr/bin:/bin"}, {"HOME", dir.Path()}}, dir / "err");
  check.Write(tokens);
  check.CloseInput();
  auto line = check.ReadLine(60s);
  ASSERT_TRUE(line) << testing::ReadFile(dir / "err");
  EXPECT_EQ(*line, "ok 1500");
}

}  // namespace
}  // namespace vorn::server
