// vorn-server: sign-in, versions and updates, and the relay, in one process on one event loop.

#include <sys/resource.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <ctime>

#include <boost/asio/detached.hpp>
#include <boost/asio/signal_set.hpp>
#include <fmt/format.h>

#include "base/openssl.hpp"
#include "base/url.hpp"
#include "server/http.hpp"
#include "server/mail.hpp"
#include "server/options.hpp"
#include "server/redis.hpp"
#include "server/redis_bus.hpp"
#include "server/relay.hpp"
#include "server/releases.hpp"
#include "server/signin.hpp"
#include "server/static_files.hpp"
#include "server/tokens.hpp"

namespace vorn::server {
namespace {

using tcp = asio::ip::tcp;

base::Result<tcp::endpoint> parseListen(const std::string& listen) {
  auto colon = listen.rfind(':');
  if (colon == std::string::npos) return base::Fail(fmt::format("--listen {}: want host:port", listen));
  std::string host = listen.substr(0, colon), port = listen.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (host.empty()) host = "0.0.0.0";
  if (host == "localhost") host = "127.0.0.1";
  boost::system::error_code ec;
  auto addr = asio::ip::make_address(host, ec);
  if (ec) return base::Fail(fmt::format("--listen {}: not an IP address", listen));
  char* end = nullptr;
  long p = std::strtol(port.c_str(), &end, 10);
  if (port.empty() || *end != '\0' || p < 0 || p > 65535)
    return base::Fail(fmt::format("--listen {}: bad port", listen));
  return tcp::endpoint(addr, static_cast<unsigned short>(p));
}

// The host for the mail's sender domain: an IPv6 address stays in brackets, as a domain literal.
std::string mailDomainOf(const std::string& url) {
  auto host = base::HostOf(url);
  return host.find(':') == std::string::npos ? host : "[" + host + "]";
}

int revoke(const Options& o) {
  if (o.Args.size() != 2) {
    std::fputs("usage: vorn-server revoke [--state-dir DIR] <email|user id>\n", stderr);
    return 2;
  }
  auto secrets = LoadOrCreateSecrets(o.SecretsFile);
  if (!secrets) {
    fmt::print(stderr, "vorn-server: {}\n", secrets.error().Message());
    return 1;
  }
  Tokens tokens(*secrets, o.StateDir + "/revoked");
  std::string who = o.Args[1];
  std::string id = who.find('@') != std::string::npos ? tokens.UserID(who) : who;
  if (auto r = Revoke(o.StateDir + "/revoked", id, std::time(nullptr)); !r) {
    fmt::print(stderr, "vorn-server: {}\n", r.error().Message());
    return 1;
  }
  fmt::print(stderr, "revoked every token issued so far to user {}\n", id);
  return 0;
}

// Raises the soft descriptor limit to the hard one, since every connection holds a descriptor, and
// returns how many connections fit under it beside the service's own files.
std::size_t raiseFileLimit(std::size_t wanted) {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) return wanted;
  if (lim.rlim_cur < lim.rlim_max) {
    rlimit raised = lim;
    raised.rlim_cur = lim.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) lim = raised;
  }
  if (lim.rlim_cur == RLIM_INFINITY) return wanted;
  // Kept for the listener, logs, release files being sent, Redis and mail connections.
  constexpr rlim_t reserve = 64;
  auto room = lim.rlim_cur > 2 * reserve ? lim.rlim_cur - reserve : lim.rlim_cur / 2;
  return std::min<std::size_t>(wanted, static_cast<std::size_t>(room));
}

