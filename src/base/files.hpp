#pragma once

#include <string>

#include "base/error.hpp"

namespace vorn::base {

// Reads the whole file at path. Failures are system errors ("open <path>: ...", "read <path>: ..."),
// so callers can tell a missing file (Errno() == ENOENT) from an unreadable one.
Result<std::string> ReadWholeFile(const std::string& path);

// Creates path and its missing parents with mode; directories that exist keep their mode.
Result<void> MakeDirs(const std::string& path, unsigned mode);

}  // namespace vorn::base
