#pragma once

// The config file decoded from a TOML document already parsed, so one parse of a text can feed more
// than one reader (the fuzzer reads every input as the config file and as the credentials file).

#include <toml++/toml.h>

#include "config/config.hpp"

namespace vorn::config {

base::Result<Config> FromTable(const toml::table& doc);

}  // namespace vorn::config
