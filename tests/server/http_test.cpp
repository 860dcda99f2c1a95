// The HTTP front: routing, limits, deadlines and the request log, against vorn-server as a process.

#include "server/http.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/quote.hpp"
#include "http/http.hpp"
#include "server/fixture.hpp"

namespace vorn::server {
namespace {

using namespace std::chrono_literals;
using testing::ServerProc;

// Just PATH and HOME are named, so what the commands below do rests on their arguments and not on
// settings from the shell that runs the tests.
testing::Env plainEnv() { return {{"PATH", "/usr/bin:/bin"}, {"HOME", "/tmp"}}; }

int portOf(const std::string& url) { return std::stoi(url.substr(url.rfind(':') + 1)); }

// A blocking connection to loopback for the tests that write raw bytes or none at all, which an
// HTTP client would not do. The caller closes the descriptor; -1 means the connect failed.
int dial(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return -1;
  return fd;
}

// Everything the server sends until it closes, or what came within the limit.
std::string readAll(int fd, std::chrono::seconds limit) {
  // SO_RCVTIMEO counts anew for each read, so the limit bounds the silence between two pieces and
  // not the whole call. A peer that keeps sending can hold the loop for longer.
  timeval tv{static_cast<time_t>(limit.count()), 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  std::string out;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    // 0 is the peer's close and -1 a timeout or an error. Both end the loop and the caller can't
    // tell them apart, which is why the deadline tests also measure the time.
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

TEST(HTTP, RoutesAndTheLogLineLeaveTheQueryOut) {
  ServerProc srv;
  http::Client c(10s);
  EXPECT_EQ(c.Get(srv.URL() + "/nowhere?token=sekrit")->Status, 404);
  EXPECT_EQ(c.Get(srv.URL() + "/auth/otp/request")->Status, 405);
  // The client may hold its answer before the line reaches the log file, so the test waits for the
  // line instead of reading the log once.
  EXPECT_TRUE(srv.WaitLog("GET /nowhere 404 "));
  EXPECT_TRUE(srv.WaitLog("GET /auth/otp/request 405 "));
  // Has to come after the two waits: a log still empty would pass this check without showing
  // anything.
  EXPECT_EQ(srv.Log().find("sekrit"), std::string::npos);
}

TEST(HTTP, OversizedBodiesAndHeadersAreRefused) {
  ServerProc srv;
  http::Client c(10s);
  // The address alone is 70 << 10 = 71,680 bytes, and the JSON around it is well formed, so the
  // size is what the 413 answers.
  auto big = c.Post(srv.URL() + "/auth/otp/request", "application/json",
                    R"({"email":")" + std::string(70 << 10, 'a') + R"(@x.io"})");
  ASSERT_TRUE(big);
  EXPECT_EQ(big->Status, 413);
  int fd = dial(portOf(srv.URL()));
  // One header value of 20 << 10 = 20,480 bytes, written on a raw socket so that it reaches the
  // server just as built here.
  std::string req = "GET /version HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(20 << 10, 'b') + "\r\n\r\n";
  (void)!::write(fd, req.data(), req.size());
  auto resp = readAll(fd, 10s);
  ::close(fd);
  EXPECT_TRUE(resp.starts_with("HTTP/1.1 431")) << resp.substr(0, 80);
}

TEST(HTTP, AClientThatStopsMidRequestIsCutOffAtTheReadDeadline) {
  ServerProc srv({"--read-timeout", "1"});
  int fd = dial(portOf(srv.URL()));
  ASSERT_GE(fd, 0);
  // Promises 100 bytes of body and sends 4, then goes quiet with the connection open. The server
  // is left waiting for the other 96.
  std::string part = "POST /auth/otp/request HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\n{\"em";
  (void)!::write(fd, part.data(), part.size());
  auto start = std::chrono::steady_clock::now();
  auto resp = readAll(fd, 20s);
  ::close(fd);
  // The cut comes without any answer. An empty string is also what readAll gives when its own 20 s
  // run out, so the time check after it is needed to tell the two apart.
  EXPECT_EQ(resp, "");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 15s);  // closed by the server, not by our limit
}

TEST(HTTP, ASilentConnectionIsClosedAtTheFirstRequestDeadline) {
  ServerProc srv({"--first-request-timeout", "1"});  // the read timeout stays 30 s
  int fd = dial(portOf(srv.URL()));
  ASSERT_GE(fd, 0);
  auto start = std::chrono::steady_clock::now();
  // Not one byte is sent, so what runs out here is the wait for a first request, set to 1 s above.
  EXPECT_EQ(readAll(fd, 25s), "");
  ::close(fd);
  // readAll would return the same empty string after its 25 s, so the bound of 20 s rules out our
  // own limit as well as the server's 30 s read timeout.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);  // well before the read timeout
  // A connection that asks at once is served as before, and plain HTTP carries no HSTS.
  auto r = testing::RawRequest("127.0.0.1", portOf(srv.URL()), "GET /config.json HTTP/1.1\r\nHost: x\r\n"
                                                               "Connection: close\r\n\r\n");
  EXPECT_EQ(r.Status, 200);
  EXPECT_EQ(r.Head.find("Strict-Transport-Security"), std::string::npos);
}

// More silent sockets from one address than the server has descriptors: the others are served at once.
TEST(HTTP, APileOfSilentSocketsFromOneAddressCostsTheOthersNothing) {
  // The test itself holds over a thousand sockets at once, and a common soft limit is 1024
  // descriptors. A process may raise its soft limit up to the hard one without privileges, hence
  // the min with rlim_max.
  rlimit lim{};
  ::getrlimit(RLIMIT_NOFILE, &lim);
  if (lim.rlim_cur < 1400) {
    rlimit raised{std::min<rlim_t>(lim.rlim_max, 1400), lim.rlim_max};
    ::setrlimit(RLIMIT_NOFILE, &raised);
  }
  // Both deadlines are 120 s so that they don't clear the silent sockets away while the test runs.
  // What is left to protect the server is the cap of 64 per client, far below the 512 descriptors
  // prlimit leaves it.
  ServerProc srv({"--first-request-timeout", "120", "--read-timeout", "120", "--max-connections-per-client", "64"},
                 "", {"/usr/bin/prlimit", "--nofile=512:512", "--"});
  int port = portOf(srv.URL());
  std::vector<int> silent;
  // 1100 connections are more than twice the server's 512 descriptors. A connect can succeed in
  // the kernel before the server has accepted or refused it, so sockets it turns away may be
  // counted here too.
  for (int i = 0; i < 1100; ++i) {
    int fd = testing::DialFrom("127.0.0.2", port);
    if (fd >= 0) silent.push_back(fd);
  }
  EXPECT_GT(silent.size(), 1000u);
  // The source address is the one thing that differs between the calls, so a different outcome
  // comes from the count kept per address.
  auto get = [&](const std::string& from) {
    return testing::RawRequest(from, port, "GET /config.json HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n",
                               20s);
  };
  EXPECT_EQ(get("127.0.0.1").Status, 200) << srv.Log();
  // Status 0 means that no answer came at all: a connection over the cap gets no HTTP error.
  EXPECT_EQ(get("127.0.0.2").Status, 0);  // that address is at its cap
  EXPECT_TRUE(srv.WaitLog("refusing connections"));
  // The server notices these closes in its own time, so the check that follows repeats its request
  // until it gets a 200.
  for (int fd : silent) ::close(fd);
  // Its places come back as its sockets close.
  EXPECT_TRUE(testing::WaitUntil([&] { return get("127.0.0.2").Status == 200; }, 20s));
}

TEST(HTTP, OnlyATrustedProxyNamesTheClient) {
  ServerProc srv({"--trusted-proxy", "127.0.0.1/32"}, "[signin]\nrequests_per_client = 1\n");
  int port = portOf(srv.URL());
  struct Case { const char* name; const char* from; std::string headers; int status; };
  const Case cases[] = {
      {"a client behind the proxy", "127.0.0.1", "X-Forwarded-For: 10.0.0.1\r\n", 200},
      {"the same client again", "127.0.0.1", "X-Forwarded-For: 10.0.0.1\r\n", 429},
      {"another client", "127.0.0.1", "X-Forwarded-For: 10.0.1.1\r\n", 200},
      {"a made-up first hop changes nothing", "127.0.0.1", "X-Forwarded-For: 10.9.9.9, 10.0.0.1\r\n", 429},
      {"Forwarded", "127.0.0.1", "Forwarded: for=10.0.2.1;proto=https\r\n", 200},
      {"Forwarded, the same client", "127.0.0.1", "Forwarded: for=\"10.0.2.1:4711\"\r\n", 429},
      {"not a proxy: its header is ignored", "127.0.0.2", "X-Forwarded-For: 10.0.3.1\r\n", 200},
      {"not a proxy, another made-up client", "127.0.0.2", "X-Forwarded-For: 10.0.4.1\r\n", 429},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = testing::PostFrom(c.from, port, "/auth/otp/request",
                               R"({"email":"p)" + std::to_string(++n) + R"(@x.io"})", c.headers);
    EXPECT_EQ(r.Status, c.status) << r.Body;
  }
}

TEST(HTTP, CommandLine) {
  auto help = testing::Run({testing::ServerBinary(), "--help"}, plainEnv());
  EXPECT_EQ(help.status, 0);
  EXPECT_NE(help.out.find("Usage:"), std::string::npos);
  struct Case { std::vector<std::string> args; std::string err; };
  // Each of these is refused while the command line is read, with status 2 and a message that
  // names the trouble. The messages are matched in part, so text around them may change.
  const Case cases[] = {
      {{"--smtp-password", "x"}, "never given on the command line"},
      {{"--bogus"}, "unknown flag --bogus"},
      {{"--listen"}, "flag --listen needs a value"},
      {{"--tls-cert", "/x"}, "--tls-cert and --tls-key go together"},
      {{"--mail", "pigeon"}, "want smtp or log"},
      {{"frobnicate"}, "unknown command"},
      {{"--trusted-proxy", "proxy.example"}, "--trusted-proxy: \"proxy.example\": not an address"},
      {{"--max-connections", "0"}, "want a positive whole number"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> argv = {testing::ServerBinary()};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    auto r = testing::Run(argv, plainEnv());
    EXPECT_EQ(r.status, 2) << c.err;
    EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
  }
  // Mail by SMTP is the default, and it needs a server.
  testing::TempDir d;
  // This command line is well formed, so the failure comes later, at the start, and has status 1
  // instead of 2.
  auto r = testing::Run({testing::ServerBinary(), "--listen", "127.0.0.1:0", "--state-dir", d / "s"}, plainEnv());
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("no mail server"), std::string::npos) << r.err;
  // Printed once, as it is.
  auto usage = testing::Run({testing::ServerBinary(), "revoke"}, plainEnv());
  EXPECT_EQ(usage.status, 2);
  // Compared whole and not searched: a second copy of the line or a prefix before it would fail
  // here.
  EXPECT_EQ(usage.err, "usage: vorn-server revoke [--state-dir DIR] <email|user id>\n");
}

// A log whose reader went away costs the lines, not the service or its shutdown.
TEST(HTTP, ServesAndStopsAfterItsLogReaderWentAway) {
  testing::TempDir d;
  // /dev/stdout as the error file puts the log on the pipe that ReadLine reads, so the test is the
  // log's reader and can go away.
  testing::Child srv({testing::ServerBinary(), "--listen", "127.0.0.1:0", "--state-dir", d / "s", "--mail", "log"},
                     plainEnv(), "/dev/stdout");
  std::string url;
  // ReadLine gives nothing at its deadline or when the process ends, so a server that never starts
  // leaves url empty and the assertion after the loop stops the test.
  while (auto line = srv.ReadLine()) {
    if (auto at = line->find("listening on "); at != std::string::npos) {
      url = line->substr(at + 13, line->find(' ', at + 13) - at - 13);
      break;
    }
  }
  ASSERT_FALSE(url.empty());
  srv.CloseOutput();
  // The first answer may go out before its log line is written, so a second request is needed to
  // show that the server outlived a failed write.
  for (int i = 0; i < 2; ++i) {  // each request writes a log line into the closed pipe
    auto r = http::Client(10s).Get(url + "/version");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->Status, 404u);
  }
  // Writing to a pipe without a reader raises SIGPIPE, which by default kills the process; Stop
  // would then return 128 + 13 = 141. A 0 shows an orderly exit.
  EXPECT_EQ(srv.Stop(SIGTERM), 0);
}

}  // namespace
}  // namespace vorn::server

