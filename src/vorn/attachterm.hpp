#pragma once

// What an attach does to the user's own terminal beyond raw mode: the key that detaches, and putting back
// the modes that the tab's output switched on, on every way the attach ends.

#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/io.hpp"
#include "mux/modes.hpp"
#include "vorn/statusbar.hpp"

namespace vorn::cli {

// The control key that detaches (the terminal's interrupt character during an attach) and its name as
// the attach line shows it ("Ctrl+C").
struct DetachKey {
  unsigned char Byte = 0x03;
  std::string Label = "Ctrl+C";
};

// Parses a `[behavior] detach_key` value: "ctrl-<letter>", "ctrl-]", "ctrl-\", "ctrl-^" or "ctrl-_" (in
// any case). Keys a shell cannot spare (Enter, newline, Tab, Backspace, Escape) are refused.
base::Result<DetachKey> ParseDetachKey(std::string_view value);
// The detach key of config.toml; Ctrl+C when the file sets none (or cannot be read: the other commands
// report that).
base::Result<DetachKey> ConfiguredDetachKey();

// trackingWriter passes the tab's output to the terminal and follows the modes it switches on, so that
// RestoreTerminal can switch them off again. The output pump writes from its thread; RestoreTerminal
// may run on another. Once restored, later output is dropped: the attach is over.
class trackingWriter : public base::Writer {
 public:
  explicit trackingWriter(lockedWriter out);
  ~trackingWriter() override;
  base::Result<std::size_t> Write(base::ByteView data) override;
  // Leaves the alternate screen and switches off what the output switched on, once; nothing when
  // standard output is not a terminal or nothing was switched on.
  void RestoreTerminal();

 private:
  void publishLocked();

  lockedWriter out_;
  const bool tty_;
  std::mutex mu_;  // guards the tracker and done_, and keeps writes in the order they were tracked
  mux::ModeTracker tracker_;
  bool done_ = false;
};

// For the hang-up handler: writes the restoring bytes of the live trackingWriter, if any, to standard
// output. Async-signal-safe.
void RestoreTerminalFromSignal();

}  // namespace vorn::cli
