#pragma once

// The sign-in service's replies decoded as login does, without any I/O (for the parser checks).

#include <nlohmann/json_fwd.hpp>

#include "base/error.hpp"

namespace vorn::cli::detail {

// Decodes a body's object as the code request's reply and as the verify reply; the first failure, if
// any.
base::Result<void> parseSignInReplies(const nlohmann::json& obj);

}  // namespace vorn::cli::detail
