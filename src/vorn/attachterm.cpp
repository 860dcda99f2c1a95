#include "vorn/attachterm.hpp"

#include <unistd.h>

#include <array>
#include <atomic>
#include <cctype>

#include <fmt/format.h>

#include "base/quote.hpp"
#include "config/config.hpp"

namespace vorn::cli {

namespace {

// The restoring bytes for a hang-up, which may arrive on any thread at any time: two buffers, the one
// not being read is rewritten and then published.
constexpr std::size_t RestoreMax = 1024;
std::array<std::array<char, RestoreMax>, 2> gRestore;
std::array<std::atomic<std::size_t>, 2> gRestoreLen{};
std::atomic<int> gRestoreSlot{-1};  // -1: no attach, or nothing to restore

std::string restoreBytes(const mux::ModeTracker& t) {
  std::string out = mux::ModeChange(t.Modes(), mux::TermModes{});
  // A sequence cut short by the end of the attach would swallow the start of ours: cancel it first.
  if (!out.empty() && !t.Clean()) out.insert(0, "\x18");
  return out;
}

}  // namespace

base::Result<DetachKey> ParseDetachKey(std::string_view value) {
  auto invalid = [&](std::string_view why) {
    return base::Fail(fmt::format("behavior.detach_key {}: {}", base::Quote(std::string(value)), why));
  };
  std::string v(value);
  for (auto& c : v) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (!v.starts_with("ctrl-") || v.size() != 6)
    return invalid("not a control key (use ctrl-<letter>, ctrl-], ctrl-\\, ctrl-^ or ctrl-_)");
  const char k = v[5];
  static constexpr std::string_view symbols = "]\\^_";
  if (!(k >= 'a' && k <= 'z') && symbols.find(k) == std::string_view::npos)
    return invalid("not a control key (use ctrl-<letter>, ctrl-], ctrl-\\, ctrl-^ or ctrl-_)");
  switch (k) {
    case 'm': return invalid("Enter cannot detach, the shell needs it");
    case 'j': return invalid("Ctrl+J (newline) cannot detach, the shell needs it");
    case 'i': return invalid("Tab cannot detach, the shell needs it");
    case 'h': return invalid("Backspace cannot detach, the shell needs it");
    default: break;
  }
  const char upper = static_cast<char>(std::toupper(static_cast<unsigned char>(k)));
  return DetachKey{static_cast<unsigned char>(upper & 0x1F), std::string("Ctrl+") + upper};
}

base::Result<DetachKey> ConfiguredDetachKey() {
  auto cfg = config::Load();
  if (!cfg || cfg->Behavior.DetachKey.empty()) return DetachKey{};
  return ParseDetachKey(cfg->Behavior.DetachKey);
}

trackingWriter::trackingWriter(lockedWriter out) : out_(std::move(out)), tty_(::isatty(out_.Fd()) == 1) {}

trackingWriter::~trackingWriter() {
  std::lock_guard lk(mu_);
  gRestoreSlot.store(-1);
}

base::Result<std::size_t> trackingWriter::Write(base::ByteView data) {
  std::lock_guard lk(mu_);
  if (done_) return data.size();
  if (tty_) {
    const mux::TermModes before = tracker_.Modes();
    tracker_.Feed(data);
    if (!(tracker_.Modes() == before)) publishLocked();
  }
  return out_.Write(data);
}

void trackingWriter::publishLocked() {
  const std::string bytes = restoreBytes(tracker_);
  if (bytes.empty()) {
    gRestoreSlot.store(-1);
    return;
  }
  if (bytes.size() > RestoreMax) return;  // cannot happen with the modes we follow
  const int slot = gRestoreSlot.load() == 0 ? 1 : 0;
  std::copy(bytes.begin(), bytes.end(), gRestore[static_cast<std::size_t>(slot)].begin());
  gRestoreLen[static_cast<std::size_t>(slot)].store(bytes.size());
  gRestoreSlot.store(slot);
}

void trackingWriter::RestoreTerminal() {
  std::lock_guard lk(mu_);
  if (done_) return;
  done_ = true;
  gRestoreSlot.store(-1);
  if (!tty_) return;
  if (auto bytes = restoreBytes(tracker_); !bytes.empty()) (void)out_.Write(base::AsBytes(bytes));
}

void RestoreTerminalFromSignal() {
  const int slot = gRestoreSlot.load();
  if (slot < 0) return;
  const auto i = static_cast<std::size_t>(slot);
  (void)!::write(STDOUT_FILENO, gRestore[i].data(), gRestoreLen[i].load());
}

}  // namespace vorn::cli
