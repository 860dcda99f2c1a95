/*
 * Checks the relay client's text and byte formats by calling the builders and readers directly,
 * with no connection opened. The outgoing side covers the relay URL made from a Config, the
 * announce JSON in both wire versions and the output frame. The incoming side covers the phone's
 * hello, sealed binary frames, resize payloads and the base64 that carries keys inside JSON. Tests
 * share no state: each builds its own records, and where a frame must open, both E2E records first
 * derive a key from each other's public key.
 */
#include "relay/config.hpp"
#include "relay/announce.hpp"
#include "relay/v1/link.hpp"
#include "relay/wire/v2/codec.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace vorn::relay {
namespace {

TEST(WsURL, BuildsTheRelayURL) {
  struct Case {
    const char* name;
    std::string base, user, token;
    std::string want;  // empty: an error is expected
  };
  // Escaping differs by place: a space becomes %20 in the path but + in the query. In the row with
  // dropped pairs, a=%zz has a bad escape and c;d=1 holds a semicolon, so both go, while =e is a
  // valid pair with an empty key and sorts first.
  const Case cases[] = {
      {"http, no path, token", "http://relay.example.com", "u7", "t0k",
       "ws://relay.example.com/relay/u7?role=agent&token=t0k"},
      {"https with path, empty token", "https://h/base/", "u7", "",
       "wss://h/base/relay/u7?role=agent&token="},
      {"trailing slashes trimmed", "http://h/a//", "u7", "", "ws://h/a/relay/u7?role=agent&token="},
      {"root path", "http://h/", "u7", "", "ws://h/relay/u7?role=agent&token="},
      {"ws kept", "ws://h:8080", "u7", "", "ws://h:8080/relay/u7?role=agent&token="},
      {"wss kept", "wss://h", "u7", "", "wss://h/relay/u7?role=agent&token="},
      {"other scheme kept", "ftp://h", "u7", "", "ftp://h/relay/u7?role=agent&token="},
      {"scheme lowered first", "HTTPS://h", "u7", "", "wss://h/relay/u7?role=agent&token="},
      {"base query merged and sorted", "http://h?z=1&role=x", "u7", "",
       "ws://h/relay/u7?role=agent&token=&z=1"},
      {"values of a key keep their order", "http://h/?k=2&k=1&a", "u7", "",
       "ws://h/relay/u7?a=&k=2&k=1&role=agent&token="},
      {"unparseable pairs dropped", "http://h/?a=%zz&b=2&c;d=1&=e", "u7", "",
       "ws://h/relay/u7?=e&b=2&role=agent&token="},
      {"query form-encoded", "http://h/?a+b=c%20d&x=%2F", "u7", "",
       "ws://h/relay/u7?a+b=c+d&role=agent&token=&x=%2F"},
      {"token escaped", "http://h", "u7", "a+b/c=d e~", "ws://h/relay/u7?role=agent&token=a%2Bb%2Fc%3Dd+e~"},
      {"user id escaped in the path", "http://h", "a b?", "", "ws://h/relay/a%20b%3F?role=agent&token="},
      {"user info, port and fragment kept", "https://me:pw@h:8443/x#top", "u7", "",
       "wss://me:pw@h:8443/x/relay/u7?role=agent&token=#top"},
      {"ipv6 host", "http://[::1]:9000", "u7", "", "ws://[::1]:9000/relay/u7?role=agent&token="},
      {"ipv4 host", "http://10.1.2.3:9000/r", "u7", "", "ws://10.1.2.3:9000/r/relay/u7?role=agent&token="},
      {"name that begins like an address", "https://10.1.2.3.nip.io:8443/r/", "u7", "",
       "wss://10.1.2.3.nip.io:8443/r/relay/u7?role=agent&token="},
      {"such a name with user info, no scheme", "//me@10.1.2.3.nip.io/r", "u7", "",
       "//me@10.1.2.3.nip.io/r/relay/u7?role=agent&token="},
      {"unparseable: open bracket", "http://[::1", "u7", "", ""},
      {"unparseable: space in host", "http://a b/", "u7", "", ""},
      {"unparseable: control character", "http://h/\x01", "u7", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Config cfg;
    cfg.BaseURL = c.base;
    cfg.UserID = c.user;
    cfg.Token = c.token;
    cfg.Role = "agent";
    auto got = cfg.wsURL();
    // The streamed *got is evaluated only when the expectation fails, which is just when there is
    // a value to show.
    if (c.want.empty()) {
      EXPECT_FALSE(got.has_value()) << *got;
      continue;
    }
    // This must be ASSERT, since the next line dereferences got; a failure here also ends the
    // test, leaving later rows unchecked.
    ASSERT_TRUE(got.has_value()) << got.error().Message();
    EXPECT_EQ(*got, c.want);
  }
}

TEST(WsURL, ErrorNeverShowsThePassword) {
  Config cfg;
  // The bracket is left open so that parsing fails while the user info is still in the text an
  // error might quote.
  cfg.BaseURL = "http://me:hunter2@[::1/";
  cfg.UserID = "u7";
  cfg.Role = "agent";
  auto got = cfg.wsURL();
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().Message().find("hunter2"), std::string::npos) << got.error().Message();
}

// Announcing needs only the record's public key, so no key is derived here. The double dereference
// goes through the result and then the shared pointer inside it.
TEST(Announce, EncodesSessionsInKeyOrder) {
  auto e2e = NewE2E();
  ASSERT_TRUE(e2e.has_value());
  auto empty = EncodeAnnounce(MakeAnnounce({}, **e2e));
  ASSERT_TRUE(empty.has_value());
  auto pub = EncodeBase64((*e2e)->PublicKey());
  // 32 key bytes make ten full groups of three and one of two, so 11 groups of four characters,
  // the last with one equals sign.
  EXPECT_EQ(pub.size(), 44u);
  // Comparing the whole text fixes the key order and the lack of spaces, and shows that no
  // sessions gives an empty array rather than null or a missing key.
  EXPECT_EQ(*empty, R"({"type":"announce","sessions":[],"agentPubkey":")" + pub + R"("})");

  // The second session holds the awkward values: a quote and a newline that need escaping, a byte
  // that can't occur in UTF-8, and a negative time.
  std::vector<mux::SessionInfo> sessions = {
      {"k3m9x2ab", "work", "/bin/sh", "/home/u", 1700000000, 1700000100, 80, 24},
      {"a0b1c2d3", "t\"ab\n\xff", "/bin/bash", "/tmp", -5, 0, 0, 0},
  };
  auto text = EncodeAnnounce(MakeAnnounce(sessions, **e2e));
  ASSERT_TRUE(text.has_value());
  // Order has to be checked on the raw text, because nlohmann::json sorts object keys when it
  // parses.
  EXPECT_TRUE(text->starts_with(
      R"({"type":"announce","sessions":[{"id":"k3m9x2ab","name":"work","shell":"/bin/sh",)"
      R"("cwd":"/home/u","createdAt":1700000000,"lastActivityAt":1700000100,"isAttached":false},)"))
      << *text;
  EXPECT_TRUE(text->ends_with(R"(],"agentPubkey":")" + pub + R"("})")) << *text;
  auto j = nlohmann::json::parse(*text);
  ASSERT_EQ(j["sessions"].size(), 2u);
  EXPECT_EQ(j["sessions"][1]["name"], "t\"ab\n\xEF\xBF\xBD");  // invalid UTF-8 replaced, not a failure
  EXPECT_EQ(j["sessions"][1]["createdAt"], -5);
  EXPECT_EQ(j["sessions"][1]["isAttached"], false);
  // The terminal size is part of SessionInfo but stays out of the announcement.
  EXPECT_FALSE(j["sessions"][0].contains("cols"));
}

TEST(Announce, SaysWhichTabsWantTheUserAndWhichEndedButNeverWhatTheySaid) {
  mux::SessionInfo waiting{"k3m9x2ab", "build", "/bin/sh", "/", 1, 2, 80, 24};
  // The third field is text from the terminal, planted here so that the search below can prove it
  // reaches neither encoding.
  waiting.Attention = mux::AttentionInfo{"notification", 1700000050, "secret: token=abc"};
  waiting.Clients = 1;
  mux::SessionInfo ended{"a0b1c2d3", "done", "/bin/sh", "/", 1, 2, 80, 24};
  ended.Ended = true;
  ended.ExitStatus = 3;
  ended.Attention = mux::AttentionInfo{"exit", 1700000060, "exit 3"};
  auto metas = AnnouncedSessions({waiting, ended});
  auto e2e = NewE2E();
  ASSERT_TRUE(e2e.has_value());
  AnnounceMessage m;
  m.Sessions = metas;
  auto v1 = EncodeAnnounce(m);
  ASSERT_TRUE(v1.has_value());
  // Both wire versions get the same metas, so a field that leaks or goes missing in one of them
  // fails under its own trace.
  for (const std::string& text : {*v1, v2::AnnounceJSON("ws", metas)}) {
    SCOPED_TRACE(text);
    auto j = nlohmann::json::parse(text);
    const auto& a = j["sessions"][0];
    // The whole object is compared, so a third key beside kind and at would fail too.
    EXPECT_EQ(a["attention"], nlohmann::json({{"kind", "notification"}, {"at", 1700000050}}));
    // A running session leaves the key out instead of sending false.
    EXPECT_FALSE(a.contains("ended"));
    const auto& b = j["sessions"][1];
    EXPECT_EQ(b["ended"], true);
    EXPECT_EQ(b["exitStatus"], 3);
    EXPECT_EQ(text.find("secret"), std::string::npos);  // terminal output: sealed or nothing
  }
  // One attached client is enough to turn isAttached true.
  EXPECT_EQ(nlohmann::json::parse(*v1)["sessions"][0]["isAttached"], true);
}

// Sound is the page's default: only a daemon told to keep quiet says so.
TEST(Announce, SaysSoWhenTheUserTurnedNotificationSoundOff) {
  // The first encoding uses the untouched message, so it also pins the default of Sound. In v2 the
  // setting is a trailing argument, and leaving it out must mean the same as the default here.
  AnnounceMessage m;
  auto loud = EncodeAnnounce(m);
  m.Sound = false;
  auto quiet = EncodeAnnounce(m);
  ASSERT_TRUE(loud && quiet);
  EXPECT_FALSE(nlohmann::json::parse(*loud).contains("sound"));
  EXPECT_FALSE(nlohmann::json::parse(v2::AnnounceJSON("ws", {})).contains("sound"));
  EXPECT_EQ(nlohmann::json::parse(*quiet)["sound"], false);
  EXPECT_EQ(nlohmann::json::parse(v2::AnnounceJSON("ws", {}, false))["sound"], false);
}

// The layout is one kind byte, eight id bytes, then the sealed payload as it stands: 1 + 8 + 31 =
// 40.
TEST(Frames, OutputFrameCarriesKindIdAndPayload) {
  base::Bytes sealed(31, 0xAB);
  auto frame = BuildOutputFrame(MakeSessionIDField("k3m9x2ab"), sealed);
  ASSERT_EQ(frame.size(), 40u);
  EXPECT_EQ(frame[0], KindOutput);
  EXPECT_EQ(base::AsText(base::ByteView(frame).subspan(1, 8)), "k3m9x2ab");
  EXPECT_EQ(base::Bytes(frame.begin() + 9, frame.end()), sealed);

  // The id field has a fixed width, so short ids are filled with zero bytes and long ones are cut
  // to eight. The expected string needs its explicit length, or it would stop at the first zero
  // byte.
  auto shortId = MakeSessionIDField("abc");
  EXPECT_EQ(std::string(shortId.begin(), shortId.end()), std::string("abc\0\0\0\0\0", 8));
  auto longId = MakeSessionIDField("0123456789");
  EXPECT_EQ(std::string(longId.begin(), longId.end()), "01234567");
  // An empty payload still gives the nine header bytes.
  EXPECT_EQ(BuildOutputFrame(longId, {}).size(), 9u);
}

TEST(Inbound, ReadsClientHelloByTheRules) {
  auto key = base::Bytes(32, 0x5A);
  auto b64 = EncodeBase64(key);
  struct Case {
    const char* name;
    std::string text;
    bool want;
  };
  // Key names match without regard to case, even through Unicode folding, but the value of type
  // must match exactly. A later null does not erase a pubkey read earlier. The kelvin literal is
  // split before "ey" because the hex escape would otherwise take the e as one more digit. The
  // unpadded row cuts the single equals sign from 44 characters; the url-safe row keeps the length
  // and changes only the alphabet.
  const Case cases[] = {
      {"plain", R"({"type":"client_hello","pubkey":")" + b64 + R"("})", true},
      {"keys in other cases", R"({"TYPE":"client_hello","Pubkey":")" + b64 + R"("})", true},
      {"kelvin sign folds to k",
       "{\"type\":\"client_hello\",\"pub\xE2\x84\xAA"
       "ey\":\"" +
           b64 + "\"}",
       true},
      {"other keys ignored", R"({"type":"client_hello","x":[1,2],"pubkey":")" + b64 + R"("})", true},
      {"null leaves the field alone", R"({"type":"client_hello","pubkey":")" + b64 + R"(","Pubkey":null})",
       true},
      {"base64 with line breaks",
       R"({"type":"client_hello","pubkey":")" + b64.substr(0, 20) + "\\r\\n" + b64.substr(20) + R"("})",
       true},
      {"type in capitals", R"({"type":"CLIENT_HELLO","pubkey":")" + b64 + R"("})", false},
      {"another type", R"({"type":"hello","pubkey":")" + b64 + R"("})", false},
      {"no pubkey", R"({"type":"client_hello"})", false},
      {"empty pubkey", R"({"type":"client_hello","pubkey":""})", false},
      {"pubkey not a string", R"({"type":"client_hello","pubkey":5})", false},
      {"type not a string", R"({"type":["client_hello"],"pubkey":")" + b64 + R"("})", false},
      {"unpadded base64", R"({"type":"client_hello","pubkey":")" + b64.substr(0, 43) + R"("})", false},
      {"url-safe alphabet", R"({"type":"client_hello","pubkey":"____")" + b64.substr(4) + R"("})", false},
      {"not json", "client_hello", false},
      {"truncated json", R"({"type":"client_hello","pubkey":")", false},
      {"not an object", R"(["client_hello"])", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = ReadClientHello(c.text);
    EXPECT_EQ(got.has_value(), c.want);
    // Both conditions are needed: got guards the dereference, and want keeps a wrongly accepted
    // row to the one failure already reported.
    if (got && c.want) {
      EXPECT_EQ(*got, key);
    }
  }
  // The key's length is DeriveKey's business: a short one is still handed over.
  auto shortKey = ReadClientHello(R"({"type":"client_hello","pubkey":"AAEC"})");
  // AAEC is four characters without padding, so it decodes to exactly three bytes: 0, 1 and 2.
  ASSERT_TRUE(shortKey.has_value());
  EXPECT_EQ(*shortKey, (base::Bytes{0, 1, 2}));
}

TEST(Inbound, BinaryFramesOpenOnlyUnderTheKey) {
  auto agent = *NewE2E(), phone = *NewE2E();
  // Builds a frame as the phone would, sealing under the phone's key, so the phone must have
  // derived before the first call. It uses EXPECT because ASSERT returns nothing and can't be used
  // in a lambda that returns a value.
  auto frame = [&](std::uint8_t kind, std::string_view id, base::ByteView payload) {
    auto sealed = phone->Encrypt(payload);
    EXPECT_TRUE(sealed.has_value());
    base::Bytes f(1 + id.size() + sealed->size());
    f[0] = kind;
    std::copy(id.begin(), id.end(), f.begin() + 1);
    std::copy(sealed->begin(), sealed->end(), f.begin() + 1 + id.size());
    return f;
  };
  ASSERT_TRUE(phone->DeriveKey(agent->PublicKey()));
  auto input = frame(KindInput, "k3m9x2ab", base::AsBytes("ls\r"));
  EXPECT_FALSE(ReadBinaryFrame(input, *agent).has_value());  // no key yet

  // The very bytes refused above open now, since each side reaches the same secret from its own
  // private key and the other's public key.
  ASSERT_TRUE(agent->DeriveKey(phone->PublicKey()));
  auto got = ReadBinaryFrame(input, *agent);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->Kind, KindInput);
  EXPECT_EQ(got->SessionID, "k3m9x2ab");
  EXPECT_EQ(base::AsText(got->Payload), "ls\r");

