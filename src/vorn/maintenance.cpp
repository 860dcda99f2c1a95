// Maintenance commands: the version check that `new` starts, update and uninstall.

#include "vorn/maintenance.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>
#include <openssl/evp.h>

#include "base/openssl_ptr.hpp"
#include "base/base64.hpp"
#include "base/files.hpp"
#include "base/io.hpp"
#include "base/openssl.hpp"
#include "base/quote.hpp"
#include "base/unique_fd.hpp"
#include "config/config.hpp"
#include "http/http.hpp"
#include "mux/sockpath.hpp"
#include "ui/ui.hpp"
#include "vorn/handlers.hpp"
#include "vorn/jsonreply.hpp"

namespace vorn::cli {
namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;

constexpr auto checkLimit = 5s;
// One client built with this limit serves all of update's requests: manifest, download, checksum
// and signature.
constexpr auto updateLimit = 15s;
constexpr auto stopGrace = 5s;

base::Error wrapped(const base::Error& cause, std::string_view phrase) {
  return cause.Wrap(fmt::format("{}: {}", phrase, cause.Message()));
}

// binaries maps a platform key in the form currentPlatform builds, such as "linux-amd64", to a
// download URL. The digest and the signature are fetched from that same URL with ".sha256" and
// ".sig" appended.
struct Manifest {
  std::string version;
  std::map<std::string, std::string> binaries;
};

// The manifest; the version check reads only its version, so broken entries do not silence it.
base::Result<Manifest> decodeManifest(const nlohmann::json& obj, bool withBinaries = true) {
  Manifest m;
  auto version = StringMember(obj, "version");
  if (!version) return base::Fail(version.error());
  m.version = std::move(*version);
  if (!withBinaries) return m;
  auto binaries = StringMapMember(obj, "binaries");
  if (!binaries) return base::Fail(binaries.error());
  m.binaries = std::move(*binaries);
  return m;
}

base::Result<Manifest> decodeManifest(const std::string& body, bool withBinaries = true) {
  auto obj = DecodeObject(body);
  if (!obj) return base::Fail(obj.error());
  return decodeManifest(*obj, withBinaries);
}

// The kernel's link names the running file whatever argv[0], PATH or the working directory say.
base::Result<std::string> executablePath() {
  std::error_code ec;
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return base::Fail(base::Error::FromErrno(ec.value(), "readlink /proc/self/exe"));
  return p.string();
}

// Two lowercase digits per byte with the leading zero kept, so 0x0a gives "0a" and a 32-byte
// SHA-256 gives 64 characters. checkDigest folds the published digest to this form before
// comparing.
std::string toHex(const unsigned char* p, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += fmt::format("{:02x}", p[i]);
  return out;
}

std::string trimASCII(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return std::string(s);
}

// The published digest ("<hex>" or "<hex> <file name>") must match what was downloaded.
base::Result<void> checkDigest(const http::Client& client, const std::string& url, const std::string& got) {
  auto resp = client.Get(url + ".sha256");
  if (!resp) return base::Fail(wrapped(resp.error(), "cannot fetch checksum"));
  if (resp->Status != 200) return base::Fail(fmt::format("cannot fetch checksum: status {}", resp->Status));
  std::string text = trimASCII(resp->Body);
  std::string want = text.substr(0, text.find_first_of(" \t\r\n"));
  // 32 digest bytes make 64 hex digits. Testing the shape first lets an error page served with
  // status 200 be reported as a bad checksum file rather than as a mismatch.
  bool hex = want.size() == 64 && want.find_first_not_of("0123456789abcdefABCDEF") == std::string::npos;
  if (!hex) return base::Fail("bad checksum file: not a SHA-256 digest");
  if (base::LowerASCII(want) != got)
    return base::Fail("checksum mismatch: the download is not the published build");
  return {};
}

// The published Ed25519 signature must verify under the build's key.
base::Result<void> checkSignature(const http::Client& client, const std::string& url, const std::string& file,
                                  const std::string& publicKey) {
  auto key = base::DecodeBase64(trimASCII(publicKey));
  if (!key || key->size() != 32) return base::Fail("bad update signing key in this build");
  auto resp = client.Get(url + ".sig");
  if (!resp) return base::Fail(wrapped(resp.error(), "cannot fetch signature"));
  if (resp->Status != 200) return base::Fail(fmt::format("cannot fetch signature: status {}", resp->Status));
  auto sig = base::DecodeBase64(trimASCII(resp->Body));
  if (!sig || sig->size() != 64) return base::Fail("bad signature: not a base64 Ed25519 signature");
  auto data = base::ReadWholeFile(file);
  if (!data) return base::Fail(data.error());
  base::Pkey pkey(EVP_PKEY_new_raw_public_key(
      EVP_PKEY_ED25519, nullptr, reinterpret_cast<const unsigned char*>(key->data()), key->size()));
  base::MdCtx ctx(EVP_MD_CTX_new());
  if (!pkey || !ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1)
    return base::Fail("bad update signing key in this build");
  int ok = EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(sig->data()), sig->size(),
                            reinterpret_cast<const unsigned char*>(data->data()), data->size());
  if (ok != 1) return base::Fail("bad signature: the download is not signed by the release key");
  return {};
}

