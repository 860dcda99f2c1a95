#pragma once

// FileReceiver takes the files one version 2 phone sends into its tabs (docs/relay-protocol.md, "Files
// sent into a tab"), one transfer at a time: refused before any byte when it cannot be taken, written
// as it comes and acknowledged chunk by chunk so the phone sends within a small window, then checked,
// named and typed into the tab. Owned by the link's state for that phone; a transfer that does not
// finish keeps nothing. Loop thread only.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "base/asio.hpp"
#include "base/bytes.hpp"
#include "relay/incoming_file.hpp"
#include "relay/source.hpp"
#include "relay/wire/common.hpp"

namespace vorn::mux {
class Session;
}

namespace vorn::relay::v2 {

// How far ahead of what is written a phone may send: a few chunks, so typing never waits long behind a
// file and the relay's queues stay short.
inline constexpr std::uint32_t ReceiveWindow = 128 * 1024;

class FileReceiver {
 public:
  // Seals a frame of kind for the tab and sends it to the phone.
  using Send = std::function<asio::awaitable<void>(std::uint8_t kind, SessionIDField id, base::Bytes plain)>;

  FileReceiver(std::shared_ptr<DaemonSource> source, std::uint64_t limit, std::string home, Send send);

  // A FILE, CHUNK, SENT or CANCEL from the phone; a watch-only phone's FILE is refused.
  asio::awaitable<void> Take(std::uint8_t kind, const std::string& sessionID, base::ByteView plain,
                             bool watchOnly);
  // The phone went: the transfer under way, if any, keeps nothing.
  void Abort() { t_.reset(); }
  bool Busy() const { return t_ != nullptr; }

 private:
  struct Transfer {
    std::uint32_t id = 0;
    std::string sessionID;
    SessionIDField field{};
    std::uint64_t size = 0;
    v2::Digest digest{};
    std::string name;  // made safe
    IncomingPlace place;
  };
  asio::awaitable<void> start(const std::string& sessionID, base::ByteView plain, bool watchOnly);
  asio::awaitable<void> chunk(base::ByteView plain);
  asio::awaitable<void> finish();
  // Ends the transfer keeping nothing, and tells the phone why.
  asio::awaitable<void> fail(std::string why);
  asio::awaitable<void> saved(std::uint32_t id, SessionIDField field, std::string json);
  // The saved path typed into the tab, as a paste when the tab's program takes pastes so.
  asio::awaitable<void> type(std::shared_ptr<mux::Session> s, std::string path);

  std::shared_ptr<DaemonSource> source_;
  std::uint64_t limit_;
  std::string home_;
  Send send_;
  std::unique_ptr<Transfer> t_;
};

}  // namespace vorn::relay::v2
