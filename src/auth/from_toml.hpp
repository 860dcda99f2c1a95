#pragma once

// The credentials decoded from a TOML document already parsed (see config/from_toml.hpp).

#include <toml++/toml.h>

#include "auth/credentials.hpp"

namespace vorn::auth {

base::Result<Credentials> FromTable(const toml::table& doc);

}  // namespace vorn::auth
