#include "vorn/serve.hpp"

#include <signal.h>

#include <cstdlib>

#include "auth/credentials.hpp"
#include "base/asio.hpp"
#include "base/openssl.hpp"
#include "config/config.hpp"
#include "mux/daemon.hpp"
#include "mux/sockpath.hpp"
#include "relay/agent.hpp"
#include "ui/ui.hpp"

namespace vorn::cli {

std::string relayUserID() {
  const char* v = std::getenv("VORN_USER_ID");
  return v != nullptr && *v != '\0' ? v : "local";
}

namespace {

// Starts the relay agent beside the local server when a relay is configured. Unreadable settings
// count as absent: the daemon serves its local clients either way.
void startRelay(const asio::any_io_executor& ex, const base::Context& ctx, std::shared_ptr<mux::Daemon> daemon) {
  auto cfg = config::Load();
  std::string baseURL = cfg ? cfg->Server.URL : std::string();
  if (const char* v = std::getenv("VORN_RELAY_URL"); v != nullptr && *v != '\0') baseURL = v;
  if (baseURL.empty()) return;

  auto creds = auth::Load();
  auto c = creds ? *creds : auth::Credentials{};
  relay::Config rc;
  rc.BaseURL = baseURL;
  rc.Role = "agent";
  if (c.LoggedIn()) {
    rc.UserID = c.UserID;
    rc.Token = c.Bearer();
  } else {
    rc.UserID = relayUserID();
  }
  // A channel without a token is open to whoever knows its name: only one on this machine is joined.
  if (rc.Token.empty() && !relay::LoopbackRelay(baseURL)) {
    ui::Infof("relay off: not signed in (run `vorn login`)");
    return;
  }
  if (auto ssl = base::LoadOpenSSL(); !ssl) {
    ui::Infof("relay off: {}", ssl.error().Message());
    return;
  }
  ctx.Spawn(ex, relay::RunAgentWithBackoff(ctx, relay::SourceOf(std::move(daemon)), rc));
  ui::Infof("vorn relay → {}/relay/{}", relay::RedactedURL(baseURL), rc.UserID);
}

}  // namespace

base::Result<void> serveDaemon(const base::Context& ctx) {
  auto listener = mux::Listen();  // its lock stays held until we return
  if (!listener) return base::Fail(listener.error());
  ui::Infof("vorn daemon listening on {}", listener->Address);

  asio::io_context io;
  mux::Daemon::Listener acceptor(io);
  boost::system::error_code ec;
  acceptor.assign(asio::local::stream_protocol(), listener->Socket.Get(), ec);
  if (ec) return base::Fail(base::Error::FromErrno(ec.value(), "listen"));
  listener->Socket.Release();  // the acceptor owns it now
  auto daemon = mux::NewDaemon(std::move(acceptor));

  // The first SIGINT or SIGTERM stops the daemon through its context.
  auto served = ctx.WithCancel();
  asio::signal_set signals(io, SIGINT, SIGTERM);
  signals.async_wait([served](const boost::system::error_code& ec, int) {
    if (!ec) served.Cancel();
  });
  startRelay(io.get_executor(), served, daemon);
  base::Result<void> result;
  asio::co_spawn(
      io, [&]() -> asio::awaitable<void> { result = co_await daemon->Serve(served); },
      [&](std::exception_ptr) {
        // The daemon's sessions end with it: their shells are killed, not left without a terminal owner.
        for (const auto& s : daemon->Sessions()) daemon->RemoveSession(s.ID);
        io.stop();
      });
  io.run();
  return result;
}

}  // namespace vorn::cli
