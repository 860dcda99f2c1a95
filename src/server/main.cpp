// vorn-server: sign-in, versions and updates, and the relay, in one process on one event loop.

#include <sys/resource.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <ctime>
#include <expected>

#include <boost/asio/signal_set.hpp>
#include <fmt/format.h>

#include "base/files.hpp"
#include "base/openssl.hpp"
#include "base/url.hpp"
#include "server/http.hpp"
#include "server/mail.hpp"
#include "server/options.hpp"
#include "server/push.hpp"
#include "server/redis.hpp"
#include "server/redis_bus.hpp"
#include "server/relay.hpp"
#include "server/releases.hpp"
#include "server/revocations.hpp"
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
  // For an empty port strtol leaves end on the terminating zero, as it does after a good number,
  // so emptiness needs its own test. Port 0 passes: the system then picks a free port, which run
  // reads back from the socket.
  if (port.empty() || *end != '\0' || p < 0 || p > 65535)
    return base::Fail(fmt::format("--listen {}: bad port", listen));
  return tcp::endpoint(addr, static_cast<unsigned short>(p));
}

// The host for the mail's sender domain: an IPv6 address stays in brackets, as a domain literal.
std::string mailDomainOf(const std::string& url) {
  auto host = base::HostOf(url);
  return host.find(':') == std::string::npos ? host : "[" + host + "]";
}

// Why the process ends early: main prints the error, once, and exits with the status.
struct Failure {
  base::Error Err;
  // 2 stands for a start that was asked for wrongly (options that ParseOptions refuses, an unknown
  // command, revoke without its one argument), 1 for a failure afterwards.
  int Status = 1;
};
using Outcome = std::expected<void, Failure>;

std::unexpected<Failure> fail(base::Error err, int status = 1) {
  return std::unexpected(Failure{std::move(err), status});
}

// A usage line is printed as it is, without the program's name before it.
inline const base::Error ErrUsage{"usage"};

// Publishes payload on channel, puts the outcome in *result and calls done.
asio::awaitable<void> publish(std::shared_ptr<Redis> redis, std::string channel, std::string payload,
                              base::Result<void>* result, std::function<void()> done) {
  std::vector<std::string> cmd{"PUBLISH", std::move(channel), std::move(payload)};
  auto r = co_await redis->Command(std::move(cmd));
  *result = r ? base::Result<void>{} : base::Result<void>(base::Fail(r.error()));
  // Has to come after *result is set: in announceRevocation done stops the loop, and the result is
  // read right after that.
  done();
}

// Tells the nodes joined through Redis of a revocation, so that each ends the user's open relay links
// now; a node that misses it still refuses the tokens once its own list has the revocation.
base::Result<void> announceRevocation(const Options& o, const std::string& userID, std::time_t at) {
  auto addr = ParseRedisURL(o.Redis.URL);
  if (!addr) return base::Fail(addr.error());
  // The revoke command runs in its own process without the service, so it needs a loop of its own,
  // which lives just for this one message.
  asio::io_context io(1);
  base::Context ctx;
  auto redis = std::make_shared<Redis>(io.get_executor(), *addr, o.Redis.Password);
  // Stands as the answer when the time limit stops the loop before publish has written another
  // one.
  base::Result<void> result = base::Fail("no answer within 5 s");
  auto finish = [&] {
    ctx.Cancel();
    io.stop();
  };
  std::string payload = fmt::format("{} {}", userID, static_cast<std::int64_t>(at));
  // Set before Start, so that the connection cannot come up unnoticed. The lambda takes redis by
  // reference: a copy of the shared pointer, stored inside the object it points to, would keep
  // that object alive for good.
  redis->OnUp = [&] {
    ctx.Spawn(io.get_executor(), publish(redis, RevocationChannel, payload, &result, finish));
  };
  asio::steady_timer limit(io, std::chrono::seconds(5));
  // A wait that is cancelled reports an error code and must not end the loop; only a limit that
  // really ran out does.
  limit.async_wait([&](const boost::system::error_code& ec) {
    if (!ec) finish();
  });
  redis->Start(ctx);
  io.run();
  ctx.Cancel();
  return result;
}

