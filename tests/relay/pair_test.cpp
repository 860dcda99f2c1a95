/*
 * Tests pairing from the signed bytes up to the whole conversation. Pair bodies are built, damaged
 * and read back, then offered to a PairingWindow, and at last ServePairing runs over a socket pair
 * with the test playing both the phone and the command on the other end. The window's secret ties
 * these together: a phone's body must be built from it and from the daemon's public key, so the
 * window has to be open first. The asynchronous tests run on a single io_context, where awaiting
 * each message keeps the two sides in order.
 */
#include "relay/pair.hpp"

#include <gtest/gtest.h>

#include "mux/asyncframe.hpp"
#include "relay/pairing.hpp"
#include "support/support.hpp"

namespace vorn::relay {
namespace {

using namespace v2;

Identity newIdentity() { return *Identity::Generate(); }

// One byte repeated to the required length, so different values of b give different secrets.
base::Bytes secretOf(std::uint8_t b) { return base::Bytes(PairSecretSize, b); }

TEST(Pairing, APairHoldsOnlyWithTheSecretTheDaemonAndThePhonesSignature) {
  auto daemon = newIdentity(), phone = newIdentity(), other = newIdentity();
  const auto secret = secretOf(7);
  auto good = BuildPair(phone, daemon.Public(), "pixel \xe2\x9c\x93", secret);
  ASSERT_TRUE(good);
  auto read = ReadPair(*good, daemon.Public(), secret);
  ASSERT_EQ(read.Check, PairCheck::Ok);
  EXPECT_EQ(read.Request.Phone, phone.Public());
  EXPECT_EQ(read.Request.Name, "pixel \xe2\x9c\x93");

  // Flips the lowest bit of one byte in a copy; the good body stays as it was for the other cases.
  auto changed = [&](std::size_t at) {
    auto b = *good;
    b[at] ^= 1;
    return b;
  };
  // Drops the old signature and signs the changed body with the phone's own key. The signature
  // then holds, and only the proof made from the secret can give the change away.
  auto resigned = [&](base::Bytes body) {  // a phone that signs whatever it claims
    body.resize(body.size() - SignatureSize);
    // The same prefix must be signed as ReadPair expects, or these cases would end in BadSignature
    // and never reach the proof.
    base::Bytes msg(base::AsBytes(std::string_view("vorn-relay-v2 pair")).begin(),
                    base::AsBytes(std::string_view("vorn-relay-v2 pair")).end());
    msg.insert(msg.end(), body.begin(), body.end());
    auto sig = phone.Sign(msg);
    body.insert(body.end(), sig->begin(), sig->end());
    return body;
  };
  // The name starts after one byte, two keys and its own length byte. It is 9 bytes long, 6 for
  // "pixel " and 3 for the check mark, so nameAt + 9 is the first byte of the proof.
  const std::size_t nameAt = 1 + 2 * KeySize + 1;
  struct Case {
    const char* name;
    base::Bytes body;
    base::Bytes secret;
    PairCheck want;
  };
  // Each case breaks one thing and expects the check that catches it. At nameAt - 1 the flipped
  // bit turns the length 9 into 8, which no longer fits the body's size, so the body is malformed
  // before a signature or proof matters.
  const Case cases[] = {
      {"another secret", *good, secretOf(8), PairCheck::BadProof},
      {"for another daemon", *BuildPair(phone, other.Public(), "pixel", secret), secret, PairCheck::OtherDaemon},
      {"name changed, signed again", resigned(changed(nameAt)), secret, PairCheck::BadProof},
      {"proof changed, signed again", resigned(changed(nameAt + 9)), secret, PairCheck::BadProof},
      {"signature changed", changed(good->size() - 1), secret, PairCheck::BadSignature},
      {"cut short", base::Bytes(good->begin(), good->end() - 1), secret, PairCheck::Malformed},
      {"name length too long", changed(nameAt - 1), secret, PairCheck::Malformed},
      {"not a pair", base::Bytes{BodyHello, 2}, secret, PairCheck::Malformed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ReadPair(c.body, daemon.Public(), c.secret).Check, c.want);
  }

  auto paired = BuildPaired(daemon, *good);
  ASSERT_TRUE(paired);
  EXPECT_EQ(paired->size(), PairedLen);
  // The answer is bound to the daemon's key and to the exact pair body, so it can't be passed off
  // as another daemon's or as the answer to a changed request.
  EXPECT_TRUE(VerifyPaired(daemon.Public(), *good, *paired));
  EXPECT_FALSE(VerifyPaired(other.Public(), *good, *paired));
  EXPECT_FALSE(VerifyPaired(daemon.Public(), changed(nameAt), *paired));
}

TEST(Pairing, TheWindowTakesOnePhoneAndCountsWrongProofs) {
  asio::io_context io;
  auto window = std::make_shared<PairingWindow>(io.get_executor());
  auto daemon = newIdentity(), phone = newIdentity(), second = newIdentity();
  EXPECT_TRUE(window->Secret().empty());
  ASSERT_TRUE(window->Open(daemon));
  EXPECT_FALSE(window->Open(daemon)) << "a second pairing while one is open";
  // A copy, because the window's own secret is gone once a good offer has been taken.
  const base::Bytes secret(window->Secret().begin(), window->Secret().end());
  ASSERT_EQ(secret.size(), PairSecretSize);

  int replies = 0;
  auto reply = [&](base::Bytes) { ++replies; };
  // The wrong proof is counted in Dropped and leaves the secret in place. The next offer is taken
  // and spends it, and the third is neither counted nor queued.
  window->Offer(*BuildPair(phone, daemon.Public(), "guess", secretOf(0)), reply);
  window->Offer(*BuildPair(phone, daemon.Public(), "pixel", secret), reply);
  window->Offer(*BuildPair(second, daemon.Public(), "second", secret), reply);  // the secret is spent
  EXPECT_EQ(window->Dropped(), 1u);
  EXPECT_TRUE(window->Secret().empty());

  std::vector<std::string> got;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        // The offer was made before anyone waited, so the window has to have kept it.
        auto c = co_await window->NextCandidate();
        if (c) got.push_back(c->Request.Name);
        c->Reply({});
        using namespace asio::experimental::awaitable_operators;
        asio::steady_timer t(io, std::chrono::milliseconds(50));
        // The timer ends the wait when no second candidate comes. Index 0 would mean that
        // NextCandidate finished first.
        auto more = co_await (window->NextCandidate() || t.async_wait(base::nothrow));
        if (more.index() == 0) got.push_back("another");
      },
      asio::detached);
  ASSERT_TRUE(testing::RunFor(io, std::chrono::seconds(2)));
  EXPECT_EQ(got, std::vector<std::string>{"pixel"});
  // Only the explicit Reply above counts; the two offers that weren't taken get no answer.
  EXPECT_EQ(replies, 1);

