/*
 * Checks the session registry in process: how it names, orders, finds, renames, removes and
 * refuses sessions, using real /bin/sh children. Apart from the ID encoding test, a test hands a
 * coroutine to withDaemon, which runs it on a single-threaded loop, so registry calls and the
 * registry's own waiters take turns and need no locks. Sessions come from create, or from
 * CreateSession directly where an error is expected. Steps inside one test build on the sessions
 * left by earlier steps, so their order matters.
 */
#include "mux/daemon.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <functional>

namespace vorn::mux {
namespace {

using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;

// Runs body on a fresh loop with a registry whose listener is never opened; fails instead of hanging.
void withDaemon(const std::function<asio::awaitable<void>(std::shared_ptr<Daemon>)>& body) {
  // Declared before d, so it is destroyed after this reference to the daemon, whose listener was
  // built on it.
  asio::io_context io;
  auto d = NewDaemon(Daemon::Listener(io));
  bool done = false;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        co_await body(d);
        // An early co_return in body still gets here, so its sessions are closed too. An exception
        // skips both this loop and done.
        for (const auto& info : d->Sessions()) d->RemoveSession(info.ID);
        done = true;
      },
      [](std::exception_ptr e) {
        // Rethrown out of io.run_one_for, so an exception in body surfaces in the test at once
        // instead of after the deadline.
        if (e) std::rethrow_exception(e);
      });
  // The deadline is looked at between handlers: run_one_for returns after one handler or 100 ms,
  // whichever comes first. A handler that blocks the thread is not interrupted.
  auto deadline = SteadyClock::now() + 60s;
  while (!done && SteadyClock::now() < deadline) io.run_one_for(100ms);
  EXPECT_TRUE(done) << "test body still running";
}

// Suspends only the calling coroutine. A blocking sleep would stop the one loop thread, and with
// it the work being waited for.
asio::awaitable<void> sleepFor(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(base::nothrow);
}

// Leaves ID empty and passes the name on untouched, blanks included, so the daemon's own trimming
// and automatic naming are what gets tested. No size is given; RegistryCases expects 80 by 24 from
// it.
SessionConfig named(std::string name) {
  return SessionConfig{.ID = {}, .Name = std::move(name), .Shell = "/bin/sh", .Cwd = "/"};
}

// A refusal is recorded as a test failure and gives null, without ending the test.
std::shared_ptr<Session> create(Daemon& d, std::string name) {
  auto s = d.CreateSession(named(std::move(name)));
  EXPECT_TRUE(s) << (s ? "" : s.error().Message());
  return s ? *s : nullptr;
}

// Ends the shell and waits until the registry's waiter has removed it.
asio::awaitable<bool> endShell(Daemon& d, std::shared_ptr<Session> s) {
  (void)co_await s->Write(base::ToBytes("exit\n"));
  // Done can complete before the waiter has taken the session out of the registry, hence the
  // polling: up to 500 sleeps of 10 ms, about 5 s, each giving the loop back to that waiter.
  co_await s->Done();
  for (int i = 0; i < 500 && d.SessionByID(s->ID); ++i) co_await sleepFor(10ms);
  co_return d.SessionByID(s->ID) == nullptr;
}

// Five bytes are 40 bits, read from the high end in groups of five, one character per group. The
// third case makes the groups 0, 1, 2 up to 7; in the fourth, 0xde 0xad starts 11011 11010, which
// is 27 and 26, so "vt".
TEST(SessionID, EncodesFortyBitsInTheLowerCaseCrockfordAlphabet) {
  struct Case {
    std::array<std::uint8_t, 5> in;
    const char* want;
  };
  const Case cases[] = {{{0, 0, 0, 0, 0}, "00000000"},
                        {{255, 255, 255, 255, 255}, "zzzzzzzz"},
                        {{0x00, 0x44, 0x32, 0x14, 0xC7}, "01234567"},
                        {{0xde, 0xad, 0xbe, 0xef, 0x01}, "vtpvxvr1"}};
  for (const auto& c : cases) EXPECT_EQ(EncodeSessionID(c.in), c.want);
  for (int i = 0; i < 200; ++i) {
    auto id = newSessionID();
    ASSERT_EQ(id.size(), 8u);
    EXPECT_EQ(id.find_first_not_of(SessionIDAlphabet), std::string::npos) << id;
  }
}

