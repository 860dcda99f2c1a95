#include "relay/agent.hpp"

#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <chrono>
#include <optional>

#include "base/quote.hpp"
#include "base/url.hpp"
#include "mux/daemon.hpp"
#include "mux/session.hpp"
#include "relay/incoming_file.hpp"
#include "relay/pairing.hpp"
#include "relay/v1/link.hpp"
#include "relay/v2/link.hpp"

namespace vorn::relay {

namespace {

// The shell of the daemon's user, as `vorn new` picks it.
std::string defaultShell() {
  if (const char* s = std::getenv("SHELL"); s != nullptr && *s != '\0') return s;
  if (const passwd* pw = ::getpwuid(::getuid()); pw != nullptr && pw->pw_shell != nullptr && *pw->pw_shell)
    return pw->pw_shell;
  return "/bin/sh";
}

class registrySource final : public DaemonSource {
 public:
  explicit registrySource(std::shared_ptr<mux::Daemon> d) : d_(std::move(d)) {}
  std::shared_ptr<mux::Session> SessionByID(const std::string& id) override { return d_->SessionByID(id); }
  std::vector<mux::SessionInfo> Sessions() override { return d_->Sessions(); }
  std::vector<mux::SessionInfo> Ended() override { return d_->EndedSessions(); }
  std::shared_ptr<void> Watch(std::function<void()> changed) override {
    auto id = d_->Watch(std::move(changed));
    // The handle unwatches when the link lets go of it; a registry gone by then has nothing to undo.
    return std::shared_ptr<void>(nullptr, [weak = std::weak_ptr<mux::Daemon>(d_), id](void*) {
      if (auto d = weak.lock()) d->Unwatch(id);
    });
  }
  base::Result<std::string> MakeSession(const std::string& name) override {
    mux::SessionConfig cfg;
    cfg.Name = name;
    cfg.Shell = defaultShell();
    cfg.Cwd = UserHome();
    auto s = d_->CreateSession(std::move(cfg));
    if (!s) return base::Fail(s.error());
    return (*s)->ID;
  }
  base::Result<void> RenameSession(const std::string& id, const std::string& name) override {
    return d_->RenameSessionByID(id, name);
  }
  base::Result<void> CloseSession(const std::string& id) override {
    if (!d_->SessionByID(id)) return base::Fail(mux::ErrSessionNotFound);
    d_->RemoveSession(id);
    return {};
  }

 private:
  std::shared_ptr<mux::Daemon> d_;
};

}  // namespace

std::chrono::seconds NextBackoff(std::chrono::seconds delay) { return std::min(delay * 2, MaxBackoff); }

std::chrono::seconds BackoffAfter(std::chrono::seconds step, std::chrono::steady_clock::duration up) {
  return up >= HealthyAfter ? FirstBackoff : step;
}

std::chrono::milliseconds Jittered(std::chrono::seconds step, double u) {
  const double factor = 0.9 + 0.2 * std::clamp(u, 0.0, 1.0);
  return std::chrono::milliseconds(
      static_cast<std::int64_t>(static_cast<double>(step.count()) * 1000 * factor));
}

asio::awaitable<base::Result<void>> RunAgent(base::Context ctx, std::shared_ptr<DaemonSource> source,
                                             Config cfg, std::function<void()> onConnected) {
  co_await asio::this_coro::throw_if_cancelled(false);
  auto e2e = NewE2E();
  if (!e2e) co_return base::Fail(e2e.error().Context("e2e init"));
  std::optional<v2::Identity> identity;
  if (!cfg.PairingDir.empty()) {
    // Once a phone has been paired, version 2 only: a relay cannot talk the daemon down. An open
    // pairing asks for version 2 too, since the phone finds the daemon by its signed announce.
    auto st = LoadPairing(cfg.PairingDir);
    if (!st) co_return base::Fail(st.error().Context("pairing"));
    if (st->Version2Only || cfg.Version == "2") {
      auto id = LoadOrCreateIdentity(cfg.PairingDir);
      if (!id) co_return base::Fail(id.error().Context("identity"));
      identity = std::move(*id);
      cfg.Version = "2";
    }
  }
  auto url = cfg.wsURL();
  if (!url) co_return base::Fail(url.error());
  auto conn = co_await Conn::Dial(ctx, *url);
  if (!conn) co_return base::Fail(conn.error().Context("dial relay"));
  if (onConnected) onConnected();

  // The executor is fetched apart: g++ 12 can destroy the temporaries of a co_await inside a braced
  // initializer twice.
  auto ex = co_await asio::this_coro::executor;
  Link::Parts parts{ctx, ex, *conn, std::move(source), std::move(cfg)};
  std::shared_ptr<Link> link;
  if (identity) link = std::make_shared<v2::Link>(std::move(parts), std::move(*identity));
  else link = std::make_shared<v1::Link>(std::move(parts), std::move(*e2e));
  co_return co_await Link::Run(std::move(link));
}

std::shared_ptr<DaemonSource> SourceOf(std::shared_ptr<mux::Daemon> daemon) {
  return std::make_shared<registrySource>(std::move(daemon));
}

bool LoopbackRelay(std::string_view baseURL) {
  std::string host = base::HostOf(baseURL);
  // The whole host must be an address or the name localhost.
  boost::system::error_code ec;
  auto addr = asio::ip::make_address(host, ec);
  if (!ec) return addr.is_v4() ? (addr.to_v4().to_uint() >> 24) == 127 : addr.to_v6().is_loopback();
  return base::LowerASCII(host) == "localhost";
}

}  // namespace vorn::relay
