#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "mux/protocol.hpp"

namespace vorn::mux {
class Session;
}

namespace vorn::relay {

// DaemonSource is the relay agent's view of the daemon's sessions, read on the daemon's loop thread.
class DaemonSource {
 public:
  virtual ~DaemonSource() = default;
  // The session with this id, or null.
  virtual std::shared_ptr<mux::Session> SessionByID(const std::string& id) = 0;
  // A snapshot, one entry per session, in no fixed order.
  virtual std::vector<mux::SessionInfo> Sessions() = 0;
  // Tabs whose shell exited a short while ago, listed as ended (SessionInfo::Ended); they stream nothing.
  virtual std::vector<mux::SessionInfo> Ended() { return {}; }
  // Calls changed on the loop thread whenever a session is added, removed or renamed, for as long as
  // the returned handle lives. A source that cannot tell returns null: its changes wait for the next
  // heartbeat.
  virtual std::shared_ptr<void> Watch(std::function<void()> changed) {
    (void)changed;
    return nullptr;
  }
  // Tabs made, renamed and closed from a phone, under the same rules as `vorn new`, `rename` and `kill`.
  // A new tab runs the daemon's default shell in the home directory; its id is returned.
  virtual base::Result<std::string> MakeSession(const std::string& name) {
    (void)name;
    return base::Fail("tabs cannot be made here");
  }
  virtual base::Result<void> RenameSession(const std::string& id, const std::string& name) {
    (void)id, (void)name;
    return base::Fail("tabs cannot be renamed here");
  }
  virtual base::Result<void> CloseSession(const std::string& id) {
    (void)id;
    return base::Fail("tabs cannot be closed here");
  }
};

}  // namespace vorn::relay
