/*
 * Checks where the multiplexer daemon puts its Unix socket, when it may take that place, and how
 * it identifies the process at the other end of a connection. Most tests point the environment at
 * a temporary directory through ScopedEnv, call Listen, then judge the result by its error text,
 * by modeOf on the files left behind and by dials on the socket path. The environment belongs to
 * the whole process, so a ScopedEnv has to live as long as the calls that depend on it. The
 * root-only parts come last in their tests, because the skip returns from the test there.
 */
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <thread>

#include "mux/client.hpp"
#include "mux/sockpath.hpp"
#include "support/support.hpp"

namespace vorn::mux {
namespace {

using testing::TempDir;

// Sets the variables Listen and SocketAddress read, for one test, and puts the old values back.
class ScopedEnv {
 public:
  // A null value unsets the variable, while "" sets it to empty. The pointers need to last only
  // for this call, since setenv copies them. Names must be distinct: a repeated one would save its
  // own temporary value and restore that last.
  explicit ScopedEnv(std::initializer_list<std::pair<std::string, const char*>> vars) {
    for (const auto& [k, v] : vars) {
      const char* old = std::getenv(k.c_str());
      saved_.emplace_back(k, old ? std::optional<std::string>(old) : std::nullopt);
      if (v) {
        ::setenv(k.c_str(), v, 1);
      } else {
        ::unsetenv(k.c_str());
      }
    }
  }
  ~ScopedEnv() {
    for (const auto& [k, v] : saved_) {
      if (v) {
        ::setenv(k.c_str(), v->c_str(), 1);
      } else {
        ::unsetenv(k.c_str());
      }
    }
  }