  // Closed, it takes nothing; opened again, a new secret.
  window->Close();
  EXPECT_FALSE(window->IsOpen());
  ASSERT_TRUE(window->Open(daemon));
  EXPECT_NE(base::Bytes(window->Secret().begin(), window->Secret().end()), secret);
}

TEST(Pairing, TheLinkNamesThePageOfTheServiceWithoutItsPassword) {
  struct Case {
    const char* base;
    const char* page;
  };
  const Case cases[] = {{"http://127.0.0.1:8080", "http://127.0.0.1:8080/"},
                        {"https://vorn.example.com/", "https://vorn.example.com/"},
                        {"https://h/base", "https://h/base/"},
                        {"https://me:pw@h/x?a=1#f", "https://h/x/"}};
  for (const auto& c : cases) EXPECT_EQ(PageURL(c.base), c.page) << c.base;
  auto daemon = newIdentity();
  auto link = PairLink("https://h/", base::Bytes(PairSecretSize, 0xff), daemon.Public());
  // 32 bytes of 0xff are 256 one bits: 42 groups of six, each written as _, and four bits left
  // over, padded to 111100, which is 60 or 8 in URL-safe base64. The secret follows the #, a part
  // that browsers don't send to the server.
  EXPECT_EQ(link, "https://h/#pair=" + std::string(42, '_') + "8." + Fingerprint(daemon.Public()));
}

// The daemon's side of a "pair" connection, with `vorn pair` played by the test on the other end.
struct LocalPairing {
  // First among the members, so that it outlives the sockets and the window built on it.
  asio::io_context io;
  asio::local::stream_protocol::socket daemonEnd{io}, client{io};
  std::shared_ptr<PairingWindow> window = std::make_shared<PairingWindow>(io.get_executor());
  Identity daemon = newIdentity();
  testing::TempDir state;
  base::Context ctx;
  bool served = false;

