#include "mux/attention.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vorn::mux {
namespace {

struct Found {
  AttentionKind kind;
  std::string text;
  bool operator==(const Found&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Found& f) {
  return os << AttentionKindName(f.kind) << " " << testing::PrintToString(f.text);
}

std::vector<Found> scan(const std::vector<std::string>& chunks, std::vector<Notice>* all = nullptr) {
  AttentionScanner s;
  std::vector<Found> out;
  for (const auto& c : chunks)
    s.Feed(base::AsBytes(c), [&](Notice n) {
      if (n.Final) out.push_back({n.Kind, n.Text});
      if (all != nullptr) all->push_back(std::move(n));
    });
  return out;
}

TEST(AttentionScanner, FindsEachSequenceOnceHoweverItIsSplit) {
  using K = AttentionKind;
  struct Case {
    const char* name;
    std::string out;
    std::vector<Found> want;
  };
  const Case cases[] = {
      {"plain text", "hello \xe2\x94\x80 world\r\n", {}},
      {"bell", "done\a", {{K::Bell, ""}}},
      {"two bells", "\a\a", {{K::Bell, ""}, {K::Bell, ""}}},
      {"a title ended by BEL is no bell", "\x1b]0;make\a$ ", {}},
      {"a DCS holding BEL is no bell", "\x1bPq#0;2;0;0;0\a", {}},
      {"APC ended by ST, then a bell", "\x1b_Gi=1\x1b\\\a", {{K::Bell, ""}}},
      {"a bell inside a CSI rings", "\x1b[1\a;2H", {{K::Bell, ""}}},
      {"OSC 9 with BEL", "\x1b]9;build finished\a", {{K::Notification, "build finished"}}},
      {"OSC 9 with ST", "x\x1b]9;tests: 3 failed\x1b\\y", {{K::Notification, "tests: 3 failed"}}},
      {"OSC 9 progress is no notification", "\x1b]9;4;1;50\a", {}},
      {"OSC 777 notify",
       "\x1b]777;notify;Claude;needs your permission\a",
       {{K::Notification, "Claude: needs your permission"}}},
      {"OSC 777 without a body", "\x1b]777;notify;Done\x1b\\", {{K::Notification, "Done"}}},
      {"OSC 777 of another kind", "\x1b]777;precmd\a", {}},
      {"OSC 99", "\x1b]99;;Hello world\x1b\\", {{K::Notification, "Hello world"}}},
      {"OSC 99 in pieces",
       "\x1b]99;i=1:d=0;Build\x1b\\\x1b]99;i=1:p=body;passed\x1b\\",
       {{K::Notification, "Build: passed"}}},
      {"OSC 99 base64", "\x1b]99;e=1;aGk=\a", {{K::Notification, "hi"}}},
      {"OSC 99 query", "\x1b]99;i=x:p=?;\a", {}},
      {"command finished", "\x1b]133;D;0\a", {{K::Command, "exit 0"}}},
      {"command failed", "\x1b]133;D;127\x1b\\", {{K::Command, "exit 127"}}},
      {"command finished, no status", "\x1b]133;D\a", {{K::Command, ""}}},
      {"prompt start is nothing", "\x1b]133;A\a\x1b]133;B\a", {}},
      {"control characters in the text are escaped or dropped",
       "\x1b]9;a\tb\x01"
       "c\a",
       {{K::Notification, "a\\tbc"}}},
      {"ESC cuts the string short: nothing said", "\x1b]9;a\x1b[31mb\a", {{K::Bell, ""}}},
      {"escapes shown",
       "\x1b]9;\xc2\x9b"
       "2J x\x7f\a",
       {{K::Notification, "\\u009b2J x\\x7f"}}},
      {"CAN abandons the string", "\x1b]9;no\x18\a", {{K::Bell, ""}}},
      {"UTF-8 text", "\x1b]9;caf\xc3\xa9 \xe2\x9c\x93\a", {{K::Notification, "caf\xc3\xa9 \xe2\x9c\x93"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<Found>& want = c.want;
    EXPECT_EQ(scan({c.out}), want);
    for (std::size_t cut = 1; cut < c.out.size(); ++cut) {
      SCOPED_TRACE(cut);
      EXPECT_EQ(scan({c.out.substr(0, cut), c.out.substr(cut)}), want);
    }
    std::vector<std::string> bytes;
    for (char ch : c.out) bytes.emplace_back(1, ch);
    EXPECT_EQ(scan(bytes), want);
  }
}

TEST(AttentionScanner, TextIsCutAtTwoHundredCharactersThenEscaped) {
  std::string longText;
  for (int i = 0; i < 300; ++i) longText += "\xc3\xa9";  // two bytes, one character
  auto found = scan({"\x1b]9;" + longText + "\a"});
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].text, longText.substr(0, 400));
  found = scan({"\x1b]9;" + std::string(250, '\x7f') + "\a"});
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].text.size(), 200u * 4);  // DEL shown as "\x7f", four characters each
}

TEST(AttentionScanner, NoticesSayWhereTheyEndAndHowTheyCame) {
  std::vector<Notice> all;
  const std::string head = "out\x1b]9;hi\x1b\\", tail = "\x1b[1m\a";
  scan({head + tail}, &all);
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].End, head.size());
  EXPECT_EQ(all[0].Raw, "\x1b]9;hi\x1b\\");
  EXPECT_EQ(all[1].End, head.size() + tail.size());
  EXPECT_EQ(all[1].Raw, "");
  // Split, the offsets are within the chunk that ends the sequence.
  all.clear();
  scan({"\x1b]777;notify;a;b", "\a"}, &all);
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].End, 1u);
  EXPECT_EQ(all[0].Raw, "\x1b]777;notify;a;b\a");
}

}  // namespace
}  // namespace vorn::mux
