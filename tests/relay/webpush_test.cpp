/*
 * Checks how a push message is encrypted and how a phone's subscription is read. With given keys
 * and salt the output is compared byte for byte; with fresh ones only the layout, the size limits
 * and the difference between two messages can be. Subscriptions run through a table in which every
 * case either survives being written and read again or fails with a message naming the wrong
 * member. Both tests load OpenSSL before anything else.
 */
#include "relay/wire/webpush.hpp"

#include <gtest/gtest.h>

#include <string>

#include "base/base64.hpp"
#include "base/openssl.hpp"

namespace vorn::relay {
namespace {

// Bad input marks the test as failed and gives empty bytes, so the caller goes on instead of
// reading a missing value.
base::Bytes b64(std::string_view s) {
  auto b = base::DecodeBase64URL(s);
  EXPECT_TRUE(b.has_value()) << s;
  return b.value_or(base::Bytes{});
}

// Decodes into a fixed-size array. Copying the smaller of the two sizes keeps a wrong length from
// running past either end; a short value leaves zeros behind it.
template <class A>
A arr(std::string_view s) {
  auto b = b64(s);
  A a{};
  EXPECT_EQ(b.size(), a.size());
  std::copy_n(b.begin(), std::min(b.size(), a.size()), a.begin());
  return a;
}

// RFC 8291's worked example: its keys, secret, salt and text give exactly its message.
TEST(WebPush, EncryptsTheWorkedExampleByteForByte) {
  ASSERT_TRUE(base::LoadOpenSSL());
  auto ua = arr<PushPoint>(
      "BCVxsr7N_eNgVRqvHtD0zTZsEc6-VV-JvLexhqUzORcxaOzi6-AYWXvTBHm4bjyPjs7Vd8pZGH6SRpkNtoIAiw4");
  auto auth = arr<PushAuth>("BTBZMqHH6r4Tts7J_aSIgg");
  // After the text come the sender's private key, its public key and the salt, which EncryptPush
  // makes afresh for each message.
  auto msg = EncryptPushWith(
      ua, auth, base::AsBytes("When I grow up, I want to be a watermelon"),
      b64("yfWPiYE-n46HLnH0KqZOF1fJJU3MYrct3AELtAQ-oRw"),
      b64("BP4z9KsN6nGRTbVYI_c7VJSPQTBtkgcy27mlmlMoZIIgDll6e3vCYLocInmYWAmS6TlzAC8wEqKK6PBru3jl7A8"),
      b64("DGv6ra1nlYgDCS1FRnbzlw"));
  ASSERT_TRUE(msg) << msg.error().Message();
  EXPECT_EQ(
      base::EncodeBase64URL(*msg),
      "DGv6ra1nlYgDCS1FRnbzlwAAEABBBP4z9KsN6nGRTbVYI_c7VJSPQTBtkgcy27mlmlMoZIIgDll6e3vCYLocInmYWAmS6TlzAC8wE"
      "qKK6PBru3jl7A_yl95bQpu6cVPTpK4Mqgkf1CXztLVBSt2Ks3oZwbuwXPXLWyouBWLVWGNWQexSgSxsj_Qulcy4a-fN");

  // A fresh key and salt each time, the same layout; more than a record holds is refused.
  auto a = EncryptPush(ua, auth, base::AsBytes("x")), b = EncryptPush(ua, auth, base::AsBytes("x"));
  ASSERT_TRUE(a && b);
  // Salt, record size, key length, key, one byte of text, the padding delimiter and the tag: 104
  // bytes.
  EXPECT_EQ(a->size(), 16u + 4 + 1 + 65 + 1 + 1 + 16);
  EXPECT_NE(*a, *b);
  EXPECT_EQ((*a)[20], 65);
  // The limit is tested on both sides: MaxPushPlain bytes fit and give exactly MaxPushMessage, one
  // more does not.
  EXPECT_TRUE(EncryptPush(ua, auth, base::Bytes(MaxPushPlain, 'x')));
  EXPECT_FALSE(EncryptPush(ua, auth, base::Bytes(MaxPushPlain + 1, 'x')));
  EXPECT_EQ(EncryptPush(ua, auth, base::Bytes(MaxPushPlain, 'x'))->size(), MaxPushMessage);
}

TEST(WebPush, ReadsASubscriptionAndSaysWhichMemberIsWrong) {
  ASSERT_TRUE(base::LoadOpenSSL());
  const std::string key =
      "BCVxsr7N_eNgVRqvHtD0zTZsEc6-VV-JvLexhqUzORcxaOzi6-AYWXvTBHm4bjyPjs7Vd8pZGH6SRpkNtoIAiw4";
  // The same x with y changed: not on the curve.
  std::string offCurve = key;
  // Character 80 falls on byte 60 of the decoded point, inside y, which takes bytes 33 to 64. The
  // choice between A and B makes sure that the character really changes.
  offCurve[80] = offCurve[80] == 'A' ? 'B' : 'A';
  struct Case {
    const char* name;
    std::string json;
    std::string error;  // empty: taken
  };
  // Joins the text without escaping, so the arguments must hold no quotes. The extra member shows
  // that unknown ones are ignored.
  auto obj = [](std::string e, std::string k, std::string a, std::string g) {
    return R"({"endpoint":")" + e + R"(","p256dh":")" + k + R"(","auth":")" + a + R"(","grant":")" + g +
           R"(","extra":1})";
  };
  const std::string ep = "https://push.example/send/abc", auth = "BTBZMqHH6r4Tts7J_aSIgg";
  // The lengths that must fail: an endpoint of 10 + 2040 = 2050 characters, 80 characters of key
  // that decode to 60 bytes instead of 65, and an auth of 24 characters that gives 18 bytes
  // instead of 16.
  const Case cases[] = {
      {"whole", obj(ep, key, auth, "g.1"), ""},
      {"http for a test push service", obj("http://127.0.0.1:9/p", key, auth, "g"), ""},
      {"not json", "{", "subscription: "},
      {"not an object", "[1]", "subscription: not an object"},
      {"no endpoint", R"({"p256dh":")" + key + R"(","auth":")" + auth + R"(","grant":"g"})",
       "subscription: bad endpoint"},
      {"another scheme", obj("ftp://x/y", key, auth, "g"), "subscription: bad endpoint"},
      {"a space in the endpoint", obj("https://x/a b", key, auth, "g"), "subscription: bad endpoint"},
      {"endpoint too long", obj("https://x/" + std::string(2040, 'a'), key, auth, "g"),
       "subscription: bad endpoint"},
      {"no grant", obj(ep, key, auth, ""), "subscription: bad grant"},
      {"key of standard base64", obj(ep, key.substr(0, 10) + "+" + key.substr(11), auth, "g"),
       "subscription: bad p256dh"},
      {"key too short", obj(ep, key.substr(0, 80), auth, "g"), "subscription: bad p256dh"},
      {"key off the curve", obj(ep, offCurve, auth, "g"), "subscription: bad p256dh"},
      {"auth too long", obj(ep, key, auth + "AA", "g"), "subscription: bad auth"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = ReadPushSubscription(c.json);
    if (c.error.empty()) {
      ASSERT_TRUE(s) << s.error().Message();
      EXPECT_EQ(base::EncodeBase64URL(s->P256dh), key);
      EXPECT_EQ(base::EncodeBase64URL(s->Auth), auth);
      auto again = ReadPushSubscription(PushSubscriptionJSON(*s));
      ASSERT_TRUE(again);
      EXPECT_EQ(*again, *s);
    } else {
      ASSERT_FALSE(s);
      // Compares the beginning only, since for broken JSON more detail may follow the prefix.
      EXPECT_TRUE(s.error().Message().starts_with(c.error)) << s.error().Message();
    }
  }
}

}  // namespace
}  // namespace vorn::relay
