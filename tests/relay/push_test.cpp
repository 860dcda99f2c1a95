/*
 * Runs a real Pusher against a fake push service and a daemon with live shell tabs, and checks
 * which posts come out. A bell or a notification escape printed by a tab raises its attention; the
 * pusher turns that into an encrypted post and hands it to Service, which records it and wakes the
 * waiting test. The daemon, the views and the log are reached from the test thread through
 * Rig::OnLoop, while the recorded posts are shared under the mutex in Service. The pairing on disk
 * is the state the pusher and the tests both look at.
 */
#include "relay/push.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "base/base64.hpp"
#include "base/openssl.hpp"
#include "mux/daemon.hpp"
#include "mux/session.hpp"
#include "relay/pairing.hpp"
#include "support/support.hpp"

namespace vorn::relay {
namespace {

using namespace std::chrono_literals;

// What the pusher hands the service, answered as the test says; a post can be held until Stop ends it.
struct Service {
  std::mutex mu;
  std::condition_variable cv;
  // Grows in step with urls and bearers under mu, so one index names the same post in all three.
  std::vector<nlohmann::json> bodies;
  std::vector<std::string> urls, bearers;
  int status = 201;
  bool hold = false, cancelled = false;

  // Records the post before it may block, so WaitFor sees a post that is still held. A body that
  // is not JSON becomes a discarded value instead of an exception.
  base::Result<int> Post(const std::string& url, const std::string& bearer, const std::string& body) {
    std::unique_lock lk(mu);
    urls.push_back(url);
    bearers.push_back(bearer);
    bodies.push_back(nlohmann::json::parse(body, nullptr, false));
    cv.notify_all();
    // Waiting gives up mu, which the callback set with OnStop needs to set cancelled. Cancelled is
    // tested before status, so a post ended this way never reports an HTTP answer.
    cv.wait(lk, [&] { return !hold || cancelled; });
    if (cancelled) return base::Fail(base::ErrCanceled);
    return status;
  }
  bool WaitFor(std::size_t n, std::chrono::milliseconds limit = 20s) {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, limit, [&] { return bodies.size() >= n; });
  }
  std::size_t Count() {
    std::lock_guard lk(mu);
    return bodies.size();
  }
};

// A phone paired with a subscription, a daemon with one real shell, and the pusher on a loop thread.
struct Rig {
  testing::TempDir dir;
  asio::io_context io;
  // Keeps io.run() from returning while no handler is queued, such as before the first OnLoop
  // call.
  asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
  std::shared_ptr<mux::Daemon> daemon = mux::NewDaemon(mux::Daemon::Listener(io));
  base::Context ctx;
  Service svc;
  Key phone{};
  std::shared_ptr<Pusher> pusher;
  std::vector<std::string> logged;
  std::thread thread;

  // Runs f on the loop thread and waits for its result; an exception in f comes out of get() here.
  // Never call it from the loop thread: it would block the one thread that can run the task.
  template <class F>
  auto OnLoop(F f) {
    auto task = std::make_shared<std::packaged_task<decltype(f())()>>(std::move(f));
    auto fut = task->get_future();
    asio::post(io, [task] { (*task)(); });
    return fut.get();
  }
  // The pairing is saved before the pusher is made, and the callbacks, interval and service are
  // set before the loop thread exists, so none of this setup crosses threads. Only Start has to go
  // through OnLoop.
  Rig() {
    EXPECT_TRUE(base::LoadOpenSSL());
    phone.fill(7);
    auto sub = ReadPushSubscription(
        R"({"endpoint":"https://push.example/s/1","grant":"g.1","auth":"BTBZMqHH6r4Tts7J_aSIgg",)"
        R"("p256dh":"BCVxsr7N_eNgVRqvHtD0zTZsEc6-VV-JvLexhqUzORcxaOzi6-AYWXvTBHm4bjyPjs7Vd8pZGH6SRpkNtoIAiw4"})");
    EXPECT_TRUE(sub);
    EXPECT_TRUE(SavePairing(dir.Path(), {true, {{"pixel", phone, 1, false, *sub}}}));
    pusher = std::make_shared<Pusher>(
        io.get_executor(), dir.Path(),
        [this](const std::string& u, const std::string& b, const std::string& body) {
          return svc.Post(u, b, body);
        },
        [this](const std::string& line) { logged.push_back(line); });
    pusher->OnStop([this] {
      std::lock_guard lk(svc.mu);
      svc.cancelled = true;
      svc.cv.notify_all();
    });
    pusher->Interval = 500ms;
    pusher->SetService("http://svc.test/", "agent-token");
    thread = std::thread([this] { io.run(); });
    OnLoop([&] {
      pusher->Start(ctx, daemon);
      return 0;
    });
  }
  // The sessions are removed while the loop still runs, since OnLoop needs it; after that the loop
  // is stopped and joined before any member goes away.
  ~Rig() {
    pusher->Stop();
    ctx.Cancel();
    OnLoop([&] {
      for (const auto& s : daemon->Sessions()) daemon->RemoveSession(s.ID);
      return 0;
    });
    work.reset();
    io.stop();
    thread.join();
  }
  std::string NewTab(const std::string& name) {
    return OnLoop([&] {
      auto s = daemon->CreateSession({.ID = {}, .Name = name, .Shell = "/bin/sh", .Cwd = "/"});
      EXPECT_TRUE(s) << s.error().Message();
      return s ? (*s)->ID : std::string();
    });
  }
  // Typed as a phone would: the typing clears the tab's attention, the output sets it again.
  void Type(const std::string& id, const std::string& text) {
    OnLoop([&] { return daemon->SessionByID(id)->WriteNow(base::AsBytes(text)); });
  }
  // Reads the pairing file, not the pusher's memory, so it sees what would survive a restart.
  bool Pushed() {
    auto st = LoadPairing(dir.Path());
    return st && !st->Phones.empty() && st->Phones[0].Push.has_value();
  }
};

TEST(Pusher, PostsEachNewAttentionOncePerIntervalAndNeverForATabInView) {
  Rig rig;
  auto a = rig.NewTab("a");
  // The doubled backslash leaves \007 for the shell, whose printf turns it into the bell.
  rig.Type(a, "printf '\\007'\n");
  ASSERT_TRUE(rig.svc.WaitFor(1));
  {
    std::lock_guard lk(rig.svc.mu);
    EXPECT_EQ(rig.svc.urls[0], "http://svc.test/push/send");
    EXPECT_EQ(rig.svc.bearers[0], "agent-token");
    const auto& b = rig.svc.bodies[0];
    EXPECT_EQ(b["endpoint"], "https://push.example/s/1");
    EXPECT_EQ(b["grant"], "g.1");
    EXPECT_EQ(b["topic"], "tab-" + a);
    EXPECT_EQ(b["urgency"], "high");
    auto payload = base::DecodeBase64URL(b.value("payload", ""));
    ASSERT_TRUE(payload);
    // Byte 20 follows 16 bytes of salt and 4 of record size, and holds the length of the sender's
    // key.
    EXPECT_EQ((*payload)[20], 65);  // one record from a fresh P-256 key
  }
  // Two within the interval: one post once it ends.
  auto t0 = std::chrono::steady_clock::now();
  rig.Type(a, "printf '\\033]9;one\\007'\n");
  rig.Type(a, "printf '\\033]9;two\\007'\n");
  ASSERT_TRUE(rig.svc.WaitFor(2));
  // The bound is below the 500 ms interval because part of it may have passed before t0 was taken.
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 200ms);

