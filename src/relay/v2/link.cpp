#include "relay/v2/link.hpp"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <limits>

#include "relay/announce.hpp"
#include "relay/pair.hpp"
#include "relay/wire/v2/typed.hpp"
#include "relay/wire/v2/view.hpp"

namespace vorn::relay::v2 {

namespace {

std::string hostName() {
  char buf[256] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0) return "workstation";
  return buf;
}

}  // namespace

Link::Link(Parts parts, Identity identity) : relay::Link(std::move(parts)), identity_(std::move(identity)) {}

// No session streams whole to a version 2 phone: each phone's TabStream sends the tab it views.
std::vector<std::shared_ptr<Viewer>> Link::viewers() { return {}; }

// The signed announce, to every phone.
asio::awaitable<base::Result<void>> Link::announce() {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::system_clock::now().time_since_epoch());
  auto listed = source_->Sessions();
  auto ended = source_->Ended();
  listed.insert(listed.end(), ended.begin(), ended.end());
  auto json = AnnounceJSON(cfg_.Workstation.empty() ? hostName() : cfg_.Workstation,
                           AnnouncedSessions(listed), cfg_.Sound);
  auto body = BuildAnnounce(identity_, static_cast<std::uint64_t>(ms.count()), json);
  if (!body) co_return std::unexpected(body.error());
  auto sent = co_await sendBinary(Envelope(0, *body));
  // Which of the tabs a phone sizes is for that phone alone: sealed, in its STATE, when it changed.
  std::vector<PeerID> told;
  for (const auto& [peer, ph] : phones_)
    if (ph.assoc && ph.sizes != sizedBy(peer)) told.push_back(peer);
  for (auto peer : told) co_await sendState(peer);
  co_return sent;
}

// A phone unpaired since its handshake loses its association, and is told, so it stops typing into
// nothing and learns from its next hello why. The phones are read again only after the settings
// changed, when the daemon says when they do.
asio::awaitable<void> Link::beforeAnnounce() {
  if (phones_.empty()) co_return;
  if (cfg_.SettingsChanges) {
    if (checked_ == *cfg_.SettingsChanges) co_return;  // nothing on disk changed since
    checked_ = *cfg_.SettingsChanges;
  }
  auto paired = pairedPhones();
  std::vector<PeerID> gone, changed;
  for (auto& [peer, ph] : phones_) {
    auto p = std::find_if(paired.begin(), paired.end(), [&](const PairedPhone& p) {
      return ph.assoc && p.PublicKey == ph.assoc->PeerIdentity();
    });
    if (p == paired.end()) gone.push_back(peer);
    else if (p->WatchOnly != ph.watchOnly) {
      // Paired again with other rights while connected: the new ones hold at once.
      ph.watchOnly = p->WatchOnly;
      changed.push_back(peer);
    }
  }
  for (auto peer : gone) dropPhone(peer);
  for (auto peer : gone) co_await send(peer, BuildEnd(EndReason::Unpaired));
  for (auto peer : changed) co_await sendState(peer);
}

asio::awaitable<void> Link::handle(Conn::Message msg) {
  // Version 2 speaks binary only; text (a version 1 hello the relay slipped in) is ignored.
  if (msg.Type != Conn::MessageType::Binary) co_return;
  auto env = OpenEnvelope(msg.Data);
  if (!env) co_return;
  if (env->Peer == 0) co_return onRelay(env->Body);
  switch (env->Body[0]) {
    case BodyHello: co_return co_await onHello(env->Peer, env->Body);
    case BodyPair: co_return onPair(env->Peer, env->Body);
    case BodyFrame: co_return co_await onFrame(env->Peer, env->Body);
    default: co_return;
  }
}

void Link::onRelay(base::ByteView body) {
  // A phone's connection ended.
  if (body.size() == 1 + 8 && body[0] == BodyLeft) {
    PeerID left = 0;
    for (std::size_t i = 1; i < body.size(); ++i) left = left << 8 | body[i];
    dropPhone(left);
  }
}

