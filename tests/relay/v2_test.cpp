/*
 * Drives both ends of the v2 relay codec and carries the bytes between them by hand, unchanged or
 * altered as a relay could. A handshake gives the agent and the phone an Association each; what
 * one seals, the other must open in the same order, because frames are counted, and one bad frame
 * ends the association. Further tests cover signed refusals and announces, replayed handshakes and
 * the envelope that names a peer. The last runs a separate Python phone as a child process and
 * exchanges hex with it.
 */
#include "relay/wire/v2/codec.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "support/support.hpp"

namespace vorn::relay {
namespace {

using namespace v2;

using testing::Hex;

// Takes two digits at a time, so "0a1" gives the single byte 0a and drops the odd digit. A pair
// such as "zz" makes stoi throw.
base::Bytes unhex(std::string_view h) {
  base::Bytes out;
  for (std::size_t i = 0; i + 1 < h.size(); i += 2) out.push_back(std::stoi(std::string(h.substr(i, 2)), nullptr, 16));
  return out;
}

// Uses EXPECT because ASSERT returns without a value and cannot stand in a function that returns
// one.
Identity newIdentity() {
  auto id = Identity::Generate();
  EXPECT_TRUE(id.has_value());
  return *id;
}

const SessionIDField kTabA = MakeSessionIDField("k3m9x2ab"), kTabB = MakeSessionIDField("q7w2e4rt");

// A daemon and a phone paired with it, through one handshake.
struct Pair {
  // Declared before hs, whose initializer uses both identities; members are built in the order of
  // declaration.
  Identity daemon = newIdentity(), phone = newIdentity();
  Handshake hs = *Handshake::Start(phone, daemon.Public());
  Association agentSide, phoneSide;

