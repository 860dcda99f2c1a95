#pragma once

// The prefix of automatic tab names, from behavior.default_session_prefix.

#include <string>
#include <string_view>

#include "base/error.hpp"

namespace vorn::cli {

// prefix as automatic names use it: a tab name itself (trimmed, no controls), with room left for
// "-<counter>". The error names the setting.
base::Result<std::string> ValidSessionPrefix(std::string_view prefix);

// The configured prefix, checked; "morrow" when the configuration does not set it.
base::Result<std::string> ConfiguredSessionPrefix();

}  // namespace vorn::cli
