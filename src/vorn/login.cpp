// Account commands: sign in with an e-mail one-time code, sign out, show who is signed in.

#include <unistd.h>

#include <cstdint>
#include <limits>
#include <sstream>

#include <nlohmann/json.hpp>

#include "auth/credentials.hpp"
#include "base/io.hpp"
#include "base/quote.hpp"
#include "vorn/jsonreply.hpp"
#include "config/config.hpp"
#include "http/http.hpp"
#include "ui/ui.hpp"
#include "vorn/handlers.hpp"
#include "vorn/replies.hpp"

namespace vorn::cli {
namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;

constexpr auto signInLimit = 15s;

// LineReader serves both prompts from one buffer, so a piped answer to the second prompt that
// arrived with the first is not lost. A line holds at most maxLine bytes besides its line feed.
class LineReader {
 public:
  static constexpr std::size_t bufSize = 65536;
  explicit LineReader(base::Reader& r) : r_(r) {}

  // The next line without its line end (a CR before the LF is dropped); a last line without a line
  // feed counts at the end of input. Fails at the end of input, on a read error or a too-long line.
  base::Result<std::string> Next() {
    for (;;) {
      if (auto nl = buf_.find('\n'); nl != std::string::npos) {
        std::string line = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        return dropCR(std::move(line));
      }
      if (buf_.size() >= bufSize) return base::Fail("line too long");
      if (eof_) {
        if (buf_.empty()) return base::Fail(base::ErrEOF);
        std::string line = std::move(buf_);
        buf_.clear();
        return dropCR(std::move(line));
      }
      std::uint8_t chunk[bufSize];
      auto n = r_.Read(std::span(chunk, bufSize - buf_.size()));
      if (!n) {
        if (!n.error().Is(base::ErrEOF)) return base::Fail(n.error());
        eof_ = true;
        continue;
      }
      buf_.append(reinterpret_cast<const char*>(chunk), *n);
    }
  }

 private:
  static std::string dropCR(std::string line) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return line;
  }
  base::Reader& r_;
  std::string buf_;
  bool eof_ = false;
};

void prompt(std::string_view text) { (void)base::WriteAll(STDOUT_FILENO, base::AsBytes(text)); }

