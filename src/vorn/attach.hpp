#pragma once

#include "base/error.hpp"
#include "mux/client.hpp"
#include "vorn/attachterm.hpp"

namespace vorn::cli {

// Hands the terminal to the session client is attached to (its welcome has arrived) until the session
// ends, the daemon goes, standard input ends, or SIGINT (the detach key), SIGTERM or SIGHUP arrives; the
// last three end it with base::ErrCanceled. It all runs on the client's loop, on this thread: standard
// input, the daemon's socket, standard output and the signals. Every way out restores the terminal.
// Offers the daemon this process's terminal for the next attach or create on client, when standard input
// and output both are terminals: the daemon then reads and writes it itself (attachTerminal follows
// whichever way the welcome says).
void offerTerminal(mux::Client& client);

base::Result<void> attachTerminal(mux::Client& client, const mux::Welcome& w, const DetachKey& key);

}  // namespace vorn::cli
