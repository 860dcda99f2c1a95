#include "vorn/serve.hpp"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <optional>
#include <random>

#include <nlohmann/json.hpp>

#include "auth/credentials.hpp"
#include "base/asio.hpp"
#include "base/openssl.hpp"
#include "base/url.hpp"
#include "config/config.hpp"
#include "mux/asyncframe.hpp"
#include "mux/daemon.hpp"
#include "mux/pty/pty.hpp"
#include "mux/sockpath.hpp"
#include "relay/agent.hpp"
#include "relay/pair.hpp"
#include "relay/pairing.hpp"
#include "relay/push.hpp"
#include "http/http.hpp"
#include "ui/ui.hpp"
#include "vorn/autoname.hpp"
#include "vorn/handlers.hpp"
#include "vorn/settings_watch.hpp"
#include "vorn/spawn.hpp"
#include "vorn/tabpath.hpp"

namespace vorn::cli {

base::Result<std::string> RelayStatusPath() {
  auto dir = mux::RuntimeDir();
  if (!dir) return base::Fail(dir.error());
  return *dir + "/relay.json";
}

std::string relayUserID() {
  const char* v = std::getenv("VORN_USER_ID");
  return v != nullptr && *v != '\0' ? v : "local";
}

namespace {

// What the relay should be for the settings on disk now: a Config, or the reason it is off. The
// fingerprint changes whenever a sign-in, a sign-out or the URL would change the answer.
struct RelayChoice {
  std::string baseURL;     // empty: no relay configured
  std::string serviceURL;  // server.url, where pushes go even while VORN_RELAY_URL points the relay elsewhere
  relay::Config cfg;
  std::string off;  // not empty: the relay stays off, for this reason
  std::string fingerprint;
};

// An open pairing asks for a version 2 link: its fingerprint differs, so the link is made again for it.
RelayChoice chooseRelay(const std::shared_ptr<relay::PairingWindow>& pairing) {
  RelayChoice c;
  auto cfg = config::Load();
  c.baseURL = cfg ? cfg->Server.URL : std::string();
  c.serviceURL = c.baseURL;
  if (const char* v = std::getenv("VORN_RELAY_URL"); v != nullptr && *v != '\0') c.baseURL = v;
  auto creds = auth::Load();
  auto cr = creds ? *creds : auth::Credentials{};
  c.fingerprint = c.baseURL + "\n" + cr.Email + "\n" + cr.UserID + "\n" + cr.Bearer();
  if (c.baseURL.empty()) {
    c.off = "no server.url configured";
    return c;
  }
  if (c.serviceURL.empty()) c.serviceURL = c.baseURL;
  c.cfg.BaseURL = c.baseURL;
  c.cfg.Role = "agent";
  // The setting rides in every announce, so a change makes the link again.
  c.cfg.Sound = cfg ? cfg->Behavior.NotificationSound : true;
  if (!c.cfg.Sound) c.fingerprint += "\nquiet";
  // Bounded so the bytes fit in 64 bits; a change makes the link again, as the sound does.
  const std::int64_t maxFileMB = cfg ? std::min<std::int64_t>(cfg->Behavior.MaxFileMB, 1 << 20) : 20;
  c.cfg.MaxFileBytes = static_cast<std::uint64_t>(maxFileMB) << 20;
  c.fingerprint += "\nfiles " + std::to_string(maxFileMB);
  // The first pairing turns the link to version 2 for good; the new fingerprint reconnects it.
  if (auto state = mux::StateDir(); state) {
    c.cfg.PairingDir = *state;
    c.cfg.Pairing = pairing;
    auto paired = relay::LoadPairing(*state);
    bool v2 = (paired && paired->Version2Only) || (pairing && pairing->IsOpen());
    if (pairing && pairing->IsOpen()) c.cfg.Version = "2";
    c.fingerprint += v2 ? "\nv2" : "\nv1";
  }
  if (cr.LoggedIn()) {
    c.cfg.UserID = cr.UserID;
    c.cfg.Token = cr.Bearer();
  } else {
    c.cfg.UserID = relayUserID();
  }
  // A channel without a token is open to whoever knows its name: only one on this machine is joined.
  if (c.cfg.Token.empty() && !relay::LoopbackRelay(c.baseURL)) c.off = "not signed in (run `vorn login`)";
  return c;
}

// The relay's state, written where `vorn doctor` reads it (RelayStatusPath). Best effort: a daemon
// that cannot write it still relays.
void writeStatus(const std::string& path, std::string_view state, std::string_view detail,
                 const RelayChoice& c) {
  if (path.empty()) return;
  nlohmann::ordered_json j = {{"pid", ::getpid()},
                              {"version", version},
                              {"state", state},
                              {"detail", detail},
                              {"url", c.baseURL.empty() ? std::string() : base::RedactedURL(c.baseURL)},
                              {"user", c.cfg.UserID},
                              {"since", static_cast<std::int64_t>(std::time(nullptr))}};
  std::string tmp = path + ".tmp";
  {
    std::ofstream out(tmp, std::ios::trunc);
    out << j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) << "\n";
    if (!out) return;
  }
  ::rename(tmp.c_str(), path.c_str());
}

// Waits up to limit for the settings to change; true as soon as they did. The files are read only when
// the watch says something changed.
asio::awaitable<bool> settingsChanged(base::Context ctx, std::shared_ptr<SettingsWatch> watch,
                                      std::shared_ptr<relay::PairingWindow> pairing, std::string fingerprint,
                                      std::chrono::steady_clock::duration limit) {
  co_await asio::this_coro::throw_if_cancelled(false);  // a cancelled wait returns, it does not throw
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!ctx.Done() && std::chrono::steady_clock::now() < deadline) {
    co_await watch->Wait(ctx, deadline);
    if (!ctx.Done() && chooseRelay(pairing).fingerprint != fingerprint) co_return true;
  }
  co_return false;
}

