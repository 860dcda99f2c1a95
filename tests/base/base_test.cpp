#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <sstream>
#include <thread>

#include "base/context.hpp"
#include "base/error.hpp"
#include "base/io.hpp"
#include "base/json.hpp"
#include "base/quote.hpp"
#include "base/url.hpp"
#include "support/support.hpp"

namespace vorn::base {
namespace {

TEST(Quote, MatchesGoQuoting) {
  struct Case {
    const char* name;
    std::string in, want;
  };
  const Case cases[] = {
      {"plain", "work", R"("work")"},
      {"empty", "", R"("")"},
      {"quote and backslash", "a\"b\\c", R"("a\"b\\c")"},
      {"named escapes", "\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {"other control bytes", std::string("\x00\x1b\x7f", 3), R"("\x00\x1b\x7f")"},
      {"invalid utf-8", "\xff\xc3", R"("\xff\xc3")"},
      {"printable unicode", "caf\xc3\xa9 \xe2\x86\x92 \xf0\x9f\x98\x80",
       "\"caf\xc3\xa9 \xe2\x86\x92 \xf0\x9f\x98\x80\""},
      {"no-break space", "\xc2\xa0", R"("\u00a0")"},
      {"soft hyphen", "\xc2\xad", R"("\u00ad")"},
      {"C1 control", "\xc2\x85", R"("\u0085")"},
      {"line separator", "\xe2\x80\xa8", R"("\u2028")"},
      {"non-printable astral", "\xf3\xa0\x80\x81", R"("\U000e0001")"},
      {"surrogate bytes", "\xed\xa0\x80", R"("\xed\xa0\x80")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Quote(c.in), c.want);
  }
}

TEST(Escape, ShowsWhatATerminalWouldObeyAndKeepsTheRest) {
  struct Case {
    const char* name;
    std::string in, want, wantLines;  // wantLines empty: the same as want
  };
  const Case cases[] = {
      {"plain text, quotes and backslashes kept", R"(work "a\b")", R"(work "a\b")", ""},
      {"title sequence", "\x1b]0;PWNED\ax", R"(\x1b]0;PWNED\ax)", ""},
      {"clear screen", "\x1b[2J", R"(\x1b[2J)", ""},
      {"layout", "a\tb\nc\rd", R"(a\tb\nc\rd)", "a\tb\nc\\rd"},
      {"NUL and DEL", std::string("a\x00z\x7f", 4), R"(a\x00z\x7f)", ""},
      {"C1 controls as UTF-8",
       "\xc2\x9b"
       "2J\xc2\x9d\xc2\x9c\xc2\x85",
       R"(\u009b2J\u009d\u009c\u0085)", ""},
      {"raw 8-bit CSI and other invalid UTF-8",
       "\x9b"
       "2J\xff",
       R"(\x9b2J\xff)", ""},
      {"printable unicode kept", "caf\xc3\xa9 \xc2\xa0\xe2\x86\x92", "caf\xc3\xa9 \xc2\xa0\xe2\x86\x92", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Escape(c.in), c.want);
    EXPECT_EQ(EscapeLines(c.in), c.wantLines.empty() ? c.want : c.wantLines);
  }
}

// What a message prints of a URL: everything but the password, also in a URL Boost.URL would refuse.
TEST(URL, RedactedHidesOnlyThePasswordAndHostIsReadAsWritten) {
  struct Case {
    std::string in, redacted, host;
  };
  const Case cases[] = {
      {"https://api.example", "https://api.example", "api.example"},
      {"https://u:pw@h/p?q=a:b@c", "https://u:xxxxx@h/p?q=a:b@c", "h"},
      {"https://user@h:8/p", "https://user@h:8/p", "h"},
      {"http://u:p@ss@h", "http://u:xxxxx@h", "h"},
      {"https://me:s3cret@relay.example.com:444/base/?a=b",
       "https://me:xxxxx@relay.example.com:444/base/?a=b", "relay.example.com"},
      {"http://me:@h/", "http://me:xxxxx@h/", "h"},
      {"http://me@h/p:q@r", "http://me@h/p:q@r", "h"},  // no password; '@' in the path
      {"http://a:b:c@h", "http://a:xxxxx@h", "h"},
      {"http://[::1]:9/", "http://[::1]:9/", "::1"},
      {"http://127.0.0.1.nip.io/x", "http://127.0.0.1.nip.io/x", "127.0.0.1.nip.io"},
      {"not a url", "not a url", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(RedactedURL(c.in), c.redacted) << c.in;
    EXPECT_EQ(HostOf(c.in), c.host) << c.in;
  }
}

TEST(JSON, ParsesAsTheThrowingParserDoesWithItsMessages) {
  // The reader that throws is the reference: the same value, or the same words for the error.
  const char* cases[] = {
      R"({"a":[1,2.5,"x",null,true]})",
      "  7  ",
      "",
      "{",
      R"({"a":})",
      "[1,]",
      "\"\xff\"",
      "1e999",
      R"({"a":1} trailing)",
      "nul",
      R"("\ud800")",
      "[[[[[[[[]]]]]]]]",
  };
  for (std::string_view text : cases) {
    SCOPED_TRACE(text);
    for (bool strict : {true, false}) {
      auto got = ParseJSON(text, strict);
      try {
        nlohmann::json want;
        if (strict) {
          want = nlohmann::json::parse(text);
        } else {
          std::istringstream in{std::string(text)};
          in >> want;
        }
        ASSERT_TRUE(got) << got.error().Message();
        EXPECT_EQ(*got, want);
      } catch (const nlohmann::json::exception& e) {
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error().Message(), e.what());
      }
    }
  }
}

TEST(Error, WrapKeepsSentinelFindableThroughEveryLayer) {
  const Error sentinel("name already in use");
  Error e = sentinel.Wrap("name already in use: \"x\"").Context("create").Context("attach");
  EXPECT_EQ(e.Message(), "attach: create: name already in use: \"x\"");
  EXPECT_TRUE(e.Is(sentinel));
  EXPECT_FALSE(e.Is(Error("name already in use")));  // same text, different error
  EXPECT_FALSE(sentinel.Is(e));
  EXPECT_EQ(Error::FromErrno(ENOENT, "open x").Context("load").Errno(), ENOENT);
}

TEST(Context, CancelReachesChildrenAndCallbacks) {
  Context root;
  Context child = root.WithCancel();
  Context grandchild = child.WithCancel();
  int calls = 0;
  grandchild.OnCancel([&] { ++calls; });
  EXPECT_FALSE(grandchild.Done());
  root.Cancel();
  root.Cancel();
  EXPECT_TRUE(child.Done());
  EXPECT_EQ(calls, 1);
  EXPECT_TRUE(grandchild.Err().Is(ErrCanceled));
  int late = 0;
  grandchild.OnCancel([&] { ++late; });  // already done: runs at once
  EXPECT_EQ(late, 1);
}

TEST(Context, ChildCancelLeavesParentRunning) {
  Context root;
  Context child = root.WithCancel();
  child.Cancel();
  EXPECT_TRUE(child.Done());
  EXPECT_FALSE(root.Done());
}

// Coroutine lambdas must not capture: the lambda object is gone before the coroutine runs.
asio::awaitable<void> sleepLong(bool* aborted) {
  asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::hours(1));
  auto [ec] = co_await t.async_wait(nothrow);
  *aborted = ec == asio::error::operation_aborted;
}

asio::awaitable<void> waitFor(Context ctx, bool* waited) {
  co_await ctx.AsyncWait();
  *waited = true;
}

TEST(Context, SpawnedTaskIsAbortedOnCancel) {
  asio::io_context io;
  Context ctx;
  bool aborted = false, waited = false;
  ctx.Spawn(io.get_executor(), sleepLong(&aborted));
  asio::co_spawn(io, waitFor(ctx, &waited), asio::detached);
  asio::steady_timer kick(io, std::chrono::milliseconds(20));
  kick.async_wait([&](auto) { ctx.Cancel(); });
  ASSERT_TRUE(testing::RunFor(io, std::chrono::seconds(5)));
  EXPECT_TRUE(aborted);
  EXPECT_TRUE(waited);
}

}  // namespace
}  // namespace vorn::base
