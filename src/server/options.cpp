/*
 * Merges the command line, an optional TOML file and the environment into one checked Options
 * value, and holds the help text. ParseOptions walks the flags twice with the file in between: the
 * first walk finds --config, the file then overwrites what it names, and the second walk puts the
 * flags back on top. Flags thus beat the file, and the file beats the defaults. Checks that
 * involve several settings wait until all sources are merged. Passwords come from files or
 * environment variables, and are refused as flags or TOML values.
 */
#include "server/options.hpp"

#include <cerrno>
#include <cstdlib>
#include <functional>
#include <map>
#include <optional>

#include <fmt/format.h>
#include <toml++/toml.h>

#include "base/files.hpp"
#include "config/config.hpp"
#include "server/address.hpp"
#include "server/redis.hpp"
#include "server/static_files.hpp"

namespace vorn::server {

// Written by hand: a change to flags(), to the keys in applyFile or to a default must be repeated
// here. It is printed with fputs, so braces and percent signs need no escaping, but a closing
// parenthesis directly followed by a double quote would end the literal early.
const char* const HelpText =
    R"(vorn-server: the service behind vorn's server.url (sign-in, versions and updates, the relay)

Usage:
  vorn-server [flags]                   run the service
  vorn-server revoke [flags] <email|user id>
                                        refuse every token issued so far to that user and end
                                        their relay links (with --redis: on every node)
  vorn-server help                      this text
  vorn-server --version                 the version of this build

Quick start on one machine (codes are written to this log instead of being mailed):
  vorn-server --mail log
  then in ~/.config/vorn/config.toml:   [server]  url = "http://127.0.0.1:8080"
  and run `vorn login`.

Flags (each may also be set in the config file, under the name in brackets):
  --config FILE          TOML file with the settings below
  --listen ADDR:PORT     where to listen [listen] (default 127.0.0.1:8080)
  --public-url URL       how clients reach this service, used in download links [public_url]
                         (default http://<listen>)
  --tls-cert FILE        serve https/wss with this certificate chain (PEM) [tls.cert]
  --tls-key FILE         ... and this private key (PEM) [tls.key]
  --state-dir DIR        generated secrets and the revocation list [state_dir]
                         (default $XDG_STATE_HOME/vorn-server, else ~/.local/state/vorn-server)
  --secrets-file FILE    shared secrets, for several nodes behind one name [secrets_file]
                         (default <state dir>/secrets, generated on first start, mode 0600)
  --releases-dir DIR     releases published at /version (see scripts/release) [releases_dir]
  --read-timeout SECS    a request must arrive within this (default 30) [read_timeout]
  --first-request-timeout SECS
                         a new connection's first request header must arrive within this
                         (default 10) [first_request_timeout]
  --max-connections N    connections open at once (default 16384, fewer when the descriptor limit
                         is lower) [max_connections]
  --max-connections-per-client N
                         connections open at once from one address (default 256; trusted proxies
                         are not limited) [max_connections_per_client]
  --trusted-proxy CIDR   a reverse proxy whose X-Forwarded-For or Forwarded header names the client,
                         e.g. 127.0.0.1/32 (repeat for several) [trusted_proxies, a list]
  --mail smtp|log        deliver sign-in codes by mail (default) or write them to this log [mail.delivery]
  --smtp-url URL         smtps://host:465 or smtp://host:587 (STARTTLS is then required) [mail.url]
  --smtp-user NAME       SMTP user name [mail.username]
  --smtp-password-file FILE
                         SMTP password; or set VORN_SMTP_PASSWORD [mail.password_file]
  --mail-from ADDRESS    sender of the code mails [mail.from]
  --smtp-ca-file FILE    trust this CA for the mail server [mail.ca_file]
  --smtp-plaintext       allow mail without TLS (a mail server on a trusted network only)
                         [mail.allow_plaintext]
  --redis URL            join the other nodes through Redis: redis://host[:port][/db] [redis.url]
  --redis-password-file FILE
                         Redis password; or set VORN_REDIS_PASSWORD [redis.password_file]
  --serve all|service|page
                         what to serve: everything (default), the service without the phone page,
                         or the phone page alone [serve]
  --page-service URL     the service the page signs in to and relays through, when it is not this
                         server (needed with --serve page) [page.service]
  --page-origin ORIGIN   let the page served from ORIGIN (https://host[:port]) call this server's
                         sign-in and ask it for push grants [page.origin]

Config-only settings: signin.requests_per_address (5), signin.requests_per_client (30),
signin.requests_per_network (100, per IPv4 /24 or IPv6 /64), signin.max_pending (100000),
signin.window (900 seconds),
signin.code_lifetime (600 seconds), relay.ping_interval (30 seconds), relay.phone_queue_bytes (16 MiB),
push.subject (who push services may contact: a mailto: address or an https URL; default the public URL
when it is https, else mailto:noreply@<its host>), push.per_user_per_minute (120),
push.per_endpoint_per_minute (20), push.timeout (10 seconds), push.max_in_flight (256),
push.allow_http_loopback (false; true takes push endpoints on 127.0.0.1, over http too: for tests only).

Logs go to standard error: one line per request (method, path without its query, status, time).
SIGTERM or SIGINT closes every relay connection (status 1001) and exits 0.
)";

namespace {

struct Flag {
  // True lets applyFlags take the next argument as the value when none is attached with an equals
  // sign, even if that argument starts with dashes.
  bool takesValue;
  // Stores the value in the Options it is given and may refuse it. It runs in both walks over the
  // command line, so it should do nothing but fill in options.
  std::function<base::Result<void>(Options&, const std::string&)> set;
};

// Accepts whole decimal numbers from 1 up. "30" gives 30; "10s" is refused because parsing stops
// at the s, and "0" because a limit or timeout of zero is not allowed. name serves the error
// message only.
base::Result<std::int64_t> number(const std::string& name, const std::string& v) {
  char* end = nullptr;
  // strtoll sets errno when the number is too large but does not clear it on success, so an old
  // value would make a good number look bad.
  errno = 0;
  long long n = std::strtoll(v.c_str(), &end, 10);
  if (v.empty() || *end != '\0' || errno != 0 || n <= 0)
    return base::Fail(fmt::format("{}: want a positive whole number, got \"{}\"", name, v));
  return n;
}

// The flags by name, without the leading dashes. Built on the first call and shared by later ones.
// The setters capture nothing and work only on the Options passed in. Most just store text: values
// that need other settings to judge them are checked in ParseOptions, after the file has been
// read.
const std::map<std::string, Flag>& flags() {
  using R = base::Result<void>;
  static const std::map<std::string, Flag> table = {
      {"config",
       {true,
        [](Options& o, const std::string& v) -> R {
          // The file is opened between the two walks, so it is the first walk that makes this
          // count. If the flag is repeated, the last one wins and only that file is read.
          o.ConfigFile = v;
          return {};
        }}},
      {"listen",
       {true,
        [](Options& o, const std::string& v) -> R {
          // Kept as text; the address and port are first checked when the server starts to listen,
          // so a bad one is not reported by --help or revoke.
          o.Listen = v;
          return {};
        }}},
      {"public-url",
       {true,
        [](Options& o, const std::string& v) -> R {
          o.PublicURL = v;
          return {};
        }}},
      {"tls-cert",
       {true,
        [](Options& o, const std::string& v) -> R {
          o.TLSCert = v;
          return {};
        }}},
      {"tls-key",
       {true,
        [](Options& o, const std::string& v) -> R {
          o.TLSKey = v;
          return {};
        }}},
      {"state-dir",
       {true,
        [](Options& o, const std::string& v) -> R {
          // Left empty, it is replaced by the default directory after both walks, and the default
          // secrets path follows from whichever directory is chosen.
          o.StateDir = v;
          return {};
        }}},
      {"secrets-file",
       {true,
        [](Options& o, const std::string& v) -> R {
          o.SecretsFile = v;
          return {};
        }}},
      {"releases-dir",
       {true,
        [](Options& o, const std::string& v) -> R {
          o.ReleasesDir = v;
          return {};
        }}},
      {"read-timeout",
       {true,
        [](Options& o, const std::string& v) -> R {
          auto n = number("--read-timeout", v);
          if (!n) return base::Fail(n.error());
          o.ReadTimeout = std::chrono::seconds(*n);
          return {};
        }}},
      {"first-request-timeout",
       {true,
        [](Options& o, const std::string& v) -> R {
          auto n = number("--first-request-timeout", v);
          if (!n) return base::Fail(n.error());
          o.FirstRequestTimeout = std::chrono::seconds(*n);
          return {};
        }}},
      {"max-connections",
       {true,
        [](Options& o, const std::string& v) -> R {
          auto n = number("--max-connections", v);
          if (!n) return base::Fail(n.error());
          // An upper bound only: at the start it is lowered if the descriptor limit leaves room
          // for fewer.
          o.MaxConnections = static_cast<std::size_t>(*n);
          return {};
        }}},
      {"max-connections-per-client",
       {true,
        [](Options& o, const std::string& v) -> R {
          auto n = number("--max-connections-per-client", v);
          if (!n) return base::Fail(n.error());
          o.MaxConnectionsPerClient = static_cast<std::size_t>(*n);
          return {};
        }}},
      {"trusted-proxy",
       {true,
        [](Options& o, const std::string& v) -> R {
          // Parsed here just to refuse a bad range with the flag's name in the message. The text
          // is what gets stored, and the server parses it again when it starts.
          if (auto c = ParseCIDR(v); !c) return base::Fail(c.error().Context("--trusted-proxy"));
          // Appends where the other flags replace, so the flag can be repeated, and ranges from
          // the config file stay in force beside those given here.
          o.TrustedProxies.push_back(v);
          return {};
        }}},
      {"mail",
       {true,
        [](Options& o, const std::string& v) -> R {
          o.Mail.Delivery = v;
          return {};
        }}},
      {"smtp-url",
       {true,
        [](Options& o, const std::string& v) -> R {
          o.Mail.URL = v;
          return {};
        }}},
      {"smtp-user",
       {true,
        [](Options& o, const std::string& v) -> R {
          o.Mail.Username = v;
          return {};
        }}},
      {"smtp-password-file",
       {true,
        [](Options& o, const std::string& v) -> R {
          // Only the path is kept; ParseOptions reads the file once it is settled which path wins.
          o.Mail.PasswordFile = v;
          return {};
        }}},
      {"mail-from",
       {true,
        [](Options& o, const std::string& v) -> R {
          o.Mail.From = v;
          return {};
        }}},
      {"smtp-ca-file",
       {true,
        [](Options& o, const std::string& v) -> R {
          o.Mail.CAFile = v;
          return {};
        }}},
      {"smtp-plaintext",
       {false,
        [](Options& o, const std::string&) -> R {
          // Takes no value, so it can only switch this on. Given on the command line, it also
          // overrides a false in the config file, because the second walk sets it again.
          o.Mail.AllowPlaintext = true;
          return {};
        }}},
      {"redis",
       {true,
        [](Options& o, const std::string& v) -> R {
          o.Redis.URL = v;
          return {};
        }}},
      {"redis-password-file",
       {true,
        [](Options& o, const std::string& v) -> R {
          o.Redis.PasswordFile = v;
          return {};
        }}},
      {"serve",
       {true,
        [](Options& o, const std::string& v) -> R {
          // Checked after the merge, since the value page also needs --page-service, which may
          // come from the other source.
          o.Serve = v;
          return {};
        }}},
      {"page-service",
       {true,
        [](Options& o, const std::string& v) -> R {
          o.PageService = v;
          return {};
        }}},
      {"page-origin",
       {true,
        [](Options& o, const std::string& v) -> R {
          o.PageOrigin = v;
          return {};
        }}},
      {"help",
       {false,
        [](Options& o, const std::string&) -> R {
          // Only recorded here. The caller acts on it once all options have parsed and passed
          // their checks.
          o.Help = true;
          return {};
        }}},
      {"version",
       {false,
        [](Options& o, const std::string&) -> R {
          o.Version = true;
          return {};
        }}},
  };
  return table;
}

// One walk over the command line. positional says whether arguments that are not flags are
// collected in o.Args; only the second walk does that, or each would be there twice. The first
// error ends the walk and leaves o half filled, which does no harm as ParseOptions then returns
// the error instead of o.
base::Result<void> applyFlags(Options& o, int argc, char** argv, bool positional) {
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "-h") a = "--help";
    // Flags and other arguments may be mixed in any order: revoke --state-dir DIR ID leaves revoke
    // and ID as the arguments.
    if (!a.starts_with("--") || a == "--") {
      if (positional) o.Args.push_back(a);
      continue;
    }
    std::string name = a.substr(2), value;
    bool inline_ = false;
    // Splits at the first equals sign, so a value may contain more of them. The value is copied
    // before name is cut short, as it is taken from the same string.
    if (auto eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
      // Tells --redis= (an empty value, on purpose) from --redis (the value is the next argument);
      // the emptiness of value alone could not.
      inline_ = true;
    }
    // Tested before the table is searched, to name the right way instead of reporting an unknown
    // flag. Arguments can usually be seen by other users of the machine in the process list.
    if (name == "smtp-password")
      return base::Fail(
          "the SMTP password is never given on the command line: use --smtp-password-file or "
          "VORN_SMTP_PASSWORD");
    if (name == "redis-password")
      return base::Fail(
          "the Redis password is never given on the command line: use --redis-password-file or "
          "VORN_REDIS_PASSWORD");
    auto it = flags().find(name);
    if (it == flags().end())
      return base::Fail(fmt::format("unknown flag --{} (see vorn-server --help)", name));
    // For --mail log, i moves on to log here and the loop then steps past it. Both walks do this,
    // so a flag's value is never mistaken for a command.
    if (it->second.takesValue && !inline_) {
      if (i + 1 >= argc) return base::Fail(fmt::format("flag --{} needs a value", name));
      value = argv[++i];
    }
    if (auto r = it->second.set(o, value); !r) return r;
  }
  return {};
}

// Lays the file's settings over o. A key that is absent leaves its field as it was. Unknown keys
// are not reported. toml++ is used here in its form without exceptions, where a syntax error comes
// back in the result.
base::Result<void> applyFile(Options& o, const std::string& path) {
  auto text = base::ReadWholeFile(path);
  if (!text) return base::Fail(text.error().Context("config"));
  auto parsed = toml::parse(*text, path);
  if (!parsed) return base::Fail(fmt::format("config {}: {}", path, parsed.error().description()));
  toml::table& t = parsed.table();
  // A setting with a wrong type or range is noted here and reading goes on; the error is returned
  // at the end. If there are several, the last one noted is reported.
  std::optional<base::Error> bad;
  // Dots in key step into tables: tls.cert is the key cert in the table tls.
  auto str = [&](const char* key, std::string& out) {
    auto node = t.at_path(key);
    if (!node) return;
    if (auto v = node.value<std::string>()) out = *v;
    else bad = base::Error(fmt::format("config {}: {} must be a string", path, key));
  };
  // Zero and negative numbers are refused, as number() does for flags. Each caller's set converts
  // to the type of its own field.
  auto integer = [&](const char* key, auto set) {
    auto node = t.at_path(key);
    if (!node) return;
    auto v = node.value<std::int64_t>();
    if (!v || *v <= 0) bad = base::Error(fmt::format("config {}: {} must be a positive integer", path, key));
    else set(*v);
  };
  str("listen", o.Listen);
  str("public_url", o.PublicURL);
  str("tls.cert", o.TLSCert);
  str("tls.key", o.TLSKey);
  str("state_dir", o.StateDir);
  str("secrets_file", o.SecretsFile);
  str("releases_dir", o.ReleasesDir);
  str("serve", o.Serve);
  str("page.service", o.PageService);
  str("page.origin", o.PageOrigin);
  str("mail.delivery", o.Mail.Delivery);
  str("mail.url", o.Mail.URL);
  str("mail.username", o.Mail.Username);
  str("mail.password_file", o.Mail.PasswordFile);
  str("mail.from", o.Mail.From);
  str("mail.ca_file", o.Mail.CAFile);
  str("redis.url", o.Redis.URL);
  str("redis.password_file", o.Redis.PasswordFile);
  // Refused whatever its type, by its mere presence, and at once. The message names the key to use
  // and does not repeat the value.
  if (t.at_path("redis.password")) return base::Fail(fmt::format("config {}: use redis.password_file", path));
  if (t.at_path("mail.password")) return base::Fail(fmt::format("config {}: use mail.password_file", path));
  if (auto node = t.at_path("mail.allow_plaintext")) {
    if (auto v = node.value<bool>()) o.Mail.AllowPlaintext = *v;
    else bad = base::Error(fmt::format("config {}: mail.allow_plaintext must be true or false", path));
  }
  integer("read_timeout", [&](std::int64_t v) { o.ReadTimeout = std::chrono::seconds(v); });
  integer("first_request_timeout", [&](std::int64_t v) { o.FirstRequestTimeout = std::chrono::seconds(v); });
  integer("max_connections", [&](std::int64_t v) { o.MaxConnections = static_cast<std::size_t>(v); });
  integer("max_connections_per_client",
          [&](std::int64_t v) { o.MaxConnectionsPerClient = static_cast<std::size_t>(v); });
  integer("signin.requests_per_network", [&](std::int64_t v) { o.RequestsPerNetwork = static_cast<int>(v); });
  integer("signin.max_pending", [&](std::int64_t v) { o.MaxPendingSignIns = static_cast<std::size_t>(v); });
  if (auto node = t.at_path("trusted_proxies")) {
    auto* list = node.as_array();
    if (!list) bad = base::Error(fmt::format("config {}: trusted_proxies must be a list of strings", path));
    // The test of list skips the loop when the setting is not a list, an error already noted
    // above. Each entry is checked as for --trusted-proxy and added to the ranges that are already
    // there.
    for (std::size_t i = 0; list && i < list->size(); ++i) {
      auto v = (*list)[i].value<std::string>();
      if (!v) {
        bad = base::Error(fmt::format("config {}: trusted_proxies must be a list of strings", path));
        break;
      }
      if (auto c = ParseCIDR(*v); !c) {
        bad = base::Error(fmt::format("config {}: trusted_proxies: {}", path, c.error().Message()));
        break;
      }
      o.TrustedProxies.push_back(*v);
    }
  }
  // The remaining settings have no flag, so the second walk cannot change them: what the file says
  // here is final.
  integer("signin.requests_per_address", [&](std::int64_t v) { o.RequestsPerAddress = static_cast<int>(v); });
  integer("signin.requests_per_client", [&](std::int64_t v) { o.RequestsPerClient = static_cast<int>(v); });
  integer("signin.window", [&](std::int64_t v) { o.RateWindow = std::chrono::seconds(v); });
  integer("signin.code_lifetime", [&](std::int64_t v) { o.CodeLifetime = std::chrono::seconds(v); });
  integer("relay.ping_interval", [&](std::int64_t v) { o.PingInterval = std::chrono::seconds(v); });
  integer("relay.phone_queue_bytes",
          [&](std::int64_t v) { o.PhoneQueueBytes = static_cast<std::size_t>(v); });
  // Its form is checked in ParseOptions. If it stays empty, the server derives a subject from its
  // public URL when it starts.
  str("push.subject", o.Push.Subject);
  if (auto node = t.at_path("push.allow_http_loopback")) {
    if (auto v = node.value<bool>()) o.Push.AllowHTTPLoopback = *v;
    else bad = base::Error(fmt::format("config {}: push.allow_http_loopback must be true or false", path));
  }
  integer("push.per_user_per_minute", [&](std::int64_t v) { o.Push.PerUserPerMinute = static_cast<int>(v); });
  integer("push.per_endpoint_per_minute",
          [&](std::int64_t v) { o.Push.PerEndpointPerMinute = static_cast<int>(v); });
  integer("push.timeout", [&](std::int64_t v) { o.Push.Timeout = std::chrono::seconds(v); });
  integer("push.max_in_flight", [&](std::int64_t v) { o.Push.MaxInFlight = static_cast<std::size_t>(v); });
  // Comes after the last key, so that an error noted anywhere above stops the start.
  if (bad) return base::Fail(*bad);
  return {};
}

// With XDG_STATE_HOME=/srv/state this gives /srv/state/vorn-server. A variable that is set but
// empty counts as unset. If no home directory can be found either, the path is relative to the
// working directory.
std::string defaultStateDir() {
  if (const char* v = std::getenv("XDG_STATE_HOME"); v != nullptr && *v != '\0')
    return std::string(v) + "/vorn-server";
  auto home = config::HomeDir();
  return (home ? *home : std::string(".")) + "/.local/state/vorn-server";
}

}  // namespace

