#pragma once

// What an attach does to the user's own terminal beyond raw mode: the key that detaches, and putting back
// the modes that the tab's output switched on, on every way the attach ends.

#include <string>
#include <string_view>

#include "base/error.hpp"
#include "mux/modes.hpp"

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

using mux::RestoreBytes;

}  // namespace vorn::cli
