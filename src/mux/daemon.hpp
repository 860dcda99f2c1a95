#pragma once

// The daemon's registry of live sessions: creates them with a unique name and a fresh id, finds, renames,
// lists and removes them. Loop thread only: every caller runs on the daemon's one io_context thread, which
// is what keeps the tables consistent.

#include <array>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "base/asio.hpp"
#include "base/context.hpp"
#include "base/error.hpp"
#include "mux/protocol.hpp"
#include "mux/session.hpp"

namespace vorn::mux {

// Compared by identity through any wrapping.
inline const base::Error ErrNameInUse{"name already in use"};
inline const base::Error ErrSessionNotFound{"session not found"};

// A connection sends its request within this, or it is closed unanswered.
inline constexpr std::chrono::seconds RequestTimeout{5};
// Connections accepted that have not sent their request yet; at this many, accepting waits for one of them.
inline constexpr std::size_t MaxWaitingConnections = 64;

// Defaults of the settings attention_quiet_seconds and ended_tab_seconds.
inline constexpr std::chrono::seconds DefaultQuietAfter{30};
inline constexpr std::chrono::seconds DefaultEndedKeep{600};
// Ended tabs kept at most, however many end within the keep.
inline constexpr std::size_t MaxEndedKept = 64;

inline constexpr char SessionIDAlphabet[] = "0123456789abcdefghjkmnpqrstvwxyz";

// The 8-character id of 5 bytes, read as one big-endian 40-bit number cut into 5-bit groups.
std::string EncodeSessionID(std::span<const std::uint8_t, 5> b);
// A random id (from the clock if the random source fails). Unchecked against the registry.
std::string newSessionID();

class Daemon : public std::enable_shared_from_this<Daemon> {
 public:
  using Listener = asio::local::stream_protocol::acceptor;

  explicit Daemon(Listener listener);

  // The prefix of the next automatic name, asked at each one (the setting may change while we run);
  // unset or empty: "morrow". Each prefix counts on its own: work-1, work-2, then morrow-1.
  std::function<std::string()> AutoNamePrefix;
  // Settings for the tabs started from now on (SessionConfig::QuietAfter), and how long a tab whose shell
  // exited stays listed as ended.
  std::chrono::seconds QuietAfter = DefaultQuietAfter;
  std::chrono::seconds EndedKeep = DefaultEndedKeep;
  // Where fresh ids come from; replaceable so tests can force a collision.
  std::function<std::string()> IDSource = newSessionID;

  // Requests of roles that the daemon's owner serves (the "pair" of `vorn pair`, which needs the relay):
  // the handler has the connection until it returns, and the connection is closed then. Set before Serve.
  using RoleHandler = std::function<asio::awaitable<void>(
      base::Context ctx, asio::local::stream_protocol::socket& sock, Hello hello)>;
  std::map<std::string, RoleHandler> ExtraRoles;

  // Starts and registers a session; its waiter task removes it once it ends. An empty Name gets the next
  // automatic one, an empty ID a fresh id.
  base::Result<std::shared_ptr<Session>> CreateSession(SessionConfig config);
  // Registers a session started elsewhere, with no waiter.
  base::Result<void> AddSession(std::shared_ptr<Session> session);
  // Unregisters and closes the session, if there is one under id.
  void RemoveSession(const std::string& id);

  std::shared_ptr<Session> SessionByID(const std::string& id) const;
  std::shared_ptr<Session> SessionByName(const std::string& name) const;  // exact match
  std::shared_ptr<Session> ResolveSession(const std::string& ref) const;  // by name, then by id
  base::Result<void> RenameSession(const std::string& ref, const std::string& newName);
  // The same for the session with exactly this id, never one that is named so.
  base::Result<void> RenameSessionByID(const std::string& id, const std::string& newName);
  std::vector<SessionInfo> Sessions() const;  // in the order they were registered, oldest first
  // Tabs whose shell exited on its own within EndedKeep, oldest first, each with Ended set.
  std::vector<SessionInfo> EndedSessions();

  // Moves whenever a tab's attention or presence (who is on it, who sizes it) changes, or a tab is added,
  // removed or renamed: whatever the title of an attached terminal shows (watchers hear of it too);
  // WaitAttention completes once it moved past seen (at once if it has), or when the awaiting task is
  // cancelled.
  std::uint64_t AttentionVersion() const { return attentionVersion_; }
  asio::awaitable<void> WaitAttention(std::uint64_t seen);

  // Calls changed whenever a session is added, removed or renamed, until Unwatch; so the relay can
  // announce at once rather than look. The call comes from inside the change: it must not change the
  // registry itself.
  using WatchID = std::uint64_t;
  WatchID Watch(std::function<void()> changed);
  void Unwatch(WatchID id);

  // Serves local clients on the listener until ctx ends. Defined in accept.cpp.
  asio::awaitable<base::Result<void>> Serve(base::Context ctx);

  Listener& listener() { return listener_; }
  std::int64_t autoSeq(const std::string& prefix = "morrow") const {  // for tests
    auto it = autoSeq_.find(prefix);
    return it == autoSeq_.end() ? 0 : it->second;
  }

 private:
  std::string nextAutoName();
  std::string newUniqueSessionID() const;
  base::Result<void> renameTo(const std::shared_ptr<Session>& s, const std::string& validName);
  asio::awaitable<void> waitAndRemove(std::shared_ptr<Session> s);
  void changed();
  void attentionChanged();

  Listener listener_;
  std::map<std::string, std::shared_ptr<Session>> sessions_;  // by id
  std::map<std::string, std::string> nameIndex_;              // name -> id
  std::map<std::string, std::uint64_t> order_;                // id -> registration number
  std::uint64_t registered_ = 0;
  std::map<std::string, std::int64_t> autoSeq_;  // prefix -> its last automatic number
  std::map<WatchID, std::function<void()>> watchers_;
  WatchID nextWatch_ = 0;
  struct Ended {
    SessionInfo Info;
    std::chrono::steady_clock::time_point At;
  };
  std::deque<Ended> ended_;
  std::uint64_t attentionVersion_ = 0;
  asio::steady_timer attentionEvent_;  // never expires: cancelled to wake WaitAttention
};

std::shared_ptr<Daemon> NewDaemon(Daemon::Listener listener);

// "name already in use: <quoted name>", keeping ErrNameInUse findable.
base::Error nameInUse(const std::string& name);

}  // namespace vorn::mux
