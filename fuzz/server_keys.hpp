#pragma once

#include <string>

#include "server/tokens.hpp"

namespace vorn::fuzz {

// Fixed keys, so the seeds can carry tokens that pass the signature check.
server::Secrets FixedSecrets();
// A new private directory under /tmp.
std::string MakeScratchDir();

}  // namespace vorn::fuzz
