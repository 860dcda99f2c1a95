#include "fuzz/entries.hpp"

#include <string>

#include "vorn/maintenance.hpp"
#include "vorn/replies.hpp"

namespace vorn::fuzz {

void Replies(base::ByteView data) {
  std::string body(base::AsText(data));
  (void)cli::detail::parseManifest(body);
  (void)cli::detail::parseSignInReplies(body);
}

}  // namespace vorn::fuzz
