// Every kept fuzz input (seeds and the inputs of faults found and fixed) through the entry it was
// found with: none may crash, hang or trip a sanitizer.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "fuzz/entries.hpp"
#include "support/support.hpp"

namespace vorn::fuzz {
namespace {

namespace fs = std::filesystem;

class Replay : public ::testing::TestWithParam<std::string_view> {};

TEST_P(Replay, KeptInputs) {
  auto entry = Find(GetParam());
  ASSERT_NE(entry, nullptr);
  int count = 0;
  for (const char* kind : {"seeds", "regressions"}) {
    fs::path dir = fs::path(VORN_SOURCE_DIR) / "fuzz" / kind / std::string(GetParam());
    if (!fs::exists(dir)) continue;
    for (const auto& e : fs::directory_iterator(dir)) {
      if (!e.is_regular_file()) continue;
      std::ifstream in(e.path(), std::ios::binary);
      std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      SCOPED_TRACE(e.path().string());
      entry(base::AsBytes(data));
      ++count;
    }
  }
  EXPECT_GT(count, 0) << "no seed corpus for " << GetParam();
}

INSTANTIATE_TEST_SUITE_P(Entries, Replay, ::testing::ValuesIn(Names),
                         [](const auto& info) { return std::string(info.param); });

}  // namespace
}  // namespace vorn::fuzz
