#pragma once

// The PATH a daemon hands its tabs: `vorn` must be within reach inside a tab, also when the daemon was
// started from a build directory or another place that is not on the user's PATH.

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace vorn::cli {

// path with exeDir appended when none of its directories holds an executable `vorn` (isVorn decides,
// given a candidate file); nothing when the path needs no change. An empty path stands for the
// system's default search path, which is kept in front of exeDir. Last, so nothing the user put on
// the PATH is shadowed.
std::optional<std::string> TabPath(std::string_view path, const std::string& exeDir,
                                   const std::function<bool(const std::string&)>& isVorn);

// Applies TabPath to this process's PATH, with the directory of the running executable; the tabs the
// daemon starts inherit it.
void PutOwnDirOnPath();

}  // namespace vorn::cli