// The download in progress: a temporary file beside the executable, removed on every way out unless it
// has been renamed into place.
struct Download {
  std::string path;
  base::UniqueFd fd;
  base::MdCtx sha{EVP_MD_CTX_new()};
  ~Download() {
    fd.Reset();
    if (!path.empty()) ::unlink(path.c_str());
  }
};

// Signal 0 delivers nothing and just probes the pid. ESRCH means no such process; EPERM means one
// exists that we may not signal, so it counts as still there.
bool processGone(pid_t pid) {
  if (::kill(pid, 0) != 0) return errno == ESRCH;
  // A zombie has exited; only its parent's wait is missing.
  auto stat = base::ReadWholeFile(fmt::format("/proc/{}/stat", pid));
  if (!stat) return false;
  // The process name stands in parentheses and may hold ')' itself, so the last one is sought. In
  // "7 (a) b) Z 1" it is followed by a space and then the state letter, at close + 2.
  auto close = stat->rfind(')');
  return close != std::string::npos && close + 2 < stat->size() && (*stat)[close + 2] == 'Z';
}

// Polls, since waitpid works only for our own children. The probe comes before the deadline test,
// so a process already gone gives true even with a limit of zero.
bool waitGone(pid_t pid, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!processGone(pid)) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

}  // namespace

// Fixed when the program is compiled, not probed at run time: a 32-bit x86 build on a 64-bit Linux
// kernel still gives "linux-386", the key of the build it would be replaced with.
base::Result<std::string> currentPlatform() {
#if defined(__linux__)
  const char* os = "linux";
#elif defined(__APPLE__)
  const char* os = "darwin";
#elif defined(__FreeBSD__)
  const char* os = "freebsd";
#else
  return base::Fail("unsupported operating system");
#endif
#if defined(__x86_64__)
  const char* arch = "amd64";
#elif defined(__aarch64__)
  const char* arch = "arm64";
#elif defined(__i386__)
  const char* arch = "386";
#elif defined(__arm__)
  const char* arch = "arm";
#elif defined(__riscv) && __riscv_xlen == 64
  const char* arch = "riscv64";
#else
  return base::Fail("unsupported processor architecture");
#endif
  return fmt::format("{}-{}", os, arch);
}

