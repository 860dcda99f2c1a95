#pragma once

// The sign-in service's replies decoded as login does, without any I/O (for the parser checks).

#include <string>

#include "base/error.hpp"

namespace vorn::cli::detail {

// Decodes body as the code request's reply and as the verify reply; the first failure, if any.
base::Result<void> parseSignInReplies(const std::string& body);

}  // namespace vorn::cli::detail
