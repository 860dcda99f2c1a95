// `vorn phones` and `vorn unpair`, run as the real executable against a state directory of pairings.

#include <signal.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "relay/pairing.hpp"
#include "support/support.hpp"

namespace vorn::cli {
namespace {

using testing::RunVorn;
using testing::Sandbox;

// Pairings are written straight to the state directory, so no phone or relay is needed. Each
// command then runs as its own process against that directory, and the file is loaded back at the
// end to see what the unpairs left.
TEST(Phones, ListsAndUnpairsAndTheDaemonStaysOnVersion2) {
  Sandbox box;
  auto empty = RunVorn({"phones"}, box.env);
  EXPECT_EQ(empty.status, 0) << empty.err;
  EXPECT_NE(empty.err.find("no paired phones"), std::string::npos) << empty.err;  // a message, not a table

  auto pixel = *relay::v2::Identity::Generate(), other = *relay::v2::Identity::Generate();
  ASSERT_TRUE(relay::SavePairing(box.StateDir(), {true, {{"pixel\x1b[2J", pixel.Public(), 1765800000},
                                                        {"tablet", other.Public(), 0}}}));
  auto list = RunVorn({"phones"}, box.env);
  EXPECT_EQ(list.status, 0) << list.err;
  // The list shows the fingerprint's first eight characters as two groups of four, so the expected
  // text is rebuilt with the space between them.
  const auto fp = relay::v2::Fingerprint(pixel.Public());
  EXPECT_NE(list.out.find(fp.substr(0, 4) + " " + fp.substr(4, 4)), std::string::npos) << list.out;
  // 1765800000 seconds after the epoch is noon UTC on that day.
  EXPECT_NE(list.out.find("2025-12-15 12:00 UTC"), std::string::npos) << list.out;
  EXPECT_EQ(list.out.find('\x1b'), std::string::npos) << "a name's controls reach the terminal escaped";

  auto none = RunVorn({"unpair", "laptop"}, box.env);
  EXPECT_NE(none.status, 0);
  EXPECT_NE(none.err.find("no paired phone named \"laptop\""), std::string::npos) << none.err;

  // Unpairing takes the name as stored, raw escape byte included, not the escaped form the list
  // prints.
  for (const char* name : {"tablet", "pixel\x1b[2J"}) {
    auto r = RunVorn({"unpair", name}, box.env);
    EXPECT_EQ(r.status, 0) << r.err;
  }
  auto st = relay::LoadPairing(box.StateDir());
  ASSERT_TRUE(st);
  EXPECT_TRUE(st->Phones.empty());
  EXPECT_TRUE(st->Version2Only) << "no way back to version 1 once paired";
  struct stat sb {};
  ASSERT_EQ(::stat((box.StateDir() + "/phones.json").c_str(), &sb), 0);
  // The mask drops the file type bits, leaving read and write for the owner alone.
  EXPECT_EQ(sb.st_mode & 0777, 0600u);
}

TEST(Phones, PairWithTheRelayOffSaysWhyAndOpensNothing) {
  Sandbox box;  // no server.url
  auto r = RunVorn({"pair"}, box.env);
  // Any daemon the command started would outlive it, so it is killed before the sandbox goes.
  for (int p : testing::DaemonsOf(box)) ::kill(p, SIGKILL);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "error: cannot pair: relay off: no server.url configured\n");
}

}  // namespace
}  // namespace vorn::cli