asio::awaitable<void> Link::onHello(PeerID peer, base::ByteView body) {
  auto paired = pairedPhones();
  auto ans = Handshake::AnswerHello(identity_, body, [&](const Key& k) {
    return std::any_of(paired.begin(), paired.end(), [&](const PairedPhone& p) { return p.PublicKey == k; });
  });
  if (!ans) co_return;
  if (!ans->Assoc) co_return co_await send(peer, std::move(ans->Body));
  dropPhone(peer);
  auto& ph = phones_[peer];
  ph.assoc = std::make_shared<Association>(std::move(*ans->Assoc));
  for (const auto& p : paired)
    if (p.PublicKey == ph.assoc->PeerIdentity()) ph.watchOnly = p.WatchOnly;
  if (cfg_.Push) ph.view = cfg_.Push->Viewing(ph.assoc->PeerIdentity());
  // Frames are sealed as they are written, one at a time, so their counters go out in order.
  std::weak_ptr<relay::Link> weak = weak_from_this();
  ph.tabs =
      std::make_shared<TabStream>(ex_, source_,
                                  [weak, assoc = ph.assoc, peer](std::uint8_t kind, SessionIDField id,
                                                                 base::Bytes plain) -> asio::awaitable<bool> {
                                    auto l = std::static_pointer_cast<Link>(weak.lock());
                                    if (!l || l->connCtx_.Done()) co_return false;
                                    auto f = assoc->Seal(kind, id, plain);
                                    if (!f) co_return false;
                                    co_return (co_await l->sendBinary(Envelope(peer, *f))).has_value();
                                  });
  ph.files = std::make_shared<FileReceiver>(
      source_, cfg_.MaxFileBytes, UserHome(),
      [weak, assoc = ph.assoc, peer](std::uint8_t kind, SessionIDField id,
                                     base::Bytes plain) -> asio::awaitable<void> {
        auto l = std::static_pointer_cast<Link>(weak.lock());
        if (!l || l->connCtx_.Done()) co_return;
        auto it = l->phones_.find(peer);
        if (it == l->phones_.end() || it->second.assoc != assoc)
          co_return;  // keys changed: the transfer went
        auto f = assoc->Seal(kind, id, plain);
        if (f) co_await l->send(peer, std::move(*f));
      });
  auto tabs = ph.tabs;
  // The accept goes out before any output sealed under it; nothing streams before the phone's VIEW.
  co_await send(peer, std::move(ans->Body));
  auto it = phones_.find(peer);
  if (it == phones_.end() || it->second.tabs != tabs || connCtx_.Done()) co_return;
  co_await sendState(peer);  // what the phone may do, before it asks to view
  it = phones_.find(peer);
  if (it == phones_.end() || it->second.tabs != tabs || connCtx_.Done()) co_return;
  tabs->Start(connCtx_);
  // A tab named in the hello is a first look at it: its screen goes now, not a round trip later.
  if (ans->View) {
    phoneViews(peer, *ans->View);
    if (it->second.view) it->second.view->Tab = *ans->View;
    tabs->Take(KindView, *ans->View, ViewPlain(std::numeric_limits<std::uint64_t>::max()));
  }
}

// Offered to the pairing `vorn pair` holds open, if any; PAIRED goes back on this link.
void Link::onPair(PeerID peer, base::ByteView body) {
  if (!cfg_.Pairing) return;
  std::weak_ptr<relay::Link> weak = weak_from_this();
  cfg_.Pairing->Offer(body, [weak, peer](base::Bytes reply) {
    auto l = std::static_pointer_cast<Link>(weak.lock());
    if (!l || l->connCtx_.Done()) return;
    l->connCtx_.Spawn(l->ex_,
                      [](std::shared_ptr<Link> l, PeerID peer, base::Bytes reply) -> asio::awaitable<void> {
                        co_await l->send(peer, std::move(reply));
                      }(l, peer, std::move(reply)));
  });
}

asio::awaitable<void> Link::onFrame(PeerID peer, base::ByteView body) {
  auto it = phones_.find(peer);
  if (it == phones_.end() || !it->second.assoc) co_return;
  auto frame = it->second.assoc->Open(body);
  if (!frame) {
    // Out of order, forged or misplaced: nothing more from this phone until it shakes hands again.
    auto why = it->second.assoc->EndedFor().value_or(EndReason::DidNotOpen);
    dropPhone(peer);
    co_return co_await send(peer, BuildEnd(why));
  }
  switch (frame->Kind) {
    case KindInput:
    case KindResize:
      // Refused here, not only hidden on the page: a watch-only phone's key must not drive a tab.
      if (it->second.watchOnly) co_return;
      co_return co_await apply(std::move(*frame), peer);
    case KindTyped:
      if (it->second.watchOnly) co_return;
      co_return co_await onTyped(peer, std::move(*frame));
    case KindMake:
    case KindRename:
    case KindClose: co_return co_await onTabRequest(peer, std::move(*frame));
    case KindPush: co_return co_await onPush(peer, std::move(*frame));
    case KindView:
      if (frame->Payload.size() >= 8) {
        phoneViews(peer, frame->SessionID);
        if (it->second.view) it->second.view->Tab = frame->SessionID;
      }
      break;
    case KindFile:
    case KindChunk:
    case KindSent:
    case KindCancel: {
      auto files = it->second.files;  // kept alive while the step waits on the link
      const std::string id(frame->SessionID.c_str());
      co_return co_await files->Take(frame->Kind, id, frame->Payload, it->second.watchOnly);
    }
    default: break;
  }
  if (it->second.tabs) it->second.tabs->Take(frame->Kind, frame->SessionID, frame->Payload);
}