// The files whose contents choose the relay: config.toml, credentials and phones.json.
std::vector<std::string> settingsFiles() {
  std::vector<std::string> files;
  if (auto p = config::Path(); p) files.push_back(*p);
  if (auto p = auth::path(); p) files.push_back(*p);
  if (auto dir = mux::StateDir(); dir) files.push_back(*dir + "/phones.json");
  return files;
}

// The daemon's relay for as long as it runs. The settings are read again before every attempt, and a
// sign-in or sign-out while connected or waiting takes effect at once, so that nobody has to restart
// the daemon (which would end every tab) to link it. Reconnect delays grow (NextBackoff, with jitter),
// and start again for new settings and after a connection that had been healthy.
asio::awaitable<void> superviseRelay(base::Context ctx, std::shared_ptr<relay::DaemonSource> source,
                                     std::shared_ptr<relay::PairingWindow> pairing,
                                     std::shared_ptr<SettingsWatch> watch, std::string statusPath,
                                     std::shared_ptr<relay::Pusher> pusher) {
  co_await asio::this_coro::throw_if_cancelled(false);
  auto ex = co_await asio::this_coro::executor;
  auto delay = relay::FirstBackoff;
  std::minstd_rand jitter(std::random_device{}());
  for (;;) {
    auto c = chooseRelay(pairing);
    c.cfg.SettingsChanges = watch->Changes();
    if (c.off.empty()) {
      if (auto ssl = base::LoadOpenSSL(); !ssl) c.off = ssl.error().Message();
    }
    // Pushes go to the service the relay is, with the same token, also while the link is down.
    if (pusher) pusher->SetService(c.off.empty() ? c.serviceURL : std::string(), c.cfg.Token);
    c.cfg.Push = pusher;
    if (!c.off.empty()) {
      writeStatus(statusPath, "off", c.off, c);
      (void)co_await settingsChanged(ctx, watch, pairing, c.fingerprint, std::chrono::hours(24 * 365 * 10));
      if (ctx.Done()) co_return;
      delay = relay::FirstBackoff;
      continue;
    }
    writeStatus(statusPath, "connecting", "", c);
    auto attempt = ctx.WithCancel();
    // Watches the settings while the attempt runs; a change ends the attempt at once.
    attempt.Spawn(
        ex,
        [](base::Context attempt, std::shared_ptr<SettingsWatch> watch,
           std::shared_ptr<relay::PairingWindow> pairing, std::string fp) -> asio::awaitable<void> {
          co_await asio::this_coro::throw_if_cancelled(false);
          if (co_await settingsChanged(attempt, watch, pairing, fp, std::chrono::hours(24 * 365 * 10)))
            attempt.Cancel();
        }(attempt, watch, pairing, c.fingerprint));
    std::optional<std::chrono::steady_clock::time_point> connectedAt;
    auto r = co_await relay::RunAgent(attempt, source, c.cfg, [&] {
      connectedAt = std::chrono::steady_clock::now();
      writeStatus(statusPath, "connected", "", c);
    });
    bool replaced = attempt.Done() && !ctx.Done();
    attempt.Cancel();
    if (ctx.Done()) co_return;
    if (replaced) {
      delay = relay::FirstBackoff;
      continue;
    }
    writeStatus(statusPath, "retrying",
                r ? std::string("the relay closed the connection") : r.error().Message(), c);
    const auto up = connectedAt ? std::chrono::steady_clock::now() - *connectedAt
                                : std::chrono::steady_clock::duration::zero();
    const auto wait = relay::BackoffAfter(delay, up);
    const double u = std::uniform_real_distribution<double>(0, 1)(jitter);
    if (co_await settingsChanged(ctx, watch, pairing, c.fingerprint, relay::Jittered(wait, u))) {
      delay = relay::FirstBackoff;
    } else {
      delay = relay::NextBackoff(wait);
    }
    if (ctx.Done()) co_return;
  }
}

