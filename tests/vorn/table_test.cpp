/*
 * Feeds tab-separated lines to a table writer and compares the whole formatted text, line ends
 * included.
 */
#include <gtest/gtest.h>

#include "vorn/table.hpp"

namespace vorn::cli {
namespace {

TEST(TableWriter, PadsEachColumnToItsWidestCellPlusTwo) {
  struct Case {
    const char* name;
    std::string in, want;
  };
  // Widths hold only for a run of lines that have the column. "aaaa" pads to 4+2=6, but the line
  // "c" has no tab and ends that run, so "d" below it pads to 1+2=3.
  const Case cases[] = {
      {"list", "NAME\tID\tSHELL\tIDLE\nwork\tk3m9x2ab\t/bin/sh\t5s\nmorrow-12\tabcdefgh\t/usr/bin/zsh\t-3s\n",
       "NAME       ID        SHELL         IDLE\n"
       "work       k3m9x2ab  /bin/sh       5s\n"
       "morrow-12  abcdefgh  /usr/bin/zsh  -3s\n"},
      {"widths in code points", "\xc3\xa9t\xc3\xa9\tx\nab\ty\n", "\xc3\xa9t\xc3\xa9  x\nab   y\n"},
      {"last cell unpadded", "a\tb\nccc\td\n", "a    b\nccc  d\n"},
      {"empty cell", "\tx\nab\ty\n", "    x\nab  y\n"},
      {"a shorter line ends the column block", "aaaa\tb\nc\nd\te\n", "aaaa  b\nc\nd  e\n"},
      {"no trailing newline", "a\tb", "a  b"},
      {"nothing", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    tableWriter tw(-1);
    tw.Write(c.in);
    EXPECT_EQ(tw.Format(), c.want);
  }
}

}  // namespace
}  // namespace vorn::cli
