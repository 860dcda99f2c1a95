#pragma once

// vorn-server's settings: one TOML file and/or flags over built-in defaults. Flags win over the file.
// The SMTP password comes from a file or the environment, never from the command line, where any local
// user could read it in the process list.

#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

#include "base/error.hpp"

namespace vorn::server {

struct MailOptions {
  std::string Delivery = "smtp";  // "smtp", or "log": codes written to the server's log (no mail)
  std::string URL;                // smtps://host[:465] or smtp://host[:587] (STARTTLS)
  std::string Username;
  std::string Password;  // read from PasswordFile or VORN_SMTP_PASSWORD
  std::string PasswordFile;
  std::string From;             // defaults to "vorn <noreply@<host of the public URL>>"
  std::string CAFile;           // extra trust anchor for the mail server's certificate
  bool AllowPlaintext = false;  // send without TLS: only for a mail server on a trusted network
};

// Several nodes behind one name share sign-ins, rate limits and relay channels through Redis.
struct RedisSettings {
  std::string URL;       // redis://host[:port][/db]; empty: this node keeps everything in its own memory
  std::string Password;  // read from PasswordFile or VORN_REDIS_PASSWORD
  std::string PasswordFile;
};

// Forwarding of Web Push messages that daemons encrypted (push.hpp). Config-only.
struct PushSettings {
  bool AllowHTTPLoopback = false;  // tests only: endpoints on 127.0.0.1, over http or https
  std::string Subject;             // the VAPID token's sub; empty: from the public URL
  int PerUserPerMinute = 120;
  int PerEndpointPerMinute = 20;
  std::chrono::seconds Timeout{10};  // the push service must answer within this
  std::size_t MaxInFlight = 256;     // pushes waiting for their push service at once
};

struct Options {
  std::string ConfigFile;
  std::string Listen = "127.0.0.1:8080";
  std::string PublicURL;  // where clients reach us; empty: http(s)://<the address listened on>
  std::string TLSCert, TLSKey;
  std::string StateDir;     // default $XDG_STATE_HOME/vorn-server, else ~/.local/state/vorn-server
  std::string SecretsFile;  // default <state dir>/secrets
  std::string ReleasesDir;  // empty: GET /version answers 404
  MailOptions Mail;
  RedisSettings Redis;
  PushSettings Push;
  // What this process serves: "all" (the service and the phone page), "service" (sign-in, versions and
  // the relay, no page) or "page" (the page alone, pointed at PageService).
  std::string Serve = "all";
  std::string PageService;  // the service the page signs in to and relays through; empty: this one
  std::string PageOrigin;   // the origin of a page served elsewhere that may call our sign-in
  std::chrono::seconds ReadTimeout{30};  // a request's header and body must arrive within this
  // A new connection's first request header (and its TLS handshake) must arrive within this.
  std::chrono::seconds FirstRequestTimeout{10};
  std::size_t MaxConnections = 16384;         // at once, lowered to what the descriptor limit allows
  std::size_t MaxConnectionsPerClient = 256;  // at once from one address (trusted proxies excepted)
  // Proxies whose X-Forwarded-For or Forwarded header names the client (address blocks, as given).
  std::vector<std::string> TrustedProxies;
  int RequestsPerAddress = 5;              // code requests per address per window
  int RequestsPerClient = 30;              // code requests per client address per window
  int RequestsPerNetwork = 100;            // code requests per client network (IPv4 /24, IPv6 /64) per window
  std::size_t MaxPendingSignIns = 100000;  // sign-ins waiting for their code, from everyone
  std::chrono::seconds RateWindow{900};
  std::chrono::seconds CodeLifetime{600};  // a mailed code is good for this long
  std::chrono::seconds PingInterval{30};   // a relay peer silent for two intervals is closed
  std::size_t PhoneQueueBytes = 16 << 20;  // a phone further behind than this is dropped

  // Positional words after the flags (a subcommand and its arguments).
  std::vector<std::string> Args;
  bool Help = false;
  bool Version = false;
};

// Reads flags, then the config file they name (--config), then the flags again over it, and fills the
// defaults that depend on others. Errors are user-facing messages.
base::Result<Options> ParseOptions(int argc, char** argv);

extern const char* const HelpText;

}  // namespace vorn::server
