#include "fuzz/entries.hpp"

#include <nlohmann/json.hpp>

#include "vorn/jsonreply.hpp"
#include "vorn/maintenance.hpp"
#include "vorn/replies.hpp"

namespace vorn::fuzz {

// The body's object once, read as each reply: each reader would have decoded the same one.
void Replies(base::ByteView data) {
  auto obj = cli::DecodeObject(std::string(base::AsText(data)));
  if (!obj) return;
  (void)cli::detail::parseManifest(*obj);
  (void)cli::detail::parseSignInReplies(*obj);
}

}  // namespace vorn::fuzz
