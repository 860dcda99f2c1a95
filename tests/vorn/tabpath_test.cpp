// The PATH of tabs: the daemon's own directory goes last, and only when no `vorn` is reachable.

#include "vorn/tabpath.hpp"

#include <gtest/gtest.h>
#include <signal.h>

#include <fstream>
#include <set>

#include "support/support.hpp"

namespace vorn::cli {
namespace {

TEST(TabPath, AppendsTheOwnDirectoryOnlyWhenNoVornIsOnThePath) {
  const std::set<std::string> vorns = {"/usr/bin/vorn", "./vorn"};
  auto isVorn = [&](const std::string& f) { return vorns.contains(f); };
  struct Case {
    const char* name;
    const char* path;
    const char* exeDir;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {"none on it", "/usr/local/bin:/bin", "/src/vorn/build/bin", "/usr/local/bin:/bin:/src/vorn/build/bin"},
      {"one on it", "/bin:/usr/bin", "/src/build/bin", std::nullopt},
      {"an empty entry is the current directory", "/bin::/sbin", "/x", std::nullopt},
      {"a trailing colon too", "/bin:", "/x", std::nullopt},
      {"unknown own directory", "/bin", "", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(TabPath(c.path, c.exeDir, isVorn), c.want);
  }
  // Unset: the system's default search path stays in front of ours.
  auto unset = TabPath("", "/x", [](const std::string&) { return false; });
  ASSERT_TRUE(unset);
  EXPECT_TRUE(unset->ends_with(":/x")) << *unset;
  EXPECT_NE(unset->find("/bin"), std::string::npos) << *unset;
}

TEST(TabPath, ATabStartedFromABuildDirectoryCanRunVorn) {
  testing::Sandbox sb;
  sb.env["PATH"] = "/usr/bin:/bin";  // no vorn here (CI runs from the build tree)
  const std::string out = sb.dir / "which";
  auto r = testing::RunVorn({"new", "t"}, sb.env, "command -v vorn > " + out + "; vorn --version >> " + out + "\n");
  ASSERT_EQ(r.status, 0) << r.err;
  std::string text;
  ASSERT_TRUE(testing::WaitUntil([&] {
    std::ifstream in(out);
    text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return text.find("version") != std::string::npos;
  })) << text;
  const std::string bin = testing::VornBinary();
  EXPECT_EQ(text, bin + "\n" + testing::RunVorn({"--version"}, sb.env).out);
  for (int pid : testing::DaemonsOf(sb)) ::kill(pid, SIGKILL);
}

}  // namespace
}  // namespace vorn::cli
