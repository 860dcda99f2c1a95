// Files sent from a phone into a tab: a real `vorn daemon`, vorn-server on 127.0.0.1, and the phone
// written in Python from the protocol document.

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>
#include <random>
#include <set>

#include "relay/pairing.hpp"
#include "server/fixture.hpp"

namespace vorn::server {
namespace {

using namespace std::chrono_literals;
using testing::Child;
using testing::DaemonProcess;
using testing::RelayURL;
using testing::RunVorn;
using testing::ServerProc;

// Hex keeps slashes, colons, control characters and newlines out of the colon-separated steps
// given to the phone, so "a:" travels as 613a.
std::string hexOf(const std::string& s) { return testing::Hex(base::AsBytes(s)); }

// The length is also the seed: the same n gives the same bytes on every run, and the 5 MiB and
// 1000-byte payloads start from different seeds.
std::string randomBytes(std::size_t n) {
  std::mt19937 gen(n);
  std::string out(n, '\0');
  for (auto& c : out) c = static_cast<char>(gen());
  return out;
}

// A directory that cannot be opened gives an empty set, the same as an empty one. The set is
// sorted, so it compares directly with a literal whatever order readdir returns.
std::set<std::string> entries(const std::string& dir) {
  std::set<std::string> out;
  if (DIR* d = ::opendir(dir.c_str())) {
    while (auto* e = ::readdir(d))
      if (std::string n = e->d_name; n != "." && n != "..") out.insert(n);
    ::closedir(d);
  }
  return out;
}

// Whether any of pid's descriptors is a file in dir (an unnamed one shows as "dir/#123 (deleted)").
bool holdsFileIn(int pid, const std::string& dir) {
  const std::string fds = fmt::format("/proc/{}/fd", pid);
  for (const auto& fd : entries(fds)) {
    char buf[4096];
    // readlink writes no terminating zero, so the view below takes its length from n. A descriptor
    // closed since the listing gives -1, which the n > 0 test skips before the cast.
    ssize_t n = ::readlink((fds + "/" + fd).c_str(), buf, sizeof buf);
    // The added slash keeps a sibling such as "my proj2" from matching, and a descriptor open on
    // the directory itself.
    if (n > 0 && std::string_view(buf, static_cast<std::size_t>(n)).starts_with(dir + "/")) return true;
  }
  return false;
}

// Identity, pairing and size limit are written before the daemon starts, so it finds two phones
// already paired. One phone then sends every case over a single run, a watch-only phone is
// refused, and a third drops half way. The directory is checked last, so it must hold the accepted
// files and nothing from the others.
TEST(PhoneFiles, FilesAreSavedSafelyInTheTabsDirectoryAndTheirPathTypedOrNothingIsLeft) {
  ServerProc srv;
  testing::URLSandbox box(srv.URL());
  auto uid = testing::SignInWithCLI(box, srv, "me@x.io");
  // The limit lies between the two large sources: 5 MiB is accepted, 7 MiB is over 6 MiB.
  box.WriteConfig("[server]\nurl = \"" + srv.URL() + "\"\n[behavior]\nmax_file_mb = 6\n");
  auto daemonID = relay::LoadOrCreateIdentity(box.StateDir());
  ASSERT_TRUE(daemonID) << daemonID.error().Message();
  // Each string is 32 bytes in hex: 64 times 'a' is 32 bytes of 0xaa. The seed handed to the phone
  // and keyOf(0xaa) therefore name the same identity, as do 'c' and 0xcc.
  const std::string seedA(64, 'a'), seedW(64, 'c');
  auto keyOf = [](std::uint8_t b) { return relay::v2::Identity::FromSeed(base::Bytes(32, b))->Public(); };
  // The fourth value, set for "w" alone, makes that phone watch-only.
  ASSERT_TRUE(
      relay::SavePairing(box.StateDir(), {true, {{"a", keyOf(0xaa), 1}, {"w", keyOf(0xcc), 2, true}}}));
  DaemonProcess daemon(box.env);
  // The daemon must have joined the relay before a phone connects, or the phone would have nobody
  // to talk to.
  ASSERT_TRUE(srv.WaitLog("GET /relay/" + uid + " 101", 20s)) << srv.Log();
  ASSERT_EQ(RunVorn({"new", "work"}, box.env).status, 0);
  // The space in the name checks that the path survives both the shell and the typing.
  const std::string proj = box.dir / "my proj";
  ASSERT_EQ(::mkdir(proj.c_str(), 0755), 0);
  const std::string five = randomBytes(5 << 20), small = randomBytes(1000);
  auto source = [&](const std::string& name, const std::string& data) {
    // The temporary stream closes at the end of this statement, so the data is on disk before the
    // path is returned.
    std::ofstream(box.dir / name, std::ios::binary) << data;
    return box.dir / name;
  };
  const std::string fivePath = source("five", five), smallPath = source("small", small),
                    bigPath = source("big", std::string(7 << 20, 'x'));
  auto token = testing::TokenFor(srv, "me@x.io", "phone");
  const std::string errPath = srv.Dir() / "phone.err";
  auto run = [&](const std::string& seed, const std::vector<std::string>& steps) {
    std::vector<std::string> argv = {"/usr/bin/python3",
                                     VORN_TEST_DATA "/relay/phone2.py",
                                     "files",
                                     seed,
                                     testing::Hex(daemonID->Public()),
                                     RelayURL(srv, uid, "phone", token),
                                     "work"};
    argv.insert(argv.end(), steps.begin(), steps.end());
    return std::make_unique<Child>(argv, testing::Env{{"PATH", "/usr/bin:/bin"}, {"HOME", "/tmp"}}, errPath);
  };
  // On a timeout the phone's stderr becomes the returned line, so the failed comparison shows why
  // it went quiet.
  auto line = [&](Child& p) {
    return p.ReadLine(90s).value_or("(nothing: " + testing::ReadFile(errPath) + ")");
  };
  auto send = [&](const std::string& name, const std::string& path, const char* how) {
    return "send:" + hexOf(name) + ":" + path + ":" + how;
  };

  // The shell moves first: the file goes where it is now, not where the tab started.
  struct Case {
    const char* what;
    std::string step;
    std::string saved;  // the name it was saved under, or empty
    std::string error;  // the start of the refusal, or empty
  };
  // Order matters: shot-1.png is expected only because shot.png was saved by the row before. The
  // third name is written as two literals because \x takes every hex digit after it, and the "de"
  // of "den" would be swallowed.
  const Case cases[] = {
      {"a 5 MiB file", send("shot.png", fivePath, "ok"), "shot.png", ""},
      {"the same name again", send("shot.png", smallPath, "ok"), "shot-1.png", ""},
      {"a name with ../, a leading dot, control and invisible characters",
       send("../.hid\x01"
            "den\u200b\n.png",
            smallPath, "ok"),
       "_.hidden.png", ""},
      {"over the limit", send("big.bin", bigPath, "ok"), "", "the file is larger than the limit of 6 MiB"},
      {"more bytes than announced", send("more.bin", smallPath, "more"), "", "more bytes came than"},
      {"a wrong digest", send("bad.bin", smallPath, "bad"), "", "the file was damaged on the way"},
      {"cancelled half way", send("half.bin", fivePath, "cancel"), "", "cancelled"},
  };
  // The keys hold in-$((40+2)) and the awaited text is in-42, so the terminal's echo of the typing
  // cannot pass for the shell's answer. The quotes keep the space in the path.
  std::vector<std::string> steps = {"type:" + hexOf("cd '" + proj + "'; echo in-$((40+2))\r") + ":" +
                                    hexOf("in-42")};
  for (const auto& c : cases) steps.push_back(c.step);
  auto phone = run(seedA, steps);
  // The phone answers in the order of the steps and prints no line for the typing, so the first
  // line read belongs to the first case.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string got = line(*phone);
    // Refusals start with "saved " too; the JSON after those six characters tells the outcome.
    ASSERT_TRUE(got.starts_with("saved ")) << got;
    auto j = nlohmann::json::parse(got.substr(6), nullptr, false);
    if (!c.saved.empty()) {
      EXPECT_EQ(j.value("saved", ""), "./" + c.saved) << got;
      EXPECT_EQ(j.value("path", ""), proj + "/" + c.saved) << got;  // and the phone saw it typed
    } else {
      EXPECT_TRUE(j.value("error", "").starts_with(c.error)) << got;
    }
  }
  EXPECT_EQ(phone->Wait(30s), 0) << testing::ReadFile(errPath);