// Starts the relay beside the local server and says what it does. Unreadable settings count as absent:
// the daemon serves its local clients either way.
void startRelay(const asio::any_io_executor& ex, const base::Context& ctx,
                std::shared_ptr<mux::Daemon> daemon, std::shared_ptr<relay::PairingWindow> pairing,
                std::shared_ptr<relay::Pusher> pusher) {
  auto c = chooseRelay(pairing);
  if (c.baseURL.empty()) {
  } else if (!c.off.empty()) {
    ui::Infof("relay off: {}", c.off);
  } else if (auto ssl = base::LoadOpenSSL(); !ssl) {
    ui::Infof("relay off: {}", ssl.error().Message());
  } else {
    ui::Infof("vorn relay → {}/relay/{}", base::RedactedURL(c.baseURL), c.cfg.UserID);
  }
  auto path = RelayStatusPath();
  auto watch = SettingsWatch::Make(ex, settingsFiles());
  watch->Start(ctx);
  // Opening or closing a pairing changes the link's version.
  pairing->OnChange = [weak = std::weak_ptr<SettingsWatch>(watch)] {
    if (auto w = weak.lock()) w->Poke();
  };
  ctx.Spawn(ex, superviseRelay(ctx, relay::SourceOf(std::move(daemon)), std::move(pairing), std::move(watch),
                               path ? *path : std::string(), std::move(pusher)));
}

// `vorn pair`'s request: a pairing through the relay the daemon would link to now, or why there is none.
asio::awaitable<void> servePair(base::Context ctx, asio::local::stream_protocol::socket& sock,
                                std::shared_ptr<relay::PairingWindow> pairing, bool watchOnly) {
  co_await asio::this_coro::throw_if_cancelled(false);
  auto c = chooseRelay(pairing);
  if (c.off.empty()) {
    if (auto ssl = base::LoadOpenSSL(); !ssl) c.off = ssl.error().Message();
  }
  if (!c.off.empty()) co_return co_await mux::errorFrame(sock, "relay_off", "relay off: " + c.off);
  auto state = mux::StateDir();
  if (!state) co_return co_await mux::errorFrame(sock, "internal", state.error().Message());
  auto id = relay::LoadOrCreateIdentity(*state);
  if (!id) co_return co_await mux::errorFrame(sock, "internal", id.error().Context("identity").Message());
  co_await relay::ServePairing(ctx, sock, std::move(pairing), std::move(*id), relay::PageURL(c.baseURL),
                               *state, relay::PairLifetime, watchOnly);
}

