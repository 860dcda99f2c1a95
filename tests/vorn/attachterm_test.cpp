/*
 * Checks how ParseDetachKey turns a configured key name into a control byte and a label, or into
 * an error. A single table holds accepted and refused spellings, and one loop runs each through
 * the parser and compares the complete result, including the exact error text.
 */
#include "vorn/attachterm.hpp"

#include <gtest/gtest.h>

namespace vorn::cli {
namespace {

TEST(DetachKey, ParsesControlKeysAndRefusesOnesTheShellNeeds) {
  // The last field is the expected label when byte is 0 or more, otherwise the full message. byte
  // is an int so that -1 lies outside the range of real bytes.
  struct Case {
    const char* value;
    int byte;  // -1: refused
    std::string labelOrError;
  };
  // An accepted byte is the low five bits of the character: c is 0x63 and gives 0x03, ] is 0x5D
  // and gives 0x1D. By the same rule m, j, i and h give the bytes of Enter, newline, Tab and
  // Backspace, which is why they are refused. Messages quote the value as typed, with the escape
  // byte spelled out as \x1b.
  const Case cases[] = {
      {"ctrl-c", 0x03, "Ctrl+C"},
      {"Ctrl-A", 0x01, "Ctrl+A"},
      {"ctrl-z", 0x1A, "Ctrl+Z"},
      {"ctrl-]", 0x1D, "Ctrl+]"},
      {"ctrl-\\", 0x1C, "Ctrl+\\"},
      {"ctrl-^", 0x1E, "Ctrl+^"},
      {"ctrl-_", 0x1F, "Ctrl+_"},
      {"ctrl-m", -1, "behavior.detach_key \"ctrl-m\": Enter cannot detach, the shell needs it"},
      {"ctrl-J", -1, "behavior.detach_key \"ctrl-J\": Ctrl+J (newline) cannot detach, the shell needs it"},
      {"ctrl-i", -1, "behavior.detach_key \"ctrl-i\": Tab cannot detach, the shell needs it"},
      {"ctrl-h", -1, "behavior.detach_key \"ctrl-h\": Backspace cannot detach, the shell needs it"},
      {"ctrl-[", -1, "behavior.detach_key \"ctrl-[\": not a control key (use ctrl-<letter>, ctrl-], ctrl-\\, ctrl-^ or ctrl-_)"},
      {"ctrl-1", -1, "behavior.detach_key \"ctrl-1\": not a control key (use ctrl-<letter>, ctrl-], ctrl-\\, ctrl-^ or ctrl-_)"},
      {"alt-x", -1, "behavior.detach_key \"alt-x\": not a control key (use ctrl-<letter>, ctrl-], ctrl-\\, ctrl-^ or ctrl-_)"},
      {"ctrl-cc", -1, "behavior.detach_key \"ctrl-cc\": not a control key (use ctrl-<letter>, ctrl-], ctrl-\\, ctrl-^ or ctrl-_)"},
      {"", -1, "behavior.detach_key \"\": not a control key (use ctrl-<letter>, ctrl-], ctrl-\\, ctrl-^ or ctrl-_)"},
      {"ctrl-\x1b", -1, "behavior.detach_key \"ctrl-\\x1b\": not a control key (use ctrl-<letter>, ctrl-], ctrl-\\, ctrl-^ or ctrl-_)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    auto k = ParseDetachKey(c.value);
    if (c.byte < 0) {
      // Must hold before error() is read; a failure ends the test, leaving later rows unchecked.
      ASSERT_FALSE(k.has_value());
      EXPECT_EQ(k.error().Message(), c.labelOrError);
      continue;
    }
    ASSERT_TRUE(k.has_value()) << k.error().Message();
    EXPECT_EQ(k->Byte, c.byte);
    EXPECT_EQ(k->Label, c.labelOrError);
  }
}

}  // namespace
}  // namespace vorn::cli
