/*
 * Checks how a received file is named, quoted for a shell and put on disk. Names and paths run
 * through tables of cases, and each quoted path is read back by a real /bin/sh. The disk tests
 * work in temporary directories and compare listings around a commit or an abandoned file. The
 * last one forks a child just to have a process whose working directory can be removed, and reads
 * that directory from /proc.
 */
#include "relay/incoming_file.hpp"

#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <set>

#include <fmt/format.h>

#include "support/support.hpp"

namespace vorn::relay {
namespace {

// Dot files are listed too, so a hidden temporary file would be noticed. A directory that can't be
// opened gives an empty set.
std::set<std::string> entries(const std::string& dir) {
  std::set<std::string> out;
  if (DIR* d = ::opendir(dir.c_str())) {
    while (auto* e = ::readdir(d))
      if (std::string n = e->d_name; n != "." && n != "..") out.insert(n);
    ::closedir(d);
  }
  return out;
}

TEST(IncomingFile, NamesFromAPhoneAreMadeSafe) {
  const std::string longStem(200, 'a');
  struct Case {
    const char* name;
    std::string in, want;
  };
  // Separators turn into underscores and leading dots go: ../../etc/passwd becomes
  // .._.._etc_passwd and then _.._etc_passwd. In the last case é takes two bytes, 129 in all, and
  // it is dropped whole because half of it would be invalid UTF-8.
  const Case cases[] = {
      {"plain", "IMG_2041.jpg", "IMG_2041.jpg"},
      {"a path climbing out", "../../etc/passwd", "_.._etc_passwd"},
      {"backslashes", "C:\\fakepath\\shot.png", "C:_fakepath_shot.png"},
      {"leading dots and spaces", " . .bashrc", "bashrc"},
      {"control characters",
       "a\x01"
       "b\nc\x7f\xc2\x9b"
       "d.txt",
       "abcd.txt"},
      {"invisible characters", "ev\u200bil\u202e\ufeffgnp.exe", "evilgnp.exe"},
      {"other spaces", "a\u00a0b\u3000c", "a b c"},
      {"invalid UTF-8",
       "a\xff\xfe"
       "b",
       "ab"},
      {"kept: letters of any script and emoji", "снимок 📷.png", "снимок 📷.png"},
      {"nothing left", "..", "file"},
      {"empty", "", "file"},
      {"only control characters", "\x1b\x07", "file"},
      {"too long, extension kept", longStem + ".png", std::string(MaxSafeName - 4, 'a') + ".png"},
      {"too long, not cut inside a character", std::string(127, 'a') + "é", std::string(127, 'a')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = SafeFileName(c.in);
    EXPECT_EQ(got, c.want);
    // The limit counts bytes, not characters.
    EXPECT_LE(got.size(), MaxSafeName);
  }
  // Zero leaves the name alone. Other numbers go before the last dot, so a.tar.gz gives
  // a.tar-1.gz, or at the end when there is no dot.
  EXPECT_EQ(SuffixedName("shot.png", 0), "shot.png");
  EXPECT_EQ(SuffixedName("shot.png", 2), "shot-2.png");
  EXPECT_EQ(SuffixedName("Makefile", 1), "Makefile-1");
  EXPECT_EQ(SuffixedName("a.tar.gz", 1), "a.tar-1.gz");
}

// What the shell reads back is the path itself, whatever it holds.
TEST(IncomingFile, PathsAreQuotedSoAShellReadsThemBack) {
  struct Case {
    std::string path;
    bool plain;
  };
  const Case cases[] = {{"/home/me/shot-1.png", true},      {"/home/me/my shot.png", false},
                        {"/tmp/it's $HOME `x`.png", false}, {"/tmp/a;rm -rf ~.png", false},
                        {"/tmp/снимок.png", false},         {"/tmp/*?[a].png", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto word = ShellWord(c.path);
    // A path that needs no quoting must come back unchanged, and the others must not.
    EXPECT_EQ(word == c.path, c.plain) << word;
    // The word stands bare in the command, so a missed quote shows: printf %s joins split
    // arguments without the space, and my shot.png would come back as myshot.png.
    auto r = testing::Run({"/bin/sh", "-c", "printf %s " + word}, {{"PATH", "/usr/bin:/bin"}});
    EXPECT_EQ(r.out, c.path);
  }
}

TEST(IncomingFile, AFileGetsItsNameOnlyWhenCommittedNeverReplacesOneAndOtherwiseLeavesNothing) {
  testing::TempDir dir;
  // Takes the wanted name first, so the commit below has to move on to shot-1.png.
  testing::WriteFile(dir / "shot.png", "already here");
  {
    auto f = IncomingFile::Create(dir.Path());
    ASSERT_TRUE(f) << f.error().Message();
    ASSERT_TRUE((*f)->Write(base::AsBytes("new bytes")));
    EXPECT_EQ(entries(dir.Path()), std::set<std::string>{"shot.png"});  // nothing named yet
    auto name = (*f)->Commit("shot.png");
    ASSERT_TRUE(name) << name.error().Message();
    EXPECT_EQ(*name, "shot-1.png");
  }
  EXPECT_EQ(testing::ReadFile(dir / "shot.png"), "already here");
  EXPECT_EQ(testing::ReadFile(dir / "shot-1.png"), "new bytes");
  struct stat st {};
  ASSERT_EQ(::stat((dir / "shot-1.png").c_str(), &st), 0);
  // The umask can only be read by setting it, so it is set and at once put back. With a mask of
  // 022 the expected mode is 0644.
  const mode_t mask = ::umask(022);
  ::umask(mask);
  EXPECT_EQ(st.st_mode & 07777, 0666 & ~mask);
  {
    // Goes out of scope without a commit, and the listing after it must be the same as before.
    auto f = IncomingFile::Create(dir.Path());
    ASSERT_TRUE(f);
    ASSERT_TRUE((*f)->Write(base::AsBytes("half")));
  }
  EXPECT_EQ(entries(dir.Path()), (std::set<std::string>{"shot.png", "shot-1.png"}));
  EXPECT_FALSE(IncomingFile::Create(dir / "missing"));
}

// A shell whose directory was removed under it: the file goes home.
TEST(IncomingFile, AGoneDirectoryFallsBackToHome) {
  testing::TempDir dir;
  const std::string gone = dir / "gone", home = dir / "home";
  ASSERT_EQ(::mkdir(gone.c_str(), 0700), 0);
  ASSERT_EQ(::mkdir(home.c_str(), 0700), 0);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // The child only holds the directory until it is killed. It leaves through _exit so that it
    // never returns into the test runner or runs the parent's exit handlers.
    if (::chdir(gone.c_str()) == 0) ::pause();
    ::_exit(1);
  }
  auto cwdIs = [&](const std::string& want) {
    char buf[4096];
    // readlink doesn't terminate the buffer, so the string is built from the returned length.
    ssize_t n = ::readlink(fmt::format("/proc/{}/cwd", pid).c_str(), buf, sizeof buf);
    return n > 0 && std::string(buf, static_cast<std::size_t>(n)) == want;
  };
  // fork returns before the child has changed directory. Without the wait, its working directory
  // could still be the test's own.
  ASSERT_TRUE(testing::WaitUntil([&] { return cwdIs(gone); }));
  auto here = OpenIncoming(pid, home);
  ASSERT_TRUE(here);
  EXPECT_FALSE(here->InHome);
  EXPECT_EQ(here->File->Dir(), gone);
  // Let go before rmdir, which needs an empty directory.
  here->File.reset();
  // Linux allows this while the child still sits in the directory, which leaves it with a working
  // directory that no longer exists.
  ASSERT_EQ(::rmdir(gone.c_str()), 0);
  auto away = OpenIncoming(pid, home);
  ASSERT_TRUE(away) << away.error().Message();
  EXPECT_TRUE(away->InHome);
  EXPECT_EQ(away->File->Dir(), home);
  // Far above the highest pid Linux hands out, so there is no such process and home is used.
  EXPECT_TRUE(OpenIncoming(999999999, home)->InHome);
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
}

}  // namespace
}  // namespace vorn::relay
