/*
 * Runs the server and its helpers as real child processes and talks to them over pipes, log files
 * and loopback sockets. Child owns one process with its stdin and stdout; the server, mail and
 * Redis wrappers each hold one and do not return from starting it until it reports ready, exits or
 * times out. The server's log is the shared channel: its URL and the sign-in codes are read from
 * there. Code that needs a fresh sign-in code counts the logged ones first, then triggers the
 * request, then waits for the count to grow.
 */
#include "server/fixture.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <regex>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "http/http.hpp"

namespace vorn::testing {

std::string ServerBinary() { return VORN_SERVER_BINARY; }
// The macro must expand to a string literal, since it is joined to the path by literal
// concatenation.
std::string TestDataDir() { return VORN_TEST_DATA "/server/testdata"; }

// The argument and environment arrays are built before fork, because a child forked from a
// threaded process should make only async-signal-safe calls until exec. They hold pointers into
// argv and envStrs, so neither may change before execve. The pipes are close-on-exec; only the
// dup2 copies on 0 and 1 survive in the new program.
Child::Child(const std::vector<std::string>& argv, const Env& env, const std::string& errPath) {
  int in[2], out[2];
  if (::pipe2(in, O_CLOEXEC) || ::pipe2(out, O_CLOEXEC)) std::abort();
  std::vector<std::string> envStrs;
  for (const auto& [k, v] : env) envStrs.push_back(k + "=" + v);
  std::vector<char*> cargv, cenv;
  for (const auto& a : argv) cargv.push_back(const_cast<char*>(a.c_str()));
  cargv.push_back(nullptr);
  for (auto& e : envStrs) cenv.push_back(e.data());
  cenv.push_back(nullptr);
  pid_ = ::fork();
  // The child leads its own process group so that the destructor can kill its descendants too.
  // execve does no PATH search, so argv[0] must be a path; a failed exec shows up as exit status
  // 127.
  if (pid_ == 0) {
    ::setpgid(0, 0);
    ::dup2(in[0], 0);
    ::dup2(out[1], 1);
    // Append mode keeps earlier output when a second process is started on the same log, as a
    // Redis restart does.
    int err = ::open(errPath.empty() ? "/dev/null" : errPath.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    ::dup2(err, 2);
    ::execve(cargv[0], cargv.data(), cenv.data());
    ::_exit(127);
  }
  ::close(in[0]);
  ::close(out[1]);
  // The parent has dropped the child's pipe ends, so reading can reach end of file once the child
  // is gone. Ignoring SIGPIPE applies to the whole test process: writing to a dead child then
  // returns an error instead of killing the tests.
  in_ = in[1];
  out_ = out[0];
  ::signal(SIGPIPE, SIG_IGN);
}

Child::~Child() {
  // A status of zero or more means the process was already reaped and its pid may belong to
  // another one, so no signal is sent. The second kill covers a child that has not yet reached
  // setpgid.
  if (pid_ > 0 && status_ < 0) {
    ::kill(-pid_, SIGKILL);
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  if (in_ >= 0) ::close(in_);
  if (out_ >= 0) ::close(out_);
}

// Setting -1 keeps the destructor from closing the descriptor twice. A later ReadLine can still
// return buffered lines; after that poll ignores the negative descriptor and the call runs into
// its timeout.
void Child::CloseOutput() {
  if (out_ >= 0) ::close(out_);
  out_ = -1;
}

std::optional<std::string> Child::ReadLine(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // The buffer is searched before the clock, so a line already received is returned even with a
    // zero timeout. Bytes after the newline stay for the next call: "ab\ncd" yields "ab" and keeps
    // "cd".
    if (auto nl = buf_.find('\n'); nl != std::string::npos) {
      std::string line = buf_.substr(0, nl);
      buf_.erase(0, nl + 1);
      return line;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd pfd{out_, POLLIN, 0};
    // A timeout or an interrupted poll goes round again, and the deadline check above decides
    // whether to give up.
    if (::poll(&pfd, 1, static_cast<int>(left.count())) <= 0) continue;
    char b[4096];
    ssize_t n = ::read(out_, b, sizeof b);
    // At end of file an unterminated last line is not returned.
    if (n <= 0) return std::nullopt;
    buf_.append(b, static_cast<std::size_t>(n));
  }
}

void Child::Write(const std::string& data) {
  if (in_ >= 0) (void)!::write(in_, data.data(), data.size());
}

void Child::CloseInput() {
  if (in_ >= 0) ::close(in_);
  in_ = -1;
}

// Returns -1 if the child is still running at the deadline. The status is cached because a process
// can be reaped only once; a zero timeout makes this a single non-blocking check.
int Child::Wait(std::chrono::milliseconds timeout) {
  if (status_ >= 0) return status_;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int st = 0;
    if (::waitpid(pid_, &st, WNOHANG) == pid_) {
      // Follows the shell convention: exit 3 gives 3, death by SIGKILL gives 128 + 9 = 137.
      status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      return status_;
    }
    if (std::chrono::steady_clock::now() >= deadline) return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

// Signals only the child itself, not its group, and skips a process that was already reaped.
int Child::Stop(int sig, std::chrono::milliseconds timeout) {
  if (status_ >= 0) return status_;
  ::kill(pid_, sig);
  return Wait(timeout);
}

ServerProc::ServerProc(std::vector<std::string> args, const std::string& configToml,
                       std::vector<std::string> wrapper) {
  log_ = dir_ / "server.log";
  std::vector<std::string> argv = std::move(wrapper);
  // The wrapper's words come first, so it is the program executed and receives the server command
  // as arguments. Port 0 lets the kernel pick a port, which is why the URL has to be read from the
  // log.
  argv.insert(argv.end(), {ServerBinary(), "--listen", "127.0.0.1:0", "--state-dir", dir_ / "state"});
  bool mailSet = false;
  // Codes go to the log by default, where CodeFor finds them. Only these exact spellings count as
  // a choice by the caller.
  for (const auto& a : args) mailSet = mailSet || a == "--mail" || a == "--smtp-url";
  if (!mailSet) argv.insert(argv.end(), {"--mail", "log"});
  if (!configToml.empty()) {
    WriteFile(dir_ / "server.toml", configToml);
    argv.insert(argv.end(), {"--config", dir_ / "server.toml"});
  }
  argv.insert(argv.end(), args.begin(), args.end());
  Env env = {{"PATH", "/usr/bin:/bin"}, {"HOME", dir_.Path()}};
  proc_ = std::make_unique<Child>(argv, env, log_);
  std::regex listening(R"(listening on (https?://127\.0\.0\.1:\d+))");
  std::smatch m;
  // Also stops when the process exits, so a server that fails at startup does not cost the full 20
  // seconds.
  WaitUntil(
      [&] {
        auto log = Log();
        return std::regex_search(log, m, listening) || proc_->Wait(std::chrono::milliseconds(0)) >= 0;
      },
      20s);
  // Matches point into the string they were found in, and the lambda's copy is gone by now. The
  // search is repeated on a log that outlives m.
  auto log = Log();
  if (std::regex_search(log, m, listening)) url_ = m[1];
  EXPECT_FALSE(url_.empty()) << "vorn-server did not start:\n" << log;
}

std::string ServerProc::Log() const { return ReadFile(log_); }

bool ServerProc::WaitLog(const std::string& text, std::chrono::milliseconds timeout) const {
  return WaitUntil([&] { return Log().find(text) != std::string::npos; }, timeout);
}

// after is the number of codes already logged for this address. With after = 2 the call waits for
// a third and returns the newest, so an old code is never mistaken for the new one. Returns an
// empty string after 10 seconds without one.
std::string ServerProc::CodeFor(const std::string& email, std::size_t after) const {
  // Dots and plus signs are escaped so that they match literally: a.b+c becomes a\.b\+c.
  std::regex re("sign-in code for " + std::regex_replace(email, std::regex(R"([.+])"), R"(\$&)") + R"(: (\d{6}))");
  std::vector<std::string> codes;
  WaitUntil(
      [&] {
        // Each poll rereads the whole log, so codes from the previous pass must be dropped or they
        // would be counted twice.
        codes.clear();
        auto log = Log();
        for (std::sregex_iterator it(log.begin(), log.end(), re), end; it != end; ++it) codes.push_back((*it)[1]);
        return codes.size() > after;
      },
      10s);
  return codes.size() > after ? codes.back() : std::string();
}

MailServer::MailServer() : MailServer(false, 0) {}

MailServer::MailServer(bool plain, int port) {
  std::vector<std::string> argv{"/usr/bin/python3", VORN_TEST_DATA "/server/smtpd.py", dir_.Path()};
  if (plain) argv.push_back("--plain");
  if (port != 0) argv.insert(argv.end(), {"--port", std::to_string(port)});
  proc_ = std::make_unique<Child>(argv, Env{{"PATH", "/usr/bin:/bin"}, {"HOME", dir_.Path()}}, dir_ / "smtpd.log");
  // The "port N" line doubles as the ready signal; dropping its first five characters leaves the
  // number.
  auto line = proc_->ReadLine(20s);
  EXPECT_TRUE(line && line->starts_with("port ")) << ReadFile(dir_ / "smtpd.log");
  if (line && line->starts_with("port ")) port_ = line->substr(5);
}

// Binding to port 0 makes the kernel choose, and getsockname reads the choice back. The socket is
// closed before returning so that the caller's process can bind the port.
int FreePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0)
    std::abort();
  ::close(fd);
  return ntohs(a.sin_port);
}

int PortOf(const std::string& url) { return std::stoi(url.substr(url.rfind(':') + 1)); }

int DialFrom(const std::string& source, int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in from{};
  from.sin_family = AF_INET;
  ::inet_pton(AF_INET, source.c_str(), &from.sin_addr);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<std::uint16_t>(port));
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
      ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Reads until the server closes the connection or the limit passes, so a request that leaves the
// connection open waits out the limit. An incomplete or non-HTTP/1.1 reply returns the untouched
// default response.
RawResponse RawRequest(const std::string& source, int port, const std::string& request,
                       std::chrono::milliseconds limit) {
  RawResponse r;
  int fd = DialFrom(source, port);
  if (fd < 0) return r;
  (void)!::write(fd, request.data(), request.size());
  std::string all;
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd pfd{fd, POLLIN, 0};
    if (left.count() <= 0 || ::poll(&pfd, 1, static_cast<int>(left.count())) <= 0) break;
    char buf[4096];
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    all.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  auto end = all.find("\r\n\r\n");
  if (!all.starts_with("HTTP/1.1 ") || end == std::string::npos) return r;
  // "HTTP/1.1 " is nine characters, so the three digits of the status start at index 9.
  r.Status = std::stoi(all.substr(9, 3));
  r.Head = all.substr(0, end);
  r.Body = all.substr(end + 4);
  return r;
}

// Each line in extraHeaders must end with CRLF, because the blank line that ends the head follows
// directly. Connection: close is what lets RawRequest finish at end of file.
RawResponse PostFrom(const std::string& source, int port, const std::string& path, const std::string& body,
                     const std::string& extraHeaders, const std::string& type) {
  std::string req = "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                    "\r\nConnection: close\r\nContent-Type: " + type +
                    "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n" + extraHeaders + "\r\n" + body;
  return RawRequest(source, port, req);
}

// The port is chosen once and kept, so Start after Stop brings Redis back at the same address.
RedisServer::RedisServer() : port_(std::to_string(FreePort())) { Start(); }

// Snapshots and the append-only file are off, so a restart begins with no data. Call Stop first:
// the new process is launched before the assignment destroys the old one, which would still hold
// the port.
void RedisServer::Start() {
  proc_ = std::make_unique<Child>(
      std::vector<std::string>{"/usr/bin/redis-server", "--port", port_, "--bind", "127.0.0.1", "--save", "",
                               "--appendonly", "no", "--dir", dir_.Path(), "--daemonize", "no"},
      Env{{"PATH", "/usr/bin:/bin"}, {"HOME", dir_.Path()}}, dir_ / "redis.log");
  EXPECT_TRUE(WaitUntil([&] { return Cli({"PING"}) == "PONG\n"; }, 20s)) << ReadFile(dir_ / "redis.log");
}

void RedisServer::Stop() {
  if (proc_) proc_->Stop(SIGKILL);
  proc_.reset();
}

// Runs a new redis-cli for each call and returns only its standard output.
std::string RedisServer::Cli(const std::vector<std::string>& args) const {
  std::vector<std::string> argv = {"/usr/bin/redis-cli", "-h", "127.0.0.1", "-p", port_};
  argv.insert(argv.end(), args.begin(), args.end());
  return Run(argv, Env{{"PATH", "/usr/bin:/bin"}, {"HOME", dir_.Path()}}, "", 10s).out;
}

URLSandbox::URLSandbox(const std::string& url) { WriteConfig("[server]\nurl = \"" + url + "\"\n"); }

// The word boundaries require exactly six digits: 1234567 does not match. The first match wins,
// and no match gives an empty string.
std::string CodeIn(const std::string& text) {
  std::smatch m;
  std::regex re(R"(\b(\d{6})\b)");
  return std::regex_search(text, m, re) ? std::string(m[1]) : std::string();
}

}  // namespace vorn::testing

namespace vorn::testing {

std::string PhoneScript() { return VORN_TEST_DATA "/server/phone.py"; }

std::string SignInWithCLI(Sandbox& box, const ServerProc& srv, const std::string& email) {
  static int n = 0;
  std::string errPath = box.dir / ("login" + std::to_string(++n) + ".err");
  Child login({VornBinary(), "login"}, box.env, errPath);
  std::size_t before = 0;
  {
    std::regex re("sign-in code for " + email + ":");
    auto log = srv.Log();
    // Counted before the address is written below, as that input is what leads to a new code.
    before = static_cast<std::size_t>(std::distance(std::sregex_iterator(log.begin(), log.end(), re), {}));
  }
  login.Write(email + "\n");
  login.Write(srv.CodeFor(email, before) + "\n");
  login.CloseInput();
  EXPECT_EQ(login.Wait(30s), 0) << ReadFile(errPath);
  auto creds = ReadFile(box.ConfigDir() + "/credentials");
  std::smatch m;
  std::regex re(R"re(user_id = "([0-9a-f]+)")re");
  // The user id is taken from the credentials file that the login wrote; an empty string means
  // none was found.
  return std::regex_search(creds, m, re) ? std::string(m[1]) : std::string();
}

// Does the same sign-in over HTTP, without the CLI. The session id from the first reply must go
// back with the code. A failed request or a status other than 200 gives an empty token.
std::string TokenFor(const ServerProc& srv, const std::string& email, const std::string& role) {
  http::Client c(10s);
  auto log = srv.Log();
  std::regex re("sign-in code for " + email + ":");
  auto before = static_cast<std::size_t>(std::distance(std::sregex_iterator(log.begin(), log.end(), re), {}));
  auto req = c.Post(srv.URL() + "/auth/otp/request", "application/json",
                    nlohmann::json{{"email", email}}.dump());
  if (!req || req->Status != 200) return "";
  auto sid = nlohmann::json::parse(req->Body)["sessionId"].get<std::string>();
  auto code = srv.CodeFor(email, before);
  auto v = c.Post(srv.URL() + "/auth/otp/verify", "application/json",
                  nlohmann::json{{"code", code}, {"sessionId", sid}, {"role", role}}.dump());
  if (!v || v->Status != 200) return "";
  return nlohmann::json::parse(v->Body)["jwt"].get<std::string>();
}

std::string RelayURL(const ServerProc& srv, const std::string& userID, const std::string& role,
                     const std::string& token) {
  return "ws" + srv.URL().substr(4) + "/relay/" + userID + "?role=" + role + "&token=" + token;
}

}  // namespace vorn::testing
