#include "relay/v1/link.hpp"

#include "relay/announce.hpp"

namespace vorn::relay {

AnnounceMessage MakeAnnounce(const std::vector<mux::SessionInfo>& sessions, const E2E& e2e) {
  AnnounceMessage m;
  m.Sessions = AnnouncedSessions(sessions);
  m.AgentPubkey = EncodeBase64(e2e.PublicKey());
  return m;
}

asio::awaitable<base::Result<void>> SendOutput(base::Context ctx, std::shared_ptr<Conn> conn,
                                               base::ByteView payload, SessionIDField idField) {
  auto frame = BuildOutputFrame(idField, payload);
  if (ctx.Done()) co_return std::unexpected(ctx.Err());
  co_return co_await conn->Send(Conn::MessageType::Binary, frame);
}

namespace v1 {

Link::Link(Parts parts, std::shared_ptr<E2E> e2e) : relay::Link(std::move(parts)), e2e_(std::move(e2e)) {
  viewer_->frame = [e2e = e2e_](base::ByteView chunk,
                                const SessionIDField& id) -> std::optional<base::Bytes> {
    auto sealed = e2e->Encrypt(chunk);
    if (!sealed) return std::nullopt;
    return BuildOutputFrame(id, *sealed);
  };
}

asio::awaitable<base::Result<void>> Link::announce() {
  auto m = MakeAnnounce(source_->Sessions(), *e2e_);
  m.Sound = cfg_.Sound;
  auto text = EncodeAnnounce(m);
  if (!text) co_return std::unexpected(text.error());
  if (ctx_.Done()) co_return std::unexpected(ctx_.Err());
  co_return co_await conn_->Send(Conn::MessageType::Text, base::AsBytes(*text));
}

asio::awaitable<void> Link::handle(Conn::Message msg) {
  if (msg.Type == Conn::MessageType::Text) {
    auto key = ReadClientHello(base::AsText(msg.Data));
    if (key && e2e_->DeriveKey(*key)) {
      viewer_->ready = true;
      restartStreams(viewer_);
    }
    co_return;
  }
  auto frame = ReadBinaryFrame(msg.Data, *e2e_);
  if (!frame) co_return;
  co_await apply(std::move(*frame), 1);  // the one phone of a version 1 link
}

}  // namespace v1

}  // namespace vorn::relay
