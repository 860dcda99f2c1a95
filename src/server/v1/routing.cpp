#include "relay/wire/crypto.hpp"
#include "relay/wire/v1/codec.hpp"
#include "server/routing.hpp"

namespace vorn::server::v1 {
namespace {

constexpr int Number = 1;
constexpr const char* Replaced = "another phone connected to this channel";
constexpr std::size_t MinFrame = relay::FrameHeaderLen + relay::NonceSize + relay::TagSize;

// The agent's announces are its only text messages.
bool isAnnounce(const WebSocket::Message& m) {
  return m.Text && m.Data->starts_with(R"({"type":"announce")");
}

// One key per connection: two phones cannot share the agent, so the newest phone wins; and a second
// machine must not take turns with the first, so it is refused while the first one answers.
class Pair final : public Routing {
 public:
  using Routing::Routing;

  asio::awaitable<bool> Join(std::shared_ptr<Peer> peer) override {
    if (peer->GetRole() == Role::Phone) {
      replacePhones();
      peers_[peer->ID()] = peer;
      auto* bus = ch_.GetBus();
      if (bus)
        bus->Publish(ch_.UserID(), Envelope{Envelope::Kind::Joined, peer->ID(), Role::Phone, {}, Number});
      if (!announce_ && bus) {
        auto kept = co_await bus->Announce(ch_.UserID());
        if (kept && !announce_) announce_ = std::move(kept);
      }
      if (announce_ && peers_.contains(peer->ID())) peer->Send(*announce_);
      co_return true;
    }
    for (;;) {
      auto agents = peersOf(Role::Agent);
      if (agents.empty()) break;
      auto old = peers_[agents.front()];
      if (co_await old->Alive(ch_.Options().AgentProbe)) co_return false;
      Logf("relay: an agent that stopped answering was replaced");
      old->Socket()->Drop();
      peers_.erase(old->ID());
    }
    if (cut_) {
      peer->CloseAfterQueue(CloseTryAgain, "the relay lost its link to the other nodes; reconnect");
      co_return true;
    }
    peers_[peer->ID()] = peer;
    co_return true;
  }

  void FromNode(const Envelope& e) override {
    switch (e.What) {
      case Envelope::Kind::Left:
        if (e.FromRole == Role::Agent) announce_.reset();  // a phone joining later must not get it
        return;
      case Envelope::Kind::Joined:
        // The newest phone wins across nodes as it does here.
        if (e.FromRole == Role::Phone) replacePhones();
        return;
      case Envelope::Kind::Message:
        if (e.FromRole == Role::Agent && isAnnounce(e.M)) announce_ = e.M;
        deliver(peersOf(e.FromRole == Role::Agent ? Role::Phone : Role::Agent), e.M);
        return;
    }
  }

  void Cut(std::uint16_t code, const std::string& reason) override {
    cut_ = true;
    Routing::Cut(code, reason);
    announce_.reset();
  }

 private:
  void left(const Peer& peer) override {
    if (peer.GetRole() != Role::Agent) return;
    if (auto* bus = ch_.GetBus()) {
      bus->DropAnnounce(ch_.UserID());
      bus->Publish(ch_.UserID(), Envelope{Envelope::Kind::Left, peer.ID(), Role::Agent, {}, Number});
    }
    announce_.reset();
  }

  void fromPeer(const Peer& from, WebSocket::Message m) override {
    // No message shorter than these can be one of this version's: an empty text is no JSON, and a
    // frame is its header, a nonce and a tag at the least. They go nowhere rather than fill queues.
    if (m.Text ? m.Data->empty() : m.Data->size() < MinFrame) return;
    Role role = from.GetRole();
    auto* bus = ch_.GetBus();
    if (role == Role::Agent) {
      // The latest announce is kept for a phone that joins.
      if (isAnnounce(m)) {
        announce_ = m;
        if (bus) bus->KeepAnnounce(ch_.UserID(), m);
      }
      deliver(peersOf(Role::Phone), m);
    } else {
      deliver(peersOf(Role::Agent), m);
    }
    if (bus)
      bus->Publish(ch_.UserID(), Envelope{Envelope::Kind::Message, from.ID(), role, std::move(m), Number});
  }

  void replacePhones() {
    for (auto id : peersOf(Role::Phone)) {
      peers_[id]->CloseAfterQueue(ClosePhoneReplaced, Replaced);
      peers_.erase(id);
    }
  }

  std::optional<WebSocket::Message> announce_;
  bool cut_ = false;  // the link to the other nodes went: an agent still waiting to join is sent away
};

}  // namespace

std::unique_ptr<Routing> NewRouting(Channel& ch) { return std::make_unique<Pair>(ch); }

}  // namespace vorn::server::v1
