#pragma once

// Manual pages written from the programs' own help, so that they never drift from it: vorn(1) from the
// command table, vorn-server(8) from its --help text. Built and run at build time (vorn-man); nothing
// here is part of either program.

#include <string>
#include <string_view>

#include "vorn/root.hpp"

namespace vorn::man {

// Text made safe for roff: backslashes and hyphens escaped, a line that would start a request guarded.
std::string Escape(std::string_view text);

// vorn(1): every visible command with its usage, aliases, description and flags.
std::string VornPage(const cli::Command& root, std::string_view version);

// vorn-server(8), from its help text: the first line names the program, flag lines become entries.
std::string ServerPage(std::string_view helpText, std::string_view version);

}  // namespace vorn::man
