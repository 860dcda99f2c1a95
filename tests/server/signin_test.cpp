// Sign-in: the real `vorn login` against vorn-server, the code caught by a real mail server, and the
// answers the client turns into its messages.

#include "server/signin.hpp"

#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "http/http.hpp"
#include "server/fixture.hpp"

namespace vorn::server {
namespace {

using namespace std::chrono_literals;
using testing::Child;
using testing::MailServer;
using testing::ReadFile;
using testing::RunVorn;
using testing::Sandbox;
using testing::ServerProc;

// `vorn login` typed into line by line: the address, then whatever code the test finds.
struct Login {
  // Held by reference, so the sandbox must outlive the Login; the tests declare the box first.
  // Finish reads the client's error file from it.
  Sandbox& box;
  std::unique_ptr<Child> proc;
  Login(Sandbox& b, const std::string& email) : box(b) {
    proc = std::make_unique<Child>(std::vector<std::string>{testing::VornBinary(), "login"}, box.env,
                                   box.dir / "login.err");
    // The input stays open after the address, so the client waits at its next prompt while the
    // test fetches the code that this very request caused.
    proc->Write(email + "\n");
  }
  // Types the code and returns the exit status and standard error.
  std::pair<int, std::string> Finish(const std::string& code) {
    proc->Write(code + "\n");
    // Closing the input lets a client that asks for more see the end of its input instead of
    // sitting there until the 30 seconds run out.
    proc->CloseInput();
    int st = proc->Wait(30s);
    // Read after the exit, so the text is complete: the line about sending the code and the final
    // message are both in it.
    return {st, ReadFile(box.dir / "login.err")};
  }
};

// A refusal such as 401 or 429 is still a response and comes back for the caller to check. Only a
// failed exchange is recorded as a test failure here, and the caller then goes on with a default
// response.
http::Response post(const std::string& url, const std::string& body) {
  auto r = http::Client(10s).Post(url, "application/json", body);
  EXPECT_TRUE(r) << r.error().Message();
  return r ? *r : http::Response{};
}

TEST(SignIn, VornLoginWithTheMailedCodeThenWhoami) {
  MailServer mail;
  // The certificate file makes the client side of STARTTLS accept the test server; without that
  // flag the start fails, as the settings test below shows.
  ServerProc srv({"--smtp-url", mail.URL(), "--smtp-ca-file", mail.CAFile(), "--mail-from", "vorn <v@test.example>"});
  testing::URLSandbox box(srv.URL());
  Login login(box, "Me@Example.org");
  auto msg = mail.Next();
  // Fatal, unlike most checks here: the code needed for the rest is inside this message.
  ASSERT_TRUE(msg) << srv.Log();
  auto m = nlohmann::json::parse(*msg);
  // The recipient keeps the capitals the user typed, although the user ID is made from the
  // lower-cased address.
  EXPECT_EQ(m["to"], nlohmann::json::array({"Me@Example.org"}));
  // The sender is the bare address, with the display name of --mail-from taken off.
  EXPECT_EQ(m["from"], "v@test.example");
  EXPECT_TRUE(m["tls"].get<bool>()) << "the code went out without STARTTLS";
  std::string code = testing::CodeIn(m["data"].get<std::string>());
  ASSERT_EQ(code.size(), 6u);
  EXPECT_EQ(srv.Log().find(code), std::string::npos) << "the code reached the log";

  auto [st, err] = login.Finish(code);
  EXPECT_EQ(st, 0) << err;
  // The whole of standard error is compared, so an extra line, a changed ellipsis or an altered
  // address fails here.
  EXPECT_EQ(err, "sending code to Me@Example.org\u2026\nlogged in as Me@Example.org\n");
  auto who = RunVorn({"whoami"}, box.env);
  EXPECT_EQ(who.err, "Me@Example.org\n");
  auto creds = ReadFile(box.ConfigDir() + "/credentials");
  EXPECT_NE(creds.find("user_id = \""), std::string::npos);
  // Base64url text of JSON that opens with a brace, a quote and a lower-case letter begins with
  // these three characters, so finding them would mean a token header or its claims had been
  // logged.
  EXPECT_EQ(srv.Log().find("eyJ"), std::string::npos) << "a token reached the log";
}

// Settings that cannot work stop the start, naming the problem, rather than failing every sign-in.
TEST(SignIn, MailSettingsThatCannotWorkStopTheStart) {
  struct Case {
    const char* name;
    bool plain;
    std::vector<std::string> flags;
    std::string want;  // in the error; empty: it starts
  };
  // The second row offers STARTTLS but passes no --smtp-ca-file, so the test server's certificate
  // has nothing to vouch for it. The first and third rows differ only in the flag that permits
  // plain text.
  const Case cases[] = {
      {"no STARTTLS offered, TLS required", true, {}, "STARTTLS"},
      {"a certificate not trusted here", false, {}, "certificate"},
      {"no STARTTLS, plain text allowed", true, {"--smtp-plaintext"}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MailServer mail(c.plain, 0);
    testing::TempDir dir;
    std::vector<std::string> argv = {testing::ServerBinary(), "--listen", "127.0.0.1:0", "--state-dir", dir / "state",
                                     "--smtp-url", mail.URL()};
    argv.insert(argv.end(), c.flags.begin(), c.flags.end());
    if (!c.want.empty()) {
      // Run directly rather than through ServerProc, since this server is expected to end by
      // itself and its exit status is part of the check.
      auto r = testing::Run(argv, {{"PATH", "/usr/bin:/bin"}, {"HOME", dir.Path()}}, "", 30s);
      EXPECT_EQ(r.status, 1) << r.err;
      EXPECT_TRUE(r.err.starts_with("vorn-server: mail server " + mail.URL() + ": the mail settings do not work: "))
          << r.err;
      EXPECT_NE(r.err.find(c.want), std::string::npos) << r.err;
      // The refusal has to come before the server announces that it listens, so no client is ever
      // let in with these settings.
      EXPECT_EQ(r.err.find("listening"), std::string::npos) << r.err;
    } else {
      // At most the first flag of a row is handed on, which is enough for the one row that starts.
      // A row with more flags needs this changed.
      ServerProc srv(c.flags.empty() ? std::vector<std::string>{"--smtp-url", mail.URL()}
                                     : std::vector<std::string>{"--smtp-url", mail.URL(), c.flags[0]});
      EXPECT_TRUE(srv.WaitLog("mail server " + mail.URL() + " accepts the settings")) << srv.Log();
    }
  }
}

// A mail server out of reach may come back: the start only warns. When the settings then fail, the
// user is told the service cannot send mail, not to try again.
TEST(SignIn, AMailServerOutOfReachWarnsAndASettingsFailureIsNoTryAgainLater) {
  // The number is fixed in advance because the vorn-server settings must name a mail server that
  // does not run yet and later appears on that same port.
  const int port = testing::FreePort();
  const std::string url = "smtp://127.0.0.1:" + std::to_string(port);
  ServerProc srv({"--smtp-url", url});
  // This wait also keeps the order right: were the plain mail server up before the start-up check,
  // the server would find settings that do not work and exit instead of warning.
  EXPECT_TRUE(srv.WaitLog("WARNING: mail server " + url + " cannot be reached (")) << srv.Log();
  MailServer plain(true, port);  // comes up without the STARTTLS the settings require
  testing::URLSandbox box(srv.URL());
  // Both lines are supplied at once, but the code is never judged: the request for it already
  // fails.
  auto r = RunVorn({"login"}, box.env, "me@example.org\n123456\n");
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("this service cannot send mail (its mail settings do not work); tell its operator"),
            std::string::npos)
      << r.err;
  EXPECT_EQ(r.err.find("try again later"), std::string::npos) << r.err;
  // A full second without a message shows that the code was not sent in plain text as a fallback.
  EXPECT_FALSE(plain.Next(1s));
}

// Two sign-ins for one address: the first shows the client's wording after one wrong code, the
// second uses up its attempts over HTTP to reach the final refusal.
TEST(SignIn, WrongCodesCountDownAndThenTheSignInIsSpent) {
  ServerProc srv;
  testing::URLSandbox box(srv.URL());
  Login login(box, "a@b.io");
  std::string code = srv.CodeFor("a@b.io");
  ASSERT_EQ(code.size(), 6u);
  // The code is random, so the wrong one is picked after seeing it: 000000 normally, 111111 if
  // 000000 happens to be right.
  std::string wrong = code == "000000" ? "111111" : "000000";
  auto [st, err] = login.Finish(wrong);
  EXPECT_EQ(st, 1);
  EXPECT_NE(err.find("error: wrong code (4 attempts remaining)\n"), std::string::npos) << err;

  // A new sign-in over HTTP: five wrong codes, then even the right one is refused. Each comes from a
  // network of its own, since wrong codes from one network make its next check wait.
  auto req = post(srv.URL() + "/auth/otp/request", R"({"email":"a@b.io"})");
  auto sid = nlohmann::json::parse(req.Body)["sessionId"].get<std::string>();
  // Index 1 takes the second code made for this address; index 0 is the one the client's login
  // above used.
  code = srv.CodeFor("a@b.io", 1);
  wrong = code == "000000" ? "111111" : "000000";
  int port = testing::PortOf(srv.URL());
  for (int want = 4; want >= 0; --want) {
    auto v = testing::PostFrom("127.0." + std::to_string(10 + want) + ".1", port, "/auth/otp/verify",
                               nlohmann::json{{"code", wrong}, {"sessionId", sid}}.dump());
    EXPECT_EQ(v.Status, 401);
    auto j = nlohmann::json::parse(v.Body);
    EXPECT_EQ(j["error"], "invalid_code");
    EXPECT_EQ(j["attemptsRemaining"], want);
  }
  auto right = post(srv.URL() + "/auth/otp/verify", nlohmann::json{{"code", code}, {"sessionId", sid}}.dump());
  EXPECT_EQ(right.Status, 429);
  // A network made to wait also gets 429, but with retry_later, so the error name is what proves
  // that the sign-in itself is spent.
  EXPECT_EQ(nlohmann::json::parse(right.Body)["error"], "too_many_attempts");
}

TEST(SignIn, ACodeUsedOnceOrTooLateOrForAnUnknownSignInIsRefused) {
  // The second argument is configuration text; one second keeps the wait for expiry short.
  ServerProc srv({}, "[signin]\ncode_lifetime = 1\n");
  auto req = post(srv.URL() + "/auth/otp/request", R"({"email":"late@b.io"})");
  auto sid = nlohmann::json::parse(req.Body)["sessionId"].get<std::string>();
  auto code = srv.CodeFor("late@b.io");
  std::this_thread::sleep_for(1200ms);  // past the one-second lifetime
  auto v = post(srv.URL() + "/auth/otp/verify", nlohmann::json{{"code", code}, {"sessionId", sid}}.dump());
  // The code itself is right, so only its age can explain the refusal.
  EXPECT_EQ(nlohmann::json::parse(v.Body)["error"], "expired_code");

  testing::URLSandbox box(srv.URL());
  Login login(box, "x@b.io");
  code = srv.CodeFor("x@b.io");
  auto [st, err] = login.Finish(code);  // beats the lifetime: the code is typed at once
  ASSERT_EQ(st, 0) << err;
  // An unknown sign-in is a 400, not the 401 of a wrong code, as there is no sign-in whose
  // attempts could be counted down.
  auto u = post(srv.URL() + "/auth/otp/verify", nlohmann::json{{"code", "123456"}, {"sessionId", "nope"}}.dump());
  EXPECT_EQ(u.Status, 400);
  EXPECT_EQ(nlohmann::json::parse(u.Body)["error"], "unknown_session");
}

TEST(SignIn, TooManyRequestsGetTheClientsRateLimitMessage) {
  ServerProc srv({}, "[signin]\nrequests_per_address = 2\nrequests_per_client = 4\n");
  testing::URLSandbox box(srv.URL());
  for (int i = 0; i < 2; ++i) EXPECT_EQ(post(srv.URL() + "/auth/otp/request", R"({"email":"r@b.io"})").Status, 200);
  auto r = RunVorn({"login"}, box.env, "R@B.io\n");  // the same address in other letters
  EXPECT_EQ(r.err, "sending code to R@B.io\u2026\nerror: too many attempts \u2014 try again later\n");
  EXPECT_EQ(post(srv.URL() + "/auth/otp/request", R"({"email":"other@b.io"})").Status, 200);
  EXPECT_EQ(post(srv.URL() + "/auth/otp/request", R"({"email":"third@b.io"})").Status, 429);  // this client
}

// Parsing without exceptions turns a bad body into a non-object, so a refused request gives an
// empty string that the caller can assert on, rather than an exception.
std::string sessionOf(const testing::RawResponse& r) {
  auto j = nlohmann::json::parse(r.Body, nullptr, false);
  return j.is_object() && j.contains("sessionId") ? j["sessionId"].get<std::string>() : "";
}

TEST(SignIn, AFloodFromOneNetworkLeavesCodesForEveryoneElse) {
  // Without the limit of 20 per network, the hundred requests below would fill the 50 pending
  // places and leave none for the last user.
  ServerProc srv({}, "[signin]\nrequests_per_network = 20\nmax_pending = 50\n");
  int port = testing::PortOf(srv.URL());
  // A hundred addresses of one /24, one request each: more than all the pending sign-ins there are room for.
  int granted = 0, limited = 0;
  for (int i = 2; i < 102; ++i) {
    auto r = testing::PostFrom("127.0.0." + std::to_string(i), port, "/auth/otp/request",
                               nlohmann::json{{"email", "f" + std::to_string(i) + "@x.io"}}.dump());
    // Each comparison adds 0 or 1. Since 20 and 80 make up the hundred, a reply with some third
    // status would show as a wrong count.
    granted += r.Status == 200;
    limited += r.Status == 429;
  }
  EXPECT_EQ(granted, 20);
  EXPECT_EQ(limited, 80);
  // A user of another network still gets a code.
  auto fresh = testing::PostFrom("127.0.1.9", port, "/auth/otp/request", R"({"email":"fresh@x.io"})");
  EXPECT_EQ(fresh.Status, 200) << fresh.Body;
  EXPECT_EQ(srv.CodeFor("fresh@x.io").size(), 6u);
}

TEST(SignIn, OnlyJSONFromThisServiceOrItsNamedPageIsTaken) {
  ServerProc srv({"--page-origin", "https://page.example"});
  int port = testing::PortOf(srv.URL());
  // The service's own origin includes its port, which is known only once the server is running.
  const std::string own = "Origin: http://127.0.0.1:" + std::to_string(port) + "\r\n";
  // headers holds raw header lines, each with its own line ending, and type is the Content-Type to
  // send. An empty error means the body is not looked at.
  struct Case { const char* name; std::string path, headers, type; int status; std::string error; };
  const Case cases[] = {
      {"no origin (the command line)", "/auth/otp/request", "", "application/json", 200, ""},
      {"the service's own page", "/auth/otp/request", own, "application/json; charset=utf-8", 200, ""},
      {"the named page", "/auth/otp/request", "Origin: https://page.example\r\n", "application/json", 200, ""},
      {"another site", "/auth/otp/request", "Origin: https://evil.example\r\n", "application/json", 403,
       "forbidden_origin"},
      {"a look-alike", "/auth/otp/request", "Origin: https://page.example.evil\r\n", "application/json", 403,
       "forbidden_origin"},
      {"text/plain", "/auth/otp/request", "", "text/plain", 415, "unsupported_media_type"},
      {"a form", "/auth/otp/request", own, "application/x-www-form-urlencoded", 415, "unsupported_media_type"},
      {"verify from another site", "/auth/otp/verify", "Origin: https://evil.example\r\n", "application/json",
       403, "forbidden_origin"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string body = c.path == "/auth/otp/verify" ? R"({"code":"123456","sessionId":"x"})"
                                                     : R"({"email":"o)" + std::to_string(++n) + R"(@x.io"})";
    auto r = testing::PostFrom("127.0.0.1", port, c.path, body, c.headers, c.type);
    EXPECT_EQ(r.Status, c.status) << r.Body;
    if (!c.error.empty()) {
      EXPECT_EQ(nlohmann::json::parse(r.Body)["error"], c.error);
    }
  }
}

// One address has two sign-ins, from different networks. Guesses against the first must slow down
// their own network without delaying the second.
TEST(SignIn, WrongCodesMakeTheNextCheckFromThatNetworkWait) {
  ServerProc srv;
  int port = testing::PortOf(srv.URL());
  auto first = sessionOf(testing::PostFrom("127.0.0.2", port, "/auth/otp/request", R"({"email":"g@x.io"})"));
  auto mine = sessionOf(testing::PostFrom("127.0.2.2", port, "/auth/otp/request", R"({"email":"g@x.io"})"));
  ASSERT_FALSE(first.empty());
  ASSERT_FALSE(mine.empty());
  // The second code for the address, which belongs to the sign-in held in mine.
  auto code = srv.CodeFor("g@x.io", 1);
  std::string wrong = code == "000000" ? "111111" : "000000";
  auto verify = [&](const std::string& from, const std::string& sid, const std::string& c) {
    return testing::PostFrom(from, port, "/auth/otp/verify", nlohmann::json{{"code", c}, {"sessionId", sid}}.dump());
  };
  EXPECT_EQ(verify("127.0.0.2", first, wrong).Status, 401);
  EXPECT_EQ(verify("127.0.0.2", first, wrong).Status, 401);
  // Two wrong codes are judged normally; the third request is held back. It comes from another
  // host of the same /24, so changing the last number of the address does not escape the wait.
  auto held = verify("127.0.0.3", first, wrong);  // the same network
  EXPECT_EQ(held.Status, 429) << held.Body;
  auto j = nlohmann::json::parse(held.Body);
  EXPECT_EQ(j["error"], "retry_later");
  EXPECT_GT(j["retryAfter"].get<int>(), 0);
  EXPECT_LE(j["retryAfter"].get<int>(), 900);
  EXPECT_NE(held.Head.find("Retry-After: "), std::string::npos) << held.Head;
  // The user signing in from elsewhere is not held up by those guesses.
  auto ok = verify("127.0.2.2", mine, code);
  EXPECT_EQ(ok.Status, 200) << ok.Body;
}

TEST(SignIn, BadBodiesAndAddressesAre400WithAMessage) {
  ServerProc srv;
  struct Case { const char* name; std::string body; std::string error; };
  // The escapes in the two line-break rows are doubled, so the body stays valid JSON and the
  // decoded address holds real control characters. That is why they fail as invalid_email and not
  // as bad_request.
  const Case cases[] = {
      {"not json", "email=me", "bad_request"},
      {"no email", "{}", "bad_request"},
      {"email not a string", R"({"email":5})", "bad_request"},
      {"no at", R"({"email":"me"})", "invalid_email"},
      {"header injection", "{\"email\":\"me@x.io\\r\\nBcc: you@y.io\"}", "invalid_email"},
      {"line feed", "{\"email\":\"me@x.io\\n\"}", "invalid_email"},
      {"two ats", R"({"email":"a@b@c.io"})", "invalid_email"},
      {"space", R"({"email":"a b@c.io"})", "invalid_email"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = post(srv.URL() + "/auth/otp/request", c.body);
    EXPECT_EQ(r.Status, 400);
    auto j = nlohmann::json::parse(r.Body);
    EXPECT_EQ(j["error"], c.error);
    // The client shows this message to the user after "request failed: ", as the login below
    // checks, so it must not be empty.
    EXPECT_FALSE(j["message"].get<std::string>().empty());
  }
  testing::URLSandbox box(srv.URL());
  auto r = RunVorn({"login"}, box.env, "not-an-address\n");
  EXPECT_EQ(r.err, "sending code to not-an-address\u2026\nerror: request failed: not a valid e-mail address\n");
  auto v = post(srv.URL() + "/auth/otp/verify", R"({"code":"123456","sessionId":"x","role":"admin"})");
  // Sign-in x does not exist either, so bad_role shows that the role is checked before the
  // session.
  EXPECT_EQ(nlohmann::json::parse(v.Body)["error"], "bad_role");
}

TEST(SignIn, ValidEmail) {
  struct Case { const char* email; bool ok; };
  // The refusals cover an empty side of the at sign, an empty label in the domain, a leading dot,
  // a control character, angle brackets and a letter outside ASCII, given as its two UTF-8 bytes.
  const Case cases[] = {{"me@x.io", true},       {"first.last+tag@sub.example.org", true},
                        {"", false},             {"@x.io", false},
                        {"me@", false},          {"me@x..io", false},
                        {".me@x.io", false},     {"me@x.io\r", false},
                        {"me<x>@x.io", false},   {"m\xc3\xa9@x.io", false}};
  for (const auto& c : cases) EXPECT_EQ(ValidEmail(c.email), c.ok) << c.email;
}

}  // namespace
}  // namespace vorn::server
