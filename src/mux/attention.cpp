#include "mux/attention.hpp"

#include <cstring>

#include <fmt/format.h>

#include "base/base64.hpp"
#include "base/openssl.hpp"
#include "base/quote.hpp"

namespace vorn::mux {

namespace {

constexpr std::uint8_t Esc = 0x1B, Bel = 0x07;

constexpr std::string_view KindNames[] = {"bell", "notification", "command", "exit", "quiet"};

bool digits(std::string_view s) {
  return !s.empty() && s.find_first_not_of("0123456789") == std::string_view::npos;
}

// "title: body", or whichever of the two there is.
std::string titled(std::string_view title, std::string_view body) {
  if (title.empty()) return std::string(body);
  if (body.empty()) return std::string(title);
  return fmt::format("{}: {}", title, body);
}

std::string kittyPayload(std::string_view payload, bool encoded) {
  if (!encoded) return std::string(payload);
  if (!base::LoadOpenSSL()) return {};
  auto raw = base::DecodeBase64(payload);
  return raw ? std::string(raw->begin(), raw->end()) : std::string();
}

}  // namespace

std::string_view AttentionKindName(AttentionKind k) { return KindNames[static_cast<std::size_t>(k)]; }

std::optional<AttentionKind> AttentionKindFromName(std::string_view name) {
  for (std::size_t i = 0; i < std::size(KindNames); ++i)
    if (KindNames[i] == name) return static_cast<AttentionKind>(i);
  return std::nullopt;
}

std::string AttentionReason(const Attention& a) {
  switch (a.Kind) {
    case AttentionKind::Bell: return "bell";
    case AttentionKind::Notification: return a.Text.empty() ? "notification" : a.Text;
    case AttentionKind::Command: return a.Text.empty() ? "command finished" : "command finished, " + a.Text;
    case AttentionKind::Exit: return a.Text.empty() ? "finished" : "finished, " + a.Text;
    case AttentionKind::Quiet: return "waiting for input";
  }
  return {};
}

std::string AttentionText(std::string_view s, std::size_t max) {
  std::size_t cut = 0;
  for (std::size_t n = 0; cut < s.size() && n < max; ++n) cut += base::DecodeRune(s.substr(cut)).second;
  return base::Escape(s.substr(0, cut));
}

void AttentionScanner::Feed(base::ByteView chunk, const Sink& found) {
  const std::uint8_t* const begin = chunk.data();
  const std::uint8_t* p = begin;
  const std::uint8_t* const end = p + chunk.size();
  while (p < end) {
    if (st_ == St::Ground) {
      // Outside a sequence only ESC and BEL matter.
      const auto left = static_cast<std::size_t>(end - p);
      auto* e = static_cast<const std::uint8_t*>(std::memchr(p, Esc, left));
      const std::size_t upto = e != nullptr ? static_cast<std::size_t>(e - p) : left;
      if (auto* b = static_cast<const std::uint8_t*>(std::memchr(p, Bel, upto))) {
        found(Notice{AttentionKind::Bell, {}, static_cast<std::size_t>(b - begin) + 1, {}});
        p = b + 1;
        continue;
      }
      if (e == nullptr) return;
      p = e + 1;
      st_ = St::Esc;
      continue;
    }
    const std::uint8_t c = *p++;
    step(c, static_cast<std::size_t>(p - begin), found);
  }
}

// One byte inside a sequence; end is the offset just past it.
void AttentionScanner::step(std::uint8_t c, std::size_t end, const Sink& found) {
  switch (st_) {
    case St::Osc:
      if (c == Bel) {
        oscBel_ = true;
        dispatchOsc(end, found);
        st_ = St::Ground;
      } else if (c == Esc) {
        st_ = St::OscEsc;
      } else if (c == 0x18 || c == 0x1A) {
        st_ = St::Ground;  // abandoned: nothing was said
      } else if ((c >= 0x20 || c == '\t') && osc_.size() < OscKeep) {
        osc_ += static_cast<char>(c);
      }
      return;
    case St::OscEsc:
      if (c == '\\') {
        oscBel_ = false;
        dispatchOsc(end, found);
        st_ = St::Ground;
        return;
      }
      st_ = St::Esc;  // ESC cut the string short and starts a sequence of its own
      return step(c, end, found);
    case St::Str:
      // DCS, APC, PM, SOS: nothing in them is ours, a BEL included.
      if (c == Esc) st_ = St::StrEsc;
      else if (c == Bel || c == 0x18 || c == 0x1A) st_ = St::Ground;
      return;
    case St::StrEsc:
      if (c == '\\') {
        st_ = St::Ground;
        return;
      }
      st_ = St::Esc;
      return step(c, end, found);
    default: break;
  }
  // Escape sequences and CSIs: control bytes inside them act on their own, so a BEL there rings.
  if (c >= 0x80) return;
  if (c == Bel) {
    found(Notice{AttentionKind::Bell, {}, end, {}});
    return;
  }
  if (c == 0x18 || c == 0x1A) {
    st_ = St::Ground;
    return;
  }
  if (c == Esc) {
    st_ = St::Esc;
    return;
  }
  if (c < 0x20 || c == 0x7F) return;
  switch (st_) {
    case St::Esc:
      if (c == '[') {
        st_ = St::Csi;
      } else if (c == ']') {
        st_ = St::Osc;
        osc_.clear();
      } else if (c == 'P' || c == '_' || c == '^' || c == 'X') {
        st_ = St::Str;
      } else if (c < 0x30) {
        st_ = St::EscInter;
      } else {
        st_ = St::Ground;
      }
      return;
    case St::EscInter:
      if (c >= 0x30) st_ = St::Ground;
      return;
    case St::Csi:
      if (c >= 0x40) st_ = St::Ground;
      return;
    default: return;
  }
}

void AttentionScanner::dispatchOsc(std::size_t end, const Sink& found) {
  std::string_view osc = osc_;
  auto raw = [&] { return "\x1b]" + osc_ + (oscBel_ ? "\x07" : "\x1b\\"); };
  if (osc.starts_with("9;")) {
    std::string_view text = osc.substr(2);
    // ConEmu's OSC 9;<n>;... are commands (progress bars, sleeps), not notifications.
    if (digits(text.substr(0, text.find(';')))) return;
    found(Notice{AttentionKind::Notification, AttentionText(text), end, raw()});
    return;
  }
  if (osc.starts_with("777;notify;")) {
    std::string_view rest = osc.substr(11);
    const auto semi = rest.find(';');
    std::string_view title = rest.substr(0, semi);
    std::string_view body = semi == std::string_view::npos ? std::string_view() : rest.substr(semi + 1);
    found(Notice{AttentionKind::Notification, AttentionText(titled(title, body)), end, raw()});
    return;
  }
  if (osc.starts_with("99;")) {
    std::string_view rest = osc.substr(3);
    const auto semi = rest.find(';');
    if (semi == std::string_view::npos) return;
    std::string_view meta = rest.substr(0, semi), payload = rest.substr(semi + 1);
    std::string id, type = "title";
    bool done = true, encoded = false;
    while (!meta.empty()) {
      const auto colon = meta.find(':');
      std::string_view kv = meta.substr(0, colon);
      meta = colon == std::string_view::npos ? std::string_view() : meta.substr(colon + 1);
      if (kv.size() < 2 || kv[1] != '=') continue;
      std::string_view v = kv.substr(2);
      switch (kv[0]) {
        case 'i': id = v; break;
        case 'd': done = v != "0"; break;
        case 'e': encoded = v == "1"; break;
        case 'p': type = v; break;
        default: break;
      }
    }
    if (type != "title" && type != "body") return;  // queries, icons, buttons, closes
    if (id != kittyId_) {
      kittyId_ = id;
      kittyTitle_.clear();
      kittyBody_.clear();
    }
    auto& part = type == "title" ? kittyTitle_ : kittyBody_;
    if (part.size() < OscKeep) part += kittyPayload(payload, encoded);
    if (!done) return found(Notice{AttentionKind::Notification, {}, end, raw(), false});
    std::string text = titled(kittyTitle_, kittyBody_);
    kittyId_.clear();
    kittyTitle_.clear();
    kittyBody_.clear();
    found(Notice{AttentionKind::Notification, AttentionText(text), end, raw()});
    return;
  }
  if (osc == "133;D" || osc.starts_with("133;D;")) {
    std::string_view status = osc.size() > 6 ? osc.substr(6) : std::string_view();
    status = status.substr(0, status.find(';'));
    std::string text = digits(status) && status.size() < 10 ? fmt::format("exit {}", status) : std::string();
    found(Notice{AttentionKind::Command, std::move(text), end, {}});
  }
}

}  // namespace vorn::mux
