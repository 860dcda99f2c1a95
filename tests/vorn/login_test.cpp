// login, logout and whoami, run as the real executable against a sign-in service on 127.0.0.1.

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "support/httpserver.hpp"
#include "support/support.hpp"

namespace vorn::cli {
namespace {

using namespace std::chrono_literals;
using testing::HttpReply;
using testing::HttpRequest;
using testing::HttpServer;
using testing::ProcResult;
using testing::ReadFile;
using testing::RunVorn;
using testing::Sandbox;

// The values here come back in the tests: s-1 must appear in the verify body that login sends, so
// a change to this line changes those expectations too.
const std::string okRequest = R"({"sessionId":"s-1"})";
const std::string okVerify = R"({"jwt":"tok.en.value","userId":"u-42"})";

// A sign-in service whose two answers each test chooses.
struct SignIn {
  // The answers are declared before the server, so they exist before its handler can run and
  // outlive it on destruction.
  HttpReply request{200, okRequest};
  HttpReply verify{200, okVerify};
  // The handler reads both answers through this at request time, so a test may replace them after
  // the server is up. For the same reason a SignIn must stay at the address where it was built.
  HttpServer server{[this](const HttpRequest& r) {
    if (r.method == "POST" && r.target == "/auth/otp/request") return request;
    if (r.method == "POST" && r.target == "/auth/otp/verify") return verify;
    return HttpReply(404, "{}");
  }};
};

struct LoginEnv {
  Sandbox box;
  SignIn svc;
  // The config can only be written in the constructor body, once svc is built and its URL is
  // known.
  LoginEnv() { box.WriteConfig("[server]\nurl = \"" + svc.server.URL() + "\"\n"); }
  std::string CredFile() const { return box.ConfigDir() + "/credentials"; }
  // Each call is a new process with the whole input piped to stdin, so what one command passes to
  // the next is the files in the sandbox.
  ProcResult Login(const std::string& input) const { return RunVorn({"login"}, box.env, input); }
};

bool exists(const std::string& path) { return ::access(path.c_str(), F_OK) == 0; }

TEST(Login, SignsInWithTwoPipedLinesAndStoresExactlyThreeKeys) {
  LoginEnv e;
  // The address and the code are wrapped in spaces, a tab and carriage returns. The request bodies
  // below hold them bare, so login must trim both.
  auto r = e.Login("  me@x.io \t\r\n 123456 \r\n");
  ASSERT_EQ(r.status, 0) << r.err;
  // Prompts go to stdout and progress to stderr. Piped input is not echoed, so the two prompts
  // stand side by side with no line feed between them.
  EXPECT_EQ(r.out, "email: enter 6-digit code: ");
  EXPECT_EQ(r.err, "sending code to me@x.io\u2026\nlogged in as me@x.io\n");
  auto reqs = e.svc.server.Requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].body, R"({"email":"me@x.io"})");
  EXPECT_EQ(reqs[0].contentType, "application/json");
  EXPECT_EQ(reqs[1].target, "/auth/otp/verify");
  EXPECT_EQ(reqs[1].body, R"({"code":"123456","sessionId":"s-1"})");
  EXPECT_EQ(reqs[1].contentType, "application/json");
  for (const auto& q : reqs) EXPECT_FALSE(q.headers.contains("authorization"));
  // The answer's userId is stored as user_id and its jwt as user_jwt, while the email is the
  // trimmed input. An exact comparison also catches extra keys.
  EXPECT_EQ(ReadFile(e.CredFile()), "email = \"me@x.io\"\nuser_id = \"u-42\"\nuser_jwt = \"tok.en.value\"\n");
  struct stat st {};
  ASSERT_EQ(::stat(e.CredFile().c_str(), &st), 0);
  // The mask keeps the setuid, setgid and sticky bits as well, so the mode must be exactly read
  // and write for the owner.
  EXPECT_EQ(st.st_mode & 07777, 0600u);

