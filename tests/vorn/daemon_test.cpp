#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <iterator>

#include "base/io.hpp"
#include "mux/client.hpp"
#include "support/support.hpp"

namespace vorn::cli {
namespace {

using namespace std::chrono_literals;
using testing::Sandbox;

TEST(DaemonCommand, ServesUntilSignalledAndRefusesASecondDaemon) {
  for (int sig : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(sig);
    Sandbox sb;
    const std::string sock = sb.RuntimeDir() + "/vorn.sock";
    testing::DaemonProcess d(sb.env);
    ASSERT_TRUE(testing::WaitUntil([&] { return mux::Client::Dial("unix", sock).has_value(); }));
    auto list = mux::Client::Dial("unix", sock)->List();
    ASSERT_TRUE(list);
    EXPECT_TRUE(list->empty());

    auto second = testing::RunVorn({"daemon"}, sb.env);
    EXPECT_EQ(second.status, 1);
    EXPECT_EQ(second.err, "error: daemon already running on " + sock + "\n");
    EXPECT_TRUE(mux::Client::Dial("unix", sock).has_value());  // the first keeps serving

    EXPECT_EQ(d.Stop(sig), 0);
    EXPECT_EQ(d.Err(), "vorn daemon listening on " + sock + "\n");
  }
}

TEST(DaemonCommand, RefusesARuntimeDirectoryOfAnotherUser) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run as another user";
  Sandbox sb;
  // Our runtime directory, made by root: the unprivileged daemon may look at it but must not use it.
  for (const auto& d : {sb.dir.Path(), sb.env.at("XDG_RUNTIME_DIR"), sb.Home()}) ::chmod(d.c_str(), 0755);
  ASSERT_EQ(::mkdir(sb.RuntimeDir().c_str(), 0700), 0);
  auto r = testing::Run({"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                         testing::VornBinary(), "daemon"},
                        sb.env);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "error: runtime directory " + sb.RuntimeDir() + " is owned by uid 0, not 65534\n");
}

TEST(DaemonCommand, ClosesAPeerOfAnotherUserThatTheFileModesLetIn) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run as another user";
  Sandbox sb;
  ASSERT_EQ(::system(("chown -R 65534:65534 " + sb.dir.Path()).c_str()), 0);
  const std::vector<std::string> nobody{"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
  const std::string sock = sb.RuntimeDir() + "/vorn.sock";
  testing::DaemonProcess d(sb.env, nobody);
  ASSERT_TRUE(testing::WaitUntil([&] { return ::access(sock.c_str(), F_OK) == 0; }));

  // Root passes every file mode, so only the daemon's own check of the peer stands in the way.
  auto c = mux::Client::Dial("unix", sock);
  ASSERT_TRUE(c);
  EXPECT_FALSE(c->List());

  // Its own user is served.
  auto args = nobody;
  args.insert(args.end(), {testing::VornBinary(), "list"});
  auto own = testing::Run(args, sb.env);
  EXPECT_EQ(own.status, 0) << own.err;
  EXPECT_EQ(d.Stop(SIGTERM), 0);
}

TEST(DaemonCommand, FailsOnAnEndpointPathTooLong) {
  Sandbox sb;
  std::string longDir = sb.dir / std::string(100, 'r');
  auto env = sb.env;
  env["XDG_RUNTIME_DIR"] = longDir;
  auto r = testing::RunVorn({"daemon"}, env);
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find(longDir + "/vorn/vorn.sock"), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("listening"), std::string::npos);
}

// A daemon started by the front end that cannot listen ends at once, and so does the front end's wait
// for it, with the error that names the log holding the daemon's complaint.
TEST(DaemonCommand, AFrontEndWhoseDaemonCannotListenSaysWhereToLook) {
  Sandbox sb;
  testing::WriteFile(sb.RuntimeDir(), "not a directory");
  auto r = testing::RunVorn({"new", "t"}, sb.env);
  const std::string log = sb.StateDir() + "/daemon.log";
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "error: daemon did not start within 5s (see " + log + ")\n");
  std::ifstream in(log);
  std::string complaint((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_NE(complaint.find("error: "), std::string::npos) << complaint;
}

}  // namespace
}  // namespace vorn::cli