// Writes the revocation to this machine's list first and then, if Redis is configured, tells the
// other nodes. An argument with an @ is taken as an email and turned into the user id; one without
// is used as the id unchanged, with no check that such a user exists.
Outcome revoke(const Options& o) {
  if (o.Args.size() != 2)
    return fail(ErrUsage.Wrap("usage: vorn-server revoke [--state-dir DIR] <email|user id>"), 2);
  auto secrets = LoadOrCreateSecrets(o.SecretsFile);
  if (!secrets) return fail(secrets.error());
  Tokens tokens(*secrets, o.StateDir + "/revoked");
  std::string who = o.Args[1];
  std::string id = who.find('@') != std::string::npos ? tokens.UserID(who) : who;
  // Taken once, so that the list and the message to the other nodes carry the same moment.
  auto at = std::time(nullptr);
  // From here on the revocation stands on this node. If Redis fails afterwards the command still
  // exits with status 1, but the entry in the list is not taken back.
  if (auto r = Revoke(o.StateDir + "/revoked", id, at); !r) return fail(r.error());
  fmt::print(stderr, "revoked every token issued so far to user {}\n", id);
  if (o.Redis.URL.empty()) return {};
  if (auto told = announceRevocation(o, id, at); !told)
    return fail(told.error().Context("could not tell the other nodes through redis"));
  fmt::print(stderr, "told the nodes joined through redis: their relay links of that user end now\n");
  return {};
}

// Ends ctx, and with it every task of the service, at the first SIGTERM or SIGINT.
asio::awaitable<void> cancelOnSignal(base::Context ctx) {
  // The set lives in this coroutine and goes when it returns. Asio then restores the default
  // handling, so a second signal during a slow shutdown ends the process at once.
  asio::signal_set signals(co_await asio::this_coro::executor, SIGTERM, SIGINT);
  auto [ec, sig] = co_await signals.async_wait(base::nothrow);
  if (ec) co_return;
  Logf(fmt::format("signal {}: closing relay connections and stopping", sig));
  ctx.Cancel();
}

// Raises the soft descriptor limit to the hard one, since every connection holds a descriptor, and
// returns how many connections fit under it beside the service's own files.
std::size_t raiseFileLimit(std::size_t wanted) {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) return wanted;
  // If raising fails, lim keeps the old soft limit and the sum below is done with that one.
  if (lim.rlim_cur < lim.rlim_max) {
    rlimit raised = lim;
    raised.rlim_cur = lim.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) lim = raised;
  }
  if (lim.rlim_cur == RLIM_INFINITY) return wanted;
  // Kept for the listener, logs, release files being sent, Redis and mail connections.
  constexpr rlim_t reserve = 64;
  // A limit of 1024 leaves 960 connections. At 128 or less, taking off the full reserve would
  // leave little or nothing, so half is used: 100 gives 50. The two rules meet at 128, where both
  // give 64.
  auto room = lim.rlim_cur > 2 * reserve ? lim.rlim_cur - reserve : lim.rlim_cur / 2;
  return std::min<std::size_t>(wanted, static_cast<std::size_t>(room));
}

