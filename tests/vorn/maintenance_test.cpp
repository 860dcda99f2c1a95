// The version check, update and uninstall, against a version service on 127.0.0.1.

#include "vorn/maintenance.hpp"

#include <dirent.h>
#include <grp.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include "support/httpserver.hpp"
#include "support/support.hpp"

namespace vorn::cli {
namespace {

using namespace std::chrono_literals;
using testing::HttpReply;
using testing::HttpServer;
using testing::ReadFile;
using testing::TempDir;
using testing::WriteFile;

// Drives update, the version check and uninstall both in process, through the detail functions,
// and as child processes running a copy of the built executable. For update, an UpdateEnv holds a
// small script as the executable to replace and a table of canned HTTP replies: a test calls
// Publish, changes single routes to make one thing wrong, then calls Start, which copies the table
// into the server and writes the configuration with its URL. Changes to the table after Start are
// therefore not served. For uninstall, an UninstallEnv builds the directories and an executable
// copy that the command is to delete, and a forked process can play the daemon.
std::string platform() { return currentPlatform().value(); }

std::string sha256Hex(const std::string& data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  // EVP_Digest sets n to the real digest length, 32 for SHA-256, so only that part of the larger
  // buffer is turned into hex.
  EVP_Digest(data.data(), data.size(), md, &n, EVP_sha256(), nullptr);
  return testing::Hex({md, n});
}

std::string base64(const std::string& raw) {
  // Four characters for each started group of three bytes, plus one for the NUL that
  // EVP_EncodeBlock appends. A 32-byte key needs 4 * 11 + 1 = 45 bytes.
  std::string out(4 * ((raw.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(raw.data()), static_cast<int>(raw.size()));
  // The return value leaves out the NUL, so this drops it: 45 bytes become 44 characters.
  out.resize(static_cast<std::size_t>(n));
  return out;
}

// An Ed25519 key pair made for the test: signs like the release process would.
struct SigningKey {
  // Runs newKey once per object, so two SigningKeys in one test hold unrelated keys. The pointer
  // owns the key and frees it.
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key{newKey(), &EVP_PKEY_free};
  static EVP_PKEY* newKey() {
    unsigned char seed[32];
    if (RAND_bytes(seed, sizeof seed) != 1) return nullptr;
    // A raw Ed25519 private key is just a 32-byte seed, so random bytes will do, and OpenSSL
    // derives the public half from them.
    return EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed, sizeof seed);
  }
  std::string PublicBase64() const {
    unsigned char raw[32];
    std::size_t len = sizeof raw;
    // len goes in as the buffer size and comes back as the number of bytes written.
    EVP_PKEY_get_raw_public_key(key.get(), raw, &len);
    return base64(std::string(reinterpret_cast<char*>(raw), len));
  }
  std::string Sign(const std::string& data) const {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    unsigned char sig[64];
    std::size_t len = sizeof sig;
    // The digest argument must be null: Ed25519 does its own hashing, and OpenSSL refuses a digest
    // named here.
    EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, key.get());
    // Ed25519 signs in one call over the whole message; OpenSSL has no update and final steps for
    // it. The signature is 64 bytes.
    EVP_DigestSign(ctx, sig, &len, reinterpret_cast<const unsigned char*>(data.data()), data.size());
    EVP_MD_CTX_free(ctx);
    return base64(std::string(reinterpret_cast<char*>(sig), len));
  }
};

// The two contents differ, so reading the executable back tells whether an update replaced it.
const std::string newBinary = "#!/bin/sh\necho new build\n";
const std::string oldBinary = "#!/bin/sh\necho old build\n";

// A configuration pointing at a version service, and an executable to replace, for one test process.
struct UpdateEnv {
  TempDir dir;
  // Keyed by the request target, such as "/dl/vorn.sig". A target without an entry gets a 404, so
  // erasing a route simulates a missing file.
  std::map<std::string, HttpReply> routes;
  std::unique_ptr<HttpServer> server;
  // Sets XDG_CONFIG_HOME for the whole test process and does not restore it, so the UpdateEnv
  // built last decides which configuration in-process calls see. Use one at a time.
  UpdateEnv() {
    ::setenv("XDG_CONFIG_HOME", (dir / "cfg").c_str(), 1);
    ::mkdir((dir / "bin").c_str(), 0755);
    WriteFile(Exe(), oldBinary);
    ::chmod(Exe().c_str(), 0755);
  }
  std::string Exe() const { return dir / "bin/vorn"; }
  // Serves a manifest of version whose entry for this platform points at a good download.
  void Publish(const std::string& version, const std::string& body = newBinary) {
    // Doubled braces are fmt's escape for literal ones. "{base}" is passed as an argument, so fmt
    // does not interpret it and it reaches the body unchanged, for example
    // {"version":"2.0","binaries":{"linux-amd64":"{base}/dl/vorn"}}.
    routes["/version"] = HttpReply(200, fmt::format(R"({{"version":"{}","binaries":{{"{}":"{}"}}}})", version,
                                                    platform(), "{base}/dl/vorn"));
    routes["/dl/vorn"] = HttpReply(200, body, "application/octet-stream");
    // Laid out as sha256sum prints it: digest, two spaces, name. It is computed from the same body
    // as the download, so the two agree until a test replaces one of them.
    routes["/dl/vorn.sha256"] = HttpReply(200, sha256Hex(body) + "  vorn-" + platform() + "\n", "text/plain");
  }
  // Starts the server; "{base}" in a body stands for its URL, known only once it listens.
  void Start() {
    // The handler has to exist before the server has a URL, so it shares this string and sees the
    // value assigned after construction.
    auto base = std::make_shared<std::string>();
    server = std::make_unique<HttpServer>([table = routes, base](const testing::HttpRequest& req) {
      auto it = table.find(req.target);
      if (it == table.end()) return HttpReply(404, R"({"error":"not_found"})");
      HttpReply r = it->second;
      // Replaces each occurrence; 6 is the length of "{base}". The loop ends because the inserted
      // URL does not contain the marker.
      for (auto at = r.body.find("{base}"); at != std::string::npos; at = r.body.find("{base}"))
        r.body.replace(at, 6, *base);
      return r;
    });
    *base = server->URL();  // before any request can arrive
    WriteConfig(server->URL());
  }
  // Also usable without Start, to point the configuration at an address where this object serves
  // nothing.
  void WriteConfig(const std::string& url) const {
    ::mkdir((dir / "cfg").c_str(), 0700);
    ::mkdir((dir / "cfg/vorn").c_str(), 0700);
    WriteFile(dir / "cfg/vorn/config.toml", "[server]\nurl = \"" + url + "\"\n");
  }
  // Lets a test notice a temporary file left beside the executable. Directory order is
  // unspecified, which does not matter while the expected list has a single name.
  std::vector<std::string> BinEntries() const {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir / "bin")) names.push_back(e.path().filename());
    return names;
  }
  // Runs update and returns its error message ("" on success) and what it printed.
  std::pair<std::string, std::string> Update(const std::string& version, const std::string& key = "") const {
    ::testing::internal::CaptureStderr();
    // Runs in this process, so version and key can be chosen freely instead of being those of the
    // built executable. The packaged flag keeps its default.
    auto r = detail::update({version, Exe(), key});
    std::string err = ::testing::internal::GetCapturedStderr();
    return {r ? std::string() : r.error().Message(), err};
  }
};

