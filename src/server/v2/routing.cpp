#include "relay/wire/v2/wire.hpp"
#include "server/routing.hpp"

namespace vorn::server::v2 {
namespace {

constexpr int Number = 2;
constexpr std::size_t Head = relay::v2::EnvelopeLen;

PeerID readPeer(const std::string& s) {
  PeerID v = 0;
  for (std::size_t i = 0; i < Head; ++i) v = v << 8 | static_cast<unsigned char>(s[i]);
  return v;
}

void putPeer(std::string& out, PeerID peer) {
  for (std::size_t i = 0; i < Head; ++i) out += static_cast<char>(peer >> (8 * (Head - 1 - i)));
}

// The message with its first bytes naming peer.
WebSocket::Message restamped(PeerID peer, const std::string& data, std::size_t from = Head) {
  auto out = std::make_shared<std::string>();
  out->reserve(Head + data.size() - from);
  putPeer(*out, peer);
  out->append(data, from, std::string::npos);
  return WebSocket::Message{false, std::move(out)};
}

// Peers name each other, so any number of either role share the channel: a message in names its
// addressee (0: every peer of the other role), and goes out naming its sender.
class Addressed final : public Routing {
 public:
  using Routing::Routing;

  asio::awaitable<bool> Join(std::shared_ptr<Peer> peer) override {
    peers_[peer->ID()] = peer;
    if (peer->GetRole() == Role::Phone) {
      // A joining phone learns every agent's announce; the nodes of the other agents answer the
      // Joined with theirs, addressed to this phone.
      for (const auto& [agent, m] : announces_) peer->Send(m);
      if (auto* bus = ch_.GetBus())
        bus->Publish(ch_.UserID(), Envelope{Envelope::Kind::Joined, peer->ID(), Role::Phone, {}, Number});
    }
    co_return true;
  }

  void FromNode(const Envelope& e) override {
    switch (e.What) {
      case Envelope::Kind::Message: (void)deliverTo(e.FromRole, e.To, e.M); return;
      case Envelope::Kind::Left: peerLeft(e.From, e.FromRole); return;
      case Envelope::Kind::Joined:
        // A phone joined on another node: it gets the announces of the agents here, addressed to it alone.
        if (e.FromRole != Role::Phone) return;
        for (const auto& [agent, m] : announces_)
          ch_.GetBus()->Publish(ch_.UserID(),
                                Envelope{Envelope::Kind::Message, agent, Role::Agent, m, Number, e.From});
        return;
    }
  }

 private:
  void left(const Peer& peer) override {
    // The other side forgets what it kept for this peer (keys, streams, a workstation's tabs).
    announces_.erase(peer.ID());
    peerLeft(peer.ID(), peer.GetRole());
    if (auto* bus = ch_.GetBus())
      bus->Publish(ch_.UserID(), Envelope{Envelope::Kind::Left, peer.ID(), peer.GetRole(), {}, Number});
  }

  void fromPeer(const Peer& from, WebSocket::Message m) override {
    // Binary only, and a body after the peer id of its kind and at least one byte (END, the shortest);
    // anything else is not this version's and goes nowhere.
    if (m.Text || m.Data->size() < Head + 2) return;
    PeerID to = readPeer(*m.Data);
    auto out = restamped(from.ID(), *m.Data);
    if (to == 0 && from.GetRole() == Role::Agent &&
        static_cast<unsigned char>((*m.Data)[Head]) == relay::v2::BodyAnnounce)
      announces_[from.ID()] = out;
    // A peer found here is the only one with that id: the message need not cross to the other nodes.
    auto* bus = ch_.GetBus();
    if (deliverTo(from.GetRole(), to, out) || !bus) return;
    bus->Publish(ch_.UserID(),
                 Envelope{Envelope::Kind::Message, from.ID(), from.GetRole(), std::move(out), Number, to});
  }

  // Hands a message to the peers it is for here; true when its addressee is here (so no other node
  // has it).
  bool deliverTo(Role fromRole, PeerID to, const WebSocket::Message& out) {
    Role other = fromRole == Role::Agent ? Role::Phone : Role::Agent;
    if (to == 0) {
      deliver(peersOf(other), out);
      return false;
    }
    auto it = peers_.find(to);
    if (it == peers_.end()) return false;
    // Only to a peer of the other role: a phone cannot address another phone.
    if (it->second->GetRole() == other) deliver({to}, out);
    return true;
  }

  // Tells the peers of the other role that peer id has gone.
  void peerLeft(PeerID id, Role role) {
    std::string body(1, static_cast<char>(relay::v2::BodyLeft));
    putPeer(body, id);
    deliver(peersOf(role == Role::Agent ? Role::Phone : Role::Agent), restamped(0, body, 0));
  }

  std::map<PeerID, WebSocket::Message> announces_;  // the latest of each agent on this node
};

}  // namespace

std::unique_ptr<Routing> NewRouting(Channel& ch) { return std::make_unique<Addressed>(ch); }

}  // namespace vorn::server::v2
