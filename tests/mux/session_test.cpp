#include "mux/session.hpp"

#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <random>
#include <sstream>

#include "mux/screen_rows.hpp"
#include "support/support.hpp"

namespace vorn::mux {
namespace {

using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;
using SteadyClock = std::chrono::steady_clock;

// Runs body on a fresh loop; fails instead of hanging.
void runLoop(const std::function<asio::awaitable<void>(asio::any_io_executor)>& body,
             std::chrono::seconds limit = 60s) {
  asio::io_context io;
  bool done = false;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        co_await body(io.get_executor());
        done = true;
      },
      [](std::exception_ptr e) {
        if (e) std::rethrow_exception(e);
      });
  auto deadline = SteadyClock::now() + limit;
  while (!done && SteadyClock::now() < deadline) io.run_one_for(100ms);
  EXPECT_TRUE(done) << "test body still running after " << limit.count() << " s";
}

asio::awaitable<void> sleepFor(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(base::nothrow);
}

// Appends sub's output to acc until want shows up; false on timeout or the end of the queue.
asio::awaitable<bool> readUntil(Subscriber& sub, std::string& acc, std::string_view want,
                                std::chrono::milliseconds timeout = 15s) {
  auto deadline = SteadyClock::now() + timeout;
  while (acc.find(want) == std::string::npos) {
    asio::steady_timer t(co_await asio::this_coro::executor, deadline);
    auto r = co_await (sub.Receive() || t.async_wait(base::nothrow));
    if (r.index() == 1) co_return false;
    auto [ec, chunk] = std::get<0>(r);
    if (ec) co_return false;
    acc.append(chunk->begin(), chunk->end());
  }
  co_return true;
}

// Reads sub to its end; true when it ended within the timeout.
asio::awaitable<bool> readToEnd(Subscriber& sub, std::string& acc, std::chrono::milliseconds timeout = 15s) {
  auto deadline = SteadyClock::now() + timeout;
  for (;;) {
    asio::steady_timer t(co_await asio::this_coro::executor, deadline);
    auto r = co_await (sub.Receive() || t.async_wait(base::nothrow));
    if (r.index() == 1) co_return false;
    auto [ec, chunk] = std::get<0>(r);
    if (ec) co_return true;
    acc.append(chunk->begin(), chunk->end());
  }
}

asio::awaitable<void> send(Session& s, std::string_view text) {
  auto r = co_await s.Write(base::ToBytes(text));
  EXPECT_TRUE(r) << (r ? "" : r.error().Message());
}

SessionConfig shellConfig(std::string name = "work") {
  return SessionConfig{.ID = "abcd1234", .Name = std::move(name), .Shell = "/bin/sh", .Cwd = "/"};
}

// The numbers of the complete lines "L<n>" in text, in order.
std::vector<int> numberedLines(const std::string& text) {
  std::vector<int> out;
  std::istringstream in(text.substr(0, text.rfind('\n') + 1));
  for (std::string l; std::getline(in, l);) {
    if (!l.empty() && l.back() == '\r') l.pop_back();
    // The first line may follow a prompt the shell printed after our input was echoed.
    if (l.starts_with("$ ") || l.starts_with("# ")) l.erase(0, 2);
    if (l.size() < 2 || l[0] != 'L' || l.find_first_not_of("0123456789", 1) != std::string::npos) continue;
    out.push_back(std::stoi(l.substr(1)));
  }
  return out;
}

std::vector<int> upTo(int n) {
  std::vector<int> v(static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i) v[static_cast<std::size_t>(i)] = i;
  return v;
}

// Prints L0 .. L<n-1>, then END (spelt so that the echoed command line does not contain it).
std::string countTo(int n) {
  return "i=0; while [ $i -lt " + std::to_string(n) + " ]; do echo L$i; i=$((i+1)); done; echo E\"\"ND\n";
}

// True when the shell's child is sleep and its process group owns the terminal.
bool sleepInForeground(pid_t shell) {
  auto p = std::to_string(shell);
  std::istringstream children(testing::ReadFile("/proc/" + p + "/task/" + p + "/children"));
  std::string child;
  if (!(children >> child)) return false;
  auto stat = testing::ReadFile("/proc/" + child + "/stat");
  auto open = stat.find('('), close = stat.rfind(')');
  if (open == std::string::npos || close == std::string::npos) return false;
  if (stat.substr(open + 1, close - open - 1) != "sleep") return false;
  std::istringstream rest(stat.substr(close + 2));
  std::string state, ppid, pgrp, session, tty, tpgid;
  rest >> state >> ppid >> pgrp >> session >> tty >> tpgid;
  return !pgrp.empty() && pgrp == tpgid;
}

std::string text(const base::Bytes& b) { return std::string(b.begin(), b.end()); }

