#pragma once

// TabStream sends one version 2 phone the tab it views (docs/relay-protocol.md, "Tabs on a phone"):
// from the offset the phone has drawn, or its current screen; within the window the phone grants; the
// history before an offset when asked. It reads the session's scrollback at its own pace rather than
// queueing chunks, so a tab printing faster than the link costs the relay nothing: the backlog is the
// daemon's, and a phone too far behind skips ahead to the current screen. Owned by the link's state for
// that phone, and dropped with its association. Loop thread only.

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/asio.hpp"
#include "base/bytes.hpp"
#include "base/context.hpp"
#include "relay/source.hpp"
#include "relay/wire/common.hpp"
#include "relay/wire/v2/view.hpp"

namespace vorn::mux {
class Session;
}

namespace vorn::relay::v2 {

// The agent's choices within what the protocol lets it choose.
inline constexpr std::size_t ScreenBound = 64 * 1024;    // a screen from within the newest this much
inline constexpr std::size_t CatchUpBound = 128 * 1024;  // further behind than this, skip ahead
inline constexpr std::size_t HistoryBound = 64 * 1024;   // one HISTORY's output at most
inline constexpr std::size_t OutputChunk = 16 * 1024;    // one OUTPUT's bytes at most

class TabStream : public std::enable_shared_from_this<TabStream> {
 public:
  // Seals a frame of kind for the session field and writes it to the phone; false once the phone or
  // the link is gone. Called by one coroutine at a time, in the order frames must carry counters.
  using Send = std::function<asio::awaitable<bool>(std::uint8_t kind, SessionIDField id, base::Bytes plain)>;

  TabStream(asio::any_io_executor ex, std::shared_ptr<DaemonSource> source, Send send);
  ~TabStream();

  // Starts the sending task under ctx; it ends with Stop, with ctx, or when a send fails.
  void Start(const base::Context& ctx);
  void Stop();
  // A VIEW, GRANT or OLDER from the phone: true when the kind was one of those (a short plaintext is
  // dropped, and still true).
  bool Take(std::uint8_t kind, const std::string& sessionID, base::ByteView plain);

  // For tests: the window's bytes in flight.
  std::uint64_t InFlight() const { return window_.InFlight(); }

 private:
  struct Frame {
    std::uint8_t Kind = 0;
    SessionIDField ID{};
    base::Bytes Plain;
  };
  asio::awaitable<void> run();
  // The next frame the window and the view allow, or nothing: then run waits to be woken.
  std::optional<Frame> next();
  std::optional<Frame> nextLive();
  std::optional<Frame> nextOlder();
  void view(const std::string& sessionID, std::uint64_t from);
  void unwatch();
  void wake();

  asio::any_io_executor ex_;
  std::shared_ptr<DaemonSource> source_;
  Send send_;
  SendWindow window_;
  asio::steady_timer wake_;
  bool stopped_ = false;
  bool woken_ = false;  // something changed since run last looked

  // The tab in view, and where its stream stands.
  std::shared_ptr<mux::Session> session_;
  SessionIDField id_{};
  std::uint64_t watch_ = 0;
  std::uint64_t next_ = 0;  // the next offset to send, unless a screen is due
  bool screenDue_ = false;
  std::uint8_t screenFlags_ = 0;
  // OLDER questions not yet answered, oldest first; a phone asks one at a time, so a few at most.
  struct Question {
    std::string SessionID;
    std::uint64_t Before = 0;
  };
  std::deque<Question> older_;
};

}  // namespace vorn::relay::v2
