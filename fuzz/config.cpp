#include "fuzz/entries.hpp"

#include <string_view>

#include "auth/credentials.hpp"
#include "config/config.hpp"

namespace vorn::fuzz {

// Parsed from memory: the files' reading is plain, and writing two files per input cost most of the time.
void ConfigFiles(base::ByteView data) {
  const std::string_view text = base::AsText(data);
  (void)config::Parse(text, "config.toml");
  (void)auth::Parse(text, "credentials");
}

}  // namespace vorn::fuzz
