#include "config/config.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <vector>

#include <toml++/toml.h>

#include "base/files.hpp"
#include "config/from_toml.hpp"

#ifndef VORN_DEFAULT_SERVER_URL
// The build may define another URL; this one applies only when it does not.
#define VORN_DEFAULT_SERVER_URL "https://api.vorn.example"
#endif

namespace vorn::config {
namespace {

// Unset and empty look the same to the callers, so a variable set to nothing falls through to the
// next choice.
std::string getenvOr(const char* name) {
  const char* v = std::getenv(name);
  return v == nullptr ? std::string() : std::string(v);
}

const char* typeName(toml::node_type t) {
  switch (t) {
    case toml::node_type::table: return "table";
    case toml::node_type::array: return "array";
    case toml::node_type::string: return "string";
    case toml::node_type::integer: return "integer";
    case toml::node_type::floating_point: return "float";
    case toml::node_type::boolean: return "boolean";
    case toml::node_type::date: return "date";
    case toml::node_type::time: return "time";
    case toml::node_type::date_time: return "datetime";
    default: return "none";
  }
}

base::Error typeError(const toml::node& n, const std::string& key, const char* want) {
  return base::Error(fmt::format("toml: line {}: {}: cannot decode {} into {}", n.source().begin.line, key,
                                 typeName(n.type()), want));
}

// Decoders that accept exactly one TOML type, so a float never passes for an integer and so on.
base::Result<void> decode(const toml::table& t, const std::string& table, const char* key, std::string& out) {
  const toml::node* n = t.get(key);
  // An absent key leaves out as it was; this is how a default survives a file that does not
  // mention it.
  if (n == nullptr) return {};
  // This check must come before as_string, which gives a null pointer for a node of another type.
  if (!n->is_string()) return base::Fail(typeError(*n, table + "." + key, "string"));
  out = n->as_string()->get();
  return {};
}

base::Result<void> decode(const toml::table& t, const std::string& table, const char* key, bool& out) {
  const toml::node* n = t.get(key);
  if (n == nullptr) return {};
  if (!n->is_boolean()) return base::Fail(typeError(*n, table + "." + key, "boolean"));
  out = n->as_boolean()->get();
  return {};
}

base::Result<void> decode(const toml::table& t, const std::string& table, const char* key,
                          std::int64_t& out) {
  const toml::node* n = t.get(key);
  if (n == nullptr) return {};
  if (!n->is_integer()) return base::Fail(typeError(*n, table + "." + key, "integer"));
  out = n->as_integer()->get();
  return {};
}

// The named table of the document, or nullptr when it is absent; a key of that name that is not a
// table is a type error.
base::Result<const toml::table*> subTable(const toml::table& doc, const char* name) {
  const toml::node* n = doc.get(name);
  if (n == nullptr) return nullptr;
  if (!n->is_table()) return base::Fail(typeError(*n, name, "table"));
  return n->as_table();
}

base::Result<void> decodeInto(const toml::table& doc, Config& c) {
  auto server = subTable(doc, "server");
  if (!server) return base::Fail(server.error());
  if (*server) {
    if (auto r = decode(**server, "server", "url", c.Server.URL); !r) return r;
  }
  auto user = subTable(doc, "user");
  if (!user) return base::Fail(user.error());
  if (*user) {
    if (auto r = decode(**user, "user", "email", c.User.Email); !r) return r;
    if (auto r = decode(**user, "user", "device_id", c.User.DeviceID); !r) return r;
  }
  auto behavior = subTable(doc, "behavior");
  if (!behavior) return base::Fail(behavior.error());
  if (*behavior) {
    if (auto r = decode(**behavior, "behavior", "notification_sound", c.Behavior.NotificationSound); !r)
      return r;
    if (auto r = decode(**behavior, "behavior", "default_session_prefix", c.Behavior.DefaultSessionPrefix);
        !r)
      return r;
    if (auto r = decode(**behavior, "behavior", "detach_key", c.Behavior.DetachKey); !r) return r;
    for (auto [key, field] : {std::pair{"attention_quiet_seconds", &c.Behavior.AttentionQuietSeconds},
                              std::pair{"ended_tab_seconds", &c.Behavior.EndedTabSeconds},
                              std::pair{"max_file_mb", &c.Behavior.MaxFileMB}}) {
      if (auto r = decode(**behavior, "behavior", key, *field); !r) return r;
      if (*field < 0) return base::Fail(fmt::format("behavior.{} must not be negative", key));
    }
  }
  auto advanced = subTable(doc, "advanced");
  if (!advanced) return base::Fail(advanced.error());
  if (*advanced) {
    if (auto r = decode(**advanced, "advanced", "heartbeat_interval", c.Advanced.HeartbeatIntervalSeconds);
        !r)
      return r;
    if (auto r = decode(**advanced, "advanced", "reconnect_delay_max", c.Advanced.ReconnectDelayMaxSeconds);
        !r)
      return r;
  }
  return {};
}

}  // namespace

// An empty a does not put a "/" before b, so a relative b stays relative, and two empty parts give
// an empty string, not ".". Cleaning is textual and does not look at the disk: "/a/" with "../b"
// becomes "/a//../b" and then "/b".
std::string JoinPath(std::string a, const std::string& b) {
  if (a.empty()) a = b;
  else if (!b.empty()) a += "/" + b;
  if (a.empty()) return a;
  std::string clean = std::filesystem::path(a).lexically_normal().string();
  // lexically_normal keeps a trailing separator ("a/b/"); a path join drops it.
  while (clean.size() > 1 && clean.back() == '/') clean.pop_back();
  return clean.empty() ? "." : clean;
}

base::Result<std::string> HomeDir() {
  if (std::string home = getenvOr("HOME"); !home.empty()) return home;
  std::vector<char> buf(16384);
  passwd pw{};
  passwd* found = nullptr;
  int rc = ::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found);
  // getpwuid_r also returns 0 when the user has no entry, so found has to be checked as well.
  // pw_dir points into buf and is copied into a string before buf goes.
  if (rc == 0 && found != nullptr && pw.pw_dir != nullptr && pw.pw_dir[0] != '\0')
    return std::string(pw.pw_dir);
  return base::Fail("$HOME is not defined");
}

