#pragma once

// Who is on a tab, and which of them sizes it. A tab has one size and one owner of it at a time: the device
// that most recently typed into it, took the size on purpose ("fit to this phone"), or attached as a local
// terminal (tmux's "latest"). The others only say what size they are. When the owner leaves, the most recent
// terminal takes over, else the most recent phone that said its size. Bookkeeping only: its session applies
// the owner's size. Loop thread only; owned by the session.

#include <cstdint>
#include <map>
#include <optional>
#include <utility>

namespace vorn::mux {

enum class DeviceKind : std::uint8_t { Terminal, Phone };
using DeviceID = std::uint64_t;  // never 0
using TermSize = std::pair<std::uint16_t, std::uint16_t>;

class Presence {
 public:
  // A terminal joins as the owner; a phone joins as one more device.
  DeviceID Join(DeviceKind kind);
  void Leave(DeviceID id);
  // A size with a zero in it is not a size, and is ignored.
  void Report(DeviceID id, std::uint16_t cols, std::uint16_t rows);
  // Keys, a paste or "fit to this phone".
  void Take(DeviceID id);
  // Whether a phone has the tab on its screen now (a terminal always has).
  void View(DeviceID id, bool on);

  DeviceID Owner() const { return owner_; }
  std::optional<DeviceKind> OwnerKind() const;
  // The size the tab should have: its owner's latest report, if the owner has said one.
  std::optional<TermSize> Wanted() const;
  // Terminals attached, and phones showing the tab.
  std::uint32_t Count(DeviceKind kind) const;
  std::optional<DeviceKind> KindOf(DeviceID id) const;

 private:
  struct Device {
    DeviceKind Kind;
    std::optional<TermSize> Size;
    std::uint64_t Recent = 0;  // when it last joined, typed, took or (a phone) said its size
    bool Viewing = false;
  };
  void touch(Device& d) { d.Recent = ++clock_; }

  std::map<DeviceID, Device> devices_;
  DeviceID owner_ = 0;  // 0: nobody has sized the tab since the last owner left
  DeviceID next_ = 0;
  std::uint64_t clock_ = 0;
};

}  // namespace vorn::mux