  auto who = RunVorn({"whoami"}, e.box.env);
  EXPECT_EQ(who.status, 0);
  EXPECT_EQ(who.err, "me@x.io\n");
  EXPECT_EQ(who.out, "");
  // This looks at the output of the earlier login: the token must not show up in its messages.
  EXPECT_EQ(r.err.find("tok.en"), std::string::npos);

  auto out = RunVorn({"logout"}, e.box.env);
  EXPECT_EQ(out.status, 0);
  EXPECT_EQ(out.err, "logged out\n");
  EXPECT_FALSE(exists(e.CredFile()));
  // Having no login is an answer, not an error, so whoami still exits with 0.
  auto again = RunVorn({"whoami"}, e.box.env);
  EXPECT_EQ(again.status, 0);
  EXPECT_EQ(again.err, "not logged in \u2014 run `vorn login`\n");
}

TEST(Login, ReplacesDeviceFieldsAndTakesCodeAsTyped) {
  LoginEnv e;
  // A file with other keys is already there. The exact comparison at the end shows that login
  // replaces the file as a whole instead of merging into it.
  testing::WriteFile(e.CredFile(), "device_id = \"d\"\ndevice_jwt = \"dj\"\n");
  auto r = e.Login("a@b\nabcdef");  // letters pass the length check; no final line feed
  ASSERT_EQ(r.status, 0) << r.err;
  // If the verify request never came, at() throws and gtest reports a failure, where plain
  // indexing would read past the end.
  EXPECT_EQ(e.svc.server.Requests().at(1).body, R"({"code":"abcdef","sessionId":"s-1"})");
  EXPECT_EQ(ReadFile(e.CredFile()), "email = \"a@b\"\nuser_id = \"u-42\"\nuser_jwt = \"tok.en.value\"\n");
}

TEST(Login, BadInputFailsBeforeAnythingIsSentOrStored) {
  struct Case {
    const char* name;
    std::string input;
    std::string wantErr;
    std::size_t wantRequests;
    std::string wantOut;
  };
  // One request is expected wherever the address was good, because the code is only asked for
  // after the service has been told to send it. The blank address holds a UTF-8 no-break space, so
  // trimming has to cover more than ASCII. A first line of 65536 bytes counts as no input at all.
  const Case cases[] = {
      {"no input at all", "", "error: no input\n", 0, "email: "},
      {"empty address", "\n", "error: email required\n", 0, "email: "},
      {"blank address", " \t\xc2\xa0\n", "error: email required\n", 0, "email: "},
      {"address line too long", std::string(65536, 'a') + "\n", "error: no input\n", 0, "email: "},
      {"no code line", "a@b\n", "sending code to a@b\u2026\nerror: no input\n", 1, "email: enter 6-digit code: "},
      {"five-byte code", "a@b\n 12345 \n", "sending code to a@b\u2026\nerror: code must be 6 digits\n", 1,
       "email: enter 6-digit code: "},
      {"seven-byte code", "a@b\n1234567\n", "sending code to a@b\u2026\nerror: code must be 6 digits\n", 1,
       "email: enter 6-digit code: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LoginEnv e;
    // The file from an earlier login must come through each failure unchanged.
    testing::WriteFile(e.CredFile(), "email = \"keep\"\n");
    auto r = e.Login(c.input);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, c.wantErr);
    EXPECT_EQ(r.out, c.wantOut);
    EXPECT_EQ(e.svc.server.Requests().size(), c.wantRequests);
    EXPECT_EQ(ReadFile(e.CredFile()), "email = \"keep\"\n");
  }
  {
    SCOPED_TRACE("a line of 65535 bytes is still a line");
    LoginEnv e;
    auto r = e.Login(std::string(65535, 'a') + "\n");
    // The one request proves that the long address was accepted. The "no input" error below then
    // belongs to the code line, which is absent here.
    EXPECT_EQ(e.svc.server.Requests().size(), 1u);
    EXPECT_NE(r.err.find("error: no input"), std::string::npos);
  }
}

