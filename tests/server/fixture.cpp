/*
 * Runs programs as child processes for the tests and signs users in through a running server's log
 * and HTTP answers. ServerProc and MailServer each start a Child and wait for the port it reports,
 * so their URL() can be used once the constructor returns. The sign-in helpers count the codes
 * already logged for an address, ask for another, and hand that count to CodeFor, which waits
 * until the log holds more. The count has to come before the request, or the new code could pass
 * for an old one.
 */
#include "server/fixture.hpp"

#include <fcntl.h>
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
std::string TestDataDir() { return VORN_TEST_DATA "/server/testdata"; }

Child::Child(const std::vector<std::string>& argv, const Env& env, const std::string& errPath) {
  int in[2], out[2];
  // O_CLOEXEC drops the pipe ends at execve, while the dup2 copies on 0 and 1 stay open. Without
  // it, a Child started later would hold this one's input open, and CloseInput would not bring end
  // of file.
  if (::pipe2(in, O_CLOEXEC) || ::pipe2(out, O_CLOEXEC)) std::abort();
  // cargv and cenv only point into argv and envStrs, so neither may change before execve.
  std::vector<std::string> envStrs;
  for (const auto& [k, v] : env) envStrs.push_back(k + "=" + v);
  std::vector<char*> cargv, cenv;
  for (const auto& a : argv) cargv.push_back(const_cast<char*>(a.c_str()));
  cargv.push_back(nullptr);
  for (auto& e : envStrs) cenv.push_back(e.data());
  cenv.push_back(nullptr);
  pid_ = ::fork();
  // The child leads its own process group, which lets the destructor's kill of -pid_ reach
  // processes it started. A failed execve shows up in Wait as status 127.
  if (pid_ == 0) {
    ::setpgid(0, 0);
    ::dup2(in[0], 0);
    ::dup2(out[1], 1);
    int err = ::open(errPath.empty() ? "/dev/null" : errPath.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    ::dup2(err, 2);
    ::execve(cargv[0], cargv.data(), cenv.data());
    ::_exit(127);
  }
  ::close(in[0]);
  ::close(out[1]);
  in_ = in[1];
  out_ = out[0];
  ::signal(SIGPIPE, SIG_IGN);
}

Child::~Child() {
  // Once Wait has reaped the child its pid may belong to another process, so nothing is signalled
  // then.
  if (pid_ > 0 && status_ < 0) {
    ::kill(-pid_, SIGKILL);
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  if (in_ >= 0) ::close(in_);
  ::close(out_);
}

std::optional<std::string> Child::ReadLine(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // Buffered lines go out before the deadline is looked at, since one read can bring several
    // lines.
    if (auto nl = buf_.find('\n'); nl != std::string::npos) {
      std::string line = buf_.substr(0, nl);
      buf_.erase(0, nl + 1);
      return line;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd pfd{out_, POLLIN, 0};
    // A timeout or an interrupted poll goes back to the top, where the deadline decides.
    if (::poll(&pfd, 1, static_cast<int>(left.count())) <= 0) continue;
    char b[4096];
    ssize_t n = ::read(out_, b, sizeof b);
    if (n <= 0) return std::nullopt;
    buf_.append(b, static_cast<std::size_t>(n));
  }
}

void Child::Write(const std::string& data) {
  // SIGPIPE is ignored since the constructor, so writing to a child that has exited fails quietly
  // instead of ending the test.
  if (in_ >= 0) (void)!::write(in_, data.data(), data.size());
}

void Child::CloseInput() {
  if (in_ >= 0) ::close(in_);
  in_ = -1;
}

int Child::Wait(std::chrono::milliseconds timeout) {
  // waitpid can reap a child only once, so later calls answer from the stored status.
  if (status_ >= 0) return status_;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int st = 0;
    if (::waitpid(pid_, &st, WNOHANG) == pid_) {
      // Death by signal is told apart from an exit: SIGTERM, 15, gives 143.
      status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      return status_;
    }
    if (std::chrono::steady_clock::now() >= deadline) return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

int Child::Stop(int sig, std::chrono::milliseconds timeout) {
  if (status_ >= 0) return status_;
  ::kill(pid_, sig);
  return Wait(timeout);
}

ServerProc::ServerProc(std::vector<std::string> args, const std::string& configToml) {
  log_ = dir_ / "server.log";
  // Port 0 lets the system pick a free port; the real one is read from the log below.
  std::vector<std::string> argv = {ServerBinary(), "--listen", "127.0.0.1:0", "--state-dir", dir_ / "state"};
  bool mailSet = false;
  // Unless the caller chose a mail setting, codes go to the log, where CodeFor looks for them.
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
  // Also ends when the server exits, so a refused flag does not cost the full 20 seconds.
  WaitUntil(
      [&] {
        auto log = Log();
        return std::regex_search(log, m, listening) || proc_->Wait(std::chrono::milliseconds(0)) >= 0;
      },
      20s);
  // A match refers to the string it was found in, and the lambda's copy is gone, so the search
  // runs again on one that lives long enough.
  auto log = Log();
  if (std::regex_search(log, m, listening)) url_ = m[1];
  EXPECT_FALSE(url_.empty()) << "vorn-server did not start:\n" << log;
}

std::string ServerProc::Log() const { return ReadFile(log_); }

bool ServerProc::WaitLog(const std::string& text, std::chrono::milliseconds timeout) const {
  return WaitUntil([&] { return Log().find(text) != std::string::npos; }, timeout);
}

std::string ServerProc::CodeFor(const std::string& email, std::size_t after) const {
  std::regex re("sign-in code for " + std::regex_replace(email, std::regex(R"([.+])"), R"(\$&)") + R"(: (\d{6}))");
  std::vector<std::string> codes;
  WaitUntil(
      [&] {
        codes.clear();
        auto log = Log();
        for (std::sregex_iterator it(log.begin(), log.end(), re), end; it != end; ++it) codes.push_back((*it)[1]);
        return codes.size() > after;
      },
      10s);
  return codes.size() > after ? codes.back() : std::string();
}

MailServer::MailServer() {
  proc_ = std::make_unique<Child>(
      std::vector<std::string>{"/usr/bin/python3", VORN_TEST_DATA "/server/smtpd.py", dir_.Path()},
      Env{{"PATH", "/usr/bin:/bin"}, {"HOME", dir_.Path()}}, dir_ / "smtpd.log");
  auto line = proc_->ReadLine(20s);
  EXPECT_TRUE(line && line->starts_with("port ")) << ReadFile(dir_ / "smtpd.log");
  if (line && line->starts_with("port ")) port_ = line->substr(5);
}

URLSandbox::URLSandbox(const std::string& url) { WriteConfig("[server]\nurl = \"" + url + "\"\n"); }

std::string CodeIn(const std::string& text) {
  std::smatch m;
  // The word boundaries keep six digits of a longer number from matching.
  std::regex re(R"(\b(\d{6})\b)");
  return std::regex_search(text, m, re) ? std::string(m[1]) : std::string();
}

}  // namespace vorn::testing

namespace vorn::testing {

std::string PhoneScript() { return VORN_TEST_DATA "/server/phone.py"; }

std::string SignInWithCLI(Sandbox& box, const ServerProc& srv, const std::string& email) {
  // Each login gets its own error file, because Child appends to an existing one.
  static int n = 0;
  std::string errPath = box.dir / ("login" + std::to_string(++n) + ".err");
  Child login({VornBinary(), "login"}, box.env, errPath);
  std::size_t before = 0;
  {
    std::regex re("sign-in code for " + email + ":");
    auto log = srv.Log();
    before = static_cast<std::size_t>(std::distance(std::sregex_iterator(log.begin(), log.end(), re), {}));
  }
  login.Write(email + "\n");
  // CodeFor blocks until the server has logged the code that the address written above made it
  // send.
  login.Write(srv.CodeFor(email, before) + "\n");
  login.CloseInput();
  EXPECT_EQ(login.Wait(30s), 0) << ReadFile(errPath);
  auto creds = ReadFile(box.ConfigDir() + "/credentials");
  std::smatch m;
  std::regex re(R"re(user_id = "([0-9a-f]+)")re");
  return std::regex_search(creds, m, re) ? std::string(m[1]) : std::string();
}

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
  // Dropping the first four characters turns http into ws and https into wss.
  return "ws" + srv.URL().substr(4) + "/relay/" + userID + "?role=" + role + "&token=" + token;
}

}  // namespace vorn::testing