 private:
  // nullopt records that the variable was unset before, which differs from having been set to an
  // empty string.
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// Permission bits of path itself, without following a symbolic link. A failed lstat gives 0, which
// the tests read as "no such file".
mode_t modeOf(const std::string& path) {
  struct stat st{};
  if (::lstat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

bool dials(const std::string& path) { return Client::Dial("unix", path).has_value(); }

TEST(SocketAddress, FollowsTheXdgVariablesThenHome) {
  struct Case {
    const char* name;
    const char* runtime;
    const char* state;
    std::string wantSock, wantState;
  };
  // An empty XDG variable has to act like an unset one: both fall back to the paths under HOME.
  const Case cases[] = {
      {"xdg set", "/run/user/7", "/st", "/run/user/7/vorn/vorn.sock", "/st/vorn"},
      {"xdg empty", "", "", "/h/.local/share/vorn/vorn.sock", "/h/.local/state/vorn"},
      {"xdg unset", nullptr, nullptr, "/h/.local/share/vorn/vorn.sock", "/h/.local/state/vorn"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedEnv env({{"HOME", "/h"}, {"XDG_RUNTIME_DIR", c.runtime}, {"XDG_STATE_HOME", c.state}});
    auto ep = SocketAddress();
    ASSERT_TRUE(ep);
    EXPECT_EQ(ep->Network, "unix");
    EXPECT_EQ(ep->Address, c.wantSock);
    EXPECT_EQ(StateDir().value(), c.wantState);
  }
}

TEST(Listen, MakesPrivateDirectoriesAndSocket) {
  TempDir tmp;
  ScopedEnv env({{"XDG_RUNTIME_DIR", nullptr}, {"HOME", (tmp / "home").c_str()}});
  // With mask 022 a directory requested as 0777 would come out as 0755, so the 0700 and 0600 below
  // cannot be owed to a strict inherited mask. The old mask returns before the first ASSERT, which
  // could leave the test early.
  mode_t oldMask = ::umask(022);
  auto l = Listen();
  ::umask(oldMask);
  ASSERT_TRUE(l) << l.error().Message();
  EXPECT_EQ(l->Address, tmp / "home/.local/share/vorn/vorn.sock");
  for (const char* d : {"home", "home/.local", "home/.local/share", "home/.local/share/vorn"})
    EXPECT_EQ(modeOf(tmp / d), 0700u) << d;
  EXPECT_EQ(modeOf(l->Address), 0600u);
  EXPECT_TRUE(dials(l->Address));
}

TEST(Listen, RefusesASecondDaemonWhileTheFirstKeepsServing) {
  TempDir tmp;
  ScopedEnv env({{"XDG_RUNTIME_DIR", tmp.Path().c_str()}});
  auto first = Listen();
  ASSERT_TRUE(first);
  auto second = Listen();
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().Message(), "daemon already running on " + first->Address);
  EXPECT_TRUE(dials(first->Address));

  // A daemon that holds no lock but answers is refused as well.
  first->Lock.Reset();
  auto third = Listen();
  ASSERT_FALSE(third);
  EXPECT_EQ(third.error().Message(), "daemon already running on " + first->Address);
  // The refused attempt must not have removed or replaced the socket file, or this dial by path
  // would fail.
  EXPECT_TRUE(dials(first->Address));
}

TEST(Listen, ReplacesAStaleSocket) {
  TempDir tmp;
  ScopedEnv env({{"XDG_RUNTIME_DIR", tmp.Path().c_str()}});
  {
    auto dead = Listen();  // a daemon that was killed: socket file left, nobody listening, lock gone
    ASSERT_TRUE(dead);
  }
  ASSERT_NE(modeOf(tmp / "vorn/vorn.sock"), 0u);
  EXPECT_FALSE(dials(tmp / "vorn/vorn.sock"));
  auto l = Listen();
  ASSERT_TRUE(l) << l.error().Message();
  EXPECT_TRUE(dials(l->Address));
}

TEST(Listen, RacingStartsLetExactlyOneWin) {
  TempDir tmp;
  ScopedEnv env({{"XDG_RUNTIME_DIR", tmp.Path().c_str()}});
  constexpr int n = 8;
  std::vector<base::Result<Listener>> results;
  // Every slot exists before the threads start, so each thread assigns only its own element and
  // the vector never reallocates under them.
  for (int i = 0; i < n; ++i) results.emplace_back(base::Fail("not run"));
  std::vector<std::thread> threads;
  for (int i = 0; i < n; ++i) threads.emplace_back([&, i] { results[i] = Listen(); });
  for (auto& t : threads) t.join();
  int won = 0;
  for (const auto& r : results) {
    if (r) {
      ++won;
      // The winning Listener is still held in results, so its socket must still answer here.
      EXPECT_TRUE(dials(r->Address));
    } else {
      EXPECT_EQ(r.error().Message(), "daemon already running on " + (tmp / "vorn/vorn.sock"));
    }
  }
  EXPECT_EQ(won, 1);
}

TEST(Listen, RefusesADirectoryOthersCanWriteOrAnotherUserOwns) {
  TempDir tmp;
  ScopedEnv env({{"XDG_RUNTIME_DIR", tmp.Path().c_str()}});
  const std::string dir = tmp / "vorn";
  ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
  // mkdir's mode is reduced by the umask, chmod's is not, so the directory really gets 777.
  ASSERT_EQ(::chmod(dir.c_str(), 0777), 0);
  auto l = Listen();
  ASSERT_FALSE(l);
  EXPECT_EQ(l.error().Message(), "runtime directory " + dir + " is writable by others (mode 777)");
  EXPECT_EQ(modeOf(dir + "/vorn.sock"), 0u);

  if (::geteuid() != 0) GTEST_SKIP() << "changing the owner needs root";
  // Back to a private mode, so that only the foreign owner is left as a ground for refusal.
  ASSERT_EQ(::chmod(dir.c_str(), 0700), 0);
  ASSERT_EQ(::chown(dir.c_str(), 65534, 65534), 0);
  l = Listen();
  ASSERT_FALSE(l);
  EXPECT_EQ(l.error().Message(), "runtime directory " + dir + " is owned by uid 65534, not 0");
  EXPECT_EQ(modeOf(dir + "/vorn.sock"), 0u);
}

TEST(Listen, RefusesAPathLongerThanTheSocketAddressAllows) {
  TempDir tmp;
  // The slash, 100 letters and "/vorn/vorn.sock" come to 1 + 100 + 15 = 116 bytes, already past
  // the 108 that sun_path holds on Linux, whatever the temporary directory's length.
  std::string longDir = tmp.Path() + "/" + std::string(100, 'd');
  ScopedEnv env({{"XDG_RUNTIME_DIR", longDir.c_str()}});
  auto l = Listen();
  ASSERT_FALSE(l);
  EXPECT_NE(l.error().Message().find(longDir + "/vorn/vorn.sock"), std::string::npos) << l.error().Message();
  EXPECT_NE(l.error().Message().find("too long"), std::string::npos);
}

TEST(PeerCredentials, NameTheProcessAndUserAtTheOtherEnd) {
  // Both ends belong to this process, so the expected peer is the test itself.
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  base::UniqueFd a(fds[0]), b(fds[1]);
  auto cred = PeerCredentials(a.Get());
  ASSERT_TRUE(cred);
  EXPECT_EQ(cred->Pid, ::getpid());
  EXPECT_EQ(cred->Uid, ::geteuid());
  EXPECT_TRUE(PeerIsSameUser(a.Get()));
  // A descriptor whose peer cannot be looked up must count as a different user.
  EXPECT_FALSE(PeerIsSameUser(-1));

  if (::geteuid() != 0) GTEST_SKIP() << "a peer of another user needs root";
  // The child gives up root before connecting, so it needs search permission on this directory and
  // write permission on the socket file.
  TempDir tmp;
  ::chmod(tmp.Path().c_str(), 0755);
  std::string path = tmp / "s";
  base::UniqueFd lsock(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  std::strcpy(sa.sun_path, path.c_str());
  ASSERT_EQ(::bind(lsock.Get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  ::chmod(path.c_str(), 0777);
  // Listening before the fork lets the child connect at once; the connection waits in the backlog
  // until accept.
  ASSERT_EQ(::listen(lsock.Get(), 1), 0);
  pid_t pid = ::fork();
  if (pid == 0) {
    // The group goes first, because after giving up uid 0 the process could no longer change it.
    // Exit codes 2 and 3 tell a failed identity change from a failed connect.
    if (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0) ::_exit(2);
    int s = ::socket(AF_UNIX, SOCK_STREAM, 0);
    if (::connect(s, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) ::_exit(3);
    char c;
    (void)::read(s, &c, 1);
    ::_exit(0);
  }
  base::UniqueFd conn(::accept(lsock.Get(), nullptr, nullptr));
  ASSERT_TRUE(conn);
  EXPECT_FALSE(PeerIsSameUser(conn.Get()));
  EXPECT_EQ(PeerCredentials(conn.Get())->Uid, 65534u);
  // The child blocks in read until this end closes. Waiting for it before the reset would leave
  // both processes stuck.
  conn.Reset();
  int st = 0;
  ::waitpid(pid, &st, 0);
  EXPECT_EQ(WEXITSTATUS(st), 0);
}

}  // namespace
}  // namespace vorn::mux
