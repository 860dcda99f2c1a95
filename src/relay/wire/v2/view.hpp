#pragma once

// The plaintexts of the tab-in-view frames (docs/relay-protocol.md, "Tabs on a phone"), the agent's
// answer to a VIEW, and its side of the window. Pure: no I/O, no clock.

#include <cstdint>
#include <optional>

#include "base/bytes.hpp"
#include "relay/wire/v2/wire.hpp"

namespace vorn::relay::v2 {

// Phone to agent; nothing when the plaintext is shorter than the layout (the frame is dropped).
std::optional<std::uint64_t> ReadView(base::ByteView plain);  // from
struct Grant {
  std::uint64_t Drawn = 0;
  std::uint32_t Window = 0;
};
std::optional<Grant> ReadGrant(base::ByteView plain);
std::optional<std::uint64_t> ReadOlder(base::ByteView plain);  // before
base::Bytes ViewPlain(std::uint64_t from);
base::Bytes GrantPlain(std::uint64_t drawn, std::uint32_t window);
base::Bytes OlderPlain(std::uint64_t before);

// Agent to phone.
base::Bytes OutputPlain(std::uint64_t offset, base::ByteView bytes);
base::Bytes ScreenPlain(std::uint8_t flags, std::uint64_t start, std::uint64_t end, base::ByteView bytes);
base::Bytes HistoryPlain(std::uint64_t start, std::uint64_t end, base::ByteView bytes);
struct Drawn {
  std::uint8_t Flags = 0;   // SCREEN only
  std::uint64_t Start = 0;  // OUTPUT: its offset
  std::uint64_t End = 0;    // OUTPUT: its offset plus its bytes
  base::ByteView Bytes;     // into the plaintext
};
std::optional<Drawn> ReadOutput(base::ByteView plain);
std::optional<Drawn> ReadScreen(base::ByteView plain);
std::optional<Drawn> ReadHistory(base::ByteView plain);

// What answers a VIEW from from, for a tab whose scrollback holds [begin, end): output from From, or a
// screen with Flags. A phone further behind than catchUp is skipped ahead.
struct Resume {
  bool Screen = true;
  std::uint8_t Flags = 0;
  std::uint64_t From = 0;
};
Resume PlanResume(std::uint64_t from, std::uint64_t begin, std::uint64_t end, std::uint64_t catchUp);

// The agent's count of one association's output against the window the phone grants.
class SendWindow {
 public:
  // A frame of n plaintext bytes may go now: within the window, or alone when nothing is in flight.
  bool Room(std::size_t n) const { return sent_ + n <= limit_ || sent_ == drawn_; }
  // How many bytes fit before the window is full (0 when it is).
  std::uint64_t Left() const { return limit_ > sent_ ? limit_ - sent_ : 0; }
  bool Idle() const { return sent_ == drawn_; }
  void Sent(std::size_t n) { sent_ += n; }
  // A GRANT: drawn is taken no further than what was sent.
  void Take(const Grant& g);
  std::uint64_t InFlight() const { return sent_ - drawn_; }

 private:
  std::uint64_t sent_ = 0, drawn_ = 0, limit_ = InitialWindow;
};

}  // namespace vorn::relay::v2
