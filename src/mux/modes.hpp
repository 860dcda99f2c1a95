#pragma once

// What a program running in a tab has switched on in its terminal, followed from its output, so that an
// attach can start in the right modes and a detach can leave the user's terminal as it was found.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "base/bytes.hpp"

namespace vorn::mux {

// The DEC private modes we follow, one row each; a row's index is its bit in TermModes::Dec. Rows of one
// group are one setting: setting a row clears its siblings, and resetting any row clears them all (the
// alternate screen's three forms, the mouse's four tracking levels). The order is the order in which
// changes are written: mouse encodings before the tracking that uses them.
struct DecMode {
  std::uint16_t Number;
  bool On;             // the terminal's default
  std::uint8_t Group;  // 0: none
};
inline constexpr std::uint8_t AltScreenGroup = 1, MouseGroup = 2;
inline constexpr std::array<DecMode, 17> DecModes{{
    {1049, false, AltScreenGroup},  // alternate screen, cursor saved, cleared on entry
    {1047, false, AltScreenGroup},  // alternate screen, cleared on exit
    {47, false, AltScreenGroup},    // alternate screen
    {1, false, 0},                  // application cursor keys
    {6, false, 0},                  // origin mode
    {7, true, 0},                   // auto-wrap
    {25, true, 0},                  // cursor visible
    {1005, false, 0},               // mouse encodings: UTF-8, SGR, urxvt
    {1006, false, 0},
    {1015, false, 0},
    {9, false, MouseGroup},  // mouse reporting: press only, press and release, with buttons held, all motion
    {1000, false, MouseGroup},
    {1002, false, MouseGroup},
    {1003, false, MouseGroup},
    {1004, false, 0},  // focus events
    {2004, false, 0},  // bracketed paste
    {2026, false, 0},  // synchronized output
}};

// The followed state of one terminal. A default-constructed value is a terminal's state after a reset.
struct TermModes {
  static constexpr std::uint32_t DefaultDec = [] {
    std::uint32_t bits = 0;
    for (std::size_t i = 0; i < DecModes.size(); ++i)
      if (DecModes[i].On) bits |= 1u << i;
    return bits;
  }();
  static constexpr std::size_t KeyboardStackMax = 16;  // deeper pushes drop the oldest entry

  std::uint32_t Dec = DefaultDec;
  bool Keypad = false;                            // application keypad (ESC = / ESC >)
  bool Attrs = false;                             // some character attribute or colour other than the default
  std::uint16_t CursorStyle = 0;                  // CSI Ps SP q; 0 is the user's own
  char G0 = 'B';                                  // ESC ( F; '0' is line drawing
  std::uint16_t ScrollTop = 0, ScrollBottom = 0;  // CSI t ; b r; both 0 is the whole screen
  std::uint16_t ModifyOtherKeys = 0;              // CSI > 4 ; n m
  // Extended keyboard reporting: the flags below the stack (CSI = f ; m u) and the pushed ones (CSI > f u).
  std::uint16_t KeyboardBase = 0;
  std::uint8_t KeyboardDepth = 0;
  std::array<std::uint16_t, KeyboardStackMax> KeyboardStack{};

  bool Has(std::uint16_t number) const;
  bool AltScreen() const;
  bool operator==(const TermModes&) const = default;
};

// ModeTracker follows a stream of terminal output, chunk by chunk (a sequence may be split anywhere), and
// keeps the TermModes it leaves a terminal in. A chunk without ESC costs one memchr. One thread at a time.
class ModeTracker {
 public:
  void Feed(base::ByteView chunk);
  // Feeds b up to its first clean point (outside any sequence, not inside a UTF-8 character) and returns
  // how many bytes that took: 0 when b starts at one, b.size() when it holds none.
  std::size_t FeedToClean(base::ByteView b);
  const TermModes& Modes() const { return modes_; }
  // Not inside an escape sequence or string: bytes of our own may be written here.
  bool Clean() const { return st_ == St::Ground; }
  // Where the latest screen clear (ESC c, CSI 2 J, CSI 3 J, entering the alternate screen) ended, counted
  // in bytes fed, with the modes just after it: the current screen can be drawn from there.
  struct ClearPoint {
    std::uint64_t At = 0;
    TermModes Modes;
  };
  const std::optional<ClearPoint>& LastClear() const { return clear_; }

 private:
  enum class St : std::uint8_t { Ground, Esc, EscInter, Csi, CsiIgnore, Str, StrEsc };
  static constexpr std::size_t MaxParams = 16;
  void step(std::uint8_t c);
  // A whole CSI of digits and separators from p (after ESC [) to its final byte: dispatched, and the
  // byte after it returned. nullptr when the CSI is anything else or ends past end; the caller then
  // starts over byte by byte.
  const std::uint8_t* plainCsi(const std::uint8_t* p, const std::uint8_t* end);
  void startSequence();
  void escDispatch(std::uint8_t final);
  void csiDispatch(std::uint8_t final);
  void setDec(std::uint16_t number, bool on);
  std::uint16_t param(std::size_t i, std::uint16_t dflt) const {
    return i < nparams_ && params_[i] != 0 ? params_[i] : dflt;
  }

  void noteClear();

  TermModes modes_;
  std::optional<ClearPoint> clear_;
  std::uint64_t fed_ = 0;  // bytes fed before the current chunk
  // The chunk being fed and the byte being dispatched, for noteClear; meaningless between calls.
  const std::uint8_t* chunk_ = nullptr;
  const std::uint8_t* at_ = nullptr;
  St st_ = St::Ground;
  std::uint8_t prefix_ = 0;  // '?', '>', '=', '<' opening a CSI, or 0
  std::uint8_t inter_ = 0;   // the intermediate byte, 0 for none, 0xFF for more than one
  std::uint8_t nparams_ = 0;
  std::array<std::uint16_t, MaxParams> params_{};
};

// The bytes that take a terminal in the modes from to the modes to; empty when they are equal. Changes
// that move the cursor are made where they do no harm: inside the alternate screen before leaving it,
// or between a save and a restore of the cursor. Character attributes are only ever reset.
std::string ModeChange(const TermModes& from, const TermModes& to);

// The bytes that assert to's settings on a terminal that should already hold them: everything that is not
// the default and may safely be sent twice (not the alternate screen, the scroll region, origin mode or
// the keyboard stack, whose repetition would clear, move or push).
std::string ModeReassert(const TermModes& to);

// The bytes that leave the alternate screen and switch off what the output fed to t switched on; empty
// when it switched on nothing.
std::string RestoreBytes(const ModeTracker& t);

// The end of the last whole UTF-8 character in b: b.size() unless b ends inside one.
std::size_t Utf8Boundary(base::ByteView b);

}  // namespace vorn::mux
