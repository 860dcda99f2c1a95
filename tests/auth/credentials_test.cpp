#include "auth/credentials.hpp"

#include <dirent.h>
#include <grp.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>

#include <gtest/gtest.h>

#include "support/support.hpp"

namespace vorn::auth {
namespace {

using testing::ReadFile;
using testing::TempDir;
using testing::WriteFile;

// A configuration directory of its own for one test process; it does not exist until a save.
struct CredEnv {
  TempDir dir;
  CredEnv() { ::setenv("XDG_CONFIG_HOME", (dir / "a/b").c_str(), 1); }
  std::string Dir() const { return dir / "a/b/vorn"; }
  std::string File() const { return Dir() + "/credentials"; }
  std::vector<std::string> Entries() const {
    std::vector<std::string> names;
    if (DIR* d = ::opendir(Dir().c_str())) {
      while (dirent* e = ::readdir(d))
        if (std::string(e->d_name) != "." && std::string(e->d_name) != "..") names.push_back(e->d_name);
      ::closedir(d);
    }
    return names;
  }
};

unsigned modeOf(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// Runs fn in a child process and returns its exit status (fn's result), so a test can change the
// process's user or limits without touching the test runner.
int inChild(const std::function<int()>& fn) {
  pid_t pid = ::fork();
  if (pid == 0) ::_exit(fn());
  int st = 0;
  ::waitpid(pid, &st, 0);
  return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
}

// Becomes the unprivileged user nobody (CI runs as root, which file modes do not stop).
bool dropToNobody() {
  return ::setgroups(0, nullptr) == 0 && ::setresgid(65534, 65534, 65534) == 0 &&
         ::setresuid(65534, 65534, 65534) == 0;
}

TEST(Credentials, SaveWritesExactBytesAndLoadReadsThemBack) {
  struct Case {
    const char* name;
    Credentials c;
    std::string want;
  };
  const Case cases[] = {
      {"after login", {"me@x.io", "u-1", "jwt.a.b", "", ""},
       "email = \"me@x.io\"\nuser_id = \"u-1\"\nuser_jwt = \"jwt.a.b\"\n"},
      {"empty record", {}, ""},
      {"all five in order", {"e", "u", "j", "d", "dj"},
       "email = \"e\"\nuser_id = \"u\"\nuser_jwt = \"j\"\ndevice_id = \"d\"\ndevice_jwt = \"dj\"\n"},
      {"quote and backslash", {"a\"b\\c", "", "", "", ""}, "email = \"a\\\"b\\\\c\"\n"},
      {"named escapes", {"", "\b\t\n\f\r", "", "", ""}, "user_id = \"\\b\\t\\n\\f\\r\"\n"},
      {"other control characters", {"", "", std::string("\x00\x01\x1f\x7f", 4), "", ""},
       "user_jwt = \"\\u0000\\u0001\\u001f\\u007f\"\n"},
      {"utf-8 unchanged", {"", "", "", "caf\xc3\xa9 \xe2\x86\x92", ""}, "device_id = \"caf\xc3\xa9 \xe2\x86\x92\"\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CredEnv env;
    ASSERT_TRUE(Save(c.c).has_value());
    EXPECT_EQ(ReadFile(env.File()), c.want);
    auto back = Load();
    ASSERT_TRUE(back.has_value()) << back.error().Message();
    EXPECT_EQ(*back, c.c);
  }
}

TEST(Credentials, SaveCreatesOwnerOnlyDirectoriesAndFile) {
  CredEnv env;
  ::umask(022);
  ASSERT_TRUE(Save({"e", "u", "j", "", ""}).has_value());
  EXPECT_EQ(modeOf(env.dir / "a"), 0700u);
  EXPECT_EQ(modeOf(env.dir / "a/b"), 0700u);
  EXPECT_EQ(modeOf(env.Dir()), 0700u);
  EXPECT_EQ(modeOf(env.File()), 0600u);
}

TEST(Credentials, SaveKeepsModesThatExist) {
  CredEnv env;
  ASSERT_EQ(::mkdir((env.dir / "a").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir((env.dir / "a/b").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir(env.Dir().c_str(), 0750), 0);
  ::chmod(env.Dir().c_str(), 0750);
  WriteFile(env.File(), "email = \"old\"\n");
  ASSERT_EQ(::chmod(env.File().c_str(), 0640), 0);
  ASSERT_TRUE(Save({"new", "", "", "", ""}).has_value());
  EXPECT_EQ(ReadFile(env.File()), "email = \"new\"\n");
  EXPECT_EQ(modeOf(env.File()), 0640u);
  EXPECT_EQ(modeOf(env.Dir()), 0750u);
  EXPECT_EQ(modeOf(env.dir / "a/b"), 0755u);
  EXPECT_EQ(env.Entries(), std::vector<std::string>{"credentials"});
}

TEST(Credentials, FailedSaveKeepsTheOldFileAndLeavesNoTemporary) {
  const std::string old = "email = \"old\"\nuser_jwt = \"t\"\n";
  {
    SCOPED_TRACE("write fails part-way (file size limit)");
    CredEnv env;
    ASSERT_TRUE(Save({"old", "", "t", "", ""}).has_value());
    int rc = inChild([] {
      ::signal(SIGXFSZ, SIG_IGN);
      rlimit lim{16, 16};
      ::setrlimit(RLIMIT_FSIZE, &lim);
      return Save({"new", "", std::string(4096, 'x'), "", ""}).has_value() ? 0 : 3;
    });
    EXPECT_EQ(rc, 3);
    EXPECT_EQ(ReadFile(env.File()), old);
    EXPECT_EQ(env.Entries(), std::vector<std::string>{"credentials"});
  }
  {
    SCOPED_TRACE("rename fails (credentials is a directory)");
    CredEnv env;
    ASSERT_EQ(::system(("mkdir -p " + env.File() + "/keep").c_str()), 0);
    auto r = Save({"new", "", "t", "", ""});
    EXPECT_FALSE(r.has_value());
    EXPECT_EQ(env.Entries(), std::vector<std::string>{"credentials"});
  }
  if (::geteuid() == 0) {
    SCOPED_TRACE("directory not writable, as an unprivileged user");
    CredEnv env;
    ASSERT_TRUE(Save({"old", "", "t", "", ""}).has_value());
    ASSERT_EQ(::system(("chown -R 65534:65534 " + env.dir.Path()).c_str()), 0);
    ASSERT_EQ(::chmod(env.Dir().c_str(), 0500), 0);
    int rc = inChild([] {
      if (!dropToNobody()) return 9;
      return Save({"new", "", "t", "", ""}).has_value() ? 0 : 3;
    });
    EXPECT_EQ(rc, 3);
    EXPECT_EQ(ReadFile(env.File()), old);
    EXPECT_EQ(env.Entries(), std::vector<std::string>{"credentials"});
  }
}

TEST(Credentials, LoadHandlesMissingAndBadFiles) {
  {
    SCOPED_TRACE("no file");
    CredEnv env;
    auto c = Load();
    ASSERT_TRUE(c.has_value());
    EXPECT_EQ(*c, Credentials{});
    EXPECT_FALSE(c->LoggedIn());
  }
  struct Case {
    const char* name;
    std::string file;
    bool ok;
    Credentials want;
  };
  const Case cases[] = {
      {"any order, unknown keys ignored", "zzz = 1\nuser_jwt = 'lit'\nemail = \"e\"\n[t]\nx = 2\n", true,
       {"e", "", "lit", "", ""}},
      {"integer token", "user_jwt = 5\n", false, {}},
      {"malformed", "email = \"open\n", false, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CredEnv env;
    ASSERT_EQ(::system(("mkdir -p " + env.Dir()).c_str()), 0);
    WriteFile(env.File(), c.file);
    auto got = Load();
    EXPECT_EQ(got.has_value(), c.ok);
    if (got) {
      EXPECT_EQ(*got, c.want);
    }
  }
  {
    SCOPED_TRACE("a directory named credentials");
    CredEnv env;
    ASSERT_EQ(::system(("mkdir -p " + env.File()).c_str()), 0);
    auto got = Load();
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().Errno(), EISDIR);
  }
  if (::geteuid() == 0) {
    SCOPED_TRACE("unreadable file, as an unprivileged user");
    CredEnv env;
    ASSERT_TRUE(Save({"old", "", "t", "", ""}).has_value());
    ASSERT_EQ(::system(("chown -R 65534:65534 " + env.dir.Path()).c_str()), 0);
    ASSERT_EQ(::chmod(env.File().c_str(), 0200), 0);
    int rc = inChild([] {
      if (!dropToNobody()) return 9;
      auto got = Load();
      return !got.has_value() && got.error().Errno() == EACCES ? 0 : 3;
    });
    EXPECT_EQ(rc, 0);
  }
}

TEST(Credentials, ClearRemovesTheFileAndToleratesNone) {
  CredEnv env;
  ASSERT_TRUE(Save({"e", "u", "j", "", ""}).has_value());
  EXPECT_TRUE(Clear().has_value());
  EXPECT_NE(::access(env.File().c_str(), F_OK), 0);
  EXPECT_TRUE(Clear().has_value());
  auto c = Load();
  ASSERT_TRUE(c.has_value());
  EXPECT_EQ(*c, Credentials{});
}

TEST(Credentials, BearerPrefersTheDeviceToken) {
  struct Case {
    const char* name;
    Credentials c;
    bool loggedIn;
    std::string bearer;
  };
  const Case cases[] = {
      {"empty", {}, false, ""},
      {"email and ids only", {"e", "u", "", "d", ""}, false, ""},
      {"user token", {"", "", "uj", "", ""}, true, "uj"},
      {"device token", {"", "", "", "", "dj"}, true, "dj"},
      {"both", {"", "", "uj", "", "dj"}, true, "dj"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.c.LoggedIn(), c.loggedIn);
    EXPECT_EQ(c.c.Bearer(), c.bearer);
  }
}

}  // namespace
}  // namespace vorn::auth