  auto zeroes =
      ReadBinaryFrame(frame(KindResize, std::string("ab\0\0\0\0\0\0", 8), base::Bytes{0, 80, 0, 24}), *agent);
  ASSERT_TRUE(zeroes.has_value());
  // The reader hands back all eight id bytes; the zero padding is not trimmed.
  EXPECT_EQ(zeroes->SessionID, std::string("ab\0\0\0\0\0\0", 8));

  auto altered = input;
  altered.back() ^= 1;
  auto plain = base::Bytes{KindInput, 'k', '3', 'm', '9', 'x', '2', 'a', 'b', 'l', 's'};
  // In turn: a header with nothing sealed after it, a cut header, no bytes, a sealed payload with
  // its last byte changed, and a payload that was not sealed at all.
  for (const auto& bad : {base::Bytes(input.begin(), input.begin() + 9),
                          base::Bytes(input.begin(), input.begin() + 5), base::Bytes{}, altered, plain}) {
    EXPECT_FALSE(ReadBinaryFrame(bad, *agent).has_value());
  }
}

TEST(Inbound, ResizePayloadUsesItsFirstFourBytes) {
  using Size = std::pair<std::uint16_t, std::uint16_t>;
  // The payload is two big-endian 16-bit numbers: 0x0050 is 80 and 0x0018 is 24.
  EXPECT_EQ(ReadResize(base::Bytes{0x00, 0x50, 0x00, 0x18}), (Size{80, 24}));
  EXPECT_EQ(ReadResize(base::Bytes{0x00, 0x64, 0x00, 0x1E, 0xFF, 0xFF}), (Size{100, 30}));
  EXPECT_EQ(ReadResize(base::Bytes{0x01, 0x00, 0xFF, 0xFF}), (Size{256, 65535}));
  // The reader checks the length only, so zero sizes pass through and limits are up to the caller.
  EXPECT_EQ(ReadResize(base::Bytes{0, 0, 0, 0}), (Size{0, 0}));
  EXPECT_FALSE(ReadResize(base::Bytes{0x00, 0x50, 0x00}).has_value());
}

TEST(Base64, RoundTripsAndRefusesMalformedText) {
  // Lengths 0 to 6 cover each remainder of three, and with it no, one and two padding signs.
  for (std::string s : {"", "f", "fo", "foo", "foob", "fooba", "foobar"}) {
    auto enc = EncodeBase64(base::AsBytes(s));
    auto dec = DecodeBase64(enc);
    ASSERT_TRUE(dec.has_value()) << enc;
    EXPECT_EQ(base::AsText(*dec), s);
  }
  EXPECT_EQ(EncodeBase64(base::AsBytes("foobar")), "Zm9vYmFy");
  EXPECT_EQ(EncodeBase64(base::AsBytes("fo")), "Zm8=");
  // These are missing padding, padding in the middle, too much of it, text after it, a space, a
  // character outside the alphabet, and padding at the front. Unlike the line breaks accepted in a
  // client hello, a space is not skipped.
  for (std::string bad : {"Zm8", "Zm=8", "Z===", "Zm8=Zm8=", "Zm 8=", "Zm8-", "=Zm8"}) {
    EXPECT_FALSE(DecodeBase64(bad).has_value()) << bad;
  }
}

}  // namespace
}  // namespace vorn::relay