base::Result<std::string> Dir() {
  if (std::string xdg = getenvOr("XDG_CONFIG_HOME"); !xdg.empty()) return JoinPath(xdg, "vorn");
  auto home = HomeDir();
  if (!home) return base::Fail(home.error());
  return JoinPath(JoinPath(*home, ".config"), "vorn");
}

base::Result<std::string> Path() {
  auto dir = Dir();
  if (!dir) return base::Fail(dir.error());
  return JoinPath(*dir, "config.toml");
}

Config Defaults() {
  Config c;
  c.Server.URL = VORN_DEFAULT_SERVER_URL;
  c.Behavior.NotificationSound = true;
  c.Behavior.DefaultSessionPrefix = "morrow";
  c.Behavior.DetachKey = "ctrl-c";
  c.Behavior.AttentionQuietSeconds = 30;
  c.Behavior.EndedTabSeconds = 600;
  c.Behavior.MaxFileMB = 20;
  c.Advanced.HeartbeatIntervalSeconds = 30;
  c.Advanced.ReconnectDelayMaxSeconds = 60;
  return c;
}

base::Result<Config> FromTable(const toml::table& doc) {
  // Starting from the defaults means that a document holding only [user] still yields a server URL
  // and a detach key.
  Config c = Defaults();
  if (auto r = decodeInto(doc, c); !r) return base::Fail(r.error());
  return c;
}

base::Result<Config> Parse(std::string_view text, std::string_view source) {
  // Relies on toml++ built without exceptions, where parse returns a result that holds either the
  // table or the error.
  auto doc = toml::parse(text, source);
  if (!doc)
    return base::Fail(
        fmt::format("toml: line {}: {}", doc.error().source().begin.line, doc.error().description()));
  return FromTable(doc.table());
}

base::Result<Config> Load() {
  auto path = Path();
  if (!path) return base::Fail(path.error());
  auto data = base::ReadWholeFile(*path);
  if (!data) {
    // Only a file that does not exist counts as having no settings. One that exists but cannot be
    // read is reported, so that the user's settings are not silently replaced by the defaults.
    if (data.error().Errno() == ENOENT) return Defaults();
    return base::Fail(data.error());
  }
  return Parse(*data, *path);
}

}  // namespace vorn::config
