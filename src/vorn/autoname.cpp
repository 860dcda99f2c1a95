#include "vorn/autoname.hpp"

#include <fmt/format.h>

#include "config/config.hpp"
#include "mux/session.hpp"

namespace vorn::cli {

namespace {
// "-" and up to nine digits must still fit in a name.
constexpr std::size_t maxPrefix = mux::MaxNameLength - 10;
}  // namespace

base::Result<std::string> ValidSessionPrefix(std::string_view prefix) {
  auto name = mux::ValidateName(prefix);
  if (!name) return base::Fail(fmt::format("behavior.default_session_prefix: {}", name.error().Message()));
  if (name->size() > maxPrefix)
    return base::Fail(fmt::format(
        "behavior.default_session_prefix: must be at most {} characters, leaving room for the number",
        maxPrefix));
  return name;
}

base::Result<std::string> ConfiguredSessionPrefix() {
  auto cfg = config::Load();
  if (!cfg) return std::string("morrow");  // the commands that read the file report what is wrong with it
  return ValidSessionPrefix(cfg->Behavior.DefaultSessionPrefix);
}

}  // namespace vorn::cli
