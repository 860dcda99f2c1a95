#include "mux/modes.hpp"

#include <algorithm>
#include <cstring>

#include <fmt/format.h>

namespace vorn::mux {

namespace {

constexpr std::uint8_t Esc = 0x1B;

// Row of the table for a mode number, or -1.
constexpr int decRow(std::uint16_t number) {
  for (std::size_t i = 0; i < DecModes.size(); ++i)
    if (DecModes[i].Number == number) return static_cast<int>(i);
  return -1;
}

constexpr std::uint32_t groupBits(std::uint8_t group) {
  std::uint32_t bits = 0;
  for (std::size_t i = 0; i < DecModes.size(); ++i)
    if (DecModes[i].Group == group) bits |= 1u << i;
  return bits;
}

constexpr std::uint32_t AltBits = groupBits(AltScreenGroup);

// The alternate screen row that is set, or -1.
int altRow(const TermModes& m) {
  for (std::size_t i = 0; i < DecModes.size(); ++i)
    if (DecModes[i].Group == AltScreenGroup && (m.Dec >> i & 1)) return static_cast<int>(i);
  return -1;
}

void decSeq(std::string& out, std::size_t row, bool on) {
  out += fmt::format("\x1b[?{}{}", DecModes[row].Number, on ? 'h' : 'l');
}

bool sameKeyboard(const TermModes& a, const TermModes& b) {
  return a.KeyboardBase == b.KeyboardBase && a.KeyboardDepth == b.KeyboardDepth &&
         std::equal(a.KeyboardStack.begin(), a.KeyboardStack.begin() + a.KeyboardDepth,
                    b.KeyboardStack.begin());
}

// Everything but the alternate screen, in an order that keeps each change's side effects harmless.
void changeBody(std::string& out, const TermModes& from, const TermModes& to) {
  if (!sameKeyboard(from, to)) {
    // Back to the bottom of the stack, then up to the target: pops and pushes are not idempotent.
    if (from.KeyboardDepth > 0) out += fmt::format("\x1b[<{}u", from.KeyboardDepth);
    if (from.KeyboardBase != to.KeyboardBase) out += fmt::format("\x1b[={};1u", to.KeyboardBase);
    for (std::size_t i = 0; i < to.KeyboardDepth; ++i) out += fmt::format("\x1b[>{}u", to.KeyboardStack[i]);
  }
  if (from.ModifyOtherKeys != to.ModifyOtherKeys)
    out += to.ModifyOtherKeys == 0 ? std::string("\x1b[>4m") : fmt::format("\x1b[>4;{}m", to.ModifyOtherKeys);
  if (from.ScrollTop != to.ScrollTop || from.ScrollBottom != to.ScrollBottom) {
    // Setting the region homes the cursor: save and restore it around the change.
    out +=
        "\x1b"
        "7\x1b[";
    if (to.ScrollTop != 0 || to.ScrollBottom != 0)
      out += std::to_string(std::max<std::uint16_t>(to.ScrollTop, 1));
    if (to.ScrollBottom != 0) out += ";" + std::to_string(to.ScrollBottom);
    out +=
        "r\x1b"
        "8";
  }
  // Resets first: resetting one row of a group clears the group, so a set must come after it.
  const std::uint32_t diff = (from.Dec ^ to.Dec) & ~AltBits;
  for (std::size_t i = 0; i < DecModes.size(); ++i)
    if ((diff >> i & 1) && !(to.Dec >> i & 1)) decSeq(out, i, false);
  for (std::size_t i = 0; i < DecModes.size(); ++i)
    if ((diff >> i & 1) && (to.Dec >> i & 1)) decSeq(out, i, true);
  if (from.Keypad != to.Keypad) out += to.Keypad ? "\x1b=" : "\x1b>";
  if (from.CursorStyle != to.CursorStyle) out += fmt::format("\x1b[{} q", to.CursorStyle);
  if (from.G0 != to.G0) out += fmt::format("\x1b({}", to.G0);
  if (from.Attrs && !to.Attrs) out += "\x1b[m";
}

}  // namespace

bool TermModes::Has(std::uint16_t number) const {
  int row = decRow(number);
  return row >= 0 && (Dec >> row & 1);
}

bool TermModes::AltScreen() const { return (Dec & AltBits) != 0; }

void ModeTracker::Feed(base::ByteView chunk) {
  const std::uint8_t* p = chunk.data();
  const std::uint8_t* const end = p + chunk.size();
  chunk_ = p;
  struct Count {  // fed_ moves past the chunk on every way out
    std::uint64_t& fed;
    std::size_t n;
    ~Count() { fed += n; }
  } count{fed_, chunk.size()};
  while (p < end) {
    if (st_ == St::Ground) {
      // Outside a sequence only ESC matters.
      auto* e = static_cast<const std::uint8_t*>(std::memchr(p, Esc, static_cast<std::size_t>(end - p)));
      if (e == nullptr) return;
      p = e + 1;
      startSequence();
      // Most sequences are short CSIs with numeric parameters (cursor moves, colours), whole in the
      // chunk: read those in one pass. Anything else goes byte by byte.
      if (p < end && *p == '[') {
        if (const std::uint8_t* after = plainCsi(p + 1, end)) {
          p = after;
          continue;
        }
        startSequence();
      }
      continue;
    }
    at_ = p;
    step(*p++);
  }
}

const std::uint8_t* ModeTracker::plainCsi(const std::uint8_t* p, const std::uint8_t* end) {
  if (p < end && *p >= 0x3C && *p <= 0x3F) prefix_ = *p++;
  for (; p < end; ++p) {
    const std::uint8_t c = *p;
    if (c >= '0' && c <= '9') {
      if (nparams_ == 0) nparams_ = 1;
      if (nparams_ <= MaxParams) {
        auto& v = params_[nparams_ - 1];
        v = static_cast<std::uint16_t>(std::min<unsigned>(v * 10u + (c - '0'), 65535u));
      }
    } else if (c == ';' || c == ':') {
      if (nparams_ == 0) nparams_ = 1;
      if (nparams_ < 255) ++nparams_;
    } else if (c >= 0x40 && c <= 0x7E) {
      st_ = St::Ground;
      nparams_ = static_cast<std::uint8_t>(std::min<std::size_t>(nparams_, MaxParams));
      at_ = p;
      csiDispatch(c);
      return p + 1;
    } else {
      return nullptr;
    }
  }
  return nullptr;
}

std::size_t ModeTracker::FeedToClean(base::ByteView b) {
  std::size_t i = 0;
  chunk_ = b.data();
  for (; i < b.size(); ++i) {
    if (st_ == St::Ground && (b[i] & 0xC0) != 0x80) break;
    if (st_ == St::Ground) continue;  // the rest of a character
    at_ = b.data() + i;
    step(b[i]);
  }
  fed_ += i;
  return i;
}

void ModeTracker::startSequence() {
  st_ = St::Esc;
  prefix_ = 0;
  inter_ = 0;
  nparams_ = 0;
  params_.fill(0);
}

// One byte inside a sequence. Bytes of 0x80 and above never change the state: in UTF-8 they are text,
// so a clean point stays clean across the rest of a character.
void ModeTracker::step(std::uint8_t c) {
  if (c >= 0x80) return;
  if (c == 0x18 || c == 0x1A) {  // CAN, SUB: the sequence is abandoned
    st_ = St::Ground;
    return;
  }
  switch (st_) {
    case St::Ground: return;
    case St::Str:
      if (c == Esc) st_ = St::StrEsc;
      else if (c == 0x07) st_ = St::Ground;
      return;
    case St::StrEsc:
      if (c == '\\') {
        st_ = St::Ground;
        return;
      }
      startSequence();  // ESC cut the string short and starts a sequence of its own
      step(c);
      return;
    default: break;
  }
  if (c == Esc) {
    startSequence();
    return;
  }
  if (c < 0x20 || c == 0x7F) return;  // control bytes inside a sequence act on their own
  switch (st_) {
    case St::Esc:
      if (c == '[') {
        st_ = St::Csi;
      } else if (c == ']' || c == 'P' || c == '_' || c == '^' || c == 'X') {
        st_ = St::Str;
      } else if (c < 0x30) {
        inter_ = c;
        st_ = St::EscInter;
      } else {
        st_ = St::Ground;
        escDispatch(c);
      }
      return;
    case St::EscInter:
      if (c < 0x30) {
        inter_ = 0xFF;
      } else {
        st_ = St::Ground;
        escDispatch(c);
      }
      return;
    case St::Csi:
      if (c >= '0' && c <= '9') {
        if (inter_ != 0) {
          st_ = St::CsiIgnore;
          return;
        }
        if (nparams_ == 0) nparams_ = 1;
        if (nparams_ <= MaxParams) {
          auto& v = params_[nparams_ - 1];
          v = static_cast<std::uint16_t>(std::min<unsigned>(v * 10u + (c - '0'), 65535u));
        }
      } else if (c == ';' || c == ':') {
        if (inter_ != 0) {
          st_ = St::CsiIgnore;
          return;
        }
        if (nparams_ == 0) nparams_ = 1;
        if (nparams_ < 255) ++nparams_;
      } else if (c >= 0x3C && c <= 0x3F) {
        if (nparams_ != 0 || prefix_ != 0 || inter_ != 0) st_ = St::CsiIgnore;
        else prefix_ = c;
      } else if (c < 0x30) {
        inter_ = inter_ == 0 ? c : 0xFF;
      } else if (c >= 0x40) {
        st_ = St::Ground;
        nparams_ = static_cast<std::uint8_t>(std::min<std::size_t>(nparams_, MaxParams));
        csiDispatch(c);
      }
      return;
    case St::CsiIgnore:
      if (c >= 0x40) st_ = St::Ground;
      return;
    default: return;
  }
}

void ModeTracker::escDispatch(std::uint8_t final) {
  if (inter_ == '(') {
    modes_.G0 = static_cast<char>(final);
    return;
  }
  if (inter_ != 0) return;
  switch (final) {
    case 'c':  // full reset
      modes_ = TermModes{};
      noteClear();
      break;
    case '=': modes_.Keypad = true; break;
    case '>': modes_.Keypad = false; break;
    default: break;
  }
}

void ModeTracker::noteClear() {
  clear_ = ClearPoint{fed_ + static_cast<std::uint64_t>(at_ - chunk_) + 1, modes_};
}

void ModeTracker::setDec(std::uint16_t number, bool on) {
  int row = decRow(number);
  if (row < 0) return;
  const std::uint8_t group = DecModes[static_cast<std::size_t>(row)].Group;
  if (group != 0) modes_.Dec &= ~groupBits(group);
  if (on) modes_.Dec |= 1u << row;
  else modes_.Dec &= ~(1u << row);
}

void ModeTracker::csiDispatch(std::uint8_t final) {
  TermModes& m = modes_;
  if (inter_ == ' ' && prefix_ == 0 && final == 'q') {
    m.CursorStyle = param(0, 0);
    return;
  }
  if (inter_ == '!' && prefix_ == 0 && final == 'p') {  // soft reset
    setDec(1, false);
    setDec(6, false);
    setDec(25, true);
    m.Keypad = false;
    m.Attrs = false;
    m.G0 = 'B';
    m.ScrollTop = m.ScrollBottom = 0;
    return;
  }
  if (inter_ != 0) return;
  switch (prefix_) {
    case '?':
      if (final == 'h' || final == 'l')
        for (std::size_t i = 0; i < nparams_; ++i) setDec(params_[i], final == 'h');
      if (final == 'h' && modes_.AltScreen() &&
          std::any_of(params_.begin(), params_.begin() + nparams_,
                      [](std::uint16_t v) { return v == 47 || v == 1047 || v == 1049; }))
        noteClear();
      return;
    case 0:
      if (final == 'm') {
        m.Attrs =
            std::any_of(params_.begin(), params_.begin() + nparams_, [](std::uint16_t v) { return v != 0; });
      } else if (final == 'J' && (param(0, 0) == 2 || param(0, 0) == 3)) {
        noteClear();
      } else if (final == 'r') {
        const std::uint16_t top = param(0, 1), bottom = param(1, 0);
        m.ScrollTop = top > 1 || bottom != 0 ? top : 0;
        m.ScrollBottom = bottom;
      }
      return;
    case '>':
      if (final == 'u') {
        if (m.KeyboardDepth == TermModes::KeyboardStackMax) {
          std::copy(m.KeyboardStack.begin() + 1, m.KeyboardStack.end(), m.KeyboardStack.begin());
          --m.KeyboardDepth;
        }
        m.KeyboardStack[m.KeyboardDepth++] = param(0, 0);
      } else if (final == 'm') {
        // CSI > m resets every key modifier resource; CSI > 4 m and CSI > 4 ; n m set the one we follow.
        if (nparams_ == 0) m.ModifyOtherKeys = 0;
        else if (params_[0] == 4) m.ModifyOtherKeys = param(1, 0);
      } else if (final == 'n') {
        if (nparams_ == 0 || params_[0] == 4) m.ModifyOtherKeys = 0;
      }
      return;
    case '<':
      if (final == 'u') {
        const std::uint16_t n = param(0, 1);
        for (std::size_t i = 0; i < n && m.KeyboardDepth > 0; ++i) m.KeyboardStack[--m.KeyboardDepth] = 0;
      }
      return;
    case '=':
      if (final == 'u') {
        std::uint16_t& flags = m.KeyboardDepth > 0 ? m.KeyboardStack[m.KeyboardDepth - 1] : m.KeyboardBase;
        const std::uint16_t f = param(0, 0);
        switch (param(1, 1)) {
          case 1: flags = f; break;
          case 2: flags |= f; break;
          case 3: flags &= static_cast<std::uint16_t>(~f); break;
          default: break;
        }
      }
      return;
    default: return;
  }
}

std::string ModeChange(const TermModes& from, const TermModes& to) {
  std::string out;
  const int altFrom = altRow(from), altTo = altRow(to);
  if (altFrom == altTo) {
    changeBody(out, from, to);
    return out;
  }
  if (altFrom >= 0) {
    // Changes that home the cursor land on the alternate screen, which we are leaving.
    changeBody(out, from, to);
    decSeq(out, static_cast<std::size_t>(altFrom), false);
    if (altTo >= 0) decSeq(out, static_cast<std::size_t>(altTo), true);
    return out;
  }
  decSeq(out, static_cast<std::size_t>(altTo), true);
  changeBody(out, from, to);
  return out;
}

std::string ModeReassert(const TermModes& to) {
  TermModes base;
  const std::uint32_t kept = AltBits | 1u << decRow(6);
  base.Dec = (base.Dec & ~kept) | (to.Dec & kept);
  base.ScrollTop = to.ScrollTop;
  base.ScrollBottom = to.ScrollBottom;
  base.KeyboardBase = to.KeyboardBase;
  base.KeyboardDepth = to.KeyboardDepth;
  base.KeyboardStack = to.KeyboardStack;
  base.Attrs = to.Attrs;
  std::string out;
  changeBody(out, base, to);
  return out;
}

std::size_t Utf8Boundary(base::ByteView b) {
  const std::size_t n = b.size();
  for (std::size_t back = 1; back <= 4 && back <= n; ++back) {
    const std::uint8_t c = b[n - back];
    if ((c & 0xC0) == 0x80) continue;  // a continuation byte
    if (c < 0x80) return n;
    const std::size_t need = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : 2;
    return back >= need ? n : n - back;
  }
  return n;
}

std::string RestoreBytes(const ModeTracker& t) {
  std::string out = ModeChange(t.Modes(), TermModes{});
  // A sequence cut short by the end of the attach would swallow the start of ours: cancel it first.
  if (!out.empty() && !t.Clean()) out.insert(0, "\x18");
  return out;
}

}  // namespace vorn::mux
