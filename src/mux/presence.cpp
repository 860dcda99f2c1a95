/*
 * Holds the attached devices in a map and the id of the one whose latest size is wanted. Join,
 * Take and a phone's Report stamp a device from one rising counter, and Leave compares those
 * stamps to choose the next owner. An id that is not in the map changes nothing, or gives nullopt.
 */
#include "mux/presence.hpp"

namespace vorn::mux {

DeviceID Presence::Join(DeviceKind kind) {
  // Counting starts at 1, which leaves 0 free to mean no owner.
  const DeviceID id = ++next_;
  auto& d = devices_[id];
  d.Kind = kind;
  d.Viewing = kind == DeviceKind::Terminal;
  touch(d);
  if (kind == DeviceKind::Terminal) owner_ = id;
  return id;
}

void Presence::Leave(DeviceID id) {
  if (devices_.erase(id) == 0 || owner_ != id) return;
  // The most recent terminal first: the person at the workstation keeps the tab usable there. Else the
  // phone heard from last, among those that said a size (a size nobody has cannot be applied).
  owner_ = 0;
  std::uint64_t best = 0;
  bool terminal = false;
  for (const auto& [did, d] : devices_) {
    const bool isTerminal = d.Kind == DeviceKind::Terminal;
    if (!isTerminal && !d.Size) continue;
    if (terminal && !isTerminal) continue;
    // The first terminal met replaces a phone even with an older stamp: a phone at 9 loses to a
    // terminal at 4, and best drops to 4 so that later terminals compare only with terminals.
    if ((isTerminal && !terminal) || d.Recent > best) {
      owner_ = did;
      best = d.Recent;
      terminal = isTerminal;
    }
  }
}

void Presence::Report(DeviceID id, std::uint16_t cols, std::uint16_t rows) {
  auto it = devices_.find(id);
  if (it == devices_.end() || cols == 0 || rows == 0) return;
  it->second.Size = TermSize{cols, rows};
  if (it->second.Kind == DeviceKind::Phone) touch(it->second);
}

void Presence::Take(DeviceID id) {
  auto it = devices_.find(id);
  if (it == devices_.end()) return;
  touch(it->second);
  owner_ = id;
}

void Presence::View(DeviceID id, bool on) {
  auto it = devices_.find(id);
  if (it != devices_.end() && it->second.Kind == DeviceKind::Phone) it->second.Viewing = on;
}

std::optional<DeviceKind> Presence::OwnerKind() const { return KindOf(owner_); }

std::optional<DeviceKind> Presence::KindOf(DeviceID id) const {
  auto it = devices_.find(id);
  if (it == devices_.end()) return std::nullopt;
  return it->second.Kind;
}

std::optional<TermSize> Presence::Wanted() const {
  // With owner_ at 0 the lookup finds nothing, as no device has that id.
  auto it = devices_.find(owner_);
  if (it == devices_.end()) return std::nullopt;
  return it->second.Size;
}

std::uint32_t Presence::Count(DeviceKind kind) const {
  std::uint32_t n = 0;
  for (const auto& [id, d] : devices_)
    if (d.Kind == kind && d.Viewing) ++n;
  return n;
}

}  // namespace vorn::mux
