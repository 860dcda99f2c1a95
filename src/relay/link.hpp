#pragma once

// One connection to the relay, whatever the version of its wire: what the versions share sits here,
// below their own types (v1::Link, v2::Link). The link announces the daemon's sessions at once when a
// tab comes, goes or is renamed (at most once per AnnounceCoalesce) and every AnnouncePeriod as a
// heartbeat, streams each session's output to every viewer whose keys are in force, applies what the
// phones type, and hands every other message to its version. Loop thread only; owned by the agent's
// run of the connection, and kept alive by the tasks it spawns until connCtx ends.

#include <chrono>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "base/asio.hpp"
#include "base/bytes.hpp"
#include "base/context.hpp"
#include "base/error.hpp"
#include "mux/session.hpp"
#include "relay/config.hpp"
#include "relay/source.hpp"
#include "relay/wire/common.hpp"
#include "relay/ws.hpp"

namespace vorn::relay {

inline constexpr std::chrono::seconds AnnouncePeriod{3};
inline constexpr std::chrono::milliseconds AnnounceCoalesce{100};

// One output stream of a session to one viewer. Stopped when the viewer's keys change or it goes; the
// stream then ends at its next chunk.
struct Stream {
  std::shared_ptr<mux::Session> session;
  std::shared_ptr<mux::Subscriber> sub;
  bool stopped = false;
};

// Whoever sessions stream to: the one phone of a version 1 link, or one phone peer of version 2.
struct Viewer {
  // The whole message carrying one chunk of output for the session with this id field; nothing while
  // no key is in force (never plain).
  std::function<std::optional<base::Bytes>(base::ByteView chunk, const SessionIDField& id)> frame;
  // Sessions whose stream runs under the current keys. Cleared when the keys change, and an id leaves
  // it when its stream was dropped for falling behind, so the next announce starts it again.
  std::set<std::string> streamed;
  std::vector<std::shared_ptr<Stream>> streams;  // the running ones
  bool ready = false;                            // keys in force
};

class Link : public std::enable_shared_from_this<Link> {
 public:
  // What a version needs to make its link: the connection once the relay accepted it.
  struct Parts {
    base::Context ctx;  // the agent's: its end drops the transport
    asio::any_io_executor ex;
    std::shared_ptr<Conn> conn;
    std::shared_ptr<DaemonSource> source;
    Config cfg;
  };
  explicit Link(Parts parts);
  virtual ~Link() = default;
  Link(const Link&) = delete;
  Link& operator=(const Link&) = delete;

  // The first announce, the streams and the announces after it, then reading until a read fails (its
  // error is returned); then the connection is closed, or dropped when the agent stops, and the link's
  // tasks end.
  static asio::awaitable<base::Result<void>> Run(std::shared_ptr<Link> link);

 protected:
  // The version's announce of the sessions now.
  virtual asio::awaitable<base::Result<void>> announce() = 0;
  // What the version checks before each announce (version 2 drops the phones unpaired meanwhile).
  virtual asio::awaitable<void> beforeAnnounce() { co_return; }
  // One message from the relay.
  virtual asio::awaitable<void> handle(Conn::Message msg) = 0;
  // Every viewer now, for the streams of new sessions.
  virtual std::vector<std::shared_ptr<Viewer>> viewers() = 0;

  // Starts a stream for every open session the viewer has none of. Nothing streams before its keys.
  void streamNew(const std::shared_ptr<Viewer>& v);
  // Stops every stream of the viewer; they start again, scrollback first, once it has keys.
  static void stopStreams(const std::shared_ptr<Viewer>& v);
  // New keys: every stream starts over, so the phone gets each scrollback sealed under its own keys.
  void restartStreams(const std::shared_ptr<Viewer>& v);
  // An opened frame from a phone (never 0): keystrokes or a window size for one of the sessions. A phone
  // sizes a tab only once it typed into it or asked for the size (the take bit of a resize); a phone
  // that only opens or switches tabs reports its size without changing the tab's.
  asio::awaitable<void> apply(InboundFrame frame, std::uint64_t phone);
  // The tab the phone shows now (an id of zero bytes, or one of no tab: none).
  void phoneViews(std::uint64_t phone, const std::string& sessionID);
  // The phone went: it leaves every tab, and the tabs it sized go to their next device.
  void phoneLeft(std::uint64_t phone);
  // The ids of the tabs this phone sizes now.
  std::vector<std::string> sizedBy(std::uint64_t phone) const;
  // One binary message; nothing once the agent is stopping.
  asio::awaitable<base::Result<void>> sendBinary(base::Bytes msg);

  const base::Context ctx_;
  const base::Context connCtx_;  // ends when Run returns; aborts the announces and the streams
  const asio::any_io_executor ex_;
  const std::shared_ptr<Conn> conn_;
  const std::shared_ptr<DaemonSource> source_;
  const Config cfg_;

 private:
  asio::awaitable<base::Result<void>> serve();
  void streamNewAll();
  void sessionsChanged();
  static asio::awaitable<void> announceLoop(std::shared_ptr<Link> link);
  static asio::awaitable<void> streamSession(std::shared_ptr<Link> link, std::shared_ptr<Viewer> v,
                                             std::shared_ptr<Stream> st);

  // The phone's place on the session (joined at first use), and the tab each phone shows.
  mux::DeviceID placeOf(std::uint64_t phone, const std::shared_ptr<mux::Session>& s);
  void leaveAll();
  void prunePlaces();  // forgets the places on tabs that ended

  // Each phone's place on the tabs it has shown, sized or typed into, by phone and tab id.
  struct Place {
    std::weak_ptr<mux::Session> session;
    mux::DeviceID dev = 0;
  };
  std::map<std::pair<std::uint64_t, std::string>, Place> places_;
  std::map<std::uint64_t, std::string> viewing_;
  asio::steady_timer wake_;       // the announce loop's wait; cancelled by a change of the sessions
  bool sessionsChanged_ = false;  // a change not announced yet
};

}  // namespace vorn::relay
