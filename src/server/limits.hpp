#pragma once

// The sign-in's counters: requests per key over a sliding window, and the waits that grow with wrong
// codes. Each keeps a queue in time order beside its map, so forgetting what has expired costs O(1) per
// event however many keys a flood has made; nothing ever walks all the keys. Loop thread only.

#include <chrono>
#include <cstddef>
#include <deque>
#include <string>
#include <unordered_map>
#include <utility>

namespace vorn::server {

using SteadyTime = std::chrono::steady_clock::time_point;

// At most Limit events per key within Window.
class RateLimiter {
 public:
  RateLimiter(int limit, std::chrono::seconds window) : limit_(limit), window_(window) {}
  // Counts an event for key when it is within the limit.
  bool Allow(const std::string& key, SteadyTime now);
  // Whether key is at its limit, counting nothing: for an event that must pass two limiters or neither.
  bool Full(const std::string& key, SteadyTime now);
  std::size_t Keys() const { return counts_.size(); }

 private:
  void expire(SteadyTime now);
  int limit_;
  std::chrono::seconds window_;
  std::unordered_map<std::string, int> counts_;            // events in the window, per key
  std::deque<std::pair<SteadyTime, std::string>> events_;  // every counted event, oldest first
};

// How long a code check waits after this many wrong codes in a row. Two typos cost nothing much; an
// attacker that keeps guessing is held to one code per 15 minutes, under 100 codes a day (of a million),
// while the real user, told how long to wait, is never kept out longer than that.
std::chrono::seconds GuessDelay(int wrong);

// Wrong codes per key (an address and the network the checks come from), forgotten a day after the last.
class GuessGate {
 public:
  static constexpr std::chrono::hours Memory{24};
  // How long key must still wait before its next code is checked; zero when it may go now.
  std::chrono::seconds Wait(const std::string& key, SteadyTime now) const;
  void Wrong(const std::string& key, SteadyTime now);
  void Right(const std::string& key) { entries_.erase(key); }
  std::size_t Keys() const { return entries_.size(); }

 private:
  struct Entry {
    int Wrong = 0;
    SteadyTime Last;
  };
  void expire(SteadyTime now);
  std::unordered_map<std::string, Entry> entries_;
  // (time, key) of every wrong code; an entry is forgotten when the newest of its records expires.
  std::deque<std::pair<SteadyTime, std::string>> order_;
};

}  // namespace vorn::server