namespace vorn::server {
namespace {

TEST(HTTP, ServesHTTPSDirectlyWithTheGivenCertificate) {
  testing::TempDir d;
  // The client checks an IP address against the certificate's subjectAltName, so the CN alone
  // would not do. -nodes leaves the key without a passphrase, which nobody could type here.
  auto mk = testing::Run({"/usr/bin/openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
                          "-nodes", "-days", "1", "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1",
                          "-keyout", d / "key.pem", "-out", d / "cert.pem"},
                         plainEnv());
  ASSERT_EQ(mk.status, 0) << mk.err;
  ServerProc srv({"--tls-cert", d / "cert.pem", "--tls-key", d / "key.pem"});
  ASSERT_TRUE(srv.URL().starts_with("https://")) << srv.Log();
  // Given a cafile, the context accepts that certificate instead of the system's. urlopen raises
  // HTTPError for a 404, so the printing sits in the except branch; a 200 would print nothing and
  // fail the comparison.
  const std::string get = R"(
import ssl, sys, urllib.request, urllib.error
ctx = ssl.create_default_context(cafile=sys.argv[2])
try:
    urllib.request.urlopen(sys.argv[1] + "/version", context=ctx)
except urllib.error.HTTPError as e:
    print(e.code, e.read().decode())
    print(e.headers.get("Strict-Transport-Security"))
)";
  auto r = testing::Run({"/usr/bin/python3", "-c", get, srv.URL(), d / "cert.pem"}, plainEnv());
  // The body shows that the 404 is the route's own answer and not an unknown path. Over TLS the
  // server adds HSTS for 31,536,000 s = 365 days, which the plain HTTP test checks is absent
  // there.
  EXPECT_EQ(r.out, "404 {\"error\":\"no_releases\",\"message\":\"this server publishes no releases\"}\n"
                   "max-age=31536000\n")
      << r.err;
  // Plain HTTP on the TLS port gets nowhere.
  EXPECT_FALSE(http::Client(5s).Get("http" + srv.URL().substr(5) + "/version").has_value() &&
               http::Client(5s).Get("http" + srv.URL().substr(5) + "/version")->Status == 404);
}

TEST(HTTP, TheInstallablePagesFilesComeWithTheirTypesAndAreCheckedEachTime) {
  ServerProc srv;
  struct Case {
    const char* path;
    const char* type;
  };
  const Case cases[] = {
      {"/manifest.webmanifest", "application/manifest+json"},
      {"/sw.js", "text/javascript; charset=utf-8"},
      {"/icons/icon-192.png", "image/png"},
      {"/icons/icon-512.png", "image/png"},
      {"/icons/icon-180.png", "image/png"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto r = testing::RawRequest("127.0.0.1", portOf(srv.URL()),
                                 std::string("GET ") + c.path + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    ASSERT_EQ(r.Status, 200);
    // Header names may come in any case, so the whole head is lowered before the search. That
    // lowers the values too, so the expected ones have to be written in lower case.
    std::string head = base::LowerASCII(r.Head);
    // The line end is part of the search, so a type with something added after it, such as a
    // charset, doesn't pass for the bare one.
    EXPECT_NE(head.find(std::string("content-type: ") + c.type + "\r\n"), std::string::npos) << r.Head;
    // A new build's worker and manifest take over at the next visit.
    EXPECT_NE(head.find("cache-control: no-cache\r\n"), std::string::npos) << r.Head;
    EXPECT_NE(head.find("x-content-type-options: nosniff"), std::string::npos) << r.Head;
    if (std::string_view(c.path).ends_with(".png")) {
      // The eight bytes that open a PNG file, so an error page sent under the image's type would
      // fail.
      EXPECT_TRUE(r.Body.starts_with("\x89PNG\r\n\x1a\n"));
    }
  }
  auto page = testing::RawRequest("127.0.0.1", portOf(srv.URL()), "GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  EXPECT_NE(page.Head.find("manifest-src 'self'"), std::string::npos) << page.Head;
  EXPECT_NE(page.Head.find("worker-src 'self'"), std::string::npos) << page.Head;
  // parse throws on text that isn't JSON, which fails the test before any field is looked at.
  auto manifest = nlohmann::json::parse(
      testing::RawRequest("127.0.0.1", portOf(srv.URL()),
                          "GET /manifest.webmanifest HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
          .Body);
  EXPECT_EQ(manifest["display"], "standalone");
  EXPECT_EQ(manifest["start_url"], "/");
  // Two icons are listed although three are served above: being served doesn't put an icon in the
  // manifest.
  EXPECT_EQ(manifest["icons"].size(), 2u);
}

}  // namespace
}  // namespace vorn::server
