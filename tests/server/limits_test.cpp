// The sign-in's counters, on a clock the test moves.

#include "server/limits.hpp"

#include <gtest/gtest.h>

namespace vorn::server {
namespace {

using namespace std::chrono_literals;

TEST(RateLimiter, CountsEachKeyOverASlidingWindowAndForgetsKeysThatGoQuiet) {
  RateLimiter rl(2, 10s);
  SteadyTime t0{};
  EXPECT_TRUE(rl.Allow("a", t0));
  EXPECT_TRUE(rl.Allow("a", t0 + 4s));
  EXPECT_FALSE(rl.Allow("a", t0 + 5s));  // full
  EXPECT_TRUE(rl.Allow("b", t0 + 5s));   // another key has its own count
  EXPECT_TRUE(rl.Allow("a", t0 + 10s));  // the first event has left the window
  EXPECT_FALSE(rl.Allow("a", t0 + 13s));
  EXPECT_TRUE(rl.Allow("a", t0 + 14s));
  // A flood of keys leaves nothing behind once its window has passed.
  for (int i = 0; i < 1000; ++i) rl.Allow("k" + std::to_string(i), t0 + 20s);
  EXPECT_EQ(rl.Keys(), 1001u);  // "a" from 14 s, and the flood
  EXPECT_TRUE(rl.Allow("late", t0 + 31s));
  EXPECT_EQ(rl.Keys(), 1u);
}

TEST(GuessGate, AnAttackerGetsUnder100CodesADayAndNoWaitPassesAQuarterHour) {
  GuessGate gate;
  SteadyTime t{};
  const SteadyTime end = t + 24h;
  int guesses = 0;
  std::chrono::seconds longest{0};
  // Guessing as soon as each wait allows, for a day, every guess wrong.
  while (t < end) {
    auto wait = gate.Wait("me@x.io 10.0.0.0/24", t);
    longest = std::max(longest, wait);
    if (wait.count() > 0) {
      t += wait;
      continue;
    }
    ++guesses;
    gate.Wrong("me@x.io 10.0.0.0/24", t);
  }
  EXPECT_LT(guesses, 100);  // of a million codes: under 0.01 % a day
  EXPECT_LE(longest, 15min);
  // Others wait for nothing: another network, another address.
  EXPECT_EQ(gate.Wait("me@x.io 10.0.1.0/24", t).count(), 0);
  EXPECT_EQ(gate.Wait("you@x.io 10.0.0.0/24", t).count(), 0);
  // A right code starts the count again; a day of quiet forgets it too.
  gate.Right("me@x.io 10.0.0.0/24");
  EXPECT_EQ(gate.Wait("me@x.io 10.0.0.0/24", t).count(), 0);
  gate.Wrong("a 1", t);
  gate.Wrong("a 1", t);
  EXPECT_GT(gate.Wait("a 1", t).count(), 0);
  gate.Wrong("b 1", t + 25h);  // moves the clock on: the day-old entries go
  EXPECT_EQ(gate.Keys(), 1u);
}

}  // namespace
}  // namespace vorn::server