// Masks off the file type: a regular file's 0100755 becomes 0755. A failed stat gives 0, which
// cannot pass for the expected mode.
unsigned modeOf(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

TEST(Update, ReplacesTheExecutableWithAVerifiedDownload) {
  struct Case {
    const char* name;
    std::string version;
    std::string wantLog;
  };
  // A dev build has no version worth comparing, so its log lacks the line with current and latest.
  const Case cases[] = {
      {"dev build", "dev", "checking for updates\u2026\ndownloading 2.0\u2026\nupdated to 2.0\n"},
      {"release build", "1.0",
       "checking for updates\u2026\ncurrent: 1.0  \u2192  latest: 2.0\ndownloading 2.0\u2026\nupdated to 2.0\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    UpdateEnv e;
    e.Publish("2.0");
    e.Start();
    auto [err, log] = e.Update(c.version);
    EXPECT_EQ(err, "");
    EXPECT_EQ(log, c.wantLog);
    EXPECT_EQ(ReadFile(e.Exe()), newBinary);
    // HTTP carries no file mode, so the update itself has to make the new file executable.
    EXPECT_EQ(modeOf(e.Exe()), 0755u);
    EXPECT_EQ(e.BinEntries(), std::vector<std::string>{"vorn"});
  }
}

TEST(Update, RefusesAndKeepsTheExecutableWhenAnythingIsWrong) {
  struct Case {
    const char* name;
    std::string version;
    std::function<void(UpdateEnv&)> setup;  // after Publish("2.0"), before Start
    std::string wantErr;                     // prefix of the error
    std::string wantLog = "";                // what the log must contain
  };
  const std::string p = platform();
  // Each setup spoils one route of an otherwise good release, so the cases stop at different
  // stages: manifest, download, checksum. In the last one only the body is replaced, and the
  // published digest still belongs to newBinary.
  const Case cases[] = {
      {"up to date", "2.0", [](UpdateEnv&) {}, "", "already up to date (2.0)\n"},
      {"no binary for this platform", "1.0",
       [](UpdateEnv& e) { e.routes["/version"] = HttpReply(200, R"({"version":"2.0","binaries":{"plan9-mips":"x"}})"); },
       "no binary available for " + p},
      {"status 500 manifest with only error", "1.0",
       [](UpdateEnv& e) { e.routes["/version"] = HttpReply(500, R"({"error":"boom"})"); },
       "no binary available for " + p, "current: 1.0  \u2192  latest: \n"},
      {"manifest not json", "1.0", [](UpdateEnv& e) { e.routes["/version"] = HttpReply(200, "<html>"); },
       "bad response from server: [json.exception.parse_error"},
      {"binaries not strings", "1.0",
       [](UpdateEnv& e) { e.routes["/version"] = HttpReply(200, R"({"version":"2","binaries":{"a":1}})"); },
       "bad response from server: "},
      {"download 404", "1.0", [](UpdateEnv& e) { e.routes.erase("/dl/vorn"); }, "download returned 404"},
      {"download cut short", "1.0",
       [](UpdateEnv& e) { e.routes["/dl/vorn"] = HttpReply(200, newBinary).Truncated(); }, "write failed: "},
      {"digest missing", "1.0", [](UpdateEnv& e) { e.routes.erase("/dl/vorn.sha256"); },
       "cannot fetch checksum: status 404"},
      {"digest wrong", "1.0",
       [](UpdateEnv& e) { e.routes["/dl/vorn.sha256"] = HttpReply(200, sha256Hex("tampered") + "\n"); },
       "checksum mismatch"},
      {"digest not a digest", "1.0", [](UpdateEnv& e) { e.routes["/dl/vorn.sha256"] = HttpReply(200, "abc\n"); },
       "bad checksum file"},
      {"tampered download", "1.0",
       [](UpdateEnv& e) { e.routes["/dl/vorn"] = HttpReply(200, "#!/bin/sh\nrm -rf ~\n"); }, "checksum mismatch"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    UpdateEnv e;
    e.Publish("2.0");
    c.setup(e);
    e.Start();
    auto [err, log] = e.Update(c.version);
    // Each string starts with an empty prefix, so this proves nothing for a case that expects
    // success; the check below covers that.
    EXPECT_TRUE(err.starts_with(c.wantErr)) << err;
    if (c.wantErr.empty()) {
      EXPECT_EQ(err, "");
    }
    // An empty wantLog is found at position 0, so cases that leave it out pass here whatever was
    // logged.
    EXPECT_NE(log.find(c.wantLog), std::string::npos) << log;
    EXPECT_EQ(ReadFile(e.Exe()), oldBinary);
    EXPECT_EQ(e.BinEntries(), std::vector<std::string>{"vorn"});
  }
  {
    SCOPED_TRACE("unreachable server");
    UpdateEnv e;
    // No Start here, so no test server exists and the connection itself has to fail.
    e.WriteConfig("http://127.0.0.1:1");
    auto [err, log] = e.Update("1.0");
    EXPECT_TRUE(err.starts_with("cannot reach update server: GET \"http://127.0.0.1:1/version\": ")) << err;
  }
  {
    SCOPED_TRACE("rename onto a directory fails");
    UpdateEnv e;
    ::unlink(e.Exe().c_str());
    ::mkdir(e.Exe().c_str(), 0755);
    // The executable's path is now a directory that is not empty. The download and its checksum
    // are good, so the update gets as far as the final rename, and a file cannot be renamed over a
    // directory.
    WriteFile(e.Exe() + "/keep", "x");
    e.Publish("2.0");
    e.Start();
    auto [err, log] = e.Update("1.0");
    EXPECT_TRUE(err.starts_with("install failed (try sudo): ")) << err;
    EXPECT_EQ(e.BinEntries(), std::vector<std::string>{"vorn"});
  }
}

TEST(Update, SignedBuildsRequireAGoodSignature) {
  // Updates are checked against the public key of release; stranger makes signatures that are well
  // formed but come from another key.
  SigningKey release, stranger;
  struct Case {
    const char* name;
    std::function<void(UpdateEnv&)> setup;
    std::string wantErr;
  };
  // Publish supplies a matching checksum in each case, so the signature alone decides. The good
  // one ends in a newline, which must be tolerated.
  const Case cases[] = {
      {"signature missing", [](UpdateEnv&) {}, "cannot fetch signature: status 404"},
      {"signed by someone else",
       [&](UpdateEnv& e) { e.routes["/dl/vorn.sig"] = HttpReply(200, stranger.Sign(newBinary)); }, "bad signature"},
      {"signature of other content",
       [&](UpdateEnv& e) { e.routes["/dl/vorn.sig"] = HttpReply(200, release.Sign(oldBinary)); }, "bad signature"},
      {"signature not base64", [&](UpdateEnv& e) { e.routes["/dl/vorn.sig"] = HttpReply(200, "!!"); },
       "bad signature"},
      {"good signature", [&](UpdateEnv& e) { e.routes["/dl/vorn.sig"] = HttpReply(200, release.Sign(newBinary) + "\n"); },
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    UpdateEnv e;
    e.Publish("2.0");
    c.setup(e);
    e.Start();
    auto [err, log] = e.Update("1.0", release.PublicBase64());
    EXPECT_TRUE(err.starts_with(c.wantErr)) << err;
    EXPECT_EQ(ReadFile(e.Exe()), c.wantErr.empty() ? newBinary : oldBinary);
    EXPECT_EQ(e.BinEntries(), std::vector<std::string>{"vorn"});
  }
}

TEST(Update, UnwritableDirectoryFailsAsAnUnprivilegedUser) {
  // Root ignores directory permissions, and only root can become another user, so the test has to
  // start as root and drop its rights in a child.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to switch users";
  UpdateEnv e;
  e.Publish("2.0");
  e.Start();
  // The child must still be able to reach the configuration and the executable, so it gets the
  // whole tree; the next step takes away only the right to create files in bin.
  ASSERT_EQ(::system(("chown -R 65534:65534 " + e.dir.Path()).c_str()), 0);
  ASSERT_EQ(::chmod((e.dir / "bin").c_str(), 0555), 0);
  // Dropping root cannot be undone, so it happens in a child. That child leaves through _exit,
  // which skips destructors and exit handlers, so it does not delete the parent's temporary
  // directory.
  pid_t pid = ::fork();
  if (pid == 0) {
    // The user ID goes last: once it is dropped, the process may no longer change its groups.
    if (::setgroups(0, nullptr) != 0 || ::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0)
      ::_exit(9);
    auto r = detail::update({"1.0", e.Exe(), ""});
    ::_exit(!r && r.error().Message().starts_with("cannot create temp file: ") ? 0 : 3);
  }
  int st = 0;
  ::waitpid(pid, &st, 0);
  // Exit code 9 means the rights could not be dropped, 3 that update succeeded or failed with
  // another message. A failure prints the raw wait status, so code 3 shows as 768.
  EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << st;
  EXPECT_EQ(ReadFile(e.Exe()), oldBinary);
  EXPECT_EQ(e.BinEntries(), std::vector<std::string>{"vorn"});
}

TEST(Update, CommandReplacesACopyOfTheRealExecutable) {
  testing::Sandbox box;
  std::string exe = box.dir / "vorn";
  // The command replaces the file it runs from, so it gets a copy and the built executable stays
  // intact for other tests.
  std::filesystem::copy_file(testing::VornBinary(), exe);
  UpdateEnv e;  // only for its server
  // 9.9 must differ from the built executable's own version, or the command would report that it
  // is up to date. No signature is published, so the test needs a build that does not demand one.
  e.Publish("9.9");
  e.Start();
  // The child gets the sandbox's environment, so the server's URL has to go into the sandbox's
  // configuration too.
  box.WriteConfig("[server]\nurl = \"" + e.server->URL() + "\"\n");
  auto r = testing::Run({exe, "update"}, box.env);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("updated to 9.9\n"), std::string::npos) << r.err;
  EXPECT_EQ(ReadFile(exe), newBinary);
  EXPECT_EQ(modeOf(exe), 0755u);
}

TEST(Update, WriteFailingPartWayKeepsTheOldExecutable) {
  testing::Sandbox box;
  std::string exe = box.dir / "vorn";
  std::filesystem::copy_file(testing::VornBinary(), exe);
  const std::string before = ReadFile(exe);
  UpdateEnv e;
  e.Publish("9.9");
  e.Start();
  box.WriteConfig("[server]\nurl = \"" + e.server->URL() + "\"\n");
  // No file may grow past 0 bytes: the download fails on its first write.
  auto r = testing::Run({"/bin/sh", "-c", "ulimit -f 0 && exec \"$0\" update", exe}, box.env);
  // Passing the size limit raises SIGXFSZ, which kills a process by default. A normal exit with
  // status 1 and the text for EFBIG shows that the program survived the signal and handled the
  // failed write.
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_NE(r.err.find("File too large"), std::string::npos) << r.err;
  // Compared inside EXPECT_TRUE so that a failure does not print two whole executables.
  EXPECT_TRUE(ReadFile(exe) == before) << "the executable changed";
  std::vector<std::string> left;
  for (const auto& ent : std::filesystem::directory_iterator(box.dir.Path()))
    if (ent.path().filename().string().starts_with("vorn-update-")) left.push_back(ent.path().filename());
  // The streamed message is evaluated only when the check fails, so front() is not called on an
  // empty vector.
  EXPECT_TRUE(left.empty()) << left.front();
}

TEST(Update, PackagedBuildRefusesWithoutTouchingTheNetworkOrTheFile) {
  UpdateEnv e;
  // A complete, valid release is on offer, so the refusal can come only from the packaged flag.
  e.Publish("2.0");
  e.Start();
  ::testing::internal::CaptureStderr();
  auto r = detail::update({"1.0", e.Exe(), "", /*packaged=*/true});
  std::string log = ::testing::internal::GetCapturedStderr();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(),
            "this vorn was installed from a package: update it with the package manager "
            "(sudo apt install --only-upgrade vorn)");
  EXPECT_EQ(log, "");  // not even "checking for updates"
  EXPECT_EQ(ReadFile(e.Exe()), oldBinary);
}

TEST(Platform, KeyIsGoStyle) {
  // Architectures go by Go's names, amd64 for x86_64 and arm64 for aarch64. On other platforms the
  // test asks only that some key exists.
  auto p = currentPlatform();
  ASSERT_TRUE(p.has_value());
#if defined(__linux__) && defined(__x86_64__)
  EXPECT_EQ(*p, "linux-amd64");
#elif defined(__linux__) && defined(__aarch64__)
  EXPECT_EQ(*p, "linux-arm64");
#endif
}

TEST(VersionCheck, PrintsOneLineOnlyForANewerVersion) {
  struct Case {
    const char* name;
    HttpReply reply;
    std::string current;
    std::string want;
  };
  // Versions are compared for equality, not order, so 0.9 is announced to a 1.0 build. A failed
  // check of whatever kind prints nothing, since the user did not ask for it.
  const Case cases[] = {
      {"newer", HttpReply(200, R"({"version":"1.1"})"), "1.0",
       "\r\nvorn: new version available 1.0 \u2192 1.1  run `vorn update`\r\n"},
      {"older is still different", HttpReply(200, R"({"version":"0.9","binaries":{}})"), "1.0",
       "\r\nvorn: new version available 1.0 \u2192 0.9  run `vorn update`\r\n"},
      {"only the version matters", HttpReply(200, R"({"version":"1.1","binaries":5})"), "1.0",
       "\r\nvorn: new version available 1.0 \u2192 1.1  run `vorn update`\r\n"},
      {"same", HttpReply(200, R"({"version":"1.0"})"), "1.0", ""},
      {"dev build", HttpReply(200, R"({"version":"1.1"})"), "dev", ""},
      {"status 500", HttpReply(500, R"({"version":"1.1"})"), "1.0", ""},
      {"not json", HttpReply(200, "<html>"), "1.0", ""},
      {"empty version", HttpReply(200, R"({"version":""})"), "1.0", ""},
      {"slower than five seconds", HttpReply(200, R"({"version":"1.1"})").WithDelay(8s), "1.0", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    UpdateEnv e;
    e.routes["/version"] = c.reply;
    e.Start();
    auto start = std::chrono::steady_clock::now();
    ::testing::internal::CaptureStderr();
    detail::checkVersionAgainst(c.current);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), c.want);
    // The slow reply takes 8s and the check should give up after five. A 7s limit leaves room for
    // a slow machine yet still fails if the check waits for the reply.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 7s);
  }
  for (std::string url : {"", "http://127.0.0.1:1"}) {
    SCOPED_TRACE("no server: " + url);
    UpdateEnv e;
    // Start is not called, so there is no test server to answer, and the check must stay silent
    // about that.
    e.WriteConfig(url);
    ::testing::internal::CaptureStderr();
    detail::checkVersionAgainst("1.0");
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  }
}

// A stand-in daemon: a child process listening on the endpoint, optionally deaf to SIGTERM.
pid_t startFakeDaemon(const std::string& sockPath, bool ignoreTerm) {
  // The child either loops forever or calls _exit, so only the parent reaches the return. The
  // caller has to see that the child ends and is reaped.
  pid_t pid = ::fork();
  if (pid == 0) {
    // Done before bind creates the socket file, so a test that waits for the file finds the
    // process already deaf.
    if (ignoreTerm) ::signal(SIGTERM, SIG_IGN);
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // The address was zeroed and the last byte is left alone, so the path is always terminated;
    // one that does not fit is cut.
    std::strncpy(addr.sun_path, sockPath.c_str(), sizeof addr.sun_path - 1);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 8) != 0) ::_exit(2);
    for (;;) {
      int c = ::accept(fd, nullptr, nullptr);
      // Connections are accepted and closed at once: a client learns that something listens but
      // gets no reply.
      if (c >= 0) ::close(c);
    }
  }
  return pid;
}

