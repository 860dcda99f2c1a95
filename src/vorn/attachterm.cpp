/*
 * Turns the configured detach key from its written form, such as "ctrl-q", into the control byte
 * the terminal sends and the label shown to the user.
 */
#include "vorn/attachterm.hpp"

#include <cctype>

#include <fmt/format.h>

#include "base/quote.hpp"
#include "config/config.hpp"

namespace vorn::cli {

base::Result<DetachKey> ParseDetachKey(std::string_view value) {
  auto invalid = [&](std::string_view why) {
    return base::Fail(fmt::format("behavior.detach_key {}: {}", base::Quote(std::string(value)), why));
  };
  const std::string v = base::LowerASCII(value);
  // "ctrl-" is five characters, so a length of six leaves exactly one key at v[5].
  if (!v.starts_with("ctrl-") || v.size() != 6)
    return invalid("not a control key (use ctrl-<letter>, ctrl-], ctrl-\\, ctrl-^ or ctrl-_)");
  const char k = v[5];
  static constexpr std::string_view symbols = "]\\^_";
  if (!(k >= 'a' && k <= 'z') && symbols.find(k) == std::string_view::npos)
    return invalid("not a control key (use ctrl-<letter>, ctrl-], ctrl-\\, ctrl-^ or ctrl-_)");
  // These letters produce the same bytes as the named keys, so a terminal cannot tell them apart.
  switch (k) {
    case 'm': return invalid("Enter cannot detach, the shell needs it");
    case 'j': return invalid("Ctrl+J (newline) cannot detach, the shell needs it");
    case 'i': return invalid("Tab cannot detach, the shell needs it");
    case 'h': return invalid("Backspace cannot detach, the shell needs it");
    default: break;
  }
  const char upper = static_cast<char>(std::toupper(static_cast<unsigned char>(k)));
  // Keeping the low five bits gives the control byte: 'Q' is 0x51, which becomes 0x11.
  return DetachKey{static_cast<unsigned char>(upper & 0x1F), std::string("Ctrl+") + upper};
}

base::Result<DetachKey> ConfiguredDetachKey() {
  auto cfg = config::Load();
  if (!cfg || cfg->Behavior.DetachKey.empty()) return DetachKey{};
  return ParseDetachKey(cfg->Behavior.DetachKey);
}

}  // namespace vorn::cli
