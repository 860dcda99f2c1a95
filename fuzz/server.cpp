// Entries for vorn-server's parsers of outside input (see entries.hpp).

#include <netinet/in.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include "base/asio.hpp"
#include "base/context.hpp"
#include "base/openssl.hpp"
#include "base/unique_fd.hpp"
#include "fuzz/entries.hpp"
#include "server/http.hpp"
#include "server/mail.hpp"
#include "server/options.hpp"
#include "server/relay.hpp"
#include "server/releases.hpp"
#include "server/signin.hpp"
#include "server/tokens.hpp"

namespace vorn::fuzz {
namespace {

// Fixed keys, so the seeds can carry tokens that pass the signature check.
server::Secrets fixedSecrets() {
  server::Secrets s;
  s.TokenKey.fill(0x11);
  s.CodeKey.fill(0x22);
  s.UserKey.fill(0x33);
  return s;
}

// Takes every code; the sign-in that follows with a guessed code then reaches its checks.
class NoMail : public server::Mailer {
 public:
  asio::awaitable<base::Result<void>> SendCode(std::string, std::string) override { co_return base::Result<void>{}; }
};

std::string makeDir() {
  char tmpl[] = "/tmp/vfs.XXXXXX";
  if (!mkdtemp(tmpl)) std::abort();
  return tmpl;
}

// One server for the life of the process, on 127.0.0.1 with a port of its own: sign-in, releases (a
// small published directory) and the relay, as vorn-server routes them.
struct Server {
  std::string dir = makeDir();
  base::Context ctx;
  asio::io_context io{1};
  std::uint16_t port = 0;
  std::shared_ptr<server::HTTPServer> http;
  std::thread loop;

  Server() {
    if (!base::LoadOpenSSL()) std::abort();
    std::filesystem::create_directories(dir + "/releases");
    std::ofstream(dir + "/releases/version") << "1.2.3\n";
    std::ofstream(dir + "/releases/vorn-linux-x86_64") << "binary";
    std::ofstream(dir + "/releases/vorn-linux-x86_64.sha256") << std::string(64, 'a') << "\n";
    asio::ip::tcp::acceptor acceptor(io, asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    port = acceptor.local_endpoint().port();
    server::Options o;
    o.ReadTimeout = std::chrono::seconds(2);
    // Limits that let most requests through, kept over a short window so their tables stay small.
    o.RequestsPerClient = 1 << 20;
    o.RateWindow = std::chrono::seconds(1);
    auto tokens = std::make_shared<const server::Tokens>(fixedSecrets(), dir + "/revoked");
    auto router = std::make_shared<server::Router>();
    auto signin = std::make_shared<server::SignIn>(tokens, std::make_shared<NoMail>(), fixedSecrets().CodeKey, o);
    signin->AddRoutes(*router);
    server::Releases(dir + "/releases", "http://127.0.0.1").AddRoutes(*router);
    auto hub = std::make_shared<server::Hub>(tokens, server::RelayOptions{});
    hub->AddRoutes(*router);
    server::ServeOptions so;
    so.ReadTimeout = o.ReadTimeout;
    auto s = server::HTTPServer::New(std::move(acceptor), router, so);
    if (!s) std::abort();
    http = *s;
    ctx.Spawn(io.get_executor(), http->Serve(ctx));
    loop = std::thread([this] {
      auto work = asio::make_work_guard(io);
      io.run();
    });
    std::atexit([] {
      auto& s = instance();
      s.ctx.Cancel();
      s.io.stop();
      s.loop.join();
      std::error_code ec;
      std::filesystem::remove_all(s.dir, ec);
    });
  }
  static Server& instance() {
    static auto* s = new Server;  // stopped at exit, never destroyed: its connections may still be open
    return *s;
  }
};

// Sends data on a new connection and reads until the server closes, the sending half closed once
// sent; bounded in time.
void converseTCP(std::uint16_t port, base::ByteView data) {
  base::UniqueFd fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd.Get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 && errno != EINPROGRESS) std::abort();
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
  bool halfClosed = false;
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd p{fd.Get(), static_cast<short>(POLLIN | (data.empty() ? 0 : POLLOUT)), 0};
    if (poll(&p, 1, 100) <= 0) continue;
    if (p.revents & (POLLIN | POLLHUP | POLLERR)) {
      char buf[65536];
      auto n = read(fd.Get(), buf, sizeof buf);
      if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) return;
    }
    if (!data.empty() && (p.revents & POLLOUT)) {
      auto n = send(fd.Get(), data.data(), data.size(), MSG_NOSIGNAL);
      if (n < 0 && errno != EAGAIN && errno != EINTR) return;  // the server closed first
      if (n > 0) data = data.subspan(static_cast<std::size_t>(n));
    }
    if (data.empty() && !halfClosed) {
      shutdown(fd.Get(), SHUT_WR);
      halfClosed = true;
    }
  }
}

}  // namespace

void ServerHTTP(base::ByteView data) { converseTCP(Server::instance().port, data); }

void ServerToken(base::ByteView data) {
  static const std::string dir = [] {
    auto d = makeDir();
    std::atexit([] {
      std::error_code ec;
      std::filesystem::remove_all(dir, ec);
    });
    return d;
  }();
  static const bool ssl = static_cast<bool>(base::LoadOpenSSL());
  if (!ssl || data.empty()) return;
  const std::time_t now = 1700000000;
  server::Tokens tokens(fixedSecrets(), dir + "/revoked");
  auto mode = data[0] % 3;
  auto rest = base::AsText(data.subspan(1));
  if (mode == 0) {
    (void)tokens.Verify(rest, now);
  } else if (mode == 1) {
    // A well signed token around whatever header and claims follow, split at the first newline.
    auto nl = rest.find('\n');
    auto header = rest.substr(0, nl);
    auto claims = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
    std::string signing = server::Base64URL(base::AsBytes(header)) + "." + server::Base64URL(base::AsBytes(claims));
    auto mac = server::HMAC256(fixedSecrets().TokenKey, base::AsBytes(signing));
    (void)tokens.Verify(signing + "." + server::Base64URL(mac), now);
  } else {
    // The revocation file as written, then a good token checked against it.
    std::ofstream(dir + "/revoked", std::ios::binary | std::ios::trunc) << rest;
    auto jwt = tokens.Issue(tokens.UserID("a@example.com"), server::RoleAgent, now - 10);
    (void)tokens.Verify(jwt, now);
    std::filesystem::remove(dir + "/revoked");
  }
}

}  // namespace vorn::fuzz