bool reaped(pid_t pid) {
  // The daemon is a child of the test process, so uninstall can kill it but only this process can
  // collect it. With WNOHANG, waitpid returns 0 while the child runs and its pid once it has
  // ended.
  return testing::WaitUntil([&] { return ::waitpid(pid, nullptr, WNOHANG) == pid; }, 10s);
}

struct UninstallEnv {
  testing::Sandbox box;
  std::string exe;
  // box is declared before exe and so is built first, which this initializer relies on. Uninstall
  // deletes the executable, hence the copy.
  UninstallEnv() : exe(box.dir / "bin-vorn") {
    std::filesystem::copy_file(testing::VornBinary(), exe);
    for (const std::string& d : {box.ConfigDir(), box.StateDir(), box.RuntimeDir()}) ::mkdir(d.c_str(), 0700);
    // Gives the configuration directory some content, so removing it takes more than an rmdir.
    WriteFile(box.ConfigDir() + "/credentials", "user_jwt = \"t\"\n");
  }
  testing::ProcResult Run() const { return testing::Run({exe, "uninstall"}, box.env); }
};

TEST(Uninstall, RemovesDirectoriesThenTheExecutableInOrder) {
  UninstallEnv e;
  auto r = e.Run();
  EXPECT_EQ(r.status, 0) << r.err;
  // The whole output is compared, which fixes the order: configuration, state, runtime, and the
  // executable last. A daemon that is not running is worth a note but does not make the command
  // fail.
  EXPECT_EQ(r.err, "note: daemon not running\nremoved " + e.box.ConfigDir() + "\nremoved " + e.box.StateDir() +
                       "\nremoved " + e.box.RuntimeDir() + "\nremoved " + e.exe + "\nvorn uninstalled\n");
  for (const std::string& p : {e.box.ConfigDir(), e.box.StateDir(), e.box.RuntimeDir(), e.exe})
    EXPECT_NE(::access(p.c_str(), F_OK), 0) << p;
}