  // A tab the phone views gets nothing; when the view goes, the next attention posts again.
  auto b = rig.NewTab("b");
  auto view = rig.OnLoop([&] { return rig.pusher->Viewing(rig.phone); });
  rig.OnLoop([&] {
    auto f = MakeSessionIDField(b);
    view->Tab.assign(f.begin(), f.end());
    return 0;
  });
  rig.Type(b, "printf '\\007'\n");
  // Silence cannot be waited for, so c rings after b: a post for b, or a second one for a, would
  // be expected to take the third place.
  auto c = rig.NewTab("c");
  rig.Type(c, "printf '\\007'\n");
  ASSERT_TRUE(rig.svc.WaitFor(3));
  {
    std::lock_guard lk(rig.svc.mu);
    EXPECT_EQ(rig.svc.bodies[2]["topic"], "tab-" + c);
  }
  rig.OnLoop([&] {
    view.reset();
    return 0;
  });
  rig.Type(b, "printf '\\033]9;now\\007'\n");
  ASSERT_TRUE(rig.svc.WaitFor(4));
  std::lock_guard lk(rig.svc.mu);
  EXPECT_EQ(rig.svc.bodies[3]["topic"], "tab-" + b);
}

TEST(Pusher, ForgetsASubscriptionThatIsGoneAndStopEndsAPostUnderWay) {
  Rig rig;
  rig.svc.status = 410;
  auto a = rig.NewTab("a");
  rig.Type(a, "printf '\\007'\n");
  ASSERT_TRUE(rig.svc.WaitFor(1));
  // WaitFor returns once the post has arrived, but the subscription is dropped only after the 410
  // answer is handled, hence the polling.
  EXPECT_TRUE(testing::WaitUntil([&] { return !rig.Pushed(); }, 20s));
  auto lines = rig.OnLoop([&] { return rig.logged; });
  EXPECT_EQ(lines, (std::vector<std::string>{"push to pixel: the subscription is gone, forgotten"}));

  // Subscribed again; a post that hangs is ended by Stop, which returns.
  auto sub = ReadPushSubscription(
      R"({"endpoint":"https://push.example/s/2","grant":"g","auth":"BTBZMqHH6r4Tts7J_aSIgg",)"
      R"("p256dh":"BCVxsr7N_eNgVRqvHtD0zTZsEc6-VV-JvLexhqUzORcxaOzi6-AYWXvTBHm4bjyPjs7Vd8pZGH6SRpkNtoIAiw4"})");
  ASSERT_TRUE(sub && SetPhonePush(rig.dir.Path(), rig.phone, *sub));
  {
    std::lock_guard lk(rig.svc.mu);
    // The status is still 410, so if the held post ended with its status instead of a
    // cancellation, the new subscription would be forgotten too.
    rig.svc.hold = true;
  }
  auto b = rig.NewTab("b");
  rig.Type(b, "printf '\\007'\n");
  ASSERT_TRUE(rig.svc.WaitFor(2));
  auto stopped = std::async(std::launch::async, [&] { rig.pusher->Stop(); });
  EXPECT_EQ(stopped.wait_for(20s), std::future_status::ready);
  EXPECT_TRUE(rig.Pushed());  // a cancelled post forgets nothing
}

}  // namespace
}  // namespace vorn::relay
