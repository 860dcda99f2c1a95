#pragma once

// The relay agent: the daemon's end of the relay link. It holds one WebSocket connection to the relay,
// announces the daemon's sessions at once and every 3 s, streams each session's output to the phone
// sealed under the key the phone sent, and applies the phone's keystrokes and window sizes. A failed
// connection is retried after 2, 4, 8, 16 and then always 30 s. It reports nothing: every error is
// dropped and the link tried again. Loop thread only; it ends, transport dropped, when its context ends.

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

inline constexpr std::chrono::seconds AnnouncePeriod{3};
inline constexpr std::chrono::seconds FirstBackoff{2};
inline constexpr std::chrono::seconds MaxBackoff{30};

// The wait after the one given: doubled, capped at MaxBackoff.
std::chrono::seconds NextBackoff(std::chrono::seconds delay);

// One connection from dial to close; returns the error that ended it ("e2e init: ...", the URL's
// error, "dial relay: ...", the first announce's error, or the read error that ended the link).
// Output streams start only once the phone's key is in force, and start again, scrollback first,
// whenever the phone sends a new key, so no terminal byte ever leaves unsealed. onConnected runs once
// the relay has accepted the connection.
asio::awaitable<base::Result<void>> RunAgent(base::Context ctx, std::shared_ptr<DaemonSource> source,
                                             Config cfg, std::function<void()> onConnected = {});
// RunAgent again and again with growing delays; returns only once ctx has ended, at once.
asio::awaitable<void> RunAgentWithBackoff(base::Context ctx, std::shared_ptr<DaemonSource> source,
                                          Config cfg);

// The registry seen as a DaemonSource. Holds the registry until the agent lets go.
std::shared_ptr<DaemonSource> SourceOf(std::shared_ptr<mux::Daemon> daemon);

// True when the base URL names this machine: 127.0.0.0/8, ::1 or "localhost". A relay elsewhere is
// only joined with a token, since a channel without one is open to anyone who guesses its name.
bool LoopbackRelay(std::string_view baseURL);

}  // namespace vorn::relay