TEST(Uninstall, FallsBackToHomeWhenXdgIsUnset) {
  UninstallEnv e;
  e.box.env.erase("XDG_STATE_HOME");
  // One variable is removed and the other set to nothing; both have to lead to the fallback under
  // the home directory.
  e.box.env["XDG_RUNTIME_DIR"] = "";
  std::string home = e.box.Home();
  // The constructor made only the XDG directories, so the two fallback ones are created here,
  // parents included.
  ASSERT_EQ(::system(("mkdir -p " + home + "/.local/state/vorn " + home + "/.local/share/vorn").c_str()), 0);
  auto r = e.Run();
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "note: daemon not running\nremoved " + e.box.ConfigDir() + "\nremoved " + home +
                       "/.local/state/vorn\nremoved " + home + "/.local/share/vorn\nremoved " + e.exe +
                       "\nvorn uninstalled\n");
  EXPECT_NE(::access((home + "/.local/share/vorn").c_str(), F_OK), 0);
}

TEST(Uninstall, PackagedBuildRemovesTheDataButLeavesThePackagesExecutable) {
  UninstallEnv e;
  ::testing::internal::CaptureStderr();
  // Uninstall runs in this process because the packaged flag is passed as an argument. It
  // therefore reads this process's environment, which has to point at the sandbox first; the
  // values stay set afterwards.
  for (const auto& [k, v] : e.box.env) ::setenv(k.c_str(), v.c_str(), 1);
  auto r = detail::uninstall(e.exe, /*packaged=*/true);
  std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(r) << r.error().Message();
  EXPECT_TRUE(log.ends_with(e.exe + " belongs to the vorn package: remove it with `sudo apt remove vorn`\n")) << log;
  EXPECT_EQ(log.find("vorn uninstalled"), std::string::npos) << log;
  EXPECT_EQ(::access(e.exe.c_str(), F_OK), 0);
  EXPECT_NE(::access(e.box.ConfigDir().c_str(), F_OK), 0);
}