TEST(Login, ServiceAnswersMapToTheirErrors) {
  struct Case {
    const char* name;
    HttpReply request, verify;
    // Compared as a prefix, so the tail of a JSON parser message may vary.
    std::string want;  // the error line
  };
  const std::string refused = "";
  // The body is parsed before the status is judged: a 429 with "{}" gives the attempts message,
  // but a 429 with plain text gives a parse error. In a refusal, message wins over error, and with
  // neither the text after the colon is empty. A missing attemptsRemaining counts as 0, while 1.5
  // makes the whole answer bad.
  const Case cases[] = {
      {"429 with json", {429, "{}"}, {200, okVerify}, "too many attempts \u2014 try again later"},
      {"429 not json", {429, "slow down"}, {200, okVerify}, "bad response: [json.exception.parse_error"},
      {"empty body", {200, ""}, {200, okVerify}, "bad response: "},
      {"wrong member type", {200, R"({"sessionId":5})"}, {200, okVerify}, "bad response: "},
      {"array body", {200, "[1]"}, {200, okVerify}, "bad response: "},
      {"message preferred", {400, R"({"error":"e","message":"m"})"}, {200, okVerify}, "request failed: m"},
      {"error only", {400, R"({"error":"bad_email"})"}, {200, okVerify}, "request failed: bad_email"},
      {"neither", {500, "{}"}, {200, okVerify}, "request failed: "},
      {"invalid code", {200, okRequest}, {401, R"({"error":"invalid_code","attemptsRemaining":2})"},
       "wrong code (2 attempts remaining)"},
      {"invalid code, no count", {200, okRequest}, {401, R"({"error":"invalid_code"})"},
       "wrong code (0 attempts remaining)"},
      {"other verify error", {200, okRequest}, {429, R"({"error":"expired"})"}, "verify failed: expired"},
      {"verify not json", {200, okRequest}, {200, "<html>"}, "bad response: "},
      {"fractional count", {200, okRequest}, {401, R"({"error":"invalid_code","attemptsRemaining":1.5})"},
       "bad response: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LoginEnv e;
    e.svc.request = c.request;
    e.svc.verify = c.verify;
    testing::WriteFile(e.CredFile(), "email = \"keep\"\n");
    auto r = e.Login("a@b\n123456\n");
    EXPECT_EQ(r.status, 1);
    auto at = r.err.find("error: ");
    ASSERT_NE(at, std::string::npos) << r.err;
    // Skips the 7 characters of "error: ", so the line starts at the text that want describes.
    std::string line = r.err.substr(at + 7);
    EXPECT_TRUE(line.starts_with(c.want)) << line;
    EXPECT_TRUE(r.err.starts_with("sending code to a@b\u2026\n")) << r.err;
    EXPECT_EQ(ReadFile(e.CredFile()), "email = \"keep\"\n");
  }
}

TEST(Login, EmptyTokenIsStoredButNobodyIsLoggedIn) {
  LoginEnv e;
  // A null jwt is taken as an empty token: login succeeds, but the file gets no user_jwt line.
  // whoami then says nobody is logged in although the email is stored, so it goes by the token.
  e.svc.verify = HttpReply(200, R"({"userId":"u-1","jwt":null})");
  auto r = e.Login("a@b\n123456\n");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "sending code to a@b\u2026\nlogged in as a@b\n");
  EXPECT_EQ(ReadFile(e.CredFile()), "email = \"a@b\"\nuser_id = \"u-1\"\n");
  EXPECT_EQ(RunVorn({"whoami"}, e.box.env).err, "not logged in \u2014 run `vorn login`\n");
}

