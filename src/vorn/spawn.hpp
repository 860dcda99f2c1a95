#pragma once

#include <chrono>
#include <string>

#include "base/error.hpp"

namespace vorn::cli {

// True when a daemon accepts connections on the Unix socket at path.
bool daemonAnswers(const std::string& path);

// Starts this executable as `vorn daemon`, detached (its own session, standard input from /dev/null,
// output appended to logPath), and waits until the socket at sockPath answers: the daemon holds a pipe
// of ours open until it listens (or gives up), so the wait ends at that event rather than by looking.
// When it fails or the wait runs out, the error names the log file, where the daemon's own complaint is.
base::Result<void> startDaemon(const std::string& sockPath, const std::string& logPath,
                               std::chrono::milliseconds wait = std::chrono::seconds(5));

// In the daemon: tells the front end that started it that the socket listens now, by closing the
// descriptor it was handed (a daemon that cannot listen tells it by exiting). Nothing when it was
// started otherwise.
void tellStarter();

// ensureDaemon makes sure a daemon answers on the local endpoint, starting one when none does.
base::Result<void> ensureDaemon();

}  // namespace vorn::cli
