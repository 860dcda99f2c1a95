// Versions and updates: a releases directory made by scripts/release, published by vorn-server, and
// installed by the real `vorn update`.

#include "server/releases.hpp"

#include <sys/stat.h>

#include <filesystem>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "http/http.hpp"
#include "server/fixture.hpp"

namespace vorn::server {
namespace {

using namespace std::chrono_literals;
using testing::ReadFile;
using testing::ServerProc;
using testing::TempDir;

testing::Env plainEnv() { return {{"PATH", "/usr/bin:/bin"}, {"HOME", "/tmp"}}; }

std::string releaseScript() { return VORN_SOURCE_DIR "/scripts/release"; }
// Gives the suffix used in release file names, so an x86-64 build looks for "vorn-linux-amd64". On
// an architecture other than the two below, arch stays empty and the result is "linux-".
std::string platform() {
  std::string arch;
#if defined(__x86_64__)
  arch = "amd64";
#elif defined(__aarch64__)
  arch = "arm64";
#endif
  return "linux-" + arch;
}

// A copy of an executable that `vorn update` may replace, in a directory of its own.
struct Installed {
  // Must stay declared before path: members are initialised in declaration order, and path is
  // built from dir.
  TempDir dir;
  std::string path;
  explicit Installed(const std::string& from) : path(dir / "vorn") {
    std::filesystem::copy_file(from, path);
    ::chmod(path.c_str(), 0755);
  }
};

// Runs the copy itself, so the build passed to Installed decides whether a signature is demanded.
// The sandbox environment points that copy at the given server.
testing::ProcResult update(const Installed& exe, const std::string& url) {
  testing::URLSandbox box(url);
  return testing::Run({exe.path, "update"}, box.env, "", 60s);
}

TEST(Releases, ASignedReleaseInstallsOverABuildWithTheSigningKey) {
  TempDir rel;
  // The release carries the ordinary binary while the updater below is the test-key build. The two
  // must differ, or the byte comparison at the end would pass without any replacement.
  auto mk = testing::Run({releaseScript(), "--key", testing::TestDataDir() + "/update-key.pem", rel / "r", "9.9.9",
                 testing::VornBinary()},
                plainEnv());
  ASSERT_EQ(mk.status, 0) << mk.err;
  ServerProc srv({"--releases-dir", rel / "r"});
  auto manifest = http::Client(10s).Get(srv.URL() + "/version");
  ASSERT_TRUE(manifest);
  auto j = nlohmann::json::parse(manifest->Body);
  EXPECT_EQ(j["version"], "9.9.9");
  // The manifest holds absolute URLs under the address of this server, not bare file names.
  EXPECT_EQ(j["binaries"][platform()], srv.URL() + "/releases/vorn-" + platform());

  Installed exe(VORN_TESTKEY_BINARY);
  auto r = update(exe, srv.URL());
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("updated to 9.9.9"), std::string::npos) << r.err;
  EXPECT_EQ(ReadFile(exe.path), ReadFile(testing::VornBinary()));
}

TEST(Releases, ATamperedReleaseIsRefusedAndTheExecutableKept) {
  // Each case is stopped by a different check. With the published digest left alone the download
  // fails on its checksum; with the digest recomputed it passes that and fails on the signature.
  struct Case { const char* name; bool fixDigest; const char* want; };
  const Case cases[] = {{"digest left as published", false, "checksum mismatch"},
                        {"digest made again", true, "bad signature"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir rel;
    auto mk = testing::Run({releaseScript(), "--key", testing::TestDataDir() + "/update-key.pem", rel / "r", "9.9.9",
                   testing::VornBinary()},
                  plainEnv());
    ASSERT_EQ(mk.status, 0) << mk.err;
    auto bin = rel / ("r/vorn-" + platform());
    auto data = ReadFile(bin);
    // Flips the lowest bit of the middle byte. The file keeps its length, so a size comparison
    // could not notice the change.
    data[data.size() / 2] ^= 1;
    testing::WriteFile(bin, data);
    if (c.fixDigest) {
      // Changes directory first so that sha256sum records the bare file name rather than a
      // temporary path. The .sig file is not remade, so it still covers the original bytes.
      auto sum = testing::Run({"/bin/sh", "-c", "cd " + rel / "r" + " && sha256sum vorn-" + platform() + " > vorn-" +
                                           platform() + ".sha256"},
                     plainEnv());
      ASSERT_EQ(sum.status, 0);
    }
    ServerProc srv({"--releases-dir", rel / "r"});
    Installed exe(VORN_TESTKEY_BINARY);
    auto before = ReadFile(exe.path);
    auto r = update(exe, srv.URL());
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find(c.want), std::string::npos) << r.err;
    EXPECT_EQ(ReadFile(exe.path), before);
  }
}

TEST(Releases, AnUnsignedReleaseInstallsOnTheDigestAlone) {
  TempDir rel;
  auto mk = testing::Run({releaseScript(), rel / "r", "9.9.9", VORN_TESTKEY_BINARY}, plainEnv());
  ASSERT_EQ(mk.status, 0) << mk.err;
  // Without --key the script writes no signature, which both halves of this test depend on.
  EXPECT_FALSE(std::filesystem::exists(rel / ("r/vorn-" + platform() + ".sig")));
  ServerProc srv({"--releases-dir", rel / "r"});
  // The builds swap roles here: the ordinary one is installed and the test-key one is published.
  Installed exe(testing::VornBinary());  // built without a signing key
  auto r = update(exe, srv.URL());
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(ReadFile(exe.path), ReadFile(VORN_TESTKEY_BINARY));

  // The key-carrying build refuses the same release: it has no signature.
  Installed signedExe(VORN_TESTKEY_BINARY);
  // A build with a key treats a missing signature as an error and does not fall back to the digest
  // that satisfied the other build.
  auto refused = update(signedExe, srv.URL());
  EXPECT_EQ(refused.status, 1);
  EXPECT_NE(refused.err.find("cannot fetch signature: status 404"), std::string::npos) << refused.err;
}

TEST(Releases, OnlyReleaseFilesAreServed) {
  TempDir rel;
  ASSERT_EQ(testing::Run({releaseScript(), rel / "r", "1.0", testing::VornBinary()}, plainEnv()).status, 0);
  // This file really exists in the served directory, so its 404 below comes from its name and not
  // from its absence.
  testing::WriteFile(rel / "r/notes.txt", "x");
  ServerProc srv({"--releases-dir", rel / "r"});
  http::Client c(10s);
  EXPECT_EQ(c.Get(srv.URL() + "/releases/vorn-" + platform() + ".sha256")->Status, 200);
  for (const char* path : {"/releases/notes.txt", "/releases/version", "/releases/../state/secrets",
                           "/releases/%2e%2e/state/secrets", "/releases/vorn-linux-amd64/x"})
    EXPECT_EQ(c.Get(srv.URL() + path)->Status, 404) << path;
  struct Case { const char* name; bool ok; };
  // Checks the name rule directly, without needing files on disk: a Darwin name passes though this
  // test publishes only the local platform. A bare name, .sig and .sha256 are accepted; a missing
  // architecture, a capital letter, another extension or a slash is not.
  const Case names[] = {{"vorn-linux-amd64", true}, {"vorn-linux-arm64.sig", true}, {"vorn-darwin-arm64.sha256", true},
                        {"vorn-linux", false},      {"vorn-Linux-amd64", false},    {"vorn-linux-amd64.exe", false},
                        {"../vorn-linux-amd64", false}, {"vorn-linux-amd64/", false}};
  for (const auto& n : names) EXPECT_EQ(ReleaseFileName(n.name), n.ok) << n.name;

  // Started without --releases-dir, the server has no manifest to offer.
  ServerProc none;
  EXPECT_EQ(c.Get(none.URL() + "/version")->Status, 404);
}

}  // namespace
}  // namespace vorn::server
