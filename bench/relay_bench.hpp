#pragma once

// The far end of the relay figure: a WebSocket relay on 127.0.0.1 that also plays the phone. It answers
// the daemon's agent, sends the phone's key in a "client_hello" as soon as the first announce names the
// agent's, opens every sealed output frame and checks the plaintext against the benchmark's text file
// line by line, so what it counts is verified content in order, not wire bytes. A stream that the agent
// restarts shows as the scrollback arriving again: line numbers go back (or jump forward when more than
// the scrollback was lost meanwhile). Runs on its own thread; every call is safe from the driver's.

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>

namespace vorn::bench {

// Line n of the benchmark's text file: an 8-digit number, a space and words, 80 bytes with its '\n'.
// Nothing in it is a terminal control sequence.
inline constexpr std::size_t TextLineLen = 80;
std::string TextLine(std::size_t n);

// The end marker the shell prints after the file, checked on the phone's side too.
inline constexpr const char* EndMarker = "BENCHDONE";

class PhoneRelay {
 public:
  using Clock = std::chrono::steady_clock;

  // Totals since the relay started, over every connection and session.
  struct Stats {
    std::size_t connections = 0;   // agent connections accepted (more than one: the agent reconnected)
    std::size_t announces = 0;
    std::size_t frames = 0;        // output frames that opened
    std::size_t unopened = 0;      // output frames that did not open (plain, or under another key)
    std::size_t wireBytes = 0;     // whole binary messages as received
    std::size_t plainBytes = 0;    // opened payload bytes
    std::size_t newLines = 0;      // file lines that continued the stream, each counted once
    std::size_t replayedLines = 0; // file lines seen again: the scrollback of a restarted stream
    std::size_t missingLines = 0;  // file lines skipped over
    std::size_t jumps = 0;         // places where the line numbers did not follow on
    std::size_t brokenLines = 0;   // lines inside the file's output that are not a line of the file
    std::size_t markers = 0;       // end markers seen
    std::size_t plainAtMarker = 0; // plainBytes when the latest marker was seen
    Clock::time_point markerAt{};  // when the latest marker was seen
  };

  PhoneRelay();
  ~PhoneRelay();
  PhoneRelay(const PhoneRelay&) = delete;
  PhoneRelay& operator=(const PhoneRelay&) = delete;

  // The base URL the daemon is given (VORN_RELAY_URL): http on 127.0.0.1, so no token is needed.
  std::string URL() const;
  Stats Snapshot() const;
  // CPU time of the relay's thread so far: the phone's share of the machine while it reads.
  double CPUSeconds() const;
  // Waits until pred holds for the stats; false on timeout.
  bool WaitUntil(const std::function<bool(const Stats&)>& pred, std::chrono::milliseconds timeout) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace vorn::bench
