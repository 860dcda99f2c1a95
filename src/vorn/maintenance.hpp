#pragma once

// Keeping the installation current and removing it: the background version check, update and
// uninstall. The handlers themselves are declared in handlers.hpp.

#include <string>
#include <string_view>
#include <thread>

#include <nlohmann/json_fwd.hpp>

#include "base/error.hpp"
#include "http/http.hpp"

namespace vorn::cli {

// versionCheck tells the user on standard error when the service has a newer build, from a thread of
// its own (libcurl blocks), so `new` is never delayed by it. Silent on every failure and bounded to
// 5 s. Going away ends a check still running at once, without the line, and joins the thread.
class versionCheck {
 public:
  versionCheck();
  ~versionCheck();
  versionCheck(const versionCheck&) = delete;
  versionCheck& operator=(const versionCheck&) = delete;

 private:
  http::Cancel cancel_;
  std::thread thread_;
};

// The platform key of this build, Go style: linux-amd64, linux-arm64, darwin-arm64, ...
base::Result<std::string> currentPlatform();

// Stops a running daemon of this user: SIGTERM, up to 5 s to exit, then SIGKILL; removes the socket.
// "daemon not running" when nothing answers.
base::Result<void> stopDaemon();

namespace detail {

// The pieces of update and the version check that tests vary; the commands pass the build's values.
struct UpdateTarget {
  std::string version;                   // the running build's version
  base::Result<std::string> executable;  // the file to replace, or why it cannot be found
  std::string publicKey;  // base64 raw Ed25519 key that must have signed the download; empty: digest only
  bool packaged = false;  // the package manager owns the executable: refuse before any download
};
base::Result<void> update(const UpdateTarget& target);
void checkVersionAgainst(std::string_view current, http::Cancel* cancel = nullptr, bool packaged = false);
// Stops the daemon and removes vorn's directories, then the executable unless a package owns it.
base::Result<void> uninstall(const std::string& executable, bool packaged = false);
// Decodes a manifest body's object as update does, without any I/O (for the parser checks).
base::Result<void> parseManifest(const nlohmann::json& obj);

}  // namespace detail
}  // namespace vorn::cli