TEST(Daemon, ListsInCreationOrderAndCountsEachPrefixOnItsOwn) {
  withDaemon([](std::shared_ptr<Daemon> d) -> asio::awaitable<void> {
    // Ids drawn in falling order, so an order by id would list the newest first.
    std::deque<std::string> ids = {"zzzzzzzz", "mmmmmmmm", "cccccccc", "bbbbbbbb", "aaaaaaaa"};
    // Holds exactly one id for each of the five sessions made below. It has to be replaced before
    // a sixth is created, because front() on an empty deque is undefined.
    d->IDSource = [&ids] {
      auto id = ids.front();
      ids.pop_front();
      return id;
    };
    std::string prefix = "work";
    // Captured by reference, so assigning prefix in the loop changes the next automatic name.
    d->AutoNamePrefix = [&prefix] { return prefix; };
    std::vector<std::string> want;
    // An empty prefix falls back to "morrow" and shares its counter, so the fourth session is
    // morrow-2. The last "work" goes on from 2 to 3, whatever was created in between.
    for (const char* p : {"work", "work", "morrow", "", "work"}) {
      prefix = p;
      auto s = create(*d, "");
      if (!s) co_return;
      want.push_back(s->Name());
    }
    EXPECT_EQ(want, (std::vector<std::string>{"work-1", "work-2", "morrow-1", "morrow-2", "work-3"}));
    std::vector<std::string> listed;
    for (const auto& info : d->Sessions()) listed.push_back(info.Name);
    EXPECT_EQ(listed, want);
    EXPECT_EQ(d->autoSeq("work"), 3);

    // Ending one keeps the others' order; a later one goes last.
    d->RemoveSession("mmmmmmmm");
    // This id sorts before the remaining ones, so only creation order can put "late" at the end.
    d->IDSource = [] { return std::string("00000000"); };
    auto late = create(*d, "late");
    listed.clear();
    for (const auto& info : d->Sessions()) listed.push_back(info.Name);
    EXPECT_EQ(listed, (std::vector<std::string>{"work-1", "morrow-1", "morrow-2", "work-3", "late"}));
  });
}

// One long scenario: later expectations, the list sizes above all, count on every session created,
// ended or renamed before them.
TEST(Daemon, RegistryCases) {
  withDaemon([](std::shared_ptr<Daemon> d) -> asio::awaitable<void> {
    EXPECT_TRUE(d->Sessions().empty());

    // Automatic names count on across ended sessions.
    auto m1 = create(*d, "");
    auto m2 = create(*d, "");
    if (!m1 || !m2) co_return;
    EXPECT_EQ(m1->Name(), "morrow-1");
    EXPECT_EQ(m2->Name(), "morrow-2");
    EXPECT_NE(m1->ID, m2->ID);
    EXPECT_TRUE(co_await endShell(*d, m1));
    EXPECT_EQ(d->SessionByName("morrow-1"), nullptr);
    // A taken automatic name is skipped, and the counter records the skip.
    auto explicit3 = create(*d, "morrow-3");
    auto m4 = create(*d, "");
    EXPECT_EQ(m4->Name(), "morrow-4");
    // The counter moved from 2 to 4: 3 was taken by the explicit name, and 4 was handed out.
    EXPECT_EQ(d->autoSeq(), 4);

    // Names are stored trimmed, and the same name with other blanks is taken.
    auto work = create(*d, "  work\t");
    EXPECT_EQ(work->Name(), "work");
    auto again = d->CreateSession(named("\nwork "));
    // error() is only meaningful on a failed result, so an unexpected success has to leave before
    // the checks below.
    if (again) {
      ADD_FAILURE() << "same name accepted twice";
      co_return;
    }
    EXPECT_TRUE(again.error().Is(ErrNameInUse));
    EXPECT_EQ(again.error().Message(), "name already in use: \"work\"");
    auto quoted = create(*d, "a\"b");
    auto clash = d->CreateSession(named("a\"b"));
    EXPECT_EQ(clash.error().Message(), R"(name already in use: "a\"b")");
    auto bad = d->CreateSession(named("   "));
    EXPECT_EQ(bad.error().Message(), "session name must not be empty");

    // Lookups: exact names, ids, and a name wins over an id.
    EXPECT_EQ(d->SessionByName("work"), work);
    // Lookup compares the name as given. Only creating and renaming trim.
    EXPECT_EQ(d->SessionByName(" work"), nullptr);
    EXPECT_EQ(d->SessionByID(work->ID), work);
    EXPECT_EQ(d->ResolveSession(work->ID), work);
    auto impostor = create(*d, m2->ID);
    EXPECT_EQ(d->ResolveSession(m2->ID), impostor);

    // Renames.
    EXPECT_TRUE(d->RenameSession("work", " work "));
    // Renaming a session to the name it already has, after trimming, is no clash with itself.
    EXPECT_EQ(work->Name(), "work");
    // Both the name and the session are bad here; the message shows that the name is checked
    // first.
    auto empty = d->RenameSession("nobody", " ");
    EXPECT_EQ(empty.error().Message(), "session name must not be empty");
    auto missing = d->RenameSession("nobody", "x");
    EXPECT_EQ(missing.error().Message(), "session not found");
    EXPECT_TRUE(missing.error().Is(ErrSessionNotFound));
    auto taken = d->RenameSession("work", "morrow-2");
    EXPECT_TRUE(taken.error().Is(ErrNameInUse));
    EXPECT_EQ(taken.error().Message(), "name already in use: \"morrow-2\"");
    EXPECT_TRUE(d->RenameSession(work->ID, " build "));
    EXPECT_EQ(work->Name(), "build");
    EXPECT_EQ(d->SessionByName("build"), work);
    EXPECT_EQ(d->SessionByName("work"), nullptr);
    EXPECT_TRUE(create(*d, "work"));  // the old name is free again

    // Listing.
    auto list = d->Sessions();
    // The seven are morrow-2, morrow-3, morrow-4, build, a"b, the one named like an id, and the
    // new work. The ended morrow-1 is not among them.
    EXPECT_EQ(list.size(), 7u);
    auto it = std::find_if(list.begin(), list.end(), [&](const SessionInfo& i) { return i.ID == work->ID; });
    if (it != list.end()) {
      EXPECT_EQ(it->Name, "build");
      EXPECT_EQ(it->Shell, "/bin/sh");
      EXPECT_EQ(it->Cwd, "/");
      EXPECT_EQ(it->Cols, 80);
      EXPECT_EQ(it->Rows, 24);
      auto now = std::chrono::duration_cast<std::chrono::seconds>(
                     std::chrono::system_clock::now().time_since_epoch())
                     .count();
      EXPECT_LE(std::abs(now - it->CreatedAt), 5);
      EXPECT_GE(it->LastActive, it->CreatedAt);
    } else {
      ADD_FAILURE() << "renamed session not listed";
    }

    // Removal closes; removing twice or an unknown id does nothing.
    d->RemoveSession(quoted->ID);
    EXPECT_TRUE(quoted->Closed());
    EXPECT_EQ(d->SessionByName("a\"b"), nullptr);
    d->RemoveSession(quoted->ID);
    d->RemoveSession("nosuchid");
    EXPECT_EQ(d->Sessions().size(), 6u);

    // A session that ends by itself is removed, and its name can be used again.
    EXPECT_TRUE(co_await endShell(*d, explicit3));
    EXPECT_EQ(d->SessionByName("morrow-3"), nullptr);
    EXPECT_TRUE(create(*d, "morrow-3"));
  });
}

