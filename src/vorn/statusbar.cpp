#include "vorn/statusbar.hpp"

#include <unistd.h>

#include <fmt/format.h>

#include "base/quote.hpp"

namespace vorn::cli {

base::Result<std::size_t> lockedWriter::Write(base::ByteView data) {
  std::lock_guard lk(*mu_);
  if (auto r = base::WriteAll(fd_, data); !r) return base::Fail(r.error());
  return data.size();
}

lockedWriter newLockedStdout() { return lockedWriter(STDOUT_FILENO); }

sessionUI::sessionUI(std::string name, std::string id, lockedWriter out)
    : name_(std::move(name)), id_(std::move(id)), out_(std::move(out)) {}

sessionUI newSessionUI(std::string name, std::string id, lockedWriter out) {
  return sessionUI(std::move(name), std::move(id), std::move(out));
}

namespace {

// The title must not carry controls of its own (C1 included): a name could otherwise end the sequence
// early and start one of its own.
std::string titleText(const std::string& s) { return base::Escape(s); }

}  // namespace

void sessionUI::Enter(std::uint16_t, std::uint16_t) {
  if (active_ || !::isatty(out_.Fd())) return;
  active_ = true;
  // Save the current title on the terminal's title stack, then show ours.
  auto seq = fmt::format("\x1b[22;0t\x1b]0;vorn: {} ({})\x07", titleText(name_), titleText(id_));
  (void)out_.Write(base::AsBytes(seq));
}

void sessionUI::Resize(std::uint16_t, std::uint16_t) {}  // the title needs no room

void sessionUI::Exit() {
  if (!active_) return;
  active_ = false;
  (void)out_.Write(base::AsBytes("\x1b[23;0t"));  // restore the saved title
}

}  // namespace vorn::cli