namespace detail {

base::Result<void> parseManifest(const nlohmann::json& obj) {
  auto m = decodeManifest(obj);
  if (!m) return base::Fail(m.error());
  return {};
}

void checkVersionAgainst(std::string_view current, http::Cancel* cancel, bool packaged) {
  auto cfg = config::Load();
  if (!cfg || cfg->Server.URL.empty()) return;
  auto resp = http::Client(checkLimit, cancel).Get(cfg->Server.URL + "/version");
  if (!resp || resp->Status != 200 || (cancel && cancel->Done())) return;
  auto m = decodeManifest(resp->Body, false);
  if (!m || m->version.empty() || m->version == current || current == "dev") return;
  std::string line =
      fmt::format("\r\nvorn: new version available {} \u2192 {}  {}\r\n", current, base::Escape(m->version),
                  packaged ? "upgrade the vorn package" : "run `vorn update`");
  (void)base::WriteAll(STDERR_FILENO, base::AsBytes(line));
}

base::Result<void> update(const UpdateTarget& target) {
  // Replacing a file that dpkg owns would leave the package database describing another binary.
  if (target.packaged)
    return base::Fail(
        "this vorn was installed from a package: update it with the package manager "
        "(sudo apt install --only-upgrade vorn)");
  auto cfg = config::Load();  // a broken file leaves the URL empty, which fails below
  std::string baseURL = cfg ? cfg->Server.URL : std::string();
  ui::Infof("checking for updates\u2026");
  http::Client client(updateLimit);

  auto resp = client.Get(baseURL + "/version");
  if (!resp) return base::Fail(wrapped(resp.error(), "cannot reach update server"));
  auto m = decodeManifest(resp->Body);  // whatever the status: a body that decodes is the manifest
  if (!m) return base::Fail(wrapped(m.error(), "bad response from server"));
  if (m->version == target.version) {
    ui::Infof("already up to date ({})", target.version);
    return {};
  }
  if (target.version != "dev")
    ui::Infof("current: {}  \u2192  latest: {}", target.version, base::Escape(m->version));
  auto platform = currentPlatform();
  if (!platform) return base::Fail(platform.error());
  auto entry = m->binaries.find(*platform);
  if (entry == m->binaries.end()) return base::Fail(fmt::format("no binary available for {}", *platform));
  const std::string& url = entry->second;
  if (!target.executable)
    return base::Fail(wrapped(target.executable.error(), "cannot locate current binary"));
  const std::string& exe = *target.executable;
  ui::Infof("downloading {}\u2026", base::Escape(m->version));

  // Created beside the executable, so the final rename stays on one file system and is atomic.
  auto parent = std::filesystem::path(exe).parent_path();
  const std::string dir = parent.empty() ? std::string(".") : parent.string();
  if (auto ssl = base::LoadOpenSSL(); !ssl) return base::Fail(ssl.error());  // for the digest and signature
  Download dl;
  std::optional<int> badStatus;
  std::optional<base::Error> own;
  bool headers = false;
  auto r = client.Stream(
      url,
      [&](int status) -> base::Result<void> {
        headers = true;
        if (status != 200) {
          badStatus = status;
          return base::Fail("bad status");
        }
        std::string tmpl = dir + "/vorn-update-XXXXXX";
        int fd = ::mkostemp(tmpl.data(), O_CLOEXEC);  // new file, mode 0600
        if (fd < 0) {
          own = base::Error::FromErrno(errno, "create " + dir + "/vorn-update-*")
                    .Context("cannot create temp file");
          return base::Fail(*own);
        }
        dl.fd.Reset(fd);
        dl.path = tmpl;
        if (!dl.sha || EVP_DigestInit_ex(dl.sha.get(), EVP_sha256(), nullptr) != 1) {
          own = base::Error("cannot start SHA-256");
          return base::Fail(*own);
        }
        return {};
      },
      [&](std::string_view chunk) -> base::Result<void> {
        if (auto w = base::WriteAll(dl.fd.Get(), base::AsBytes(chunk)); !w) {
          own = wrapped(w.error(), "write failed");
          return base::Fail(*own);
        }
        EVP_DigestUpdate(dl.sha.get(), chunk.data(), chunk.size());
        return {};
      });
  if (badStatus) return base::Fail(fmt::format("download returned {}", *badStatus));
  if (own) return base::Fail(*own);
  if (!r) return base::Fail(wrapped(r.error(), headers ? "write failed" : "download failed"));
  if (!dl.fd) return base::Fail("download failed: no response");
  if (::fsync(dl.fd.Get()) != 0)
    return base::Fail(base::Error::FromErrno(errno, "sync").Context("write failed"));
  dl.fd.Reset();

  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int digestLen = 0;
  if (EVP_DigestFinal_ex(dl.sha.get(), digest, &digestLen) != 1) return base::Fail("cannot finish SHA-256");
  if (auto c = checkDigest(client, url, toHex(digest, digestLen)); !c) return c;
  if (!target.publicKey.empty()) {
    if (auto c = checkSignature(client, url, dl.path, target.publicKey); !c) return c;
  }

  if (::chmod(dl.path.c_str(), 0755) != 0)
    return base::Fail(base::Error::FromErrno(errno, "chmod " + dl.path));
  if (::rename(dl.path.c_str(), exe.c_str()) != 0)
    return base::Fail(
        base::Error::FromErrno(errno, "rename " + dl.path + " " + exe).Context("install failed (try sudo)"));
  dl.path.clear();
  ui::Infof("updated to {}", base::Escape(m->version));
  return {};
}

base::Result<void> uninstall(const std::string& executable, bool packaged) {
  if (auto r = stopDaemon(); !r) ui::Infof("note: {}", r.error().Message());
  std::vector<std::string> dirs;
  for (const auto& d : {config::Dir(), mux::StateDir(), mux::RuntimeDir()})
    if (d) dirs.push_back(*d);
  for (const auto& d : dirs) {
    std::error_code ec;
    std::filesystem::remove_all(d, ec);
    if (!ec) ui::Infof("removed {}", d);
  }
  if (packaged) {
    ui::Infof("{} belongs to the vorn package: remove it with `sudo apt remove vorn`", executable);
    return {};
  }
  if (::unlink(executable.c_str()) != 0)
    return base::Fail(
        base::Error::FromErrno(errno, "remove " + executable).Context("remove binary (try sudo)"));
  ui::Infof("removed {}", executable);
  ui::Infof("vorn uninstalled");
  return {};
}

}  // namespace detail

