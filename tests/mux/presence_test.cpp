#include <gtest/gtest.h>

#include "mux/presence.hpp"

namespace vorn::mux {
namespace {

// The next owner when the owner leaves: the latest terminal, else the latest phone that said a size.
TEST(Presence, TheSizeGoesToTheLatestTerminalElseTheLatestPhoneWithASize) {
  Presence p;
  const auto t1 = p.Join(DeviceKind::Terminal);
  const auto a = p.Join(DeviceKind::Phone), b = p.Join(DeviceKind::Phone), c = p.Join(DeviceKind::Phone);
  p.Report(a, 90, 40);
  p.Report(b, 60, 20);  // b said its size last
  const auto t2 = p.Join(DeviceKind::Terminal);
  EXPECT_EQ(p.Owner(), t2) << "a terminal attaching takes the size";
  EXPECT_EQ(p.Wanted(), std::nullopt) << "until it says its size, the tab keeps its own";
  p.Take(t1);  // t1 typed: now the latest terminal
  p.Take(c);   // c, which never said its size, took it
  p.Leave(c);
  EXPECT_EQ(p.Owner(), t1);
  p.Leave(t1);
  EXPECT_EQ(p.Owner(), t2) << "a terminal before any phone";
  p.Leave(t2);
  EXPECT_EQ(p.Owner(), b);
  EXPECT_EQ(p.Wanted(), (TermSize{60, 20}));
  p.Report(a, 0, 30);  // not a size
  p.Leave(b);
  EXPECT_EQ(p.Owner(), a);
  EXPECT_EQ(p.Wanted(), (TermSize{90, 40}));
  p.Leave(a);
  EXPECT_EQ(p.Owner(), 0u);
  EXPECT_EQ(p.OwnerKind(), std::nullopt);
}

TEST(Presence, CountsTerminalsAndThePhonesShowingTheTab) {
  Presence p;
  const auto t = p.Join(DeviceKind::Terminal);
  const auto a = p.Join(DeviceKind::Phone), b = p.Join(DeviceKind::Phone);
  p.View(a, true);
  p.View(b, true);
  p.View(b, false);
  EXPECT_EQ(p.Count(DeviceKind::Terminal), 1u);
  EXPECT_EQ(p.Count(DeviceKind::Phone), 1u);
  p.Leave(t);
  p.Leave(a);
  p.Leave(a);  // twice: nothing more
  EXPECT_EQ(p.Count(DeviceKind::Terminal), 0u);
  EXPECT_EQ(p.Count(DeviceKind::Phone), 0u);
}

}  // namespace
}  // namespace vorn::mux