int run(const Options& o) {
  if (auto ssl = base::LoadOpenSSL(); !ssl) {
    fmt::print(stderr, "vorn-server: {}\n", ssl.error().Message());
    return 1;
  }
  auto ep = parseListen(o.Listen);
  if (!ep) {
    fmt::print(stderr, "vorn-server: {}\n", ep.error().Message());
    return 1;
  }
  const bool service = o.Serve != "page", page = o.Serve != "service";
  auto secrets = service ? LoadOrCreateSecrets(o.SecretsFile) : base::Result<Secrets>(Secrets{});
  if (!secrets) {
    fmt::print(stderr, "vorn-server: {}\n", secrets.error().Message());
    return 1;
  }

  asio::io_context io(1);

  tcp::acceptor acceptor(io);
  boost::system::error_code ec;
  acceptor.open(ep->protocol(), ec);
  if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acceptor.bind(*ep, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    fmt::print(stderr, "vorn-server: listen on {}: {}\n", o.Listen, ec.message());
    return 1;
  }
  auto bound = acceptor.local_endpoint(ec);
  std::string scheme = o.TLSCert.empty() ? "http" : "https";
  std::string host =
      bound.address().is_v6() ? "[" + bound.address().to_string() + "]" : bound.address().to_string();
  std::string publicURL =
      o.PublicURL.empty() ? fmt::format("{}://{}:{}", scheme, host, bound.port()) : o.PublicURL;
  auto router = std::make_shared<Router>();
  std::shared_ptr<Mailer> mail;
  std::shared_ptr<Hub> hub;
  std::shared_ptr<Redis> redis;
  if (service && !o.Redis.URL.empty()) {
    auto addr = ParseRedisURL(o.Redis.URL);
    if (!addr) {
      fmt::print(stderr, "vorn-server: {}\n", addr.error().Message());
      return 1;
    }
    redis = std::make_shared<Redis>(io.get_executor(), *addr, o.Redis.Password);
  }
  if (service) {
    auto mailer = NewMailer(o.Mail, mailDomainOf(publicURL), io.get_executor());
    if (!mailer) {
      fmt::print(stderr, "vorn-server: {}\n", mailer.error().Message());
      return 1;
    }
    mail = std::move(*mailer);
    // A setting that cannot work stops the start here, naming it, rather than failing every sign-in;
    // a server out of reach may come back, so that only warns.
    if (o.Mail.Delivery == "smtp") {
      if (auto check = CheckMailServer(o.Mail); !check && check.error().Is(ErrMailSettings)) {
        fmt::print(stderr, "vorn-server: mail server {}: {}\n", base::RedactedURL(o.Mail.URL),
                   check.error().Message());
        return 1;
      } else if (!check) {
        Logf(fmt::format(
            "WARNING: mail server {} cannot be reached ({}): sign-in codes cannot be mailed until it can",
            base::RedactedURL(o.Mail.URL), check.error().Message()));
      } else {
        Logf(fmt::format("mail server {} accepts the settings", base::RedactedURL(o.Mail.URL)));
      }
    }
    auto tokens = std::make_shared<const Tokens>(*secrets, o.StateDir + "/revoked");
    std::vector<std::string> origins;
    if (auto own = ServiceOrigins(publicURL)) origins.push_back(own->first);
    if (!o.PageOrigin.empty()) origins.push_back(o.PageOrigin);
    auto signin = std::make_shared<SignIn>(tokens, mail, secrets->CodeKey, o, std::move(origins));
    if (redis) signin->UseRedis(redis);
    if (!o.PageOrigin.empty()) AddSignInForPage(*router, signin, o.PageOrigin);
    signin->AddRoutes(*router);
    Releases(o.ReleasesDir, publicURL).AddRoutes(*router);
    RelayOptions ro;
    ro.PingInterval = o.PingInterval;
    ro.PhoneQueueBytes = o.PhoneQueueBytes;
    hub = std::make_shared<Hub>(tokens, ro);
    hub->AddRoutes(*router);
    if (redis) {
      auto bus = std::make_shared<RedisBus>(redis);
      hub->SetBus(bus);
      bus->Start();
    }
  }
  if (page) AddPageRoutes(*router, PageSettings{o.PageService});

  ServeOptions so;
  so.ReadTimeout = o.ReadTimeout;
  so.FirstRequestTimeout = o.FirstRequestTimeout;
  so.MaxConnections = raiseFileLimit(o.MaxConnections);
  so.MaxConnectionsPerClient = o.MaxConnectionsPerClient;
  std::vector<CIDR> proxies;
  for (const auto& p : o.TrustedProxies)
    if (auto c = ParseCIDR(p)) proxies.push_back(*c);
  so.Trusted = TrustedProxies(std::move(proxies));
  if (so.MaxConnections < o.MaxConnections)
    Logf(fmt::format("the descriptor limit allows {} connections at once", so.MaxConnections));
  so.TLSCert = o.TLSCert;
  so.TLSKey = o.TLSKey;
  auto server = HTTPServer::New(std::move(acceptor), router, so);
  if (!server) {
    fmt::print(stderr, "vorn-server: {}\n", server.error().Message());
    return 1;
  }
  Logf(fmt::format("vorn-server listening on {}://{}:{} (public URL {})", scheme, host, bound.port(),
                   publicURL));
  if (service && o.ReleasesDir.empty()) Logf("no releases directory: /version answers 404 (--releases-dir)");
  if (!page) Logf("the phone page is not served here (--serve service)");
  if (!service) Logf(fmt::format("serving the phone page only, for the service at {}", o.PageService));

  base::Context ctx;
  asio::signal_set signals(io, SIGTERM, SIGINT);
  signals.async_wait([&](const boost::system::error_code& err, int sig) {
    if (err) return;
    Logf(fmt::format("signal {}: closing relay connections and stopping", sig));
    (*server)->Stop();
    if (redis) redis->Stop();
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          if (hub) co_await hub->Shutdown();
          ctx.Cancel();
          io.stop();
        },
        asio::detached);
  });
  ctx.Spawn(io.get_executor(), (*server)->Serve(ctx));
  io.run();
  if (mail) mail->Stop();
  Logf("stopped");
  return 0;
}

}  // namespace
}  // namespace vorn::server

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  auto o = vorn::server::ParseOptions(argc, argv);
  if (!o) {
    fmt::print(stderr, "vorn-server: {}\n", o.error().Message());
    return 2;
  }
  if (o->Version) {
    fmt::print("vorn-server version {}\n", VORN_VERSION);
    return 0;
  }
  if (o->Help || (!o->Args.empty() && o->Args[0] == "help")) {
    std::fputs(vorn::server::HelpText, stdout);
    return 0;
  }
  if (!o->Args.empty() && o->Args[0] == "revoke") return vorn::server::revoke(*o);
  if (!o->Args.empty()) {
    fmt::print(stderr, "vorn-server: unknown command \"{}\" (see vorn-server --help)\n", o->Args[0]);
    return 2;
  }
  return vorn::server::run(*o);
}