versionCheck::versionCheck()
    : thread_([this] { detail::checkVersionAgainst(version, &cancel_, packaged); }) {}

versionCheck::~versionCheck() {
  cancel_.Now();
  thread_.join();
}

base::Result<void> stopDaemon() {
  auto ep = mux::SocketAddress();
  if (!ep) return base::Fail("daemon not running");
  auto fd = mux::DialSocket(ep->Network, ep->Address);
  if (!fd) return base::Fail("daemon not running");
  auto peer = mux::PeerCredentials(fd->Get());
  fd->Reset();
  if (!peer) return base::Fail(peer.error().Context("cannot identify the daemon"));
  // Only a daemon of our own user is ours to stop; anything else on our socket is left alone.
  if (peer->Uid != ::geteuid() || peer->Pid <= 0 || peer->Pid == ::getpid())
    return base::Fail(fmt::format("the process on {} is not our daemon; not stopped", ep->Address));
  ::kill(peer->Pid, SIGTERM);
  if (!waitGone(peer->Pid, stopGrace)) {
    ::kill(peer->Pid, SIGKILL);
    // SIGKILL takes effect asynchronously; this wait gives the process time to go before its
    // socket is unlinked.
    waitGone(peer->Pid, 2s);
  }
  ::unlink(ep->Address.c_str());
  return {};
}

base::Result<void> runUpdate(const base::Context&, const Args&) {
  return detail::update({version, executablePath(), updatePublicKey, packaged});
}

base::Result<void> runUninstall(const base::Context&, const Args&) {
  auto exe = executablePath();
  if (!exe) return base::Fail(wrapped(exe.error(), "cannot locate binary"));
  return detail::uninstall(*exe, packaged);
}

}  // namespace vorn::cli
