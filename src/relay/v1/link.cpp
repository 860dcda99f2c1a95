#include "relay/v1/link.hpp"

#include "relay/announce.hpp"

namespace vorn::relay {

AnnounceMessage MakeAnnounce(const std::vector<mux::SessionInfo>& sessions, const E2E& e2e) {
  AnnounceMessage m;
  m.Sessions = AnnouncedSessions(sessions);
  m.AgentPubkey = EncodeBase64(e2e.PublicKey());
  return m;
}

asio::awaitable<base::Result<void>> sendAnnounce(base::Context ctx, std::shared_ptr<Conn> conn,
                                                 std::shared_ptr<DaemonSource> source,
                                                 std::shared_ptr<const E2E> e2e) {
  auto text = EncodeAnnounce(MakeAnnounce(source->Sessions(), *e2e));
  if (!text) co_return std::unexpected(text.error());
  if (ctx.Done()) co_return std::unexpected(ctx.Err());
  co_return co_await conn->Send(Conn::MessageType::Text, base::AsBytes(*text));
}

asio::awaitable<base::Result<void>> SendOutput(base::Context ctx, std::shared_ptr<Conn> conn,
                                               base::ByteView payload, SessionIDField idField) {
  auto frame = BuildOutputFrame(idField, payload);
  if (ctx.Done()) co_return std::unexpected(ctx.Err());
  co_return co_await conn->Send(Conn::MessageType::Binary, frame);
}

}  // namespace vorn::relay
