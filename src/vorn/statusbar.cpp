#include "vorn/statusbar.hpp"

#include <unistd.h>

#include <fmt/format.h>

#include "base/io.hpp"
#include "base/quote.hpp"

namespace vorn::cli {

sessionUI::sessionUI(std::string name, std::string id, int fd)
    : name_(std::move(name)), id_(std::move(id)), fd_(fd) {}

namespace {

// The title must not carry controls of its own (C1 included): a name could otherwise end the sequence
// early and start one of its own.
std::string titleText(const std::string& s) { return base::Escape(s); }

}  // namespace

void sessionUI::Enter() {
  if (active_ || !::isatty(fd_)) return;
  active_ = true;
  // Save the current title on the terminal's title stack, then show ours.
  auto seq = fmt::format("\x1b[22;0t\x1b]0;vorn: {} ({})\x07", titleText(name_), titleText(id_));
  (void)base::WriteAll(fd_, base::AsBytes(seq));
}

void sessionUI::Exit() {
  if (!active_) return;
  active_ = false;
  (void)base::WriteAll(fd_, base::AsBytes("\x1b[23;0t"));  // restore the saved title
}

}  // namespace vorn::cli
