#include "fuzz/server_routes.hpp"

#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include "base/openssl.hpp"
#include "fuzz/server_keys.hpp"
#include "server/address.hpp"
#include "server/mail.hpp"
#include "server/options.hpp"
#include "server/push.hpp"
#include "server/relay.hpp"
#include "server/releases.hpp"
#include "server/signin.hpp"
#include "server/tokens.hpp"

namespace vorn::fuzz {
namespace {

// Takes every code; the sign-in that follows with a guessed code then reaches its checks.
class NoMail : public server::Mailer {
 public:
  asio::awaitable<base::Result<void>> SendCode(std::string, std::string) override {
    co_return base::Result<void>{};
  }
};

server::Options options() {
  server::Options o;
  o.ReadTimeout = std::chrono::seconds(2);
  // Limits that let most requests through, kept over a short window so their tables stay small.
  o.RequestsPerClient = 1 << 20;
  o.RequestsPerNetwork = 1 << 20;
  o.RateWindow = std::chrono::seconds(1);
  return o;
}

ServerSetup* make() {
  if (!base::LoadOpenSSL()) std::abort();
  auto* s = new ServerSetup;
  s->Dir = MakeScratchDir();
  std::filesystem::create_directories(s->Dir + "/releases");
  std::ofstream(s->Dir + "/releases/version") << "1.2.3\n";
  std::ofstream(s->Dir + "/releases/vorn-linux-x86_64") << "binary";
  std::ofstream(s->Dir + "/releases/vorn-linux-x86_64.sha256") << std::string(64, 'a') << "\n";
  s->Tokens = std::make_shared<const server::Tokens>(FixedSecrets(), s->Dir + "/revoked");
  s->Serve.ReadTimeout = options().ReadTimeout;
  // The connections come from 127.0.0.1: trusted, so their forwarding headers are read too.
  s->Serve.Trusted = server::TrustedProxies({*server::ParseCIDR("127.0.0.0/8")});
  std::atexit([] {
    std::error_code ec;
    std::filesystem::remove_all(Setup().Dir, ec);
  });
  return s;
}

}  // namespace

const ServerSetup& Setup() {
  static auto* s = make();  // never destroyed: connections may still use it at exit
  return *s;
}

std::shared_ptr<const server::Router> NewRouter() {
  const auto& s = Setup();
  auto router = std::make_shared<server::Router>();
  auto signin = std::make_shared<server::SignIn>(s.Tokens, std::make_shared<NoMail>(), FixedSecrets().CodeKey,
                                                 options());
  signin->AddRoutes(*router);
  server::Releases(s.Dir + "/releases", "http://127.0.0.1").AddRoutes(*router);
  // Pushes go to 127.0.0.1 only, where nothing listens on the seeds' port: refused at once.
  static const auto vapid = *server::VAPIDKey::Derive(server::VAPIDSeed(FixedSecrets()));
  server::PushSettings push;
  push.AllowHTTPLoopback = true;
  push.Timeout = std::chrono::seconds(2);
  std::make_shared<server::Push>(s.Tokens, vapid, server::PushGrantKey(FixedSecrets()), push,
                                 "mailto:fuzz@example.org")
      ->AddRoutes(*router, "https://page.example");
  auto hub = std::make_shared<server::Hub>(s.Tokens, server::RelayOptions{});
  hub->AddRoutes(*router);
  return router;
}

}  // namespace vorn::fuzz