asio::awaitable<void> Link::onTyped(PeerID peer, InboundFrame frame) {
  auto typed = ReadTyped(frame.Payload);
  auto it = phones_.find(peer);
  if (!typed || it == phones_.end() || !it->second.assoc) co_return;
  // A tab that is gone takes nothing, and says nothing: the page refuses typing for it.
  auto s = source_->SessionByID(frame.SessionID);
  if (!s || s->Closed()) co_return;
  // The phone by its identity, which outlives its associations and this link.
  const auto& key = it->second.assoc->PeerIdentity();
  const std::string sender(key.begin(), key.end());
  const std::uint64_t stream = typed->Stream;
  if (s->NoteTyped(sender, stream, typed->Sequence)) {
    InboundFrame input{KindInput, frame.SessionID, base::Bytes(typed->Bytes.begin(), typed->Bytes.end())};
    co_await apply(std::move(input), peer);
  }
  it = phones_.find(peer);
  if (it == phones_.end() || !it->second.assoc || connCtx_.Done()) co_return;
  auto f = it->second.assoc->Seal(KindReceipt, MakeSessionIDField(frame.SessionID),
                                  ReceiptPlain(stream, s->TypedUpTo(sender, stream)));
  if (f) co_await send(peer, std::move(*f));
}

asio::awaitable<void> Link::onTabRequest(PeerID peer, InboundFrame frame) {
  static constexpr const char* ops[] = {"make", "rename", "close"};
  const std::string op = ops[frame.Kind - KindMake];
  auto it = phones_.find(peer);
  if (it == phones_.end()) co_return;
  nlohmann::json reply = {{"request", op}};
  if (it->second.watchOnly) {
    reply["error"] = "this phone may only watch";
    co_return co_await sendState(peer, std::move(reply));
  }
  const std::string text(frame.Payload.begin(), frame.Payload.end());
  const std::string id(frame.SessionID.c_str());  // the id field is zero-padded
  base::Result<void> done;
  if (frame.Kind == KindMake) {
    auto made = source_->MakeSession(text);
    if (made) reply["id"] = *made;
    else done = base::Fail(made.error());
  } else if (frame.Kind == KindRename) {
    done = source_->RenameSession(id, text);
    reply["id"] = id;
  } else {
    done = source_->CloseSession(id);
    reply["id"] = id;
  }
  if (!done) reply["error"] = done.error().Message();
  co_await sendState(peer, std::move(reply));
}

asio::awaitable<void> Link::onPush(PeerID peer, InboundFrame frame) {
  auto it = phones_.find(peer);
  if (it == phones_.end() || !it->second.assoc) co_return;
  nlohmann::json reply = {{"request", "push"}};
  std::optional<PushSubscription> sub;
  base::Result<bool> stored = false;
  if (!frame.Payload.empty()) {
    auto read = ReadPushSubscription(base::AsText(frame.Payload));
    if (read) sub = std::move(*read);
    else stored = base::Fail(read.error());
  }
  if (stored && cfg_.PairingDir.empty()) stored = base::Fail("notifications are not kept here");
  if (stored) stored = SetPhonePush(cfg_.PairingDir, it->second.assoc->PeerIdentity(), std::move(sub));
  if (!stored) reply["error"] = stored.error().Message();
  co_await sendState(peer, std::move(reply));
}

asio::awaitable<void> Link::sendState(PeerID peer, nlohmann::json extra) {
  auto it = phones_.find(peer);
  if (it == phones_.end() || !it->second.assoc) co_return;
  extra["watchOnly"] = it->second.watchOnly;
  it->second.sizes = sizedBy(peer);
  extra["sizes"] = it->second.sizes;
  extra["maxFile"] = cfg_.MaxFileBytes;  // so the page refuses a larger file before reading it
  auto text = extra.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  auto f = it->second.assoc->Seal(KindState, SessionIDField{}, base::AsBytes(text));
  if (!f) co_return;
  co_await send(peer, std::move(*f));
}

asio::awaitable<void> Link::send(PeerID peer, base::Bytes body) {
  (void)co_await sendBinary(Envelope(peer, body));
}

void Link::dropPhone(PeerID peer) {
  auto it = phones_.find(peer);
  if (it == phones_.end()) return;
  if (it->second.tabs) it->second.tabs->Stop();
  if (it->second.files) it->second.files->Abort();  // a file half sent keeps nothing
  phones_.erase(it);
  phoneLeft(peer);
}

std::vector<PairedPhone> Link::pairedPhones() const {
  auto st = LoadPairing(cfg_.PairingDir);
  return st ? st->Phones : std::vector<PairedPhone>{};
}

}  // namespace vorn::relay::v2
