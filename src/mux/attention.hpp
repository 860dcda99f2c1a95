#pragma once

// Noticing, from a tab's output, that the program in it wants the user: a bell, a notification it sends
// the terminal, a command that finished. The daemon sees every byte a tab prints, so it notices for
// every program alike, attached or not.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/bytes.hpp"

namespace vorn::mux {

enum class AttentionKind : std::uint8_t {
  Bell,          // BEL outside any string
  Notification,  // OSC 9, OSC 777;notify, OSC 99
  Command,       // OSC 133;D: a command finished (shells with prompt integration)
  Exit,          // the tab's shell exited
  Quiet,         // output, then silence while a program other than the shell is in the foreground
};

// The kind's name on every wire and in `vorn list --json`: "bell", "notification", "command", "exit",
// "quiet".
std::string_view AttentionKindName(AttentionKind k);
std::optional<AttentionKind> AttentionKindFromName(std::string_view name);

// Text kept of a notification, in characters, before its control characters are escaped.
inline constexpr std::size_t AttentionTextMax = 200;

// The latest reason a tab wants the user. Text is ready to show: cut to AttentionTextMax characters,
// then its control characters and invalid UTF-8 escaped.
struct Attention {
  AttentionKind Kind = AttentionKind::Bell;
  std::chrono::system_clock::time_point At;
  std::string Text;
  bool operator==(const Attention&) const = default;
};

// The words a person reads for an attention: "bell", the notification's text, "command finished, exit 1",
// "finished, exit 0", "waiting for input".
std::string AttentionReason(const Attention& a);

// One thing the scanner found. End is the offset in the chunk just past its last byte, where bytes of
// our own may follow it. Raw is the whole sequence as it came, for passing on to a terminal that would
// otherwise swallow it; empty for a bell and for OSC 133. A notification sent in pieces (OSC 99) is
// reported piece by piece, for their Raw; only the last is Final and carries the text.
struct Notice {
  AttentionKind Kind;
  std::string Text;
  std::size_t End;
  std::string Raw;
  bool Final = true;
};

// AttentionScanner follows a stream of output chunk by chunk (a sequence may be split anywhere) and
// reports each bell and notification once. A BEL that ends a string (an OSC title, say) is no bell. A
// chunk with neither ESC nor BEL costs two memchr. One thread at a time.
class AttentionScanner {
 public:
  using Sink = std::function<void(Notice)>;
  void Feed(base::ByteView chunk, const Sink& found);

 private:
  enum class St : std::uint8_t { Ground, Esc, EscInter, Csi, Osc, OscEsc, Str, StrEsc };
  // Of a longer OSC only this much is kept: enough for any notification's text.
  static constexpr std::size_t OscKeep = 4096;
  void step(std::uint8_t c, std::size_t end, const Sink& found);
  void dispatchOsc(std::size_t end, const Sink& found);

  St st_ = St::Ground;
  std::string osc_;      // the OSC's payload so far
  bool oscBel_ = false;  // it ended with BEL rather than ST
  // A notification sent in pieces (OSC 99 with d=0): its id and what came so far.
  std::string kittyId_, kittyTitle_, kittyBody_;
};

// Cuts s to at most max characters (never inside one) and escapes what a terminal would obey.
std::string AttentionText(std::string_view s, std::size_t max = AttentionTextMax);

}  // namespace vorn::mux