// Compact JSON; invalid UTF-8 in what the user typed becomes U+FFFD rather than failing.
std::string compact(const nlohmann::ordered_json& j) {
  return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

struct OTPRequestReply {
  std::string sessionId, error, message;
};

struct OTPVerifyReply {
  std::string jwt, userId, error;
  std::int64_t attemptsRemaining = 0;
};

base::Result<OTPRequestReply> decodeRequestReply(const json& obj) {
  OTPRequestReply r;
  for (auto [name, field] :
       {std::pair{"sessionId", &r.sessionId}, {"error", &r.error}, {"message", &r.message}}) {
    auto v = StringMember(obj, name);
    if (!v) return base::Fail(v.error());
    *field = std::move(*v);
  }
  return r;
}

base::Result<OTPVerifyReply> decodeVerifyReply(const json& obj) {
  OTPVerifyReply r;
  for (auto [name, field] : {std::pair{"jwt", &r.jwt}, {"userId", &r.userId}, {"error", &r.error}}) {
    auto v = StringMember(obj, name);
    if (!v) return base::Fail(v.error());
    *field = std::move(*v);
  }
  auto n = IntMember(obj, "attemptsRemaining");
  if (!n) return base::Fail(n.error());
  r.attemptsRemaining = *n;
  return r;
}

// A reply's body: its object, then as decode reads that.
template <class Decode>
auto decodeBody(const std::string& body, Decode decode) -> decltype(decode(json())) {
  auto obj = DecodeObject(body);
  if (!obj) return base::Fail(obj.error());
  return decode(*obj);
}

base::Error wrapped(const base::Error& cause, std::string_view phrase) {
  return cause.Wrap(fmt::format("{}: {}", phrase, cause.Message()));
}

// Asks the service to mail a code to email; returns the sign-in attempt's id.
base::Result<std::string> requestOTP(const std::string& baseURL, const std::string& email) {
  std::string body = compact({{"email", email}});
  auto resp = http::Client(signInLimit).Post(baseURL + "/auth/otp/request", "application/json", body);
  if (!resp) return base::Fail(wrapped(resp.error(), "cannot reach server"));
  auto reply = decodeBody(resp->Body, decodeRequestReply);  // before the status: a 429 must still be JSON
  if (!reply) return base::Fail(wrapped(reply.error(), "bad response"));
  if (resp->Status == 429) return base::Fail("too many attempts \u2014 try again later");
  if (resp->Status == 200) return reply->sessionId;
  return base::Fail(
      fmt::format("request failed: {}", reply->message.empty() ? reply->error : reply->message));
}

struct Verified {
  std::string jwt, userId;
};

// Has the service check code for the attempt sessionId; returns the user's token and id.
base::Result<Verified> verifyOTP(const std::string& baseURL, const std::string& sessionId,
                                 const std::string& code) {
  nlohmann::ordered_json req;
  req["code"] = code;
  req["sessionId"] = sessionId;
  auto resp = http::Client(signInLimit).Post(baseURL + "/auth/otp/verify", "application/json", compact(req));
  if (!resp) return base::Fail(wrapped(resp.error(), "cannot reach server"));
  auto reply = decodeBody(resp->Body, decodeVerifyReply);
  if (!reply) return base::Fail(wrapped(reply.error(), "bad response"));
  if (resp->Status == 200) return Verified{reply->jwt, reply->userId};
  if (reply->error == "invalid_code")
    return base::Fail(fmt::format("wrong code ({} attempts remaining)", reply->attemptsRemaining));
  return base::Fail(fmt::format("verify failed: {}", reply->error));
}

}  // namespace

base::Result<void> detail::parseSignInReplies(const json& obj) {
  auto a = decodeRequestReply(obj);
  if (!a) return base::Fail(a.error());
  auto b = decodeVerifyReply(obj);
  if (!b) return base::Fail(b.error());
  return {};
}

base::Result<void> runLogin(const base::Context&, const Args&) {
  auto cfg = config::Load();
  if (!cfg) return base::Fail(cfg.error());

  base::FdReader stdinReader(STDIN_FILENO);
  LineReader lines(stdinReader);

  prompt("email: ");
  auto emailLine = lines.Next();
  if (!emailLine) return base::Fail("no input");
  std::string email(base::TrimSpace(*emailLine));
  if (email.empty()) return base::Fail("email required");

  ui::Infof("sending code to {}\u2026", email);
  auto sessionId = requestOTP(cfg->Server.URL, email);
  if (!sessionId) return base::Fail(sessionId.error());

  prompt("enter 6-digit code: ");
  auto codeLine = lines.Next();
  if (!codeLine) return base::Fail("no input");
  std::string code(base::TrimSpace(*codeLine));
  if (code.size() != 6) return base::Fail("code must be 6 digits");

  auto verified = verifyOTP(cfg->Server.URL, *sessionId, code);
  if (!verified) return base::Fail(verified.error());

  auth::Credentials creds{email, verified->userId, verified->jwt, "", ""};
  if (auto r = auth::Save(creds); !r) return base::Fail(wrapped(r.error(), "save credentials"));
  ui::Infof("logged in as {}", email);
  return {};
}

base::Result<void> runLogout(const base::Context&, const Args&) {
  if (auto r = auth::Clear(); !r) return r;
  ui::Infof("logged out");
  return {};
}

base::Result<void> runWhoami(const base::Context&, const Args&) {
  auto c = auth::Load();
  if (!c) return base::Fail(c.error());
  if (c->LoggedIn()) ui::Infof("{}", base::Escape(c->Email));
  else ui::Infof("not logged in \u2014 run `vorn login`");
  return {};
}

}  // namespace vorn::cli
