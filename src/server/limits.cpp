/*
 * Decides whether a key may act now, from a time-ordered queue of past events beside a map of
 * per-key state. Methods that add events first drop expired ones from the queue's front, so the
 * times passed in must not run backwards.
 */
#include "server/limits.hpp"

namespace vorn::server {

void RateLimiter::expire(SteadyTime now) {
  while (!events_.empty() && events_.front().first + window_ <= now) {
    auto it = counts_.find(events_.front().second);
    if (it != counts_.end() && --it->second <= 0) counts_.erase(it);
    events_.pop_front();
  }
}

bool RateLimiter::Full(const std::string& key, SteadyTime now) {
  expire(now);
  auto it = counts_.find(key);
  return it != counts_.end() && it->second >= limit_;
}

// A refused event is not recorded, so retrying does not prolong the block: with a limit of 2 per
// 60s and events at 0s and 10s, the next passes at 60s.
bool RateLimiter::Allow(const std::string& key, SteadyTime now) {
  expire(now);
  auto it = counts_.find(key);
  if (it != counts_.end() && it->second >= limit_) return false;
  if (it == counts_.end()) it = counts_.emplace(key, 0).first;
  ++it->second;
  events_.emplace_back(now, key);
  return true;
}

std::chrono::seconds GuessDelay(int wrong) {
  using std::chrono::seconds;
  if (wrong <= 1) return seconds(0);
  if (wrong == 2) return seconds(60);
  if (wrong == 3) return seconds(300);
  return seconds(900);
}

// Being const, this cannot expire entries, so it checks Memory itself.
std::chrono::seconds GuessGate::Wait(const std::string& key, SteadyTime now) const {
  auto it = entries_.find(key);
  if (it == entries_.end() || it->second.Last + Memory <= now) return std::chrono::seconds(0);
  auto open = it->second.Last + GuessDelay(it->second.Wrong);
  if (open <= now) return std::chrono::seconds(0);
  // Rounded up, so a client that waits exactly this long is let through.
  return std::chrono::ceil<std::chrono::seconds>(open - now);
}

void GuessGate::expire(SteadyTime now) {
  while (!order_.empty() && order_.front().first + Memory <= now) {
    auto it = entries_.find(order_.front().second);
    // A key with later wrong codes still has newer records queued; its entry must survive this
    // one.
    if (it != entries_.end() && it->second.Last + Memory <= now) entries_.erase(it);
    order_.pop_front();
  }
}

void GuessGate::Wrong(const std::string& key, SteadyTime now) {
  expire(now);
  auto& e = entries_[key];
  if (e.Wrong > 0 && e.Last + Memory <= now) e.Wrong = 0;
  ++e.Wrong;
  e.Last = now;
  order_.emplace_back(now, key);
}

}  // namespace vorn::server
