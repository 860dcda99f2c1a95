#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace vorn::config {

// The settings of config.toml laid over the built-in defaults. Only Server.URL, Behavior.DetachKey and the
// attention settings drive behaviour; the other keys belong to the file's format and are kept so a file that
// sets them stays valid. A value-initialised Config is the zero record that a failed Load returns, not the
// defaults.
struct ServerConfig {
  std::string URL;  // base of the HTTP API and the relay; paths are appended as plain text
  bool operator==(const ServerConfig&) const = default;
};

struct UserConfig {
  std::string Email;
  std::string DeviceID;
  bool operator==(const UserConfig&) const = default;
};

struct BehaviorConfig {
  bool NotificationSound = false;
  std::string DefaultSessionPrefix;
  std::string DetachKey;  // as written ("ctrl-]"); checked where an attach starts, not here
  // A tab that printed and then stayed silent this long, with a program other than its shell in the
  // foreground, waits for the user (0: never noticed). Read when the daemon starts.
  std::int64_t AttentionQuietSeconds = 0;
  // How long a tab whose shell exited stays listed as ended (0: not at all).
  std::int64_t EndedTabSeconds = 0;
  // The largest file a phone may send into a tab, in MiB (0: none).
  std::int64_t MaxFileMB = 0;
  bool operator==(const BehaviorConfig&) const = default;
};

struct AdvancedConfig {
  std::int64_t HeartbeatIntervalSeconds = 0;
  std::int64_t ReconnectDelayMaxSeconds = 0;
  bool operator==(const AdvancedConfig&) const = default;
};

struct Config {
  ServerConfig Server;
  UserConfig User;
  BehaviorConfig Behavior;
  AdvancedConfig Advanced;
  bool operator==(const Config&) const = default;
};

// The configuration directory: $XDG_CONFIG_HOME/vorn, else <home>/.config/vorn. Creates nothing.
base::Result<std::string> Dir();
// Dir() joined with "config.toml".
base::Result<std::string> Path();
// A fresh record of the built-in defaults.
Config Defaults();
// Reads config.toml again on every call (nothing is cached). A missing file gives the defaults; any
// other failure gives the zero record beside the error, so callers can still go on without a URL.
base::Result<Config> Load();
// The defaults with the TOML text laid over them; source names it in errors.
base::Result<Config> Parse(std::string_view text, std::string_view source);

// The user's home directory: $HOME, else the password database's entry for this user.
base::Result<std::string> HomeDir();
// Joins elements with "/" and cleans the result lexically (as a path join does).
std::string JoinPath(std::string a, const std::string& b);

}  // namespace vorn::config
