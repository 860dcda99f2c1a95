#include "vorn/serve.hpp"

#include "base/asio.hpp"
#include "mux/daemon.hpp"
#include "mux/sockpath.hpp"
#include "ui/ui.hpp"
#include "vorn/signal.hpp"

namespace vorn::cli {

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

  auto [sigCtx, cancel] = signalContext(ctx);
  base::Result<void> result;
  asio::co_spawn(
      io, [&]() -> asio::awaitable<void> { result = co_await daemon->Serve(sigCtx); },
      [&](std::exception_ptr) {
        // The daemon's sessions end with it: their shells are killed, not left without a terminal owner.
        for (const auto& s : daemon->Sessions()) daemon->RemoveSession(s.ID);
        io.stop();
      });
  io.run();
  cancel();
  return result;
}

}  // namespace vorn::cli