base::Result<Options> ParseOptions(int argc, char** argv) {
  Options o;
  if (auto r = applyFlags(o, argc, argv, false); !r) return base::Fail(r.error());
  if (!o.ConfigFile.empty()) {
    if (auto r = applyFile(o, o.ConfigFile); !r) return base::Fail(r.error());
  }
  if (auto r = applyFlags(o, argc, argv, true); !r) return base::Fail(r.error());

  if (o.StateDir.empty()) o.StateDir = defaultStateDir();
  // Must follow the line above, because the default path is built from the final state directory.
  if (o.SecretsFile.empty()) o.SecretsFile = o.StateDir + "/secrets";
  while (o.PublicURL.ends_with('/')) o.PublicURL.pop_back();
  // The two tests differ exactly when one of the files is given without the other; both or neither
  // is fine.
  if (o.TLSCert.empty() != o.TLSKey.empty()) return base::Fail("--tls-cert and --tls-key go together");
  if (o.Serve != "all" && o.Serve != "service" && o.Serve != "page")
    return base::Fail(fmt::format("--serve: want all, service or page, got \"{}\"", o.Serve));
  // Checked whenever it is set, whatever --serve says, because the page served together with the
  // service uses it too.
  if (!o.PageService.empty() && !ServiceOrigins(o.PageService))
    return base::Fail(fmt::format("--page-service: want an http or https URL, got \"{}\"", o.PageService));
  if (o.Serve == "page" && o.PageService.empty())
    return base::Fail("--serve page needs --page-service, the service the page signs in to");
  if (!o.PageOrigin.empty()) {
    // The value must equal the origin worked out from it, so a URL with a path after the host is
    // refused instead of being cut down silently.
    auto origin = ServiceOrigins(o.PageOrigin);
    if (!origin || origin->first != o.PageOrigin)
      return base::Fail(
          fmt::format("--page-origin: want an origin such as https://host[:port], got \"{}\"", o.PageOrigin));
  }
  // The contact forms that the VAPID standard for web push provides for.
  if (!o.Push.Subject.empty() && !o.Push.Subject.starts_with("mailto:") &&
      !o.Push.Subject.starts_with("https://"))
    return base::Fail(
        fmt::format("push.subject: want a mailto: address or an https URL, got \"{}\"", o.Push.Subject));
  if (o.Mail.Delivery != "smtp" && o.Mail.Delivery != "log")
    return base::Fail(fmt::format("--mail: want smtp or log, got \"{}\"", o.Mail.Delivery));
  // The file wins over the environment variable. Line ends at its end are dropped, since editors
  // add them: abc followed by CR and LF gives abc. Spaces are kept as part of the password. The
  // file is read even with --mail log, so a path that cannot be read stops the start there too.
  if (!o.Mail.PasswordFile.empty()) {
    auto pw = base::ReadWholeFile(o.Mail.PasswordFile);
    if (!pw) return base::Fail(pw.error().Context("smtp password"));
    while (!pw->empty() && (pw->back() == '\n' || pw->back() == '\r')) pw->pop_back();
    o.Mail.Password = *pw;
  } else if (const char* v = std::getenv("VORN_SMTP_PASSWORD"); v != nullptr) {
    o.Mail.Password = v;
  }
  // Without a Redis URL neither the password file nor the variable is looked at. The URL is parsed
  // here only to refuse a bad one early; those who connect parse it again.
  if (!o.Redis.URL.empty()) {
    if (auto a = ParseRedisURL(o.Redis.URL); !a) return base::Fail(a.error());
    if (!o.Redis.PasswordFile.empty()) {
      auto pw = base::ReadWholeFile(o.Redis.PasswordFile);
      if (!pw) return base::Fail(pw.error().Context("redis password"));
      while (!pw->empty() && (pw->back() == '\n' || pw->back() == '\r')) pw->pop_back();
      o.Redis.Password = *pw;
    } else if (const char* v = std::getenv("VORN_REDIS_PASSWORD"); v != nullptr) {
      o.Redis.Password = v;
    }
  }
  return o;
}

}  // namespace vorn::server