bool processGone(pid_t pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

// Waits until the session's attention satisfies want; false on timeout.
asio::awaitable<bool> attentionUntil(Session& s,
                                     const std::function<bool(const std::optional<Attention>&)>& want,
                                     std::chrono::milliseconds timeout = 15s) {
  asio::steady_timer wake(co_await asio::this_coro::executor);
  s.OnAttention([&wake] { wake.cancel(); });
  const auto deadline = SteadyClock::now() + timeout;
  while (!want(s.Attention()) && SteadyClock::now() < deadline) {
    wake.expires_at(deadline);
    co_await wake.async_wait(base::nothrow);
  }
  s.OnAttention({});
  co_return want(s.Attention());
}

bool isKind(const std::optional<Attention>& a, AttentionKind k, std::string_view text = {}) {
  return a && a->Kind == k && (text.empty() || a->Text == text);
}

TEST(ValidateName, TrimsLimitsByBytesAndRefusesControls) {
  struct Case {
    const char* name;
    std::string in, want, err;
  };
  const Case cases[] = {
      {"blanks around", " \t work \n", "work", ""},
      {"unicode spaces around", "\xe3\x80\x80tab\xc2\xa0", "tab", ""},
      {"inner blanks kept", "my tab", "my tab", ""},
      {"only blanks", " \t \r\n", "", "session name must not be empty"},
      {"empty", "", "", "session name must not be empty"},
      {"64 letters", std::string(64, 'a'), std::string(64, 'a'), ""},
      {"65 letters", std::string(65, 'a'), "", "session name must be at most 64 characters"},
      {"22 three-byte characters", [] {
         std::string s;
         for (int i = 0; i < 22; ++i) s += "\xe2\x82\xac";
         return s;
       }(),
       "", "session name must be at most 64 characters"},
      // Controls inside a name are refused (at its ends they are white space, or refused too).
      {"title sequence", "\x1b]0;PWNED\ax", "", "session name must not contain control characters"},
      {"tab inside", "a\tb", "", "session name must not contain control characters"},
      {"line end inside", "a\nb", "", "session name must not contain control characters"},
      {"NUL", std::string("a\0b", 3), "", "session name must not contain control characters"},
      {"DEL", "a\x7f", "", "session name must not contain control characters"},
      {"C1 CSI", "a\xc2\x9b" "2J", "", "session name must not contain control characters"},
      {"NEL around is white space", "\xc2\x85work\xc2\x85", "work", ""},
      {"raw 8-bit CSI", "a\x9b" "2J", "", "session name must be valid UTF-8"},
      {"printable unicode", "caf\xc3\xa9 \xe2\x86\x92", "caf\xc3\xa9 \xe2\x86\x92", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = ValidateName(c.in);
    if (c.err.empty()) {
      ASSERT_TRUE(r) << r.error().Message();
      EXPECT_EQ(*r, c.want);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().Message(), c.err);
    }
  }
}

TEST(Session, ShellSeesItsVariablesDirectoryAndSize) {
  testing::TempDir dir;
  // Values the daemon inherited must not win over the session's own.
  ::setenv("VORN_SESSION", "stale", 1);
  ::setenv("VORN_SESSION_ID", "old", 1);
  runLoop([&](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto cfg = shellConfig();
    cfg.Cwd = dir.Path();
    auto started = StartSession(ex, cfg);
    ::unsetenv("VORN_SESSION");
    ::unsetenv("VORN_SESSION_ID");
    if (!started) {
      ADD_FAILURE() << started.error().Message();
      co_return;
    }
    auto s = *started;
    EXPECT_EQ(s->ID, "abcd1234");
    EXPECT_EQ(s->Name(), "work");
    EXPECT_EQ(s->Shell, "/bin/sh");
    EXPECT_EQ(s->Cwd, dir.Path());
    EXPECT_EQ(s->Size(), std::make_pair(std::uint16_t{80}, std::uint16_t{24}));
    EXPECT_EQ(s->ScrollbackCap(), 1048576u);
    EXPECT_GE(s->LastActive(), s->CreatedAt);

    auto sub = NewSubscriber(ex, LocalQueueChunks);
    s->Subscribe(sub);
    std::string out;
    co_await send(*s, "echo \"[$VORN_SESSION|$VORN_SESSION_ID|$(env | grep -c '^VORN_SESSION')|$(pwd)|$(stty size)]\"\n");
    EXPECT_TRUE(co_await readUntil(*sub, out, "[work|abcd1234|2|" + dir.Path() + "|24 80]")) << out;
    EXPECT_GT(s->LastActive(), s->CreatedAt);

    EXPECT_TRUE(s->Resize(100, 40));
    EXPECT_EQ(s->Size(), std::make_pair(std::uint16_t{100}, std::uint16_t{40}));
    co_await send(*s, "echo \"<$(stty size)>\"\n");
    EXPECT_TRUE(co_await readUntil(*sub, out, "<40 100>")) << out;

    // Renaming the session object alone validates and trims.
    EXPECT_TRUE(s->SetName("  other "));
    EXPECT_EQ(s->Name(), "other");
    EXPECT_FALSE(s->SetName("   "));
    EXPECT_EQ(s->Name(), "other");
    (void)s->Close();
  });
}

TEST(Session, TwoSubscribersGetTheSameOutputAndALateOneGetsEveryByteOnce) {
  std::mt19937 rng(7);
  for (int run = 0; run < 12; ++run) {
    SCOPED_TRACE(run);
    const int lines = 1500;
    const int joinAt = std::uniform_int_distribution<int>(0, lines - 1)(rng);
    // Half the runs use a scrollback too small to keep everything: the late reader then starts mid-stream.
    const bool small = run % 2 == 1;
    runLoop([&](asio::any_io_executor ex) -> asio::awaitable<void> {
      auto cfg = shellConfig();
      if (small) cfg.ScrollbackCap = 4096;
      auto s = *StartSession(ex, cfg);
      auto first = NewSubscriber(ex, LocalQueueChunks);
      auto second = NewSubscriber(ex, LocalQueueChunks);
      s->Subscribe(first);
      std::string a, b;
      co_await send(*s, countTo(lines));
      EXPECT_TRUE(co_await readUntil(*first, a, "\nL" + std::to_string(joinAt) + "\r\n")) << a;
      s->Subscribe(second);
      auto ended = co_await (readUntil(*first, a, "END\r\n") && readUntil(*second, b, "END\r\n"));
      EXPECT_TRUE(std::get<0>(ended));
      EXPECT_TRUE(std::get<1>(ended));
      if (!std::get<0>(ended) || !std::get<1>(ended)) co_return;
      a.resize(a.find("END\r\n") + 5);
      b.resize(b.find("END\r\n") + 5);
      EXPECT_EQ(numberedLines(a), upTo(lines));
      if (small) {
        EXPECT_LE(b.size(), a.size());
        EXPECT_TRUE(a.ends_with(b)) << "the late reader's bytes are not the tail of the stream";
        EXPECT_GT(b.size(), 4096u - 200);  // the whole scrollback came first
      } else {
        EXPECT_EQ(b, a);  // scrollback then live output: every byte once, in order
      }
      (void)s->Close();
    });
  }
}

// A full-screen program's output, far past a small scrollback, read in chunks that end anywhere: a late
// reader's replay starts at a clean point, in the modes in force there, and ends in the current ones.
TEST(Session, ReplayStartsCleanInTheModesOfItsStartAndEndsInTheCurrentOnes) {
  testing::TempDir dir;
  // Each unit is ESC [ 5 ; 1 H, a three-byte character and a letter: clean only at offsets 0, 6 and 9.
  testing::WriteFile(dir / "p.py", "import sys\n"
                                   "o = sys.stdout.buffer\n"
                                   "o.write(b'\\x1b[?1049h\\x1b[?1h')\n"
                                   "o.write(b'\\x1b[5;1H\\xe2\\x94\\x80x' * 60000)\n"
                                   "o.write(b'\\x1b[?2004hEND-' + b'MARK\\n')\n");
  runLoop([&](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto cfg = shellConfig();
    cfg.ScrollbackCap = 128 * 1024;
    auto s = *StartSession(ex, cfg);
    auto first = NewSubscriber(ex, LocalQueueChunks);
    s->Subscribe(first);
    std::string a;
    co_await send(*s, "/usr/bin/python3 " + (dir / "p.py") + "; echo DO\"\"NE\n");
    EXPECT_TRUE(co_await readUntil(*first, a, "DONE\r\n")) << a.substr(0, 200);
    auto late = NewSubscriber(ex, LocalQueueChunks);
    s->Subscribe(late);
    auto [ec, chunk] = co_await late->Receive();
    EXPECT_FALSE(ec);
    if (ec) co_return;
    std::string b(chunk->begin(), chunk->end());
    const std::string prefix = "\x1b[?1049h\x1b[?1h";
    // The shell's prompt after DONE ends the output at a clean point: the current modes follow it.
    const std::string suffix = "\x1b[?1h\x1b[?2004h";
    EXPECT_TRUE(b.starts_with(prefix)) << testing::Hex(base::AsBytes(b.substr(0, 40)));
    EXPECT_TRUE(b.ends_with(suffix)) << b.substr(b.size() - 40);
    if (!b.starts_with(prefix) || !b.ends_with(suffix)) co_return;
    const std::string body = b.substr(prefix.size(), b.size() - prefix.size() - suffix.size());
    EXPECT_TRUE(body.starts_with("\x1b[5;1H") || body.starts_with("\xe2\x94\x80x") || body.starts_with("x\x1b"))
        << testing::Hex(base::AsBytes(body.substr(0, 12)));
    // The rest of the stream from there (a prompt may have followed DONE since).
    auto upToDone = [](const std::string& t) { return t.substr(0, t.find("DONE\r\n") + 6); };
    EXPECT_TRUE(upToDone(a).ends_with(upToDone(body))) << "the replay is not the tail of the output";
    EXPECT_GT(body.size(), cfg.ScrollbackCap - cfg.ScrollbackCap / 32 - 16);
    (void)s->Close();
  });
}

TEST(Session, OutputByOffsetDrawsTheScreenFromACleanPointAndWalksBackThroughHistory) {
  testing::TempDir dir;
  testing::WriteFile(dir / "lines.py",
                     "import sys\n"
                     "for i in range(20000): sys.stdout.write('line %05d\\n' % i)\n");
  testing::WriteFile(dir / "alt.py",
                     "import sys\n"
                     "sys.stdout.write('\\x1b[?1049h' + 'drawn\\n' * 50)\n");
  runLoop([&](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto cfg = shellConfig();
    cfg.ScrollbackCap = 256 * 1024;
    auto s = *StartSession(ex, cfg);
    int woken = 0;
    s->Watch([&] { ++woken; });
    auto sub = NewSubscriber(ex, LocalQueueChunks);
    s->Subscribe(sub);  // before any output: every byte, from offset 0
    std::string a;
    auto settle = [&](std::string_view want) -> asio::awaitable<bool> {
      if (!co_await readUntil(*sub, a, want)) co_return false;
      // What the pump handed out is queued already: take all of it, so a[i] is the byte at offset i.
      while (a.size() < s->OutputEnd()) {
        auto [ec, chunk] = co_await sub->Receive();
        if (ec) co_return false;
        a.append(chunk->begin(), chunk->end());
      }
      co_return a.size() == s->OutputEnd();
    };
    co_await send(*s, "/usr/bin/python3 " + (dir / "lines.py") + "; echo DO\"\"NE\n");
    EXPECT_TRUE(co_await settle("DONE\r\n"));
    EXPECT_GT(woken, 0);
    constexpr std::size_t bound = 64 * 1024;

    auto screen = s->Screen(bound);
    EXPECT_EQ(screen.End, s->OutputEnd());
    EXPECT_LE(screen.End - screen.Start, bound);
    EXPECT_GT(screen.End - screen.Start, bound / 2);
    EXPECT_EQ(text(screen.Bytes), a.substr(screen.Start)) << "no modes to set, so the output itself";
    EXPECT_EQ(text(s->OutputSince(screen.Start, 11)), a.substr(screen.Start, 11));

    // Back through the history in steps, each ending where the last began, down to the oldest held.
    std::uint64_t before = screen.Start;
    int steps = 0;
    for (;; ++steps) {
      auto older = s->Older(before, bound);
      EXPECT_EQ(older.End, before);
      if (older.Start == older.End) break;
      EXPECT_LE(older.End - older.Start, bound);
      EXPECT_EQ(text(older.Bytes), a.substr(older.Start, older.End - older.Start));
      before = older.Start;
    }
    EXPECT_GE(steps, 2);
    EXPECT_GE(before, s->OutputBegin());
    EXPECT_LT(before - s->OutputBegin(), 4096u) << "history stops short of the oldest byte held";
    EXPECT_EQ(s->Older(s->OutputEnd() + 1, bound).Bytes.size(), 0u);

    // A screen clear inside the bound: the screen starts right after it, in the modes it left.
    co_await send(*s, "/usr/bin/python3 " + (dir / "alt.py") + "; echo EN\"\"D\n");
    EXPECT_TRUE(co_await settle("END\r\n"));
    screen = s->Screen(bound);
    const auto clear = a.rfind("\x1b[?1049h") + 8;
    EXPECT_EQ(screen.Start, clear);
    EXPECT_EQ(text(screen.Bytes), "\x1b[?1049h" + a.substr(clear));

    const int before_close = woken;
    (void)s->Close();
    EXPECT_EQ(woken, before_close + 1) << "the end wakes a watcher too";
  });
}

TEST(Session, ShellExitEndsTheSessionOnceAfterItsOutput) {
  runLoop([&](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto s = *StartSession(ex, shellConfig());
    pid_t pid = s->Pid();
    auto sub = NewSubscriber(ex, LocalQueueChunks);
    s->Subscribe(sub);
    co_await send(*s, "echo \"bye[$((6*7))]\"; exit\n");
    std::string out;
    EXPECT_TRUE(co_await readToEnd(*sub, out)) << out;
    EXPECT_NE(out.find("bye[42]"), std::string::npos) << out;  // the last output came before the end
    co_await s->Done();
    co_await s->Done();  // already fired: at once
    EXPECT_TRUE(s->Closed());
    // Reaped: no zombie remains.
    for (int i = 0; i < 500 && !processGone(pid); ++i) co_await sleepFor(10ms);
    EXPECT_TRUE(processGone(pid));

    // A closed session ends new subscribers at once, after its scrollback; nothing fails.
    auto late = NewSubscriber(ex, LocalQueueChunks);
    s->Subscribe(late);
    std::string lateOut;
    EXPECT_TRUE(co_await readToEnd(*late, lateOut));
    EXPECT_NE(lateOut.find("bye[42]"), std::string::npos);
    s->Unsubscribe(late);
    s->Unsubscribe(sub);
    EXPECT_FALSE(co_await s->Write(base::ToBytes("x")));
    (void)s->Close();
    (void)s->Close();
  });
}

TEST(Session, EndsWhenTheShellExitsWhileABackgroundJobHoldsTheTerminal) {
  pid_t bg = 0;
  runLoop([&](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto s = *StartSession(ex, shellConfig());
    auto sub = NewSubscriber(ex, LocalQueueChunks);
    s->Subscribe(sub);
    std::string out;
    co_await send(*s, "sleep 30 & echo \"B\"\"G=$!.\"\n");
    EXPECT_TRUE(co_await readUntil(*sub, out, ".\r\n")) << out;
    auto at = out.find("BG=");
    if (at != std::string::npos) bg = std::atoi(out.c_str() + at + 3);
    co_await send(*s, "exit\n");
    auto t0 = SteadyClock::now();
    EXPECT_TRUE(co_await readToEnd(*sub, out, 20s));
    co_await s->Done();
    EXPECT_LT(SteadyClock::now() - t0, 20s);
    (void)s->Close();
  });
  EXPECT_GT(bg, 0);
  if (bg > 0) {
    EXPECT_FALSE(processGone(bg)) << "the background job was expected to outlive the shell";
    ::kill(bg, SIGKILL);
  }
}

TEST(Session, ControlCInterruptsTheRunningProgram) {
  runLoop([&](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto s = *StartSession(ex, shellConfig());
    auto sub = NewSubscriber(ex, LocalQueueChunks);
    s->Subscribe(sub);
    co_await send(*s, "sleep 30\n");
    // Wait until sleep runs as the terminal's foreground job, so the interrupt reaches it.
    for (int i = 0; i < 1000 && !sleepInForeground(s->Pid()); ++i) co_await sleepFor(10ms);
    if (!sleepInForeground(s->Pid())) {
      ADD_FAILURE() << "sleep never became the foreground job";
      co_return;
    }
    auto t0 = SteadyClock::now();
    co_await send(*s, "\x03");
    co_await send(*s, "echo \"after[$((6*7))]\"\n");
    std::string out;
    EXPECT_TRUE(co_await readUntil(*sub, out, "after[42]", 20s)) << out;
    EXPECT_LT(SteadyClock::now() - t0, 20s);
    (void)s->Close();
  });
}

TEST(Session, PausedLocalReaderGetsEverythingInOrder) {
  runLoop([&](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto s = *StartSession(ex, shellConfig());
    auto slow = NewSubscriber(ex, 4);
    auto fast = NewSubscriber(ex, 4);
    s->Subscribe(slow);
    s->Subscribe(fast);
    const int lines = 6000;
    co_await send(*s, countTo(lines));
    std::string a, b;
    // Nobody reads for a while: the queues fill and the pump waits for the slow one.
    co_await sleepFor(1s);
    EXPECT_FALSE(slow->Closed());
    auto both = co_await (readUntil(*slow, a, "END\r\n", 30s) && readUntil(*fast, b, "END\r\n", 30s));
    EXPECT_TRUE(std::get<0>(both));
    EXPECT_TRUE(std::get<1>(both));
    EXPECT_EQ(numberedLines(a), upTo(lines));
    EXPECT_EQ(numberedLines(b), upTo(lines));
    EXPECT_FALSE(slow->Closed());
    (void)s->Close();
  });
}

TEST(Session, NeverReadingLocalReaderIsDroppedAfterTheStallLimit) {
  runLoop([&](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto s = *StartSession(ex, shellConfig());
    auto stuck = NewSubscriber(ex, 4);
    auto reader = NewSubscriber(ex, LocalQueueChunks);
    s->Subscribe(stuck);
    s->Subscribe(reader);
    // More than the stuck queue's four chunks can hold however large the reads get (64 KiB each).
    const int lines = 60000;
    auto t0 = SteadyClock::now();
    co_await send(*s, countTo(lines));
    std::string out;
    EXPECT_TRUE(co_await readUntil(*reader, out, "END\r\n", 40s));
    EXPECT_EQ(numberedLines(out), upTo(lines));
    EXPECT_TRUE(stuck->Closed());
    EXPECT_GE(SteadyClock::now() - t0, LocalStallLimit - 500ms);
    // What it had queued still comes out, in order, then the end.
    std::string got;
    EXPECT_TRUE(co_await readToEnd(*stuck, got, 5s));
    auto nums = numberedLines(got);
    EXPECT_FALSE(nums.empty());
    if (!nums.empty()) {
      EXPECT_EQ(nums, upTo(nums.back() + 1));
    }
    (void)s->Close();
  });
}

TEST(Session, FullRelayReaderIsDroppedAtOnce) {
  runLoop([&](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto s = *StartSession(ex, shellConfig());
    auto relay = NewSubscriber(ex, 1, SubscriberPolicy::Relay);
    auto reader = NewSubscriber(ex, LocalQueueChunks);
    s->Subscribe(relay);
    s->Subscribe(reader);
    // More than one chunk however large the reads get (64 KiB each), so the relay's queue overflows.
    const int lines = 60000;
    auto t0 = SteadyClock::now();
    co_await send(*s, countTo(lines));
    std::string out;
    EXPECT_TRUE(co_await readUntil(*reader, out, "END\r\n", 40s));
    EXPECT_EQ(numberedLines(out), upTo(lines));
    EXPECT_TRUE(relay->Closed());
    EXPECT_LT(SteadyClock::now() - t0, LocalStallLimit);  // never waited for
    (void)s->Close();
  });
}

TEST(Session, KeystrokesForABusyShellNeverBlockTheLoop) {
  runLoop([&](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto s = *StartSession(ex, shellConfig());
    auto sub = NewSubscriber(ex, LocalQueueChunks);
    s->Subscribe(sub);
    // Raw mode, so the terminal's input queue fills up instead of discarding an overlong line.
    co_await send(*s, "stty raw -echo; echo \"RA\"\"W\"; sleep 30\n");
    std::string out;
    EXPECT_TRUE(co_await readUntil(*sub, out, "RAW"));
    s->Unsubscribe(sub);
    // Far more input than the terminal takes while nothing reads it.
    bool writerDone = false;
    asio::co_spawn(
        ex,
        [](std::shared_ptr<Session> s, bool* done) -> asio::awaitable<void> {
          for (int i = 0; i < 48; ++i) {
            auto r = co_await s->Write(base::Bytes(64 * 1024, 'x'));
            if (!r) break;
          }
          *done = true;
        }(s, &writerDone),
        asio::detached);
    // The loop keeps running other work, and other calls on the session go through.
    int ticks = 0;
    for (; ticks < 20; ++ticks) co_await sleepFor(20ms);
    EXPECT_FALSE(writerDone) << "a shell that does not read cannot have taken 3 MiB";
    EXPECT_TRUE(s->Resize(90, 30));
    // Closing the session releases the waiting writer.
    (void)s->Close();
    for (int i = 0; i < 500 && !writerDone; ++i) co_await sleepFor(10ms);
    EXPECT_TRUE(writerDone);
  });
}

TEST(Session, InputFromManyCallersStaysWholeAndInOrder) {
  runLoop([&](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto s = *StartSession(ex, shellConfig());
    auto sub = NewSubscriber(ex, LocalQueueChunks);
    s->Subscribe(sub);
    // stty -echo: only what cat prints comes back.
    co_await send(*s, "stty -echo; echo \"RE\"\"ADY\"; cat\n");
    std::string ready;
    EXPECT_TRUE(co_await readUntil(*sub, ready, "READY\r\n"));
    int finished = 0;
    for (int w = 0; w < 4; ++w) {
      asio::co_spawn(
          ex,
          [](std::shared_ptr<Session> s, int w, int* finished) -> asio::awaitable<void> {
            for (int i = 0; i < 50; ++i) {
              std::string line = "W" + std::to_string(w) + "-" + std::to_string(i) + std::string(200, '.') + "\n";
              co_await s->Write(base::ToBytes(line));
            }
            ++*finished;
          }(s, w, &finished),
          asio::detached);
    }
    std::string out;
    EXPECT_TRUE(co_await readUntil(*sub, out, "W3-49", 20s));
    EXPECT_TRUE(co_await readUntil(*sub, out, "W0-49", 20s));
    // Every line arrives whole, and each writer's lines in its own order.
    std::map<int, int> next;
    std::istringstream in(out);
    for (std::string l; std::getline(in, l);) {
      if (!l.empty() && l.back() == '\r') l.pop_back();
      if (!l.starts_with("W")) continue;
      int w = l[1] - '0';
      int i = std::stoi(l.substr(3));
      EXPECT_EQ(i, next[w]) << l;
      next[w] = i + 1;
      EXPECT_TRUE(l.ends_with(std::string(200, '.'))) << l;
    }
    (void)s->Close();
  });
}

TEST(Session, AttentionIsKeptUntilTypingOrAnAttachAndTheShellsExitIsOne) {
  runLoop([&](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto s = *StartSession(ex, shellConfig());
    auto relay = NewSubscriber(ex, RelayQueueChunks, SubscriberPolicy::Relay);
    s->Subscribe(relay);
    // The octal escapes keep the echoed command line free of the sequence itself.
    co_await send(*s, "printf '\\033]9;tests passed\\007'\n");
    EXPECT_TRUE(co_await attentionUntil(*s, [](auto& a) { return isKind(a, AttentionKind::Notification); }));
    EXPECT_EQ(s->Attention().value_or(Attention{}).Text, "tests passed");
    auto info = s->Info();
    EXPECT_EQ(info.Attention.value_or(AttentionInfo{}).Kind, "notification");
    EXPECT_EQ(info.Phones, 1u);
    EXPECT_EQ(info.Clients, 0u);

    co_await send(*s, ":\n");  // typing clears it
    EXPECT_FALSE(s->Attention());
    co_await send(*s, "printf '\\007'\n");
    EXPECT_TRUE(co_await attentionUntil(*s, [](auto& a) { return isKind(a, AttentionKind::Bell); }));
    auto local = NewSubscriber(ex, LocalQueueChunks);
    s->Subscribe(local);  // so does attaching
    EXPECT_FALSE(s->Attention());
    EXPECT_EQ(s->Info().Clients, 1u);

    co_await send(*s, "exit 3\n");
    EXPECT_TRUE(
        co_await attentionUntil(*s, [](auto& a) { return isKind(a, AttentionKind::Exit, "exit 3"); }));
    co_await s->Done();
    EXPECT_EQ(s->ExitStatus(), 3);
    EXPECT_EQ(s->Info().ExitStatus, 3);
  });
}

TEST(Session, AShellEndedByCloseHasNoExitStatus) {
  runLoop([&](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto s = *StartSession(ex, shellConfig());
    (void)s->Close();
    co_await s->Done();
    co_await sleepFor(50ms);  // the reaper's turn
    EXPECT_FALSE(s->ExitStatus());
    EXPECT_FALSE(s->Attention());
  });
}

TEST(Session, QuietAfterOutputWhileAProgramHoldsTheForeground) {
  runLoop([&](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto cfg = shellConfig();
    cfg.QuietAfter = 1s;
    auto s = *StartSession(ex, cfg);
    auto sub = NewSubscriber(ex, LocalQueueChunks);
    s->Subscribe(sub);
    std::string out;
    // A prompt after a command's output is no news: the shell has the foreground.
    co_await send(*s, "sleep 2; echo d\"\"one\n");
    EXPECT_TRUE(co_await readUntil(*sub, out, "done"));
    // A program that asks and waits is.
    const auto asked = SteadyClock::now();
    co_await send(*s, "sleep 2; printf 'go on? '; sleep 30\n");
    EXPECT_TRUE(co_await attentionUntil(
        *s, [](auto& a) { return isKind(a, AttentionKind::Quiet); }, 20s));
    // Not before the question and a second of silence after it.
    EXPECT_GE(SteadyClock::now() - asked, 3s);
    EXPECT_EQ(out.find("go on"), std::string::npos);
    (void)s->Close();
  });
}

TEST(RowsStart, CountsTheRowsEachLineWrapsToAndSkipsSequences) {
  struct Case {
    const char* name;
    std::string out;
    std::uint64_t notBefore;
    std::size_t maxRows;
    std::optional<std::uint64_t> want;
  };
  // 10 columns; "a\n" is offsets 0-1, so the next line starts at 2.
  const Case cases[] = {
      {"short lines, two rows kept", "a\nb\nc\nd", 0, 2, 4},
      {"the cursor's empty line is a row", "a\nb\nc\n", 0, 2, 4},
      {"a 25-column line takes three rows", "a\n" + std::string(25, 'x') + "\nb", 0, 4, 2},
      {"and does not fit in three", "a\n" + std::string(25, 'x') + "\nb", 0, 3, 28},
      {"exactly 10 columns is one row", "a\n" + std::string(10, 'x') + "\nb", 0, 2, 2},
      {"colours take no columns", "a\n\x1b[31m" + std::string(10, 'x') + "\x1b[m\nb", 0, 2, 2},
      {"a line feed inside a title is no line", "a\n\x1b]0;t\nt\x07z\nb", 0, 2, 2},
      {"UTF-8 continuation bytes take no columns", "a\n" + std::string(5, '\xc3') + "\nb", 0, 2, 2},
      {"carriage return overwrites", "a\n" + std::string(8, 'x') + "\r" + std::string(8, 'y') + "\nb", 0, 2,
       2},
      {"starts before notBefore do not count", "a\nb\nc", 3, 5, 4},
      {"one line longer than everything", std::string(50, 'x'), 0, 3, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(RowsStart(ModeTracker{}, base::AsBytes(c.out), 0, c.notBefore, 10, c.maxRows), c.want);
  }
}

// A terminal to draw bytes on and read back: a tmux server of the test's own, one session per drawing.
class Painter {
 public:
  explicit Painter(std::uint16_t cols, std::uint16_t rows) : cols_(cols), rows_(rows) {
    env_ = {
        {"PATH", "/usr/bin:/bin"}, {"HOME", dir_.Path()}, {"SHELL", "/bin/sh"}, {"TERM", "xterm-256color"}};
    testing::WriteFile(dir_ / "tmux.conf", "set -g status off\nset -g default-terminal xterm-256color\n");
  }
  ~Painter() { (void)testing::Run({"/usr/bin/tmux", "-S", dir_ / "s", "kill-server"}, env_, "", 10s); }
  // The screen (with its colours), the cursor and which screen is shown after bytes were written to a
  // terminal in its defaults.
  std::string Paint(const std::string& bytes) {
    const std::string n = "p" + std::to_string(++count_), file = dir_ / n;
    testing::WriteFile(file, bytes);
    const std::string sock = dir_ / "s";
    const std::string cmd =
        "cat " + file + "; /usr/bin/tmux -S " + sock + " wait-for -S " + n + "; exec sleep 600";
    auto r = testing::Run({"/usr/bin/tmux", "-S", sock, "-f", dir_ / "tmux.conf", "new-session", "-d", "-s",
                           n, "-x", std::to_string(cols_), "-y", std::to_string(rows_), "/bin/sh", "-c", cmd},
                          env_, "", 10s);
    EXPECT_EQ(r.status, 0) << r.err;
    r = testing::Run({"/usr/bin/tmux", "-S", sock, "wait-for", n}, env_, "", 20s);
    EXPECT_EQ(r.status, 0) << r.err;
    auto screen =
        testing::Run({"/usr/bin/tmux", "-S", sock, "capture-pane", "-p", "-e", "-t", n}, env_, "", 10s);
    auto cursor = testing::Run({"/usr/bin/tmux", "-S", sock, "display-message", "-p", "-t", n,
                                "#{cursor_x},#{cursor_y},#{alternate_on}"},
                               env_, "", 10s);
    return screen.out + "cursor " + cursor.out;
  }

 private:
  testing::TempDir dir_;
  testing::Env env_;
  std::uint16_t cols_, rows_;
  int count_ = 0;
};

TEST(Session, TheSizedScreenDrawsWhatTheTerminalShows) {
  testing::TempDir dir;
  // Lines of every length up to five rows of 40 columns, some coloured, then a prompt.
  testing::WriteFile(
      dir / "long.py",
      "import sys\n"
      "for i in range(3000):\n"
      "    n = (i * 37) % 200\n"
      "    body = ('%d:' % i + 'x' * n)[:n]\n"
      "    sys.stdout.write(('\\x1b[3%dm' % (i % 7) + body + '\\x1b[m' if i % 3 == 0 else body) + '\\n')\n");
  // A full-screen program that has repainted its screen many times over, then redraws all of it (with
  // its size) when the terminal's size changes, and says when it is done.
  testing::WriteFile(
      dir / "full.py",
      "import os, signal, sys\n"
      "def draw(tag):\n"
      "    c, r = os.get_terminal_size()\n"
      "    out = '\\x1b[H\\x1b[2J'\n"
      "    for y in range(r - 1): out += '\\x1b[%d;1H\\x1b[7m%s\\x1b[m' % (y + 1, ('%s %dx%d row %d ' % (tag, c, r, y)) * 9)[:c]\n"
      "    sys.stdout.write(out + '\\x1b[%d;1Hready %d' % (r, r)); sys.stdout.flush()\n"
      "signal.signal(signal.SIGWINCH, lambda *a: draw('again'))\n"
      "sys.stdout.write('\\x1b[?1049h\\x1b[?25l'); draw('first')\n"
      "for i in range(400): sys.stdout.write('\\x1b[%d;5H%06d' % (i % 10 + 1, i))\n"
      "sys.stdout.write('\\x1b[12;1Hsettled'); sys.stdout.flush()\n"
      "while True: signal.pause()\n");
  constexpr std::uint16_t cols = 40, rows = 12;
  runLoop([&](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto cfg = shellConfig();
    cfg.Cols = cols;
    cfg.Rows = rows;
    auto s = *StartSession(ex, cfg);
    auto sub = NewSubscriber(ex, LocalQueueChunks);
    s->Subscribe(sub);
    std::string a;  // every byte from offset 0
    auto settle = [&](std::string_view want, std::size_t from = 0) -> asio::awaitable<bool> {
      const auto deadline = SteadyClock::now() + 20s;
      while (a.find(want, from) == std::string::npos || a.size() < s->OutputEnd()) {
        if (SteadyClock::now() > deadline) co_return false;
        asio::steady_timer t(ex, 50ms);
        if (a.size() >= s->OutputEnd()) co_await t.async_wait(base::nothrow);
        while (a.size() < s->OutputEnd()) {
          auto [ec, chunk] = co_await sub->Receive();
          if (ec) co_return false;
          a.append(chunk->begin(), chunk->end());
        }
      }
      co_return true;
    };
    Painter term(cols, rows);

    co_await send(*s, "PS1='$ '; /usr/bin/python3 " + (dir / "long.py") + "; echo DO\"\"NE\n");
    EXPECT_TRUE(co_await settle("DONE\r\n$ "));
    auto screen = s->SizedScreen(64 * 1024);
    EXPECT_FALSE(screen.Redraw);
    EXPECT_EQ(screen.End, s->OutputEnd());
    EXPECT_LT(screen.Bytes.size(), 8u * 1024) << "two screens of rows, not the newest 64 KiB";
    EXPECT_EQ(term.Paint(text(screen.Bytes)), term.Paint(a));

    // The program's screen lies far behind its output: it is asked to draw again, and what it draws then
    // is the screen.
    co_await send(*s, "/usr/bin/python3 " + (dir / "full.py") + "\n");
    EXPECT_TRUE(co_await settle("settled"));
    screen = s->SizedScreen(64 * 1024);
    EXPECT_TRUE(screen.Redraw);
    EXPECT_EQ(screen.Start, s->OutputEnd());
    const auto at = static_cast<std::size_t>(screen.End);
    s->RequestRedraw();
    EXPECT_TRUE(co_await settle("ready " + std::to_string(rows), at));
    EXPECT_EQ(term.Paint(text(screen.Bytes) + a.substr(at)), term.Paint(a));

    // Drawn just now: from its own clear, no redraw needed.
    co_await send(*s, "\x03");
    co_await send(
        *s,
        "/usr/bin/python3 -c \"import sys; sys.stdout.write('\\x1b[?1049h\\x1b[H\\x1b[2Jsmall')\"; sleep 600\n");
    EXPECT_TRUE(co_await settle("small"));
    screen = s->SizedScreen(64 * 1024);
    EXPECT_FALSE(screen.Redraw);
    EXPECT_EQ(term.Paint(text(screen.Bytes)), term.Paint(a));
    (void)s->Close();
  });
}

}  // namespace
}  // namespace vorn::mux
