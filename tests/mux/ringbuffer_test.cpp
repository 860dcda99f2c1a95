/*
 * Checks a byte buffer of fixed capacity that keeps the latest output and drops the oldest.
 * Hand-worked cases pin down its inner position, a table and a random comparison with a plain
 * string check the contents, and a last test covers reading by stream offset. Snapshot gives what
 * is held, oldest byte first, while Begin, End and Since address the same bytes by their place in
 * everything ever written.
 */
#include "mux/ringbuffer.hpp"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace vorn::mux {
namespace {

// Turns the bytes into a string, so results compare with literals and print readably on failure.
std::string text(const base::Bytes& b) { return std::string(b.begin(), b.end()); }

// The worked cases of capacity 8 whose starting state writes can reach (head only moves when bytes are
// discarded, so e.g. head 6 with size 2 never occurs).
TEST(RingBuffer, WorkedCasesOfCapacityEight) {
  struct Case {
    const char* name;
    std::vector<std::string> before;
    std::string chunk;
    std::size_t head, size;
    bool full;
    std::string snapshot;
  };
  // In the second case six bytes are held and five arrive: "gh" fills slots 6 and 7, "ijk" wraps
  // into 0 to 2, and the oldest byte is now in slot 3. From head 5 with 8 held, seven more give 12
  // modulo 8, so 4. A chunk of at least the capacity starts over at head 0 with its last 8 bytes.
  // Full is true in the cases that discarded bytes, so exactly 8 without loss leaves it false.
  const Case cases[] = {
      {"0,0 + 3", {}, "abc", 0, 3, false, "abc"},
      {"0,6 + 5 wraps", {"abcdef"}, "ghijk", 3, 8, true, "defghijk"},
      {"5,8 + 3", {"01234567", "abcde"}, "XYZ", 0, 8, true, "abcdeXYZ"},
      {"5,8 + 7", {"01234567", "abcde"}, "ABCDEFG", 4, 8, true, "eABCDEFG"},
      {"any + 8", {"abc"}, "01234567", 0, 8, true, "01234567"},
      {"any + 20", {"abcde"}, "0123456789abcdefghij", 0, 8, true, "cdefghij"},
      {"reaching cap exactly leaves full false", {"abcde"}, "fgh", 0, 8, false, "abcdefgh"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RingBuffer rb(8);
    // Brings the buffer to the starting head and size named in the case, through ordinary writes.
    for (const auto& w : c.before) rb.Write(base::AsBytes(w));
    rb.Write(base::AsBytes(c.chunk));
    EXPECT_EQ(rb.Head(), c.head);
    EXPECT_EQ(rb.Len(), c.size);
    EXPECT_EQ(rb.Full(), c.full);
    EXPECT_EQ(text(rb.Snapshot()), c.snapshot);
  }
}

// Looks only at the contents, so it holds whatever the inner layout. Empty chunks change nothing,
// capacity zero accepts writes and keeps none of them, and capacity one ends with the last byte
// written.
TEST(RingBuffer, SnapshotHoldsTheLastCapBytesInOrder) {
  struct Case {
    const char* name;
    std::size_t cap;
    std::vector<std::string> writes;
    std::string want;
  };
  const Case cases[] = {
      {"nothing written", 8, {}, ""},
      {"empty chunk", 8, {"", "ab", ""}, "ab"},
      {"fits", 8, {"abc", "de"}, "abcde"},
      {"exactly cap in pieces", 8, {"abcd", "efgh"}, "abcdefgh"},
      {"wraps", 8, {"abcdef", "ghijk"}, "defghijk"},
      {"chunk of cap", 8, {"xy", "01234567"}, "01234567"},
      {"over cap", 8, {"0123456789abcdefghij"}, "cdefghij"},
      {"capacity zero", 0, {"abc", "", "defgh"}, ""},
      {"capacity one", 1, {"abc", "d", "", "ef"}, "f"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RingBuffer rb(c.cap);
    for (const auto& w : c.writes) rb.Write(base::AsBytes(w));
    EXPECT_EQ(text(rb.Snapshot()), c.want);
    EXPECT_EQ(rb.Len(), c.want.size());
  }
}

// The second write replaces everything in the buffer, so a snapshot that pointed into it would no
// longer read "ab".
TEST(RingBuffer, SnapshotIsACopy) {
  RingBuffer rb(4);
  rb.Write(base::AsBytes("ab"));
  auto snap = rb.Snapshot();
  rb.Write(base::AsBytes("cdef"));
  EXPECT_EQ(text(snap), "ab");
  EXPECT_EQ(text(rb.Snapshot()), "cdef");
}

TEST(RingBuffer, MatchesReferenceModelOverRandomChunks) {
  // A fixed seed, so a failing run can be repeated with the same chunks.
  std::mt19937 rng(12345);
  for (std::size_t cap : {std::size_t{0}, std::size_t{1}, std::size_t{7}, std::size_t{64}, std::size_t{1} << 20}) {
    SCOPED_TRACE(cap);
    RingBuffer rb(cap);
    std::string all;
    // Lets a chunk exceed the capacity: for 7 the limit is 23, for 64 it is 96. The added 2 still
    // gives capacity zero something to write.
    const std::size_t maxChunk = cap < 64 ? 3 * cap + 2 : cap + cap / 2;
    const int writes = cap >= (1u << 20) ? 60 : 400;
    for (int i = 0; i < writes; ++i) {
      std::size_t n = std::uniform_int_distribution<std::size_t>(0, maxChunk)(rng);
      // Mostly short chunks, so wrap-arounds of every shape happen.
      if (i % 3 != 0) n = n % (cap / 3 + 2);
      std::string chunk(n, '\0');
      for (auto& ch : chunk) ch = static_cast<char>('a' + rng() % 26);
      all += chunk;
      rb.Write(base::AsBytes(chunk));
      const std::size_t keep = std::min(all.size(), cap);
      ASSERT_EQ(rb.Len(), keep);
      // A snapshot of the largest buffer copies up to a mebibyte, so there it is compared on every
      // tenth write only; the length is checked each time.
      if (i % 10 == 0 || cap < (1u << 20)) {
        ASSERT_EQ(text(rb.Snapshot()), all.substr(all.size() - keep));
      }
      // Dropping the front is harmless, because only the last cap bytes are compared and exactly
      // that many remain, so keep stays equal to cap.
      if (all.size() > (8u << 20)) all.erase(0, all.size() - cap);  // keep the model small
    }
  }
}

// The first offset is included: from 5 with at most 4 gives offsets 5 to 8, "fghi". An offset that
// has already left the buffer gives nothing, not the part still held, so a reader can't mistake a
// gap for continuous output. After one chunk of 20 bytes, offsets 12 to 19 are held and 15 is "f".
TEST(RingBuffer, OffsetsCountEveryByteWrittenAndSinceReadsOnlyWhatIsHeld) {
  struct Case {
    const char* name;
    std::vector<std::string> writes;
    std::uint64_t from;
    std::size_t max;
    std::string want;
  };
  // Capacity 8; "abcdef" then "ghijk" holds offsets 3..11 ("defghijk").
  const Case cases[] = {
      {"from the oldest held", {"abcdef", "ghijk"}, 3, 100, "defghijk"},
      {"across the wrap, bounded", {"abcdef", "ghijk"}, 5, 4, "fghi"},
      {"left the buffer", {"abcdef", "ghijk"}, 2, 100, ""},
      {"at the end", {"abcdef", "ghijk"}, 11, 100, ""},
      {"beyond the end", {"abcdef", "ghijk"}, 12, 100, ""},
      {"one chunk over capacity", {"0123456789abcdefghij"}, 15, 3, "fgh"},
      {"nothing written", {}, 0, 100, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RingBuffer rb(8);
    std::uint64_t total = 0;
    for (const auto& w : c.writes) {
      rb.Write(base::AsBytes(w));
      total += w.size();
    }
    EXPECT_EQ(rb.End(), total);
    // With 11 bytes written and 8 held, the oldest offset is 3. As long as nothing has been
    // dropped it is 0.
    EXPECT_EQ(rb.Begin(), total - rb.Len());
    EXPECT_EQ(text(rb.Since(c.from, c.max)), c.want);
  }
}

}  // namespace
}  // namespace vorn::mux