// Builds the whole service before the loop starts: socket first, then routes, then the HTTP server
// that takes both over. Until io.run() nothing queued on the loop executes, so blocking calls such
// as the mail check hold up no client's request, and a failure on the way simply returns.
Outcome run(const Options& o) {
  if (auto ssl = base::LoadOpenSSL(); !ssl) return fail(ssl.error());
  auto ep = parseListen(o.Listen);
  if (!ep) return fail(ep.error());
  const bool service = o.Serve != "page", page = o.Serve != "service";
  // A page-only server neither reads nor creates the secrets file. Later uses of secrets therefore
  // have to stay under if (service).
  auto secrets = service ? LoadOrCreateSecrets(o.SecretsFile) : base::Result<Secrets>(Secrets{});
  if (!secrets) return fail(secrets.error());

  asio::io_context io(1);
  base::Context ctx;

  // Each step runs only if the one before it worked, so ec names the first failure. The socket
  // listens from here on, well before Serve runs: clients that connect meanwhile wait in the
  // system's backlog.
  tcp::acceptor acceptor(io);
  boost::system::error_code ec;
  acceptor.open(ep->protocol(), ec);
  if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acceptor.bind(*ep, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return fail(base::Error(fmt::format("listen on {}: {}", o.Listen, ec.message())));
  // Asked of the socket rather than taken from ep, because with port 0 only the socket knows the
  // real port. The default public URL and the log line use it.
  auto bound = acceptor.local_endpoint(ec);
  std::string scheme = o.TLSCert.empty() ? "http" : "https";
  std::string host =
      bound.address().is_v6() ? "[" + bound.address().to_string() + "]" : bound.address().to_string();
  std::string publicURL =
      o.PublicURL.empty() ? fmt::format("{}://{}:{}", scheme, host, bound.port()) : o.PublicURL;
  auto router = std::make_shared<Router>();
  // Null unless this node serves the service and has a Redis URL, hence the tests below. Sign-in,
  // push and the relay bus share this one client.
  std::shared_ptr<Redis> redis;
  // Declared out here so that the watch outlives the block that opens it and lasts until the loop
  // has ended.
  std::shared_ptr<RevocationWatch> watch;
  std::string vapidPublicKey;
  if (service && !o.Redis.URL.empty()) {
    auto addr = ParseRedisURL(o.Redis.URL);
    if (!addr) return fail(addr.error());
    redis = std::make_shared<Redis>(io.get_executor(), *addr, o.Redis.Password);
  }
  if (service) {
    auto mail = NewMailer(o.Mail, mailDomainOf(publicURL), io.get_executor());
    if (!mail) return fail(mail.error());
    // A setting that cannot work stops the start here, naming it, rather than failing every sign-in;
    // a server out of reach may come back, so that only warns.
    if (o.Mail.Delivery == "smtp") {
      if (auto check = CheckMailServer(o.Mail); !check && check.error().Is(ErrMailSettings)) {
        return fail(check.error().Context(fmt::format("mail server {}", base::RedactedURL(o.Mail.URL))));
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
    // The origins handed to sign-in: the service's own, taken from the public URL, and the
    // separately hosted page's when one is set.
    if (auto own = ServiceOrigins(publicURL)) origins.push_back(own->first);
    if (!o.PageOrigin.empty()) origins.push_back(o.PageOrigin);
    auto signin = std::make_shared<SignIn>(tokens, std::move(*mail), secrets->CodeKey, o, std::move(origins));
    if (redis) signin->UseRedis(redis);
    if (!o.PageOrigin.empty()) AddSignInForPage(*router, signin, o.PageOrigin);
    signin->AddRoutes(*router);
    // The Releases object ends with this statement, so a route it adds must carry its own copy of
    // what it needs.
    Releases(o.ReleasesDir, publicURL).AddRoutes(*router);
    // Derived from the secrets instead of being generated, so the key survives a restart and nodes
    // with the same secrets file share it. A browser's push subscription is bound to this public
    // key; changing the secrets or the derivation would orphan existing subscriptions.
    auto vapid = VAPIDKey::Derive(VAPIDSeed(*secrets));
    if (!vapid) return fail(vapid.error());
    vapidPublicKey = (*vapid)->PublicKeyText();
    std::string subject = o.Push.Subject.empty() ? DefaultPushSubject(publicURL) : o.Push.Subject;
    auto push = std::make_shared<Push>(tokens, *vapid, PushGrantKey(*secrets), o.Push, subject);
    if (redis) push->UseRedis(redis);
    push->AddRoutes(*router, o.PageOrigin);
    if (o.Push.AllowHTTPLoopback)
      Logf("WARNING: push endpoints on 127.0.0.1 are taken (push.allow_http_loopback): for tests only");
    RelayOptions ro;
    ro.PingInterval = o.PingInterval;
    ro.PhoneQueueBytes = o.PhoneQueueBytes;
    auto hub = std::make_shared<Hub>(tokens, ro);
    hub->AddRoutes(*router);
    hub->Start(io.get_executor(), ctx);
    // A revocation ends the user's open relay links too, not only their next sign-in.
    if (auto made = base::MakeDirs(o.StateDir, 0700); !made)
      return fail(made.error().Context("state directory"));
    // Needs the state directory made just above. The path must stay the one that revoke writes and
    // Tokens was given: this is how a revocation made by a separate process on this machine
    // reaches the hub of the running server.
    auto watching = RevocationWatch::Open(
        io.get_executor(), o.StateDir + "/revoked",
        [hub](const std::string& userID, std::int64_t at) { hub->Revoked(userID, at); });
    if (!watching) return fail(watching.error());
    watch = std::move(*watching);
    ctx.Spawn(io.get_executor(), watch->Run(ctx));
    if (redis) {
      auto bus = std::make_shared<RedisBus>(redis);
      // Setting the bus after hub->Start is early enough, since the loop is not running yet.
      hub->SetBus(bus);
      bus->Start(ctx);
    }
  }
  // Placed after the service block because the page is given the push key derived there.
  if (page) AddPageRoutes(*router, PageSettings{o.PageService, vapidPublicKey});

  ServeOptions so;
  so.ReadTimeout = o.ReadTimeout;
  so.FirstRequestTimeout = o.FirstRequestTimeout;
  so.MaxConnections = raiseFileLimit(o.MaxConnections);
  so.MaxConnectionsPerClient = o.MaxConnectionsPerClient;
  std::vector<CIDR> proxies;
  // Entries that do not parse are skipped without a word, which loses nothing: both sources of the
  // list, flag and config file, have refused bad ones already.
  for (const auto& p : o.TrustedProxies)
    if (auto c = ParseCIDR(p)) proxies.push_back(*c);
  so.Trusted = TrustedProxies(std::move(proxies));
  if (so.MaxConnections < o.MaxConnections)
    Logf(fmt::format("the descriptor limit allows {} connections at once", so.MaxConnections));
  so.TLSCert = o.TLSCert;
  so.TLSKey = o.TLSKey;
  // Takes the listening socket over; acceptor must not be used after this, which is why bound was
  // read earlier.
  auto server = HTTPServer::New(std::move(acceptor), router, so);
  if (!server) return fail(server.error());
  Logf(fmt::format("vorn-server listening on {}://{}:{} (public URL {})", scheme, host, bound.port(),
                   publicURL));
  if (service && o.ReleasesDir.empty()) Logf("no releases directory: /version answers 404 (--releases-dir)");
  if (!page) Logf("the phone page is not served here (--serve service)");
  if (!service) Logf(fmt::format("serving the phone page only, for the service at {}", o.PageService));

  ctx.Spawn(io.get_executor(), cancelOnSignal(ctx));
  ctx.Spawn(io.get_executor(), (*server)->Serve(ctx));
  io.run();  // until every task has ended with ctx
  Logf("stopped");
  return {};
}

// Options are parsed and checked in full before anything else, so a bad flag or config file fails
// with status 2 even next to --help or --version. If both of those are given, the version wins.
Outcome dispatch(int argc, char** argv) {
  auto o = ParseOptions(argc, argv);
  if (!o) return fail(o.error(), 2);
  if (o->Version) {
    fmt::print("vorn-server version {}\n", VORN_VERSION);
    return {};
  }
  if (o->Help || (!o->Args.empty() && o->Args[0] == "help")) {
    std::fputs(HelpText, stdout);
    return {};
  }
  if (!o->Args.empty() && o->Args[0] == "revoke") return revoke(*o);
  if (!o->Args.empty())
    return fail(base::Error(fmt::format("unknown command \"{}\" (see vorn-server --help)", o->Args[0])), 2);
  return run(*o);
}

}  // namespace
}  // namespace vorn::server

int main(int argc, char** argv) {
  // Without this, writing to a connection that the peer has closed would kill the process; now the
  // write returns an error instead.
  std::signal(SIGPIPE, SIG_IGN);
  auto done = vorn::server::dispatch(argc, argv);
  if (done) return 0;
  const auto& err = done.error().Err;
  if (err.Is(vorn::server::ErrUsage)) fmt::print(stderr, "{}\n", err.Message());
  else fmt::print(stderr, "vorn-server: {}\n", err.Message());
  return done.error().Status;
}
