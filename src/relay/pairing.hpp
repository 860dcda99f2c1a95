#pragma once

// What pairing leaves on disk, in the daemon's state directory: the daemon's long-term identity
// (`identity`, base64 of its Ed25519 seed, mode 0600, made on first need) and the paired phones
// (`phones.json`, mode 0600, replaced atomically). Once a phone has been paired the file says so for
// good, and the agent speaks version 2 only, also after the last phone is unpaired, so a relay cannot
// talk it back down. A phone's Web Push subscription is kept with it, so unpairing forgets it too.
// Any thread; each call reads or writes the files afresh.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "relay/wire/v2/codec.hpp"
#include "relay/wire/webpush.hpp"

namespace vorn::relay {

struct PairedPhone {
  std::string Name;
  Key PublicKey{};
  std::int64_t PairedAt = 0;               // Unix seconds
  bool WatchOnly = false;                  // sees the tabs; the daemon takes nothing from it that changes one
  std::optional<PushSubscription> Push{};  // where notifications reach it while its page is closed
};

struct PairingState {
  bool Version2Only = false;  // set by the first pairing, never cleared
  std::vector<PairedPhone> Phones;
};

// The identity in dir, made (and dir with mode 0700) when there is none.
base::Result<v2::Identity> LoadOrCreateIdentity(const std::string& dir);
// The state in dir; none yet is an empty state, an unreadable or malformed file an error.
base::Result<PairingState> LoadPairing(const std::string& dir);
base::Result<void> SavePairing(const std::string& dir, const PairingState& state);

// Reads the state, lets change edit it, and saves it when change says it changed something, all under
// an exclusive lock on `phones.lock` in dir: the daemon, `vorn pair` and `vorn unpair` each change the
// file from their own process, and none may write back a phone another one just removed.
base::Result<void> UpdatePairing(const std::string& dir,
                                 const std::function<base::Result<bool>(PairingState&)>& change);

// Sets (or, with nullopt, clears) a paired phone's subscription; true when that changed the file. A phone
// that is not paired is an error.
base::Result<bool> SetPhonePush(const std::string& dir, const Key& phone,
                                std::optional<PushSubscription> push);
// Clears the phone's subscription if it is still the one for endpoint (the push service said it is gone).
base::Result<void> ForgetPhonePush(const std::string& dir, const Key& phone, const std::string& endpoint);

}  // namespace vorn::relay
