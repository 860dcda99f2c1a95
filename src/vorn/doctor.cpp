// `vorn doctor`: what a user needs to know when something does not work: the daemon, its relay, the
// sign-in and whether a newer version exists. Each line stands alone; nothing here fails the command.

#include <unistd.h>

#include <chrono>
#include <ctime>
#include <string>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "auth/credentials.hpp"
#include "base/io.hpp"
#include "base/files.hpp"
#include "base/quote.hpp"
#include "config/config.hpp"
#include "http/http.hpp"
#include "mux/client.hpp"
#include "mux/sockpath.hpp"
#include "vorn/handlers.hpp"
#include "vorn/serve.hpp"

namespace vorn::cli {
namespace {

// Text from files and the network, shown with its control characters escaped.
std::string shown(const std::string& s) {
  // The unsigned type matters: as a signed char, a UTF-8 byte such as 0xC3 would be negative and
  // count as a control character. One control character gets the whole string quoted; otherwise it
  // is returned unchanged.
  for (unsigned char c : s)
    if (c < 0x20 || c == 0x7f) return base::Quote(s);
  return s;
}

// Returns a daemon line and a relay line on each path. The relay's status file is read only once
// the daemon has accepted a connection, so a file left behind by a stopped daemon is not reported
// as current.
std::string daemonLines() {
  auto ep = mux::SocketAddress();
  if (!ep) return fmt::format("daemon:  cannot tell ({})\nrelay:   -\n", ep.error().Message());
  auto client = mux::Client::Dial(ep->Network, ep->Address);
  if (!client)
    return "daemon:  not running (`vorn` starts it)\nrelay:   not running (it runs inside the daemon)\n";
  auto list = client->List();
  (void)client->Close();
  // A failed List still counts as a running daemon, because Dial succeeded; only the tab count
  // becomes unknown.
  std::string tabs = list ? fmt::format("{} tab{}", list->size(), list->size() == 1 ? "" : "s")
                          : fmt::format("tabs unknown: {}", list.error().Message());

  // Stays null when the path, the file or the JSON fails, so the is_object() test below handles
  // all three, along with JSON of another type.
  nlohmann::json st;
  if (auto path = RelayStatusPath()) {
    if (auto text = base::ReadWholeFile(*path)) {
      try {
        st = nlohmann::json::parse(*text);
      } catch (const nlohmann::json::exception&) {
      }
    }
  }
  if (!st.is_object())
    return fmt::format("daemon:  running, {}\nrelay:   unknown (a daemon from an older vorn?)\n", tabs);
  // Absent and non-string members read as empty. contains() comes first because operator[] on a
  // non-const object would insert the missing key.
  auto str = [&](const char* k) {
    return st.contains(k) && st[k].is_string() ? shown(st[k].get<std::string>()) : std::string();
  };
  std::string out = fmt::format("daemon:  running (pid {}, version {}), {}\n",
                                st.contains("pid") && st["pid"].is_number() ? st["pid"].get<long>() : 0L,
                                str("version"), tabs);
  std::string state = str("state"), where = str("url") + "/relay/" + str("user");
  std::int64_t since = st.contains("since") && st["since"].is_number() ? st["since"].get<std::int64_t>() : 0;
  // Clamped so that a clock set back does not show a negative age: with since 940, a time of 1000
  // gives 60 and a time of 930 gives 0.
  std::int64_t ago = std::max<std::int64_t>(0, static_cast<std::int64_t>(std::time(nullptr)) - since);
  // An unfamiliar state is printed as it stands, an empty one as unknown.
  if (state == "off") out += fmt::format("relay:   off: {}\n", str("detail"));
  else if (state == "connecting") out += fmt::format("relay:   connecting to {}\n", where);
  else if (state == "connected") out += fmt::format("relay:   connected to {} ({}s)\n", where, ago);
  else if (state == "retrying")
    out += fmt::format("relay:   retrying {} (last error: {})\n", where, str("detail"));
  else out += fmt::format("relay:   {}\n", state.empty() ? "unknown" : state);
  return out;
}

// Judges by the stored credentials alone and asks no server, so it does not show whether the
// service still accepts the sign-in.
std::string signInLine() {
  auto creds = auth::Load();
  if (!creds) return fmt::format("sign-in: cannot read the credentials ({})\n", creds.error().Message());
  if (!creds->LoggedIn()) return "sign-in: not signed in (run `vorn login`)\n";
  return fmt::format("sign-in: {}\n", shown(creds->Email));
}

// Each obstacle ends in a line of its own that still names the running build's version, so the
// check can fail without hiding it.
std::string versionLine() {
  auto cfg = config::Load();
  if (!cfg)
    return fmt::format("version: {} (cannot read the configuration: {})\n", version, cfg.error().Message());
  if (cfg->Server.URL.empty())
    return fmt::format("version: {} (no server.url to check for updates)\n", version);
  auto resp = http::Client(std::chrono::seconds(5)).Get(cfg->Server.URL + "/version");
  if (!resp)
    return fmt::format("version: {} (cannot check for updates: {})\n", version, resp.error().Message());
  if (resp->Status != 200)
    return fmt::format("version: {} (cannot check for updates: status {})\n", version, resp->Status);
  // Stays empty for broken JSON, a non-object, or a version member that is missing or not a
  // string.
  std::string latest;
  try {
    auto j = nlohmann::json::parse(resp->Body);
    if (j.is_object() && j.contains("version") && j["version"].is_string())
      latest = j["version"].get<std::string>();
  } catch (const nlohmann::json::exception&) {
  }
  if (latest.empty()) return fmt::format("version: {} (the server's answer names no version)\n", version);
  // latest is a std::string, so this compares the text and not the pointer held in version.
  if (latest == version) return fmt::format("version: {} (up to date)\n", version);
  return fmt::format("version: {} (newer: {}, run `vorn update`)\n", version, shown(latest));
}

}  // namespace

// The whole report is built before anything is written; only a failed write makes the command
// fail.
base::Result<void> runDoctor(const base::Context&, const Args&) {
  std::string report = daemonLines() + signInLine() + versionLine();
  return base::WriteAll(STDOUT_FILENO, base::AsBytes(report));
}

}  // namespace vorn::cli
