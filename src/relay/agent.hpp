#pragma once

// The relay agent: the daemon's end of the relay link. It holds one WebSocket connection to the relay,
// announces the daemon's sessions at once, whenever they change and every 3 s, streams each session's
// output to the phone sealed under the key the phone sent, and applies the phone's keystrokes and
// window sizes. Which version of the wire a connection speaks is chosen here, once; the link of that
// version (relay/v1, relay/v2) does the rest. The daemon's supervisor retries a failed connection
// after the delays of NextBackoff. Loop thread only; it ends, transport dropped, when its context ends.

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/asio.hpp"
#include "base/context.hpp"
#include "base/error.hpp"
#include "relay/config.hpp"
#include "relay/source.hpp"

namespace vorn::mux {
class Daemon;
}

namespace vorn::relay {

inline constexpr std::chrono::seconds FirstBackoff{2};
inline constexpr std::chrono::seconds MaxBackoff{30};
// A connection that stayed up this long was healthy: the next outage starts again from FirstBackoff.
inline constexpr std::chrono::seconds HealthyAfter{10};

// The wait after the one given: doubled, capped at MaxBackoff.
std::chrono::seconds NextBackoff(std::chrono::seconds delay);
// The wait after a connection that was up for `up` (zero when it never came up) ended, when the outages
// before it had reached step: FirstBackoff again once the connection had been healthy, else step.
std::chrono::seconds BackoffAfter(std::chrono::seconds step, std::chrono::steady_clock::duration up);
// The step with jitter, from u in [0, 1): between 90 % and 110 % of it, so daemons that lost the same
// relay do not all come back in the same instant.
std::chrono::milliseconds Jittered(std::chrono::seconds step, double u);

// One connection from dial to close; returns the error that ended it ("e2e init: ...", the URL's
// error, "dial relay: ...", the first announce's error, or the read error that ended the link).
// Output streams start only once the phone's key is in force, and start again, scrollback first,
// whenever the phone sends a new key, so no terminal byte ever leaves unsealed. onConnected runs once
// the relay has accepted the connection.
asio::awaitable<base::Result<void>> RunAgent(base::Context ctx, std::shared_ptr<DaemonSource> source,
                                             Config cfg, std::function<void()> onConnected = {});

// The registry seen as a DaemonSource. Holds the registry until the agent lets go.
std::shared_ptr<DaemonSource> SourceOf(std::shared_ptr<mux::Daemon> daemon);

// True when the base URL names this machine: 127.0.0.0/8, ::1 or "localhost". A relay elsewhere is
// only joined with a token, since a channel without one is open to anyone who guesses its name.
bool LoopbackRelay(std::string_view baseURL);

}  // namespace vorn::relay
