/*
 * Checks the parser that follows a terminal's modes through program output, and the functions that
 * write escape sequences from its state. ModeTracker takes bytes in pieces of any size and keeps
 * both the modes and its place inside an unfinished sequence. ModeChange turns two mode states
 * into the bytes that lead from one to the other, and ModeReassert repeats part of a state; both
 * are checked by exact bytes and by feeding their output back to a tracker. The helpers feed, with
 * and dec build the actual and expected states.
 */
#include "mux/modes.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace vorn::mux {
namespace {

// Each chunk is a separate Feed on one tracker, so the borders between vector elements are the
// places where the output is split.
TermModes feed(const std::vector<std::string>& chunks, ModeTracker* keep = nullptr) {
  ModeTracker t;
  for (const auto& c : chunks) t.Feed(base::AsBytes(c));
  if (keep != nullptr) *keep = t;
  return t.Modes();
}

// Starts from the default state, so an expectation names only what differs from it.
TermModes with(const std::function<void(TermModes&)>& edit) {
  TermModes m;
  edit(m);
  return m;
}

// A mode's bit is its position in DecModes, not its number, and a number missing from the table
// changes nothing. Passing false matters for modes that are on by default, such as 25 and 7, where
// the expected difference is a cleared bit.
void dec(TermModes& m, std::uint16_t number, bool on) {
  for (std::size_t i = 0; i < DecModes.size(); ++i)
    if (DecModes[i].Number == number) m.Dec = on ? m.Dec | 1u << i : m.Dec & ~(1u << i);
}

TEST(ModeTracker, FollowsEachModeOnAndOff) {
  struct Case {
    const char* name;
    std::vector<std::string> chunks;
    TermModes want;
  };
  // Mouse levels replace each other while mouse encodings add up. Keyboard flags go to the top
  // stack entry, or to the base when the stack is empty: =5;1 sets 5 and =1;3 then clears bit 1,
  // leaving 4, while =2;2 adds 2 to a pushed 1, giving 3. Popping more entries than exist just
  // empties the stack. Literals such as "\x1b" "c" are written in two pieces because a hex escape
  // would otherwise swallow the following hex digit.
  const Case cases[] = {
      {"plain text", {"hello \xe2\x94\x80 world\r\n"}, TermModes{}},
      {"alternate screen 1049", {"\x1b[?1049h"}, with([](auto& m) { dec(m, 1049, true); })},
      {"alternate screen 47 then off by 1049", {"\x1b[?47h", "\x1b[?1049l"}, TermModes{}},
      {"1047 replaces 1049", {"\x1b[?1049h\x1b[?1047h"}, with([](auto& m) { dec(m, 1047, true); })},
      {"cursor keys", {"\x1b[?1h"}, with([](auto& m) { dec(m, 1, true); })},
      {"cursor keys off again", {"\x1b[?1h", "\x1b[?1l"}, TermModes{}},
      {"keypad", {"\x1b="}, with([](auto& m) { m.Keypad = true; })},
      {"keypad off", {"\x1b=\x1b>"}, TermModes{}},
      {"cursor hidden", {"\x1b[?25l"}, with([](auto& m) { dec(m, 25, false); })},
      {"cursor shown again", {"\x1b[?25l\x1b[?25h"}, TermModes{}},
      {"mouse levels replace each other", {"\x1b[?1000h\x1b[?1003h"}, with([](auto& m) { dec(m, 1003, true); })},
      {"resetting any level stops the mouse", {"\x1b[?1002h\x1b[?1000l"}, TermModes{}},
      {"mouse x10", {"\x1b[?9h"}, with([](auto& m) { dec(m, 9, true); })},
      {"mouse encodings", {"\x1b[?1005h\x1b[?1006h\x1b[?1015h\x1b[?1005l"},
       with([](auto& m) { dec(m, 1006, true); dec(m, 1015, true); })},
      {"focus, paste, sync", {"\x1b[?1004h\x1b[?2004h\x1b[?2026h"},
       with([](auto& m) { dec(m, 1004, true); dec(m, 2004, true); dec(m, 2026, true); })},
      {"origin and no wrap", {"\x1b[?6h\x1b[?7l"}, with([](auto& m) { dec(m, 6, true); dec(m, 7, false); })},
      {"several parameters in one", {"\x1b[?1049;1;2004;1006;1002h"}, with([](auto& m) {
         // One sequence sets five modes. 1002 and 1006 both stay, since a mouse level and a mouse
         // encoding are independent.
         dec(m, 1049, true); dec(m, 1, true); dec(m, 2004, true); dec(m, 1006, true); dec(m, 1002, true); })},
      {"unknown modes among known ones", {"\x1b[?12;1;5555h"}, with([](auto& m) { dec(m, 1, true); })},
      {"cursor style", {"\x1b[5 q"}, with([](auto& m) { m.CursorStyle = 5; })},
      {"cursor style back to the user's", {"\x1b[5 q\x1b[ q"}, TermModes{}},
      {"line drawing", {"\x1b(0"}, with([](auto& m) { m.G0 = '0'; })},
      {"line drawing off", {"\x1b(0lqk\x1b(B"}, TermModes{}},
      {"scroll region", {"\x1b[2;20r"}, with([](auto& m) { m.ScrollTop = 2; m.ScrollBottom = 20; })},
      {"scroll region reset", {"\x1b[2;20r\x1b[r"}, TermModes{}},
      {"colours", {"\x1b[1;31m"}, with([](auto& m) { m.Attrs = true; })},
      {"colours reset with zeros", {"\x1b[1;31m", "\x1b[00m"}, TermModes{}},
      {"colours reset bare", {"\x1b[1;31m\x1b[m"}, TermModes{}},
      {"keyboard push and pop", {"\x1b[>1u\x1b[>3u\x1b[<u"},
       with([](auto& m) { m.KeyboardDepth = 1; m.KeyboardStack[0] = 1; })},
      {"keyboard pop all", {"\x1b[>1u\x1b[>3u\x1b[<5u"}, TermModes{}},
      {"keyboard flags set below the stack", {"\x1b[=5;1u\x1b[=1;3u"}, with([](auto& m) { m.KeyboardBase = 4; })},
      {"keyboard flags on the top entry", {"\x1b[>1u\x1b[=2;2u"},
       with([](auto& m) { m.KeyboardDepth = 1; m.KeyboardStack[0] = 3; })},
      {"keyboard query changes nothing", {"\x1b[?u"}, TermModes{}},
      {"modifyOtherKeys", {"\x1b[>4;2m"}, with([](auto& m) { m.ModifyOtherKeys = 2; })},
      {"modifyOtherKeys reset", {"\x1b[>4;2m\x1b[>4m"}, TermModes{}},
      {"modifyOtherKeys disabled", {"\x1b[>4;1m\x1b[>4n"}, TermModes{}},
      {"full reset", {"\x1b[?1049h\x1b[?1h\x1b=\x1b[>1u\x1b[?25l\x1b(0\x1b" "c"}, TermModes{}},
      {"soft reset", {"\x1b[?1h\x1b[?25l\x1b[3;9r\x1b[1m\x1b[?2004h\x1b[!p"},
       with([](auto& m) { dec(m, 2004, true); })},
      {"split after ESC", {"\x1b", "[?1049h"}, with([](auto& m) { dec(m, 1049, true); })},
      {"split inside the number", {"\x1b[?10", "49h"}, with([](auto& m) { dec(m, 1049, true); })},
      {"split byte by byte", {"\x1b", "[", "?", "2", "0", "0", "4", "h"}, with([](auto& m) { dec(m, 2004, true); })},
      {"split before the final", {"\x1b(", "0"}, with([](auto& m) { m.G0 = '0'; })},
      // Bytes that only look alike.
      {"no private marker is another mode", {"\x1b[1h\x1b[25l"}, TermModes{}},
      {"greater-than marker is not DEC", {"\x1b[>1049h"}, TermModes{}},
      {"marker after parameters is ignored", {"\x1b[1?049h"}, TermModes{}},
      {"text that spells a sequence", {"[?1049h ?25l (0"}, TermModes{}},
      {"inside a title", {"\x1b]0;[?1049h\x07"}, TermModes{}},
      {"ESC ends a title early, as terminals do", {"\x1b]0;\x1b[?1049h\x07"}, with([](auto& m) { dec(m, 1049, true); })},
      {"title ended by ST", {"\x1b]2;x\x1b\\\x1b[?1h"}, with([](auto& m) { dec(m, 1, true); })},
      {"inside DCS", {"\x1bP1$r\x1b[?1h\x1b\\"}, with([](auto& m) { dec(m, 1, true); })},
      {"cancelled by CAN", {"\x1b[?10\x18" "49h"}, TermModes{}},
      {"restarted by ESC", {"\x1b[?10\x1b[?1h"}, with([](auto& m) { dec(m, 1, true); })},
      {"DECSC is not keypad", {"\x1b" "7\x1b" "8"}, TermModes{}},
      {"G1 designation is not G0", {"\x1b)0"}, TermModes{}},
      {"a control byte inside a sequence", {"\x1b[?\r1049h"}, with([](auto& m) { dec(m, 1049, true); })},
      {"huge numbers saturate", {"\x1b[?99999999999h"}, TermModes{}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(feed(c.chunks), c.want);
  }
}

// A single tracker runs through all the parts, so each verdict depends on those before it. Only
// the final byte of the control sequence, the BEL that ends the title and the ST that ends the DCS
// bring it back to clean.
TEST(ModeTracker, KnowsWhenItIsInsideASequence) {
  ModeTracker t;
  EXPECT_TRUE(t.Clean());
  for (std::string_view part : {"ab\x1b", "[?", "25", "l", "\x1b]0;title", "\x07", "\x1bP", "q\x1b\\"}) {
    t.Feed(base::AsBytes(part));
    const bool wantClean = part == "l" || part == "\x07" || part == "q\x1b\\";
    EXPECT_EQ(t.Clean(), wantClean) << part;
  }
}

// What ModeChange writes, checked by feeding it to a tracker: it must take any state to any other.
TEST(ModeChange, TakesOneStateToAnother) {
  // The empty program stands for the default state, so the sixteen pairs cover entering, leaving,
  // switching and staying. The others differ in alternate screen variant, mouse level, keyboard
  // stack depth and scroll region.
  const std::vector<std::string> programs = {
      "",
      "\x1b[?1049h\x1b[?1h\x1b=\x1b[?25l\x1b[?1006;1002h\x1b[?2004h\x1b[?1004h\x1b[>1u\x1b[>4;2m\x1b[3 q\x1b(0"
      "\x1b[2;20r\x1b[1m",
      "\x1b[?47h\x1b[?1000h\x1b[=3;1u\x1b[>5u\x1b[>9u\x1b[?7l\x1b[?6h\x1b[?2026h",
      "\x1b[?1047h\x1b[?9h\x1b[5r",
  };
  for (const auto& a : programs) {
    for (const auto& b : programs) {
      ModeTracker from;
      from.Feed(base::AsBytes(a));
      const TermModes to = feed({b});
      // A copy, so the change is applied on top of everything the first program left behind, as on
      // a real terminal.
      ModeTracker t = from;
      t.Feed(base::AsBytes(ModeChange(from.Modes(), to)));
      // Attributes are only ever reset.
      TermModes want = to;
      // Going from the empty program to the second leaves Attrs off although the target has it on;
      // it stays on only when both states have it.
      want.Attrs = from.Modes().Attrs && to.Attrs;
      EXPECT_EQ(t.Modes(), want) << "from " << testing::PrintToString(a) << " to " << testing::PrintToString(b);
    }
  }
}

// The round trip above accepts any bytes with the right effect. Here the exact bytes count, so
// needless sequences and a wrong order are caught too.
TEST(ModeChange, WritesNothingForModesThatWereNeverOn) {
  EXPECT_EQ(ModeChange(TermModes{}, TermModes{}), "");
  // A mode switched on and off again, or colours already reset, leave a state equal to the
  // default, so there is nothing to undo.
  EXPECT_EQ(ModeChange(feed({"\x1b[?1h\x1b[?1l\x1b[1mx\x1b[0m"}), TermModes{}), "");
  EXPECT_EQ(ModeReassert(TermModes{}), "");
  // Leaving: everything else first (on the alternate screen), the alternate screen last.
  EXPECT_EQ(ModeChange(feed({"\x1b[?1049h\x1b[?1h\x1b[?2004h\x1b[?25l"}), TermModes{}),
            "\x1b[?1l\x1b[?2004l\x1b[?25h\x1b[?1049l");
  // The scroll region's cursor move is undone.
  EXPECT_EQ(ModeChange(feed({"\x1b[3;9r"}), TermModes{}), "\x1b" "7\x1b[r\x1b" "8");
}

// The alternate screen, the scroll region and the keyboard push are left out of the repeat.
// Setting the region moves the cursor, and a second push would add another stack entry.
TEST(ModeReassert, RepeatsOnlyWhatIsSafeToRepeat) {
  const TermModes m = feed({"\x1b[?1049h\x1b[2;9r\x1b[>1u\x1b[?1h\x1b[?2004h\x1b[?25l"});
  EXPECT_EQ(ModeReassert(m), "\x1b[?25l\x1b[?1h\x1b[?2004h");
  ModeTracker t;
  // Repeating right after the change must land in the same state; a repeated push would show up as
  // a keyboard depth of 2 instead of 1.
  t.Feed(base::AsBytes(ModeChange(TermModes{}, m) + ModeReassert(m)));
  EXPECT_EQ(t.Modes(), m);
}

// The result is the number of bytes taken from b. In "rest of a sequence" that is 3, for "49h",
// and the alternate screen is then on. In "rest of a title" it is 5, and the mode switch behind
// the title must not have been applied. Leading UTF-8 continuation bytes are skipped even by a
// fresh tracker, and when no clean point comes, all of b is consumed.
TEST(ModeTracker, FeedToCleanStopsAtTheFirstCleanPoint) {
  struct Case {
    const char* name;
    std::string before, b;
    std::size_t want;
    bool alt;
  };
  const Case cases[] = {
      {"already clean", "", "\x1b[?1049h", 0, false},
      {"rest of a sequence", "\x1b[?10", "49hx\x1b[m", 3, true},
      {"rest of a character", "", "\x94\x80x", 2, false},
      {"rest of a title", "\x1b]0;t", "itle\x07\x1b[?1049h", 5, false},
      {"none", "\x1b]0;", "long title", 10, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ModeTracker t;
    t.Feed(base::AsBytes(c.before));
    EXPECT_EQ(t.FeedToClean(base::AsBytes(c.b)), c.want);
    EXPECT_EQ(t.Modes().AltScreen(), c.alt);
  }
}

// Offsets count from the first byte ever fed, not from the start of a chunk. "ab" plus the four
// bytes of the erase sequence gives 6; in the fifth case 4 plus 8 gives 12, because entering the
// alternate screen counts as a clear and the later one wins.
TEST(ModeTracker, FindsTheLatestScreenClearWhereverTheOutputIsSplit) {
  struct Case {
    const char* name;
    std::string out;
    std::optional<std::uint64_t> at;  // just after the clear
    bool alt;
  };
  const Case cases[] = {
      {"erase display", "ab\x1b[2Jcd", 6, false},
      {"erase with scrollback", "ab\x1b[3Jcd\x1b[H", 6, false},
      {"erase below is no clear", "ab\x1b[Jcd\x1b[0J", std::nullopt, false},
      {"full reset",
       "xy\x1b"
       "cz",
       4, false},
      {"alternate screen, the latest counts", "\x1b[2J\x1b[?1049hdraw\x1b[?1h", 12, true},
      {"leaving the alternate screen is no clear", "\x1b[?1049h\x1b[?1049lok", 8, true},
      {"inside a title", "\x1b]0;[2J\x07", std::nullopt, false},
  };
  for (const auto& c : cases) {
    // Runs up to and including the size, so the first or the second piece is empty at the two
    // ends, and every sequence gets cut at each of its bytes.
    for (std::size_t cut = 0; cut <= c.out.size(); ++cut) {
      SCOPED_TRACE(testing::Message() << c.name << ", cut at " << cut);
      ModeTracker t;
      t.Feed(base::AsBytes(std::string_view(c.out).substr(0, cut)));
      t.Feed(base::AsBytes(std::string_view(c.out).substr(cut)));
      // An assertion that stops the test, because the lines below dereference the optional.
      ASSERT_EQ(t.LastClear().has_value(), c.at.has_value());
      if (!c.at) continue;
      EXPECT_EQ(t.LastClear()->At, *c.at);
      // These are the modes as they were at the clear, not the latest ones: in the case that
      // leaves the alternate screen again, the tracker ends with it off but the clear still says
      // on.
      EXPECT_EQ(t.LastClear()->Modes.AltScreen(), c.alt);
    }
  }
}

// The result is how many leading bytes can be passed on without splitting a character.
TEST(Utf8Boundary, StopsBeforeACharacterCutShort) {
  struct Case {
    std::string in;
    std::size_t want;
  };
  // "a" followed by two of the three bytes of a box-drawing character gives 1, and the full three
  // give 4. Continuation bytes without a lead byte are not held back: no later byte could complete
  // them, so all five count.
  const Case cases[] = {{"", 0},          {"abc", 3},          {"a\xe2\x94\x80", 4}, {"a\xe2\x94", 1},
                        {"a\xe2", 1},     {"\xf0\x9f\x98", 0}, {"\xf0\x9f\x98\x80", 4}, {"\xc3\xa9", 2},
                        {"x\xc3", 1},     {"\x80\x80\x80\x80\x80", 5}};
  for (const auto& c : cases) EXPECT_EQ(Utf8Boundary(base::AsBytes(c.in)), c.want) << testing::PrintToString(c.in);
}

}  // namespace
}  // namespace vorn::mux
