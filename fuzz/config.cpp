#include "fuzz/entries.hpp"

#include <string_view>

#include <toml++/toml.h>

#include "auth/from_toml.hpp"
#include "config/from_toml.hpp"

namespace vorn::fuzz {

// Parsed from memory: the files' reading is plain, and writing two files per input cost most of the time.
// One parse feeds both readers, as each file's Parse would have made the same document.
void ConfigFiles(base::ByteView data) {
  auto doc = toml::parse(base::AsText(data), std::string_view("config.toml"));
  if (!doc) return;
  (void)config::FromTable(doc.table());
  (void)auth::FromTable(doc.table());
}

}  // namespace vorn::fuzz