  // A watch-only phone sends nothing; a phone that goes half way through leaves nothing, not even an
  // unnamed file held open.
  auto watcher = run(seedW, {send("peek.txt", smallPath, "ok")});
  const std::string refused = line(*watcher);
  EXPECT_EQ(nlohmann::json::parse(refused.substr(6), nullptr, false).value("error", ""),
            "this phone may only watch")
      << refused;
  auto dropper = run(seedA, {send("gone.bin", fivePath, "drop")});
  // The phone stops half way and waits for a line on its input, which keeps the transfer open
  // while the descriptors are inspected.
  EXPECT_EQ(line(*dropper), "holding");
  EXPECT_TRUE(holdsFileIn(daemon.Pid(), proj));  // written, not named
  // Three files are saved by now, so a fourth entry would be the unfinished one showing under a
  // name.
  EXPECT_NE(entries(proj).size(), 4u);
  dropper->Write("\n");
  EXPECT_EQ(line(*dropper), "dropped");
  // The daemon learns of the lost connection some time after the phone reports it, hence the wait.
  EXPECT_TRUE(testing::WaitUntil([&] { return !holdsFileIn(daemon.Pid(), proj); }, 20s));

  EXPECT_EQ(entries(proj), (std::set<std::string>{"shot.png", "shot-1.png", "_.hidden.png"}));
  EXPECT_EQ(testing::ReadFile(proj + "/shot.png"), five);
  EXPECT_EQ(testing::ReadFile(proj + "/shot-1.png"), small);
  // The mask can only be read by setting another, so it is put back at once.
  const mode_t mask = ::umask(022);
  ::umask(mask);
  struct stat st {};
  ASSERT_EQ(::stat((proj + "/shot.png").c_str(), &st), 0);
  // The daemon inherits this process's mask: with 022 the file must be 0644. The 07777 drops the
  // file type bits.
  EXPECT_EQ(st.st_mode & 07777, 0666 & ~mask);
}

}  // namespace
}  // namespace vorn::server