  explicit LocalPairing(std::chrono::milliseconds lifetime) {
    // Two connected ends inside one process, with no socket path to create or remove.
    asio::local::connect_pair(daemonEnd, client);
    asio::co_spawn(
        io,
        [this, lifetime]() -> asio::awaitable<void> {
          co_await ServePairing(ctx, daemonEnd, window, daemon, "https://h/", state.Path(), lifetime);
          served = true;
          // Closing this end lets a read still waiting on the client's side finish instead of
          // hanging.
          daemonEnd.close();
        },
        asio::detached);
  }
  asio::awaitable<PairMessage> read() {
    // A failed read or a message that can't be decoded gives an empty PairMessage, so the caller's
    // checks fail on its fields and the coroutine still ends.
    auto f = co_await mux::AsyncReadFrame(client);
    EXPECT_TRUE(f && f->Type == mux::FramePair);
    if (!f) co_return PairMessage{};
    auto m = DecodePairMessage(f->Payload);
    co_return m ? *m : PairMessage{};
  }
  asio::awaitable<void> answer(bool yes) {
    PairMessage m;
    m.Type = "answer";
    m.Yes = yes;
    auto body = EncodePairMessage(m);
    (void)co_await mux::AsyncWriteFrame(client, mux::FramePair, base::AsBytes(body));
  }
};

TEST(Pairing, AnOpenPairingExpiresAndAConfirmedOneStoresThePhoneAndAnswersItSigned) {
  {
    // No phone makes an offer here, so the 200 ms run out and the second message must be the
    // expiry. Leaving the block tears this pairing down before the next begins.
    LocalPairing lp(std::chrono::milliseconds(200));
    std::vector<PairMessage> got;
    asio::co_spawn(
        lp.io,
        [&]() -> asio::awaitable<void> {
          got.push_back(co_await lp.read());
          got.push_back(co_await lp.read());
        },
        asio::detached);
    ASSERT_TRUE(testing::RunFor(lp.io, std::chrono::seconds(5)));
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].Type, "open");
    EXPECT_TRUE(got[0].Link.starts_with("https://h/#pair=")) << got[0].Link;
    EXPECT_EQ(got[1].Type, "done");
    EXPECT_EQ(got[1].Result, "expired");
    EXPECT_TRUE(lp.served);
    EXPECT_FALSE(lp.window->IsOpen());
  }
  // Longer than the 5 seconds the loop is given, so expiry can't get in the way.
  LocalPairing lp(std::chrono::seconds(30));
  auto phone = newIdentity();
  base::Bytes pairBody, paired;
  std::vector<PairMessage> got;
  asio::co_spawn(
      lp.io,
      [&]() -> asio::awaitable<void> {
        // Read first because the window has no secret until the pairing is open.
        got.push_back(co_await lp.read());  // open
        // The phone, through the agent: the secret is the link's.
        base::Bytes secret(lp.window->Secret().begin(), lp.window->Secret().end());
        // The spaces around the name are deliberate: the confirm message shows it as sent, and the
        // result and the stored phone have it trimmed.
        pairBody = *BuildPair(phone, lp.daemon.Public(), " pixel ", secret);
        // Keeps the daemon's signed answer, to be verified below against the very bytes that were
        // offered.
        lp.window->Offer(pairBody, [&](base::Bytes b) { paired = std::move(b); });
        got.push_back(co_await lp.read());  // confirm
        co_await lp.answer(true);
        got.push_back(co_await lp.read());  // done
      },
      asio::detached);
  ASSERT_TRUE(testing::RunFor(lp.io, std::chrono::seconds(5)));
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[1].Type, "confirm");
  EXPECT_EQ(got[1].Name, " pixel ");
  EXPECT_EQ(got[1].Fingerprint, Fingerprint(phone.Public()));
  EXPECT_EQ(got[2].Result, "paired");
  EXPECT_EQ(got[2].Name, "pixel");
  EXPECT_TRUE(VerifyPaired(lp.daemon.Public(), pairBody, paired));
  // Read back from the state directory, so this checks what was stored and not what the messages
  // said.
  auto st = LoadPairing(lp.state.Path());
  ASSERT_TRUE(st);
  ASSERT_EQ(st->Phones.size(), 1u);
  EXPECT_EQ(st->Phones[0].Name, "pixel");
  EXPECT_EQ(st->Phones[0].PublicKey, phone.Public());
  EXPECT_TRUE(st->Version2Only);
  EXPECT_FALSE(lp.window->IsOpen());
}

}  // namespace
}  // namespace vorn::relay
