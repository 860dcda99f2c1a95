#include "fuzz/entries.hpp"

#include <algorithm>
#include <bitset>
#include <cstdlib>

#include "base/quote.hpp"
#include "mux/session.hpp"
#include "relay/incoming_file.hpp"
#include "relay/wire/v2/codec.hpp"
#include "relay/wire/v2/typed.hpp"
#include "relay/wire/v2/file.hpp"
#include "relay/wire/v2/view.hpp"
#include "relay/wire/webpush.hpp"

namespace vorn::fuzz {

namespace {

std::uint64_t u64At(base::ByteView b, std::size_t at) {
  std::uint64_t v = 0;
  for (std::size_t i = 0; i < 8; ++i) v = v << 8 | (at + i < b.size() ? b[at + i] : 0);
  return v;
}

// The tab-in-view messages: every kind sealed by its sender opens at the other end under its own kind,
// each plaintext reads back as it was built, the agent's answer to a VIEW keeps to what it holds, and
// its window never lets more than granted be in flight (but for one frame alone).
void viewMessages(relay::v2::Association& phone, relay::v2::Association& agent, base::ByteView body) {
  using namespace relay::v2;
  const auto id = relay::MakeSessionIDField("k3m9x2ab");
  for (std::uint8_t kind : std::initializer_list<std::uint8_t>{KindView, KindGrant, KindOlder, KindTyped}) {
    auto f = phone.Seal(kind, id, body);
    auto got = f ? agent.Open(*f) : base::Result<relay::InboundFrame>(base::Fail("seal"));
    if (!got || got->Kind != kind) std::abort();
  }
  for (std::uint8_t kind :
       std::initializer_list<std::uint8_t>{relay::KindOutput, KindScreen, KindHistory, KindReceipt}) {
    auto f = agent.Seal(kind, id, body);
    auto got = f ? phone.Open(*f) : base::Result<relay::InboundFrame>(base::Fail("seal"));
    if (!got || got->Kind != kind) std::abort();
  }
  if (ReadView(body).has_value() != (body.size() >= 8)) std::abort();
  if (auto g = ReadGrant(body)) {
    auto again = GrantPlain(g->Drawn, g->Window);
    if (!std::equal(again.begin(), again.end(), body.begin())) std::abort();
  }
  auto o = ReadOutput(body), sc = ReadScreen(body), h = ReadHistory(body);
  if (o && (o->End - o->Start != o->Bytes.size() ||
            OutputPlain(o->Start, o->Bytes) != base::Bytes(body.begin(), body.end())))
    std::abort();
  if (sc && ScreenPlain(sc->Flags, sc->Start, sc->End, sc->Bytes) != base::Bytes(body.begin(), body.end()))
    std::abort();
  if (h && HistoryPlain(h->Start, h->End, h->Bytes) != base::Bytes(body.begin(), body.end())) std::abort();
  auto t = ReadTyped(body);
  if (t.has_value() != (body.size() >= TypedHeaderLen) ||
      (t && TypedPlain(t->Stream, t->Sequence, t->Bytes) != base::Bytes(body.begin(), body.end())))
    std::abort();
  if (auto r = ReadReceipt(body);
      r.has_value() != (body.size() >= ReceiptLen) ||
      (r && !std::ranges::equal(ReceiptPlain(r->Stream, r->Sequence), body.first(16))))
    std::abort();

  const std::uint64_t from = u64At(body, 0), a = u64At(body, 8), b = u64At(body, 16),
                      catchUp = u64At(body, 24);
  const std::uint64_t begin = std::min(a, b), end = std::max(a, b);
  auto plan = PlanResume(from, begin, end, catchUp);
  if (!plan.Screen &&
      (plan.From < begin || plan.From > end || end - plan.From > catchUp || plan.From != from))
    std::abort();
  if (plan.Screen && (from == ViewNothing ? plan.Flags != 0 : !(plan.Flags & ScreenSkipped))) std::abort();

  // The rest as a run of grants and frames against one window.
  SendWindow w;
  std::uint64_t limit = InitialWindow, drawn = 0, sent = 0;
  for (std::size_t i = 32; i + 5 <= body.size(); i += 5) {
    const std::uint32_t v = std::uint32_t{body[i + 1]} << 24 | std::uint32_t{body[i + 2]} << 16 |
                            std::uint32_t{body[i + 3]} << 8 | body[i + 4];
    if (body[i] & 1) {
      const std::uint64_t g = std::min<std::uint64_t>(drawn + (v & 0xFFFF), sent);
      w.Take({g, v >> 16});
      drawn = std::max(drawn, g);
      limit = drawn + (v >> 16);
    } else if (const std::size_t n = v & 0x1FFFF; w.Room(n)) {
      const bool alone = sent == drawn;
      w.Sent(n);
      sent += n;
      if (!alone && sent > limit) std::abort();
    }
    if (w.InFlight() != sent - drawn) std::abort();
  }
}

// A file sent into a tab: its frames open under their kinds at the other end, each plaintext that reads
// back builds again to the same bytes, and whatever name a phone gives is made one that is safe to
// create and to type: no '/', no leading dot, nothing a terminal would obey, bounded, never empty, and
// already safe when made safe again.
void fileMessages(relay::v2::Association& phone, relay::v2::Association& agent, base::ByteView body) {
  using namespace relay::v2;
  const auto id = relay::MakeSessionIDField("k3m9x2ab");
  for (std::uint8_t kind : std::initializer_list<std::uint8_t>{KindFile, KindChunk, KindSent, KindCancel}) {
    auto f = phone.Seal(kind, id, body);
    auto got = f ? agent.Open(*f) : base::Result<relay::InboundFrame>(base::Fail("seal"));
    if (!got || got->Kind != kind) std::abort();
  }
  for (std::uint8_t kind : std::initializer_list<std::uint8_t>{KindReceived, KindSaved}) {
    auto f = agent.Seal(kind, id, body);
    auto got = f ? phone.Open(*f) : base::Result<relay::InboundFrame>(base::Fail("seal"));
    if (!got || got->Kind != kind) std::abort();
  }
  const base::Bytes all(body.begin(), body.end());
  if (auto f = ReadFileStart(body); f && FileStartPlain(*f) != all) std::abort();
  if (auto c = ReadFileChunk(body); c && FileChunkPlain(c->Transfer, c->Offset, c->Bytes) != all)
    std::abort();
  if (auto t = ReadTransfer(body)) {
    auto again = TransferPlain(*t);
    if (!std::equal(again.begin(), again.end(), all.begin())) std::abort();
  }
  if (auto r = ReadFileReceived(body)) {
    auto again = FileReceivedPlain(*r);
    if (!std::equal(again.begin(), again.end(), all.begin())) std::abort();
  }
  if (auto sv = ReadFileSaved(body); sv && FileSavedPlain(sv->Transfer, sv->JSON) != all) std::abort();
  const std::string safe = relay::SafeFileName(base::AsText(body));
  if (safe.empty() || safe.size() > relay::MaxSafeName || safe.front() == '.' || safe.front() == ' ' ||
      safe.find('/') != std::string::npos || base::Escape(safe) != safe || relay::SafeFileName(safe) != safe)
    std::abort();
}

}  // namespace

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
    // A hello naming a tab is answered with that tab, under keys the phone agrees to (checked once).
    static const bool named = [&] {
      auto tab = relay::MakeSessionIDField("k3m9x2ab");
      auto hs = relay::v2::Handshake::Start(phone, daemon.Public(), tab);
      if (!hs || hs->Hello.size() != relay::v2::HelloViewLen) std::abort();
      auto ans = relay::v2::Handshake::AnswerHello(daemon, hs->Hello, paired);
      if (!ans || !ans->Assoc || !ans->View ||
          !std::equal(tab.begin(), tab.end(), ans->View->begin(), ans->View->end()) || !hs->Finish(ans->Body))
        std::abort();
      return true;
    }();
    (void)named;
    (void)relay::v2::ReadAnnounce(body);
    // Whatever the bytes, an answer that names a tab came from a hello long enough to carry one.
    if (auto ans = relay::v2::Handshake::AnswerHello(daemon, body, paired);
        ans && ans->View && body.size() != relay::v2::HelloViewLen)
      std::abort();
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
  // The phone's honest frames of every kind it sends open in order, carrying what was sealed; a tab's
  // name from a phone meets the rules of `vorn new` or is refused, never more.
  auto phoneSide = shaken.phone;
  auto id = relay::MakeSessionIDField("k3m9x2ab");
  static constexpr std::uint8_t phoneKinds[] = {relay::KindInput,     relay::KindResize,
                                                relay::v2::KindMake,  relay::v2::KindRename,
                                                relay::v2::KindClose, relay::v2::KindPush};
  const std::uint8_t kind = phoneKinds[data[0] / 3 % std::size(phoneKinds)];
  auto f = phoneSide.Seal(kind, id, body);
  if (!f) std::abort();
  auto got = agent.Open(*f);
  if (!got || got->Kind != kind ||
      !std::equal(got->Payload.begin(), got->Payload.end(), body.begin(), body.end()))
    std::abort();
  if (kind == relay::v2::KindMake || kind == relay::v2::KindRename)
    (void)mux::ValidateName(base::AsText(got->Payload));
  // A subscription taken is one the daemon keeps and reads back the same.
  if (kind == relay::v2::KindPush) {
    if (auto sub = relay::ReadPushSubscription(base::AsText(got->Payload))) {
      auto again = relay::ReadPushSubscription(relay::PushSubscriptionJSON(*sub));
      if (!again || *again != *sub || sub->Endpoint.size() > relay::MaxPushEndpoint) std::abort();
    }
  }
  // And the agent's STATE reaches the phone whole.
  auto st = agent.Seal(relay::v2::KindState, relay::SessionIDField{}, body);
  if (!st) std::abort();
  auto opened = phoneSide.Open(*st);
  if (!opened || opened->Kind != relay::v2::KindState) std::abort();
  auto agentSide = shaken.agent;
  auto phoneAgain = shaken.phone;
  viewMessages(phoneAgain, agentSide, body);
  auto agentFiles = shaken.agent;
  auto phoneFiles = shaken.phone;
  fileMessages(phoneFiles, agentFiles, body);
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