// The pusher of the daemon's attention to phones whose page is closed; null without a state directory.
// VORN_PUSH_INTERVAL_MS shortens the interval between two pushes of a tab, for tests.
std::shared_ptr<relay::Pusher> makePusher(asio::io_context& io) {
  auto state = mux::StateDir();
  if (!state) return nullptr;
  auto cancel = std::make_shared<http::Cancel>();
  auto post = [cancel](const std::string& url, const std::string& bearer,
                       const std::string& body) -> base::Result<int> {
    auto r = http::Client(std::chrono::seconds(15), cancel.get()).Post(url, "application/json", body, bearer);
    if (!r) return base::Fail(r.error());
    return r->Status;
  };
  auto pusher = std::make_shared<relay::Pusher>(io.get_executor(), *state, std::move(post),
                                                [](const std::string& line) { ui::Infof("{}", line); });
  pusher->OnStop([cancel] { cancel->Now(); });
  if (const char* v = std::getenv("VORN_PUSH_INTERVAL_MS"); v != nullptr && *v != '\0') {
    char* end = nullptr;
    long ms = std::strtol(v, &end, 10);
    if (*end == '\0' && ms >= 0) pusher->Interval = std::chrono::milliseconds(ms);
  }
  return pusher;
}

}  // namespace

base::Result<void> serveDaemon(const base::Context& ctx) {
  auto listener = mux::Listen();  // its lock stays held until we return
  // A failure reaches the starter when we exit, after main has written it to the log.
  if (!listener) return base::Fail(listener.error());
  tellStarter();
  mux::pty::RaiseFileLimit();
  ui::Infof("vorn daemon listening on {}", listener->Address);
  PutOwnDirOnPath();  // before any tab starts: each inherits the daemon's environment

  asio::io_context io;
  mux::Daemon::Listener acceptor(io);
  boost::system::error_code ec;
  acceptor.assign(asio::local::stream_protocol(), listener->Socket.Get(), ec);
  if (ec) return base::Fail(base::Error::FromErrno(ec.value(), "listen"));
  listener->Socket.Release();  // the acceptor owns it now
  auto daemon = mux::NewDaemon(std::move(acceptor));
  // Read at each automatic name, so a changed setting names the next tab; one made unusable since
  // keeps the default (the front end reports it).
  daemon->AutoNamePrefix = [] { return ConfiguredSessionPrefix().value_or("morrow"); };
  // Unreadable settings leave the defaults: the daemon serves either way.
  if (auto cfg = config::Load()) {
    daemon->QuietAfter = std::chrono::seconds(cfg->Behavior.AttentionQuietSeconds);
    daemon->EndedKeep = std::chrono::seconds(cfg->Behavior.EndedTabSeconds);
  }

  // The first SIGINT or SIGTERM stops the daemon through its context.
  auto served = ctx.WithCancel();
  asio::signal_set signals(io, SIGINT, SIGTERM);
  signals.async_wait([served](const boost::system::error_code& ec, int) {
    if (!ec) served.Cancel();
  });
  auto pairing = std::make_shared<relay::PairingWindow>(io.get_executor());
  daemon->ExtraRoles["pair"] = [pairing](base::Context ctx, asio::local::stream_protocol::socket& sock,
                                         mux::Hello h) {
    return servePair(std::move(ctx), sock, pairing, h.WatchOnly);
  };
  auto pusher = makePusher(io);
  if (pusher) pusher->Start(served, daemon);
  startRelay(io.get_executor(), served, daemon, pairing, pusher);
  base::Result<void> result;
  asio::co_spawn(
      io, [&]() -> asio::awaitable<void> { result = co_await daemon->Serve(served); },
      [&](std::exception_ptr) {
        // The daemon's sessions end with it: their shells are killed, not left without a terminal owner.
        for (const auto& s : daemon->Sessions()) daemon->RemoveSession(s.ID);
        io.stop();
      });
  io.run();
  if (pusher) pusher->Stop();
  return result;
}

}  // namespace vorn::cli
