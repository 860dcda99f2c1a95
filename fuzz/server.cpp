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
#include "fuzz/exchange.hpp"
#include "fuzz/server_keys.hpp"
#include "server/http.hpp"
#include "server/mail.hpp"
#include "server/options.hpp"
#include "server/relay.hpp"
#include "server/releases.hpp"
#include "server/signin.hpp"
#include "server/tokens.hpp"

namespace vorn::fuzz {
namespace {

// Takes every code; the sign-in that follows with a guessed code then reaches its checks.
class NoMail : public server::Mailer {
 public:
  asio::awaitable<base::Result<void>> SendCode(std::string, std::string) override { co_return base::Result<void>{}; }
};

// One server for the life of the process, on 127.0.0.1 with a port of its own: sign-in, releases (a
// small published directory) and the relay, as vorn-server routes them.
struct Server {
  std::string dir = MakeScratchDir();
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
    auto tokens = std::make_shared<const server::Tokens>(FixedSecrets(), dir + "/revoked");
    auto router = std::make_shared<server::Router>();
    auto signin = std::make_shared<server::SignIn>(tokens, std::make_shared<NoMail>(), FixedSecrets().CodeKey, o);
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

// A new connection to the server, through which data goes as Exchange sends it.
void converseTCP(std::uint16_t port, base::ByteView data) {
  base::UniqueFd fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd.Get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 && errno != EINPROGRESS) std::abort();
  Exchange(fd.Get(), data);
}

}  // namespace

void ServerHTTP(base::ByteView data) { converseTCP(Server::instance().port, data); }

}  // namespace vorn::fuzz
