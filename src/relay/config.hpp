#pragma once

// The settings of one relay link and the URL the agent dials from them. Passed by value.

#include <cstdint>
#include <memory>
#include <string>

#include "base/error.hpp"

namespace vorn::relay {

class PairingWindow;
class Pusher;

struct Config {
  // Every field has an initializer, so a designated initializer may name only the fields it needs.
  std::string BaseURL{};  // normally http or https
  std::string UserID{};   // last segment of the relay path
  std::string Token{};    // bearer token, sent in the query; empty when nobody is signed in
  std::string Role{};     // "agent" for the daemon
  // The daemon's state directory, holding its identity and paired phones; empty: version 1 only.
  std::string PairingDir{};
  std::string Version{};      // the query's "v": "2" for a version 2 link, empty for version 1
  std::string Workstation{};  // the name version 2 announces give; the host name when empty
  bool Sound{true};           // behavior.notification_sound: off, announces tell the page to keep quiet
  std::uint64_t MaxFileBytes{20 << 20};  // behavior.max_file_mb: the largest file a phone may send into a tab
  // The pairing `vorn pair` holds open, shared with the daemon's local server; the agent offers it
  // the PAIR messages it receives. Null: nothing pairs through this link.
  std::shared_ptr<PairingWindow> Pairing{};
  // Counts the changes of the daemon's settings files: a version 2 link looks at its paired phones
  // again only when it moves. Null: at every announce.
  std::shared_ptr<const std::uint64_t> SettingsChanges{};
  // Pushes attention to phones whose page is closed; a version 2 link tells it what each phone views.
  // Null: nothing is pushed.
  std::shared_ptr<Pusher> Push{};

  // The WebSocket URL: scheme http/https mapped to ws/wss, path <base path>/relay/<UserID>, and the
  // base query with role and token set, sorted by key and form-encoded. Fails only when BaseURL does
  // not parse.
  base::Result<std::string> wsURL() const;
};

}  // namespace vorn::relay