// Start errors carry the failing step and path. The first attempt has an empty name and so takes
// an automatic number before it fails; the second is named "x" and takes none, which is why the
// next free name is morrow-2.
TEST(Daemon, FailedStartRegistersNothing) {
  withDaemon([](std::shared_ptr<Daemon> d) -> asio::awaitable<void> {
    auto cfg = named("");
    cfg.Shell = "/no/such/shell";
    auto r = d->CreateSession(cfg);
    if (r) {
      ADD_FAILURE() << "missing shell accepted";
      co_return;
    }
    EXPECT_EQ(r.error().Message(), "start /no/such/shell: No such file or directory");
    cfg = named("x");
    cfg.Cwd = "/no/such/dir";
    EXPECT_EQ(d->CreateSession(cfg).error().Message(), "chdir /no/such/dir: No such file or directory");
    EXPECT_TRUE(d->Sessions().empty());
    EXPECT_EQ(create(*d, "")->Name(), "morrow-2");  // the failed start used up morrow-1
    co_return;
  });
}

TEST(Daemon, RegisteredIDIsDrawnAgain) {
  withDaemon([](std::shared_ptr<Daemon> d) -> asio::awaitable<void> {
    // The first session takes one id. The second draws "aaaaaaaa" twice, finds it registered both
    // times, and settles on the fourth entry.
    std::deque<std::string> ids{"aaaaaaaa", "aaaaaaaa", "aaaaaaaa", "bbbbbbbb"};
    d->IDSource = [&ids] {
      auto id = ids.front();
      ids.pop_front();
      return id;
    };
    auto first = create(*d, "one");
    auto second = create(*d, "two");
    EXPECT_EQ(first->ID, "aaaaaaaa");
    EXPECT_EQ(second->ID, "bbbbbbbb");
    EXPECT_EQ(d->SessionByID("aaaaaaaa"), first);
    EXPECT_FALSE(first->Closed());
    // The only coroutine keyword in this lambda; without it the body would be a plain function
    // that returns no awaitable.
    co_return;
  });
}

TEST(Daemon, AddSessionRefusesATakenName) {
  withDaemon([](std::shared_ptr<Daemon> d) -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto taken = create(*d, "dup");
    auto cfg = named("dup");
    cfg.ID = "zzzzzzzz";
    // Starts a shell on the same loop without registering it, so AddSession can be tested apart
    // from CreateSession.
    auto other = StartSession(ex, cfg);
    if (!other) co_return;
    auto r = d->AddSession(*other);
    EXPECT_TRUE(r.error().Is(ErrNameInUse));
    // A refused session must not stay reachable by its id either. The object itself remains
    // usable: under a new name the same one is accepted below.
    EXPECT_EQ(d->SessionByID("zzzzzzzz"), nullptr);
    (void)(*other)->SetName("fresh");
    EXPECT_TRUE(d->AddSession(*other));
    EXPECT_EQ(d->ResolveSession("fresh"), *other);
  });
}

}  // namespace
}  // namespace vorn::mux