TEST(Login, UnreachableOrBrokenSetupFails) {
  {
    SCOPED_TRACE("empty server url");
    Sandbox box;  // its config has url = ""
    auto r = RunVorn({"login"}, box.env, "a@b\n123456\n");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "email: ");
    EXPECT_TRUE(r.err.starts_with("sending code to a@b\u2026\nerror: cannot reach server: ")) << r.err;
  }
  {
    SCOPED_TRACE("malformed config: its error, nothing else");
    Sandbox box;
    // The table header is never closed. Empty stdout shows that the config is read before the
    // first prompt.
    box.WriteConfig("[server\n");
    auto r = RunVorn({"login"}, box.env, "a@b\n123456\n");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(r.err.starts_with("error: toml: line 1")) << r.err;
  }
  {
    SCOPED_TRACE("credentials cannot be saved");
    LoginEnv e;
    // A directory in the file's place makes the final rename fail, and does so for root too, which
    // a permission bit would not.
    ASSERT_EQ(::mkdir(e.CredFile().c_str(), 0700), 0);
    auto r = e.Login("a@b\n123456\n");
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("error: save credentials: rename "), std::string::npos) << r.err;
  }
}

TEST(Login, SlowServiceTimesOutAfterFifteenSeconds) {
  LoginEnv e;
  // The delay is longer than the upper bound of 24s below, so a client that waited for the answer
  // would fail the test. The bounds leave slack on both sides of fifteen seconds.
  e.svc.request = HttpReply(200, okRequest).WithDelay(25s);
  auto start = std::chrono::steady_clock::now();
  auto r = e.Login("a@b\n123456\n");
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("error: cannot reach server: "), std::string::npos) << r.err;
  EXPECT_GE(took, 14s);
  EXPECT_LT(took, 24s);
}

TEST(Whoami, FailsOnAnUnreadableOrBadFile) {
  {
    SCOPED_TRACE("not a string");
    Sandbox box;
    testing::WriteFile(box.ConfigDir() + "/credentials", "user_jwt = 5\n");
    auto r = RunVorn({"whoami"}, box.env);
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(r.err.starts_with("error: toml: ")) << r.err;
  }
  // The rest needs root to hand files to another user and to switch to that user. Root itself
  // would read the file whatever its mode.
  if (::geteuid() != 0) return;
  SCOPED_TRACE("unreadable, as an unprivileged user");
  Sandbox box;
  std::string file = box.ConfigDir() + "/credentials";
  testing::WriteFile(file, "email = \"x\"\nuser_jwt = \"t\"\n");
  ASSERT_EQ(::system(("chown -R 65534:65534 " + box.dir.Path() + " && chmod 0711 " + box.dir.Path()).c_str()), 0);
  // Write-only for its new owner, so opening it for reading is refused.
  ASSERT_EQ(::chmod(file.c_str(), 0200), 0);
  auto r = testing::Run({"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                         testing::VornBinary(), "whoami"},
                        box.env);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "error: open " + file + ": Permission denied\n");
  ASSERT_EQ(::chmod((box.ConfigDir() + "/config.toml").c_str(), 0200), 0);
  auto out = testing::Run({"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                           testing::VornBinary(), "login"},
                          box.env, "a@b\n");
  EXPECT_EQ(out.status, 1);
  EXPECT_EQ(out.err, "error: open " + box.ConfigDir() + "/config.toml: Permission denied\n");
}

TEST(Logout, SucceedsWithoutAFile) {
  Sandbox box;
  auto r = RunVorn({"logout"}, box.env);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "logged out\n");
}

// Commands that speak no HTTP must not pay for loading libcurl and its libraries.
TEST(Http, OnlyCommandsThatSpeakHttpLoadLibcurl) {
  Sandbox box;
  // Login gets an address to connect to, and the test doesn't depend on whether that succeeds.
  box.WriteConfig("[server]\nurl = \"http://127.0.0.1:1\"\n");
  auto env = box.env;
  // Makes the glibc loader report on stderr which libraries it searches for and initialises.
  env["LD_DEBUG"] = "libs";
  auto list = RunVorn({"list"}, env);
  EXPECT_EQ(list.err.find("libcurl.so.4"), std::string::npos);
  EXPECT_NE(list.err.find("calling init"), std::string::npos);  // LD_DEBUG did speak
  auto login = RunVorn({"login"}, env, "a@b\n");
  EXPECT_NE(login.err.find("libcurl.so.4"), std::string::npos);
}

}  // namespace
}  // namespace vorn::cli
