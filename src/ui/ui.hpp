#pragma once

#include <string>
#include <string_view>

#include <fmt/format.h>

#include "base/error.hpp"

namespace vorn::ui {

// Writes one whole line to standard error in a single write, so lines of different threads never mix.
// Control characters other than tabs and line ends are shown escaped (base::EscapeLines).
void WriteLine(std::string_view line);

// Informational line on standard error; the line end is added here.
template <class... Args>
void Infof(fmt::format_string<Args...> format, Args&&... args) {
  WriteLine(fmt::format(format, std::forward<Args>(args)...));
}

// "error: " and the line on standard error; used once, by main.
template <class... Args>
void Errf(fmt::format_string<Args...> format, Args&&... args) {
  WriteLine("error: " + fmt::format(format, std::forward<Args>(args)...));
}

// The error of a command that does not exist yet: "<name>: not implemented yet".
base::Error NotImplemented(std::string_view name);

}  // namespace vorn::ui
