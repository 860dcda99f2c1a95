#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <chrono>
#include <filesystem>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/io.hpp"
#include "base/quote.hpp"
#include "mux/client.hpp"
#include "mux/sockpath.hpp"
#include "ui/ui.hpp"
#include "vorn/attach.hpp"
#include "vorn/attachterm.hpp"
#include "vorn/autoname.hpp"
#include "vorn/handlers.hpp"
#include "vorn/maintenance.hpp"
#include "vorn/serve.hpp"
#include "vorn/spawn.hpp"
#include "vorn/table.hpp"
#include "vorn/tty.hpp"

namespace vorn::cli {
namespace {

std::string userShell() {
  if (const char* s = std::getenv("SHELL"); s != nullptr && *s != '\0') return s;
  if (const passwd* pw = ::getpwuid(::getuid());
      pw != nullptr && pw->pw_shell != nullptr && *pw->pw_shell != '\0')
    return pw->pw_shell;
  return "/bin/sh";
}

// A connection to the daemon; when none answers, the error is none (each command words it its own way).
base::Result<mux::Client> dialDaemon(
    std::string_view none = "no daemon running \u2014 start a tab with `vorn new`") {
  auto ep = mux::SocketAddress();
  if (!ep) return base::Fail(ep.error());
  auto c = mux::Client::Dial(ep->Network, ep->Address);
  if (!c) return base::Fail(std::string(none));
  return c;
}

// Whole seconds of the clock the daemon stamps activity with. time() reads the kernel's coarse clock,
// which lags by up to a tick: just after a second turns, a tab active that moment would idle "-1s".
std::int64_t nowSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// True when the daemon's end went away under a request, as opposed to the daemon answering an error.
bool connectionLost(const base::Error& e) {
  const int code = e.Errno();
  return code == ECONNRESET || code == EPIPE || e.Is(base::ErrEOF) || e.Is(base::ErrUnexpectedEOF);
}

base::Result<void> runNew(const std::string& name) {
  auto key = ConfiguredDetachKey();  // before anything is started that a bad key would leave behind
  if (!key) return base::Fail(key.error());
  if (name.empty()) {  // the daemon names the tab with this prefix: an unusable one stops us here
    if (auto prefix = ConfiguredSessionPrefix(); !prefix) return base::Fail(prefix.error());
  }
  versionCheck check;  // runs beside the attach; ended and joined on the way out
  if (auto r = ensureDaemon(); !r) return r;
  auto ep = mux::SocketAddress();
  if (!ep) return base::Fail(ep.error());
  std::error_code ec;
  auto cwd = std::filesystem::current_path(ec);
  auto [cols, rows] =
      ::isatty(STDIN_FILENO) ? terminalSize(STDIN_FILENO) : std::pair<std::uint16_t, std::uint16_t>{80, 24};
  auto create = [&]() -> base::Result<std::pair<mux::Client, mux::Welcome>> {
    auto client = mux::Client::Dial(ep->Network, ep->Address);
    if (!client) return base::Fail(client.error().Context("dial daemon"));
    offerTerminal(*client);
    auto w = client->Create(name, userShell(), ec ? std::string() : cwd.string(), cols, rows);
    if (!w) return base::Fail(w.error());
    return std::pair{std::move(*client), std::move(*w)};
  };
  auto created = create();
  // A daemon killed a moment ago can still accept while the kernel tears it down, then resets the
  // connection: wait for it to be gone and start a fresh one, once.
  if (!created && connectionLost(created.error())) {
    for (int i = 0; i < 100 && daemonAnswers(ep->Address); ++i) ::usleep(20'000);
    if (auto r = ensureDaemon(); !r) return r;
    created = create();
  }
  if (!created) return base::Fail(created.error());
  auto& [client, w] = *created;
  auto r = attachTerminal(client, w, *key);
  (void)client.Close();
  return r;
}

}  // namespace

base::Result<void> ensureDaemon() {
  auto ep = mux::SocketAddress();
  if (!ep) return base::Fail(ep.error());
  if (daemonAnswers(ep->Address)) return {};
  auto state = mux::StateDir();
  if (!state) return base::Fail(state.error());
  return startDaemon(ep->Address, *state + "/daemon.log");
}

base::Result<void> runDefault(const base::Context&, const Args&) { return runNew(""); }

base::Result<void> runNewCmd(const base::Context&, const Args& args) {
  return runNew(args.size() == 1 ? args[0] : "");
}

namespace {

// RFC 3339 in UTC, to the second.
std::string utcTime(std::int64_t unix) {
  const std::time_t t = static_cast<std::time_t>(unix);
  std::tm tm{};
  ::gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

// `vorn list --json`: every tab, the ones that ended recently included, for scripts and status bars.
std::string listJSON(const std::vector<mux::SessionInfo>& list) {
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const auto& s : list) {
    nlohmann::ordered_json attention = nullptr;
    if (s.Attention)
      attention = {
          {"kind", s.Attention->Kind}, {"at", utcTime(s.Attention->At)}, {"text", s.Attention->Text}};
    nlohmann::ordered_json exitStatus = nullptr;
    if (s.ExitStatus) exitStatus = *s.ExitStatus;
    out.push_back({{"name", s.Name},
                   {"id", s.ID},
                   {"shell", s.Shell},
                   {"cwd", s.Cwd},
                   {"createdAt", utcTime(s.CreatedAt)},
                   {"lastActivityAt", utcTime(s.LastActive)},
                   {"clients", s.Clients},
                   {"phones", s.Phones},
                   {"attention", std::move(attention)},
                   {"ended", s.Ended},
                   {"exitStatus", std::move(exitStatus)}});
  }
  return out.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

}  // namespace

base::Result<void> runList(const base::Context&, const Args&, bool json) {
  auto ep = mux::SocketAddress();
  if (!ep) return base::Fail(ep.error());
  auto client = mux::Client::Dial(ep->Network, ep->Address);
  if (!client) {
    if (json) return base::WriteAll(STDOUT_FILENO, base::AsBytes(std::string_view("[]\n")));
    ui::Infof("no daemon running");
    return {};
  }
  auto list = client->List(json);
  (void)client->Close();
  if (!list) return base::Fail(list.error());
  if (json) return base::WriteAll(STDOUT_FILENO, base::AsBytes(listJSON(*list)));
  if (list->empty()) {
    ui::Infof("no active sessions");
    return {};
  }
  tableWriter tw(STDOUT_FILENO);
  tw.Write("NAME\tID\tSHELL\tIDLE\n");
  const auto now = nowSeconds();
  // Escaped: a tab or line end in a field would forge cells and rows, and other controls reach the terminal.
  for (const auto& s : *list)
    tw.Write(fmt::format("{}\t{}\t{}\t{}s\n", base::Escape(s.Name), base::Escape(s.ID), base::Escape(s.Shell),
                         now - s.LastActive));
  return tw.Flush();
}

base::Result<void> runAttach(const base::Context&, const Args& args) {
  auto key = ConfiguredDetachKey();
  if (!key) return base::Fail(key.error());
  auto client = dialDaemon("no daemon running \u2014 start one with `vorn new`");
  if (!client) return base::Fail(client.error());
  offerTerminal(*client);
  auto w = client->PrepareAttach(args.at(0), 0, 0);
  if (!w) {
    (void)client->Close();
    return base::Fail(w.error());
  }
  // Showing a session's output inside itself would feed it back without end.
  if (const char* self = std::getenv("VORN_SESSION_ID"); self != nullptr && w->Session.ID == self) {
    (void)client->Close();
    return base::Fail("cannot attach to the session you are in");
  }
  auto r = attachTerminal(*client, *w, *key);
  (void)client->Close();
  return r;
}

base::Result<void> runSession(const base::Context&, const Args&) {
  const char* id = std::getenv("VORN_SESSION_ID");
  if (id == nullptr || *id == '\0') return base::Fail("not inside a vorn session (VORN_SESSION_ID not set)");
  auto client = dialDaemon("no daemon running");
  if (!client) return base::Fail(client.error());
  auto list = client->List();
  (void)client->Close();
  if (!list) return base::Fail(list.error());
  for (const auto& s : *list) {
    if (s.ID != id) continue;
    tableWriter tw(STDOUT_FILENO);
    const auto now = nowSeconds();
    tw.Write(fmt::format("name\t{}\nid\t{}\nshell\t{}\ncwd\t{}\nidle\t{}s\n", base::Escape(s.Name),
                         base::Escape(s.ID), base::Escape(s.Shell), base::Escape(s.Cwd), now - s.LastActive));
    return tw.Flush();
  }
  return base::Fail(fmt::format("session {} not found (may have ended)", base::Quote(id)));
}

base::Result<void> runKill(const base::Context&, const Args& args) {
  auto client = dialDaemon();
  if (!client) return base::Fail(client.error());
  auto r = client->Kill(args.at(0));
  (void)client->Close();
  if (!r) return r;
  ui::Infof("killed {}", base::Quote(args[0]));
  return {};
}

base::Result<void> runKillAll(const base::Context&, const Args&) {
  auto client = dialDaemon();
  if (!client) return base::Fail(client.error());
  auto list = client->List();
  (void)client->Close();
  if (!list) return base::Fail(list.error());
  if (list->empty()) {
    ui::Infof("no active sessions");
    return {};
  }
  for (const auto& s : *list) {
    auto kill = [&]() -> base::Result<void> {
      auto c = dialDaemon();
      if (!c) return base::Fail(c.error());
      // By id alone: a reference resolves by name first, and another tab may be named like this one's id.
      auto r = c->KillByID(s.ID);
      (void)c->Close();
      return r;
    }();
    if (!kill)
      return base::Fail(
          kill.error().Wrap(fmt::format("kill {}: {}", base::Quote(s.Name), kill.error().Message())));
    ui::Infof("killed {}", base::Quote(s.Name));
  }
  return {};
}

namespace {

// One answer from the terminal: true only for y or yes. End of input is no.
bool askYes(const std::string& question) {
  (void)base::WriteAll(STDERR_FILENO, base::AsBytes(question));
  std::string line;
  char ch = 0;
  while (::read(STDIN_FILENO, &ch, 1) == 1 && ch != '\n') line += ch;
  line = base::LowerASCII(line);
  while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
  return line == "y" || line == "yes";
}

}  // namespace

base::Result<void> runKillServer(const base::Context&, const Args&, bool yes) {
  auto client = dialDaemon();
  if (!client) {
    ui::Infof("no daemon running");  // already what was asked for
    return {};
  }
  auto list = client->List();
  (void)client->Close();
  if (!list) return base::Fail(list.error());
  if (!list->empty() && !yes) {
    std::string names;
    for (const auto& s : *list) names += (names.empty() ? "" : ", ") + base::Quote(s.Name);
    std::string tabs = list->size() == 1 ? "1 tab" : fmt::format("{} tabs", list->size());
    // Nobody to ask: a script must say --yes rather than end tabs by accident.
    if (!::isatty(STDIN_FILENO))
      return base::Fail(
          fmt::format("{} running ({}): pass --yes to stop the daemon and end them", tabs, names));
    if (!askYes(fmt::format("stop the daemon and end {} ({})? [y/N] ", tabs, names)))
      return base::Fail("not stopped");
  }
  if (auto r = stopDaemon(); !r) return r;
  ui::Infof("daemon stopped{}",
            list->empty() ? std::string()
                          : fmt::format(", {} tab{} ended", list->size(), list->size() == 1 ? "" : "s"));
  return {};
}

base::Result<void> runRename(const base::Context&, const Args& args) {
  auto client = dialDaemon();
  if (!client) return base::Fail(client.error());
  auto w = client->Rename(args.at(0), args.at(1));
  (void)client->Close();
  if (!w) return base::Fail(w.error());
  ui::Infof("renamed \u2192 {}", base::Escape(w->Session.Name));
  return {};
}

base::Result<void> runDaemon(const base::Context& ctx, const Args&) { return serveDaemon(ctx); }

}  // namespace vorn::cli