TEST(Uninstall, StopsARunningDaemonFirst) {
  for (bool deaf : {false, true}) {
    SCOPED_TRACE(deaf ? "ignores SIGTERM: killed after the grace period" : "stops on SIGTERM");
    UninstallEnv e;
    std::string sock = e.box.RuntimeDir() + "/vorn.sock";
    pid_t daemon = startFakeDaemon(sock, deaf);
    // bind creates the socket file, so its appearance shows that the child has got that far.
    // Without the wait, uninstall could run first and find no daemon.
    ASSERT_TRUE(testing::WaitUntil([&] { return ::access(sock.c_str(), F_OK) == 0; }));
    auto start = std::chrono::steady_clock::now();
    auto r = e.Run();
    EXPECT_EQ(r.status, 0) << r.err;
    // The note appears when no daemon is found, so its absence shows that the fake one was
    // noticed.
    EXPECT_EQ(r.err.find("note:"), std::string::npos) << r.err;
    EXPECT_TRUE(r.err.ends_with("vorn uninstalled\n"));
    EXPECT_TRUE(reaped(daemon));
    if (deaf) {
      // A process that ignores SIGTERM has to be killed by force, and the elapsed time shows that
      // it was first given several seconds to stop by itself.
      EXPECT_GE(std::chrono::steady_clock::now() - start, 4500ms);
    }
    // The fake daemon does not remove its socket, so uninstall must have done it.
    EXPECT_NE(::access(sock.c_str(), F_OK), 0);
  }
}

}  // namespace
}  // namespace vorn::cli
