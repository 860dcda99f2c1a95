#pragma once

#include <cstdint>
#include <functional>

#include "base/context.hpp"
#include "base/error.hpp"

namespace vorn::cli {

using SizeFn = std::function<void(std::uint16_t cols, std::uint16_t rows)>;
using BodyFn = std::function<base::Result<void>(std::uint16_t cols, std::uint16_t rows)>;

// withRawTTY hands the terminal of standard input to body for the length of an attach. When standard
// input is a terminal it is put in raw mode in which only detachKey raises the interrupt (Ctrl+Z and
// Ctrl+\ reach the session as bytes, and so does Ctrl+C when it is not the detach key), restored on
// every way out including a hang-up (which also puts back the modes the output switched on); later window
// size changes go to sendResize (the daemon) and onResize (the status display). Otherwise nothing is
// changed and body gets 80 by 24. Returns body's result.
base::Result<void> withRawTTY(const base::Context& ctx, unsigned char detachKey, const SizeFn& sendResize,
                              const SizeFn& onResize, const BodyFn& body);

// The terminal size of fd, or 80 by 24 when it has none.
std::pair<std::uint16_t, std::uint16_t> terminalSize(int fd);

}  // namespace vorn::cli