  // The agent's association comes out of answering the hello, the phone's out of finishing with
  // the body of that answer. Both sides start with no frames sent.
  Pair() {
    auto ans = Handshake::AnswerHello(daemon, hs.Hello, [&](const Key& k) { return k == phone.Public(); });
    EXPECT_TRUE(ans && ans->Assoc);
    agentSide = *ans->Assoc;
    auto a = hs.Finish(ans->Body);
    EXPECT_TRUE(a.has_value()) << a.error().Message();
    phoneSide = *a;
  }
};

std::string text(const base::Bytes& b) { return std::string(base::AsText(b)); }

TEST(Relay2, FramesOpenInOrderEachWayAndCarryKindAndSession) {
  Pair p;
  EXPECT_EQ(p.agentSide.PeerIdentity(), p.phone.Public());
  for (int i = 0; i < 3; ++i) {
    // Frames for the two tabs alternate on one association, so the order is kept over the whole
    // direction and not by tab.
    auto in = p.phoneSide.Seal(KindInput, i % 2 ? kTabB : kTabA, base::AsBytes("ls\r"));
    ASSERT_TRUE(in);
    // The frame grows by exactly the payload: 3 bytes for "ls\r", with no padding to hide the
    // length.
    EXPECT_EQ(in->size(), v2::FrameHeaderLen + 3 + TagSize);
    auto got = p.agentSide.Open(*in);
    ASSERT_TRUE(got.has_value()) << got.error().Message();
    EXPECT_EQ(got->Kind, KindInput);
    EXPECT_EQ(got->SessionID, i % 2 ? "q7w2e4rt" : "k3m9x2ab");
    EXPECT_EQ(text(got->Payload), "ls\r");
  }
  // An empty payload is a valid frame and must open as one, not be taken for a failure.
  auto out = p.agentSide.Seal(KindOutput, kTabA, {});
  ASSERT_TRUE(out);
  auto opened = p.phoneSide.Open(*out);
  ASSERT_TRUE(opened.has_value());
  EXPECT_TRUE(opened->Payload.empty());
}

// What a relay holding no key can do to a frame, each on a fresh association: every one ends it, and
// the honest frame that follows is refused too, so nothing after a tampered stream reaches a shell.
TEST(Relay2, ReflectedReplayedReorderedDroppedMovedAndAlteredFramesEndTheAssociation) {
  // Each case seals genuine frames on the pair it is given, then returns what the relay delivers
  // instead. The reason is checked too, so a frame refused on other grounds than the intended one
  // fails the test.
  struct Case {
    const char* name;
    std::function<std::vector<base::Bytes>(Pair&)> inject;  // what reaches the agent, in order
    EndReason why;
  };
  // Every call advances the phone's counter, even when the frame is thrown away; the dropped and
  // rewritten cases rely on this.
  auto input = [](Pair& p, std::string_view s) { return *p.phoneSide.Seal(KindInput, kTabA, base::AsBytes(s)); };
  const Case cases[] = {
      {"reflected output",
       [](Pair& p) {
         auto out = *p.agentSide.Seal(KindOutput, kTabA, base::AsBytes("touch /tmp/x\r"));
         // Byte 1 is the kind. Relabelled as input, the frame can no longer be refused merely for
         // being output, so the refusal must come from the opening itself.
         out[1] = KindInput;
         return std::vector<base::Bytes>{out};
       },
       EndReason::DidNotOpen},
      {"replayed", [&](Pair& p) { auto f = input(p, "a"); return std::vector<base::Bytes>{f, f}; }, EndReason::OutOfOrder},
      {"reordered",
       [&](Pair& p) {
         // Sealed as counters 0 and 1 but delivered the other way round, so the agent meets 1
         // while it still expects 0.
         auto a = input(p, "a"), b = input(p, "b");
         return std::vector<base::Bytes>{b, a};
       },
       EndReason::OutOfOrder},
      {"dropped",
       [&](Pair& p) {
         auto a = input(p, "a");
         (void)input(p, "b");
         // The counters run 0, 1, 2 and the middle frame is lost: the agent opens 0, expects 1 and
         // gets 2.
         auto c = input(p, "c");
         return std::vector<base::Bytes>{a, c};
       },
       EndReason::OutOfOrder},
      {"moved to another session",
       [&](Pair& p) {
         auto f = input(p, "a");
         // The session field starts at byte 2 and travels in the clear, yet changing it must break
         // the opening; otherwise a relay could steer keystrokes into another tab.
         std::copy(kTabB.begin(), kTabB.end(), f.begin() + 2);
         return std::vector<base::Bytes>{f};
       },
       EndReason::DidNotOpen},
      {"kind changed",
       [&](Pair& p) {
         auto f = input(p, "a");
         // Resize is a kind the agent accepts from a phone, so here too the authentication has to
         // catch the change, not the check of the kind.
         f[1] = KindResize;
         return std::vector<base::Bytes>{f};
       },
       EndReason::DidNotOpen},
      {"counter rewritten",
       [&](Pair& p) {
         (void)input(p, "a");
         auto f = input(p, "b");
         // This frame was sealed with counter 1. Writing 0 into the counter's last byte makes it
         // look like the frame the agent expects first, so the order check passes and the opening
         // fails.
         f[17] = 0;
         return std::vector<base::Bytes>{f};
       },
       EndReason::DidNotOpen},
      {"ciphertext altered",
       [&](Pair& p) {
         auto f = input(p, "a");
         f.back() ^= 1;
         return std::vector<base::Bytes>{f};
       },
       EndReason::DidNotOpen},
      {"truncated",
       [&](Pair& p) {
         auto f = input(p, "a");
         f.resize(20);
         return std::vector<base::Bytes>{f};
       },
       EndReason::DidNotOpen},
      {"sealed output kind from the phone",
       [](Pair& p) { return std::vector<base::Bytes>{*p.phoneSide.Seal(KindOutput, kTabA, base::AsBytes("a"))}; },
       EndReason::UnexpectedKind},
      {"another phone's frame",
       [&](Pair&) {
         // The other pair's first frame also has counter 0 and a valid layout; the keys alone are
         // wrong.
         Pair other;
         return std::vector<base::Bytes>{input(other, "a")};
       },
       EndReason::DidNotOpen},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Pair p;
    auto frames = c.inject(p);
    std::size_t opened = 0;
    for (const auto& f : frames)
      if (p.agentSide.Open(f)) ++opened;
    // Some frames may open before the bad one: of the replayed pair the first does, giving 1 of 2,
    // while a single altered frame gives 0 of 1.
    EXPECT_LT(opened, frames.size());
    EXPECT_TRUE(p.agentSide.Ended());
    EXPECT_EQ(p.agentSide.EndedFor(), c.why);
    // An ended association is closed both ways: it opens nothing more and seals nothing more.
    EXPECT_FALSE(p.agentSide.Open(input(p, "honest")).has_value());
    EXPECT_FALSE(p.agentSide.Seal(KindOutput, kTabA, {}).has_value());
  }
}

TEST(Relay2, AgentRefusesHellosItCannotTrustAndSignsTheRefusal) {
  auto daemon = newIdentity(), phone = newIdentity(), stranger = newIdentity(), relay = newIdentity();
  auto paired = [&](const Key& k) { return k == phone.Public(); };
  auto good = *Handshake::Start(phone, daemon.Public());
  auto toOther = *Handshake::Start(phone, relay.Public());
  auto unknown = *Handshake::Start(stranger, daemon.Public());
  auto forged = good.Hello;
  forged[HelloLen - SignatureSize - 1] ^= 1;  // a random byte, under the phone's signature
  auto v3 = good.Hello;
  // Byte 1 is the version. Changing it breaks the signature as well, so the expected answer also
  // shows that the version is judged before the signature.
  v3[1] = 3;
  struct Case {
    const char* name;
    // Kept beside the bytes because an altered hello has no handshake of its own; the reference
    // needs good, toOther and unknown to outlive the table.
    const Handshake& hs;
    base::Bytes hello;
    Refusal want;
  };
  const Case cases[] = {{"version", good, v3, Refusal::Version},
                        {"another daemon", toOther, toOther.Hello, Refusal::WrongDaemon},
                        {"unknown phone", unknown, unknown.Hello, Refusal::UnknownPhone},
                        {"bad signature", good, forged, Refusal::BadSignature}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto ans = Handshake::AnswerHello(daemon, c.hello, paired);
    ASSERT_TRUE(ans);
    EXPECT_FALSE(ans->Assoc);
    EXPECT_EQ(ans->Refused, c.want);
    EXPECT_EQ(ans->Body.size(), RefuseLen);
    // The phone believes the refusal of its own hello, signed by the daemon it named.
    if (c.hello == c.hs.Hello && c.hs.Daemon == daemon.Public()) {
      // Reached for the unknown phone alone: two cases send an altered hello, and the one for
      // another daemon names a different key.
      EXPECT_EQ(c.hs.Refused(ans->Body), c.want);
    }
  }
  // A refusal the relay made up, or one for another hello, is not believed.
  auto ans = Handshake::AnswerHello(daemon, unknown.Hello, paired);
  auto madeUp = ans->Body;
  // The reason is covered by the daemon's signature, so a relay cannot turn one refusal into
  // another.
  madeUp[1] = static_cast<std::uint8_t>(Refusal::BadSignature);
  EXPECT_FALSE(unknown.Refused(madeUp));
  // A genuine refusal, but of the stranger's hello; a phone that took it would let a relay reuse
  // old refusals.
  EXPECT_FALSE(good.Refused(ans->Body));
  // One byte short, though filled with the right type byte: there is no hello to refuse, so the
  // call fails without an answer.
  EXPECT_FALSE(Handshake::AnswerHello(daemon, base::Bytes(HelloLen - 1, BodyHello), paired));
}

// The relay swaps keys: it answers the phone's hello itself, or changes the agent's ephemeral key. Then
// it replays a hello the agent accepted before: the agent answers with a new key, so the phone's
// earlier frames do not open under what the replay set up.
TEST(Relay2, HandshakeResistsKeySubstitutionAndReplay) {
  Pair p;
  auto relay = newIdentity();
  auto fake = Handshake::AnswerHello(relay, p.hs.Hello, [](const Key&) { return true; });
  ASSERT_TRUE(fake);
  EXPECT_EQ(fake->Refused, Refusal::WrongDaemon);  // the relay's own identity is not the one named
  auto hs2 = *Handshake::Start(p.phone, p.daemon.Public());
  auto ans = Handshake::AnswerHello(p.daemon, hs2.Hello, [&](const Key& k) { return k == p.phone.Public(); });
  ASSERT_TRUE(ans && ans->Assoc);
  auto swapped = ans->Body;
  swapped[5] ^= 1;
  EXPECT_FALSE(hs2.Finish(swapped).has_value());
  EXPECT_FALSE(p.hs.Finish(ans->Body).has_value());  // an accept for another hello

  auto typed = *p.phoneSide.Seal(KindInput, kTabA, base::AsBytes("rm -rf ~\r"));
  ASSERT_TRUE(p.agentSide.Open(typed));
  // The replayed hello is still validly signed by a paired phone, so it is accepted. The defence
  // lies in the agent's part of the answer.
  auto replayed = Handshake::AnswerHello(p.daemon, p.hs.Hello, [&](const Key& k) { return k == p.phone.Public(); });
  ASSERT_TRUE(replayed && replayed->Assoc);
  // Two answers to the same hello must differ; equal ones would mean a reused key.
  EXPECT_NE(replayed->Body, Handshake::AnswerHello(p.daemon, p.hs.Hello, [](const Key&) { return true; })->Body);
  auto again = *replayed->Assoc;
  // The typed frame has counter 0, just what this new association expects, so only the different
  // keys keep the command from running twice.
  EXPECT_FALSE(again.Open(typed).has_value());
}

TEST(Relay2, AnnouncesAreSignedWhole) {
  auto daemon = newIdentity();
  const std::string json = R"({"workstation":"desk","sessions":[{"id":"k3m9x2ab","name":"build"}]})";
  auto body = BuildAnnounce(daemon, 1765800000123, json);
  ASSERT_TRUE(body);
  auto a = ReadAnnounce(*body);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->Identity, daemon.Public());
  EXPECT_EQ(a->TimeMs, 1765800000123u);
  EXPECT_EQ(a->JSON, json);
  // Relabelled tab, another time, cut short, another identity in place: none reads.
  auto relabelled = *body;
  relabelled[relabelled.size() - SignatureSize - 4] = 'X';
  auto retimed = *body;
  // The time comes after 2 leading bytes and the identity, so this flips one bit in its eighth
  // byte.
  retimed[2 + KeySize + 7] ^= 1;
  auto other = newIdentity();
  auto restamped = *body;
  // The body now names another identity, under which the daemon's signature does not verify.
  std::copy(other.Public().begin(), other.Public().end(), restamped.begin() + 2);
  for (const auto& bad : {relabelled, retimed, restamped, base::Bytes(body->begin(), body->end() - 1)})
    EXPECT_FALSE(ReadAnnounce(bad));
  // The well-known SHA-256 value for "abc", in lower-case hex.
  EXPECT_EQ(Fingerprint(base::AsBytes("abc")), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(Relay2, EnvelopeNamesThePeer) {
  // The peer is written as 8 bytes, highest first, and the body follows unchanged. The escape ends
  // before the x, which is no hex digit, so the body is 14 78 79 7a.
  auto m = Envelope(0x0102030405060708, base::AsBytes("\x14xyz"));
  EXPECT_EQ(Hex(m), "01020304050607081478797a");
  auto e = OpenEnvelope(m);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->Peer, 0x0102030405060708u);
  EXPECT_EQ(std::string(base::AsText(e->Body)), "\x14xyz");
  // Eight bytes hold a peer and no body, which is refused.
  EXPECT_FALSE(OpenEnvelope(base::Bytes(8, 1)));
}

// A phone written apart from this code, from the protocol document, against our agent's side.
TEST(Relay2, InteroperatesWithAnIndependentPhone) {
  testing::Env env{{"PATH", "/usr/bin:/bin"}};
  const std::string script = VORN_TEST_DATA "/relay/phone2.py";
  // The script runs twice and keeps nothing between runs, so the same seeds let its second run
  // rebuild the keys behind the hello of the first. Each 64-digit seed is 32 bytes; random is 16.
  const std::string phoneSeed = std::string(64, '1'), ephSeed = std::string(64, '2'), random(32, '3');
  auto daemon = newIdentity();
  const std::string daemonHex = Hex(daemon.Public());
  auto first = testing::Run({"/usr/bin/python3", script, "hello", phoneSeed, daemonHex, ephSeed, random}, env);
  ASSERT_EQ(first.status, 0) << first.err;
  std::istringstream lines(first.out);
  std::string phonePub, hello;
  // The script prints its public key first and then the hello, parted by white space.
  lines >> phonePub >> hello;
  auto phoneKey = unhex(phonePub);
  auto ans = Handshake::AnswerHello(daemon, unhex(hello), [&](const Key& k) {
    return std::equal(k.begin(), k.end(), phoneKey.begin(), phoneKey.end());
  });
  ASSERT_TRUE(ans && ans->Assoc) << "our agent refused the independent hello";
  auto agent = *ans->Assoc;
  auto announce = *BuildAnnounce(daemon, 1, R"({"workstation":"desk","sessions":[]})");
  std::string outs = Hex(*agent.Seal(KindOutput, kTabA, base::AsBytes("hello \x1b[1mphone\x1b[0m")));
  outs += "," + Hex(*agent.Seal(KindOutput, kTabB, {}));  // sealed second: its counter is 1
  // Gives the phone the announce, the answer and the agent's frames in sealing order, then what it
  // should seal itself, written as kind:session:payload.
  auto talk = testing::Run({"/usr/bin/python3", script, "talk", phoneSeed, daemonHex, ephSeed, random, Hex(announce),
                            Hex(ans->Body), outs,
                            "2:" + Hex(kTabA) + ":" + Hex(base::AsBytes("ls\r")) + ",3:" + Hex(kTabB) + ":00500018"},
                           env);
  ASSERT_EQ(talk.status, 0) << talk.err;
  std::vector<std::string> got;
  std::istringstream out(talk.out);
  for (std::string l; std::getline(out, l);) got.push_back(l);
  ASSERT_EQ(got.size(), 6u) << talk.out;
  EXPECT_EQ(got[0], R"(announce {"workstation":"desk","sessions":[]})");
  EXPECT_EQ(got[1], "accept");
  EXPECT_EQ(got[2], "out 1 " + Hex(kTabA) + " " + Hex(base::AsBytes("hello \x1b[1mphone\x1b[0m")));
  // An empty payload still leaves the space before it.
  EXPECT_EQ(got[3], "out 1 " + Hex(kTabB) + " ");
  // The phone's two sealed frames go to the same agent association in printed order: first the
  // input for one tab, then the resize for the other.
  for (std::size_t i : {4, 5}) {
    ASSERT_TRUE(got[i].starts_with("in ")) << got[i];
    auto f = agent.Open(unhex(got[i].substr(3)));
    ASSERT_TRUE(f.has_value()) << f.error().Message();
    EXPECT_EQ(f->Kind, i == 4 ? KindInput : KindResize);
    EXPECT_EQ(f->SessionID, i == 4 ? "k3m9x2ab" : "q7w2e4rt");
    EXPECT_EQ(Hex(f->Payload), i == 4 ? Hex(base::AsBytes("ls\r")) : "00500018");
  }

  // A refusal: the independent phone believes it only because the daemon signed it.
  auto refused = Handshake::AnswerHello(daemon, unhex(hello), [](const Key&) { return false; });
  auto r = testing::Run({"/usr/bin/python3", script, "talk", phoneSeed, daemonHex, ephSeed, random, "00",
                         Hex(refused->Body), "", ""},
                        env);
  EXPECT_EQ(r.out, "announce refused\nrefuse 3\n") << r.err;
}

}  // namespace
}  // namespace vorn::relay
