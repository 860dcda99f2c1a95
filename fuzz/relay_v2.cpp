#include "fuzz/entries.hpp"

#include <algorithm>
#include <bitset>
#include <cstdlib>

#include "relay/wire/v2/codec.hpp"

namespace vorn::fuzz {

void RelayV2(base::ByteView data) {
  // A paired daemon and phone, made once.
  static const auto daemon = *relay::v2::Identity::Generate();
  static const auto phone = *relay::v2::Identity::Generate();
  if (data.empty()) return;
  auto mode = data[0] % 3;
  auto rest = data.subspan(1);
  auto env = relay::v2::OpenEnvelope(rest);
  auto body = env ? env->Body : rest;
  auto paired = [](const relay::Key& k) { return k == phone.Public(); };
  static const base::Bytes pairSecret(relay::v2::PairSecretSize, 0x5a);
  if (mode == 0) {
    (void)relay::v2::ReadAnnounce(body);
    (void)relay::v2::Handshake::AnswerHello(daemon, body, paired);
    (void)relay::v2::ReadPair(body, daemon.Public(), pairSecret);
    return;
  }
  // One real handshake for the whole run: each input gets fresh copies of its two associations (the
  // counters at 0), so nothing grows and no input pays for the key agreement and its signatures.
  struct Shaken {
    relay::v2::Handshake hs;
    relay::v2::Association agent, phone;
  };
  static const Shaken shaken = [&] {
    auto hs = relay::v2::Handshake::Start(phone, daemon.Public());
    if (!hs) std::abort();
    auto ans = relay::v2::Handshake::AnswerHello(daemon, hs->Hello, paired);
    if (!ans || !ans->Assoc) std::abort();
    auto phoneSide = hs->Finish(ans->Body);
    if (!phoneSide) std::abort();
    return Shaken{std::move(*hs), *ans->Assoc, *phoneSide};
  }();
  (void)shaken.hs.Refused(body);
  (void)shaken.hs.Finish(body);
  auto agent = shaken.agent;
  if (mode == 1) {
    // Whatever arrives as frames from the phone: each either opens in order or ends the association.
    while (body.size() >= 2) {
      std::size_t n = std::min<std::size_t>(body[0] + 1, body.size() - 1);
      auto f = agent.Open(body.subspan(1, n));
      if (!f && !agent.Ended()) std::abort();
      body = body.subspan(1 + n);
    }
    return;
  }
  // The phone's honest frames open in order, carrying what was sealed.
  auto phoneSide = shaken.phone;
  auto id = relay::MakeSessionIDField("k3m9x2ab");
  auto f = phoneSide.Seal(relay::KindInput, id, body);
  if (!f) std::abort();
  auto got = agent.Open(*f);
  if (!got || !std::equal(got->Payload.begin(), got->Payload.end(), body.begin(), body.end())) std::abort();
  // An honest PAIR, named by the input, holds and carries the name. Its layout depends on the name's
  // length alone, so each length is tried once: a signature and its check cost more than all the rest.
  std::string name(base::AsText(body.first(std::min<std::size_t>(body.size(), 255))));
  static std::bitset<256> lengthTried;
  if (lengthTried.test(name.size())) return;
  lengthTried.set(name.size());
  auto pair = relay::v2::BuildPair(phone, daemon.Public(), name, pairSecret);
  if (!pair) std::abort();
  auto read = relay::v2::ReadPair(*pair, daemon.Public(), pairSecret);
  if (read.Check != relay::v2::PairCheck::Ok || read.Request.Name != name) std::abort();
}

}  // namespace vorn::fuzz
