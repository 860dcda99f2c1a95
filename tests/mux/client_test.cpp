#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <atomic>
#include <mutex>
#include <thread>

#include "base/unique_fd.hpp"
#include "mux/client.hpp"
#include "support/support.hpp"

namespace vorn::mux {
namespace {

using namespace std::chrono_literals;
using base::AsBytes;
using base::AsText;

// A daemon reduced to a listening socket: the test plays its side with raw frames.
struct FakeDaemon {
  testing::TempDir dir;
  std::string path = dir / "d.sock";
  base::UniqueFd lsock{::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)};

  FakeDaemon() {
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    std::strcpy(sa.sun_path, path.c_str());
    if (::bind(lsock.Get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(lsock.Get(), 8) != 0)
      std::abort();
  }
  Client Dial() {
    auto c = Client::Dial("unix", path);
    if (!c) std::abort();
    return std::move(*c);
  }
  base::UniqueFd Accept() { return base::UniqueFd(::accept4(lsock.Get(), nullptr, nullptr, SOCK_CLOEXEC)); }
};

Frame readFrame(int fd) {
  base::FdReader r(fd);
  auto f = ReadFrame(r);
  return f ? *f : Frame{0xff, base::ToBytes(f.error().Message())};
}

void send(int fd, std::uint8_t type, std::string_view payload) {
  ASSERT_TRUE(WriteFrame(fd, type, AsBytes(payload)));
}

const std::string welcomeJSON =
    R"({"session":{"id":"abcd2345","name":"work","shell":"/bin/sh","cwd":"/","createdAt":1,"lastActive":2,)"
    R"("cols":80,"rows":24}})";

// Output collected by an attach.
struct Collector {
  std::mutex mu;
  std::string got;
  Client::OutputFn Fn() {
    return [this](base::ByteView data) -> asio::awaitable<base::Result<void>> {
      std::lock_guard lk(mu);
      got.append(AsText(data));
      co_return base::Result<void>{};
    };
  }
  std::string text() {
    std::lock_guard lk(mu);
    return got;
  }
};

// Keystrokes from a pipe that the test writes and closes.
struct PipeInput {
  base::UniqueFd r, w;
  PipeInput() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) std::abort();
    r.Reset(fds[0]);
    w.Reset(fds[1]);
  }
};

TEST(Client, RequestsSendTheirHelloAndHandleEachReply) {
  struct Case {
    const char* name;
    std::function<base::Result<std::string>(Client&)> call;
    std::string wantHello;
    std::uint8_t replyType;
    std::string reply;
    std::string want;  // "ok: <result>" or the error's message
  };
  auto list = [](Client& c) -> base::Result<std::string> {
    auto r = c.List();
    if (!r) return base::Fail(r.error());
    std::string names;
    for (const auto& s : *r) names += s.Name + ";";
    return names;
  };
  auto kill = [](Client& c) -> base::Result<std::string> {
    auto r = c.Kill("work");
    if (!r) return base::Fail(r.error());
    return std::string();
  };
  auto rename = [](Client& c) -> base::Result<std::string> {
    auto r = c.Rename("abcd2345", " new ");
    if (!r) return base::Fail(r.error());
    return r->Session.Name;
  };
  auto attach = [](Client& c) -> base::Result<std::string> {
    auto r = c.PrepareAttach("work", 0, 0);
    if (!r) return base::Fail(r.error());
    return r->Session.ID;
  };
  auto create = [](Client& c) -> base::Result<std::string> {
    auto r = c.Create("", "/bin/sh", "/tmp", 100, 30);
    if (!r) return base::Fail(r.error());
    return r->Session.ID;
  };
  const std::string listHello = R"({"protoVersion":1,"role":"list"})";
  const std::string killHello = R"({"protoVersion":1,"role":"kill","ref":"work"})";
  const std::string renameHello = R"({"protoVersion":1,"role":"rename","ref":"abcd2345","name":" new "})";
  const std::string attachHello = R"({"protoVersion":1,"role":"attach","ref":"work"})";
  const std::string createHello = R"({"protoVersion":1,"role":"create","shell":"/bin/sh","cwd":"/tmp","cols":100,"rows":30})";
  const std::string noSession = R"({"code":"no_session","message":"work"})";
  const Case cases[] = {
      {"list empty", list, listHello, FrameSessionList, "[]", "ok: "},
      {"list two", list, listHello, FrameSessionList, R"([{"name":"a"},{"name":"b"}])", "ok: a;b;"},
      {"list refused", list, listHello, FrameError, R"({"code":"internal","message":"x"})", "daemon error [internal]: x"},
      {"list answered with welcome", list, listHello, FrameWelcome, welcomeJSON, "unexpected frame 2"},
      {"list bad json", list, listHello, FrameSessionList, "[", ""},
      {"kill ended", kill, killHello, FrameEnded, "abcd2345", "ok: "},
      {"kill any other frame", kill, killHello, FrameOutput, "zzz", "ok: "},
      {"kill refused", kill, killHello, FrameError, noSession, "daemon error [no_session]: work"},
      {"kill error not json", kill, killHello, FrameError, "oops", "daemon error: oops"},
      {"rename", rename, renameHello, FrameWelcome, welcomeJSON, "ok: work"},
      {"rename answered with list", rename, renameHello, FrameSessionList, "[]", "unexpected frame 21"},
      {"rename refused", rename, renameHello, FrameError, R"({"code":"name_taken","message":"m"})",
       "daemon error [name_taken]: m"},
      {"attach", attach, attachHello, FrameWelcome, welcomeJSON, "ok: abcd2345"},
      {"attach answered with output", attach, attachHello, FrameOutput, "x", "unexpected frame 10"},
      {"attach refused", attach, attachHello, FrameError, noSession, "daemon error [no_session]: work"},
      {"create", create, createHello, FrameWelcome, welcomeJSON, "ok: abcd2345"},
  };
  FakeDaemon d;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto client = d.Dial();
    auto conn = d.Accept();
    std::thread peer([&] {
      auto hello = readFrame(conn.Get());
      EXPECT_EQ(hello.Type, FrameHello);
      EXPECT_EQ(AsText(hello.Payload), c.wantHello);
      send(conn.Get(), c.replyType, c.reply);
      conn.Reset();
    });
    auto got = c.call(client);
    peer.join();
    if (c.want.empty()) {
      EXPECT_FALSE(got);  // a decoder's words, whatever they are
    } else {
      EXPECT_EQ(got ? "ok: " + *got : got.error().Message(), c.want);
    }
  }
}

TEST(Client, ConnectionFailuresComeBackUnchanged) {
  FakeDaemon d;
  auto client = d.Dial();
  auto conn = d.Accept();
  conn.Reset();  // the daemon closes without a reply
  auto r = client.List();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(base::ErrEOF) || r.error().Errno() == EPIPE) << r.error().Message();

  // A second request on a client whose first was answered fails with the connection's error.
  auto second = d.Dial();
  auto conn2 = d.Accept();
  std::thread peer([&] {
    readFrame(conn2.Get());
    send(conn2.Get(), FrameEnded, "abcd2345");
    conn2.Reset();
  });
  ASSERT_TRUE(second.Kill("work"));
  peer.join();
  EXPECT_FALSE(second.Kill("work"));

  testing::TempDir empty;
  auto missing = Client::Dial("unix", empty / "none.sock");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Errno(), ENOENT);
  EXPECT_FALSE(Client::Dial("pipe", "x"));
}

TEST(Client, ResizeWritesColumnsThenRows) {
  FakeDaemon d;
  auto client = d.Dial();
  auto conn = d.Accept();
  ASSERT_TRUE(client.Resize(80, 24));
  char buf[9];
  ASSERT_EQ(::recv(conn.Get(), buf, sizeof buf, MSG_WAITALL), 9);
  EXPECT_EQ(std::string(buf, 9), std::string("\x12\0\0\0\x04\0\x50\0\x18", 9));
}

// An attached client with its fake daemon, its input pipe and its output.
struct Attached {
  FakeDaemon d;
  Client client = d.Dial();
  base::UniqueFd conn = d.Accept();
  std::shared_ptr<PipeInput> in = std::make_shared<PipeInput>();
  std::shared_ptr<Collector> out = std::make_shared<Collector>();

  Attached() {
    std::thread peer([&] {
      readFrame(conn.Get());
      send(conn.Get(), FrameWelcome, welcomeJSON);
    });
    auto w = client.PrepareAttach("work", 0, 0);
    peer.join();
    if (!w) std::abort();
  }
  base::Result<void> run(const base::Context& ctx) {
    asio::posix::stream_descriptor input(client.Loop(), ::dup(in->r.Get()));
    return client.RunAttach(ctx, input, out->Fn());
  }
};

TEST(ClientAttach, EndsWithTheDaemonsLastWord) {
  struct Case {
    const char* name;
    std::function<void(int)> finish;
    std::string want;  // "" for success
    std::string out = "one two";
  };
  const Case cases[] = {
      {"daemon closes", [](int) {}, ""},
      {"a frame sliced byte by byte, then two in one write",
       [](int fd) {
         std::string f = std::string("\x10\0\0\0\x06", 5) + " three";
         for (char ch : f) base::WriteAll(fd, AsBytes(std::string(1, ch)));
         base::WriteAll(fd, AsBytes(std::string("\x10\0\0\0\x01!\x30\0\0\0\0", 11)));
       },
       "", "one two three!"},
      {"ended frame", [](int fd) { send(fd, FrameEnded, "abcd2345"); }, ""},
      {"error frame", [](int fd) { send(fd, FrameError, R"({"code":"internal","message":"gone"})"); },
       "daemon error [internal]: gone"},
      {"bad frame", [](int fd) { base::WriteAll(fd, AsBytes(std::string("\x10\xff\xff\xff\xff", 5))); },
       "frame payload too large: 4294967295 > 1048576"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Attached a;
    std::thread peer([&] {
      send(a.conn.Get(), FrameOutput, "one ");
      send(a.conn.Get(), FrameSessionList, "[]");  // skipped
      send(a.conn.Get(), 0x55, "?");                // skipped
      send(a.conn.Get(), FrameOutput, "two");
      c.finish(a.conn.Get());
      a.conn.Reset();
    });
    auto r = a.run(base::Context());
    peer.join();
    EXPECT_EQ(r ? "" : r.error().Message(), c.want);
    EXPECT_EQ(a.out->text(), c.out);
  }
}

TEST(ClientAttach, ForwardsInputAndEndsWhenInputEnds) {
  Attached a;
  std::string typed = "echo hi\n";
  typed += std::string(20000, 'x');  // more than one read's worth
  std::thread feeder([&] {
    base::WriteAll(a.in->w.Get(), AsBytes(typed));
    a.in->w.Reset();
  });
  // The daemon keeps the connection open: only the end of input ends the attach.
  auto r = a.run(base::Context());
  feeder.join();
  EXPECT_TRUE(r) << r.error().Message();
  a.client.Close();
  std::string got;
  for (;;) {
    auto f = readFrame(a.conn.Get());
    if (f.Type == 0xff) break;
    EXPECT_EQ(f.Type, FrameInput);
    EXPECT_LE(f.Payload.size(), 8192u);
    got += AsText(f.Payload);
  }
  EXPECT_EQ(got, typed);
}

TEST(ClientAttach, CancellingTheContextReturnsAtOnceWhileBothSidesWait) {
  Attached a;
  base::Context ctx;
  std::thread canceller([&] {
    std::this_thread::sleep_for(50ms);  // let both sides wait for their reads
    ctx.Cancel();
  });
  auto start = std::chrono::steady_clock::now();
  auto r = a.run(ctx);
  canceller.join();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(base::ErrCanceled));
  EXPECT_EQ(r.error().Message(), "context canceled");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  a.client.Close();
}

TEST(ClientAttach, ResizeDuringAnAttachNeverSplitsAnInputFrame) {
  Attached a;
  constexpr int resizes = 500;
  std::thread feeder([&] {
    std::string chunk(3000, 'k');
    for (int i = 0; i < 200; ++i) base::WriteAll(a.in->w.Get(), AsBytes(chunk));
  });
  // Resizes come from the attach's own loop (as a window change does), between its keystrokes.
  asio::co_spawn(
      a.client.Loop(),
      [&]() -> asio::awaitable<void> {
        for (int i = 0; i < resizes; ++i) {
          EXPECT_TRUE(a.client.Resize(static_cast<std::uint16_t>(i), 7));
          co_await asio::post(a.client.Loop(), asio::use_awaitable);
        }
      },
      asio::detached);
  std::size_t inputBytes = 0;
  std::atomic<int> resizeFrames{0};
  std::thread daemon([&] {
    for (;;) {
      auto f = readFrame(a.conn.Get());
      if (f.Type == FrameInput) {
        EXPECT_EQ(AsText(f.Payload).find_first_not_of('k'), std::string::npos);
        inputBytes += f.Payload.size();
      } else if (f.Type == FrameResize) {
        auto sz = DecodeResize(f.Payload);
        ASSERT_TRUE(sz);
        EXPECT_EQ(sz->first, resizeFrames);
        ++resizeFrames;
      } else {
        EXPECT_EQ(f.Type, 0xff) << "stray frame";
        break;
      }
    }
  });
  // Input ends once every keystroke and resize is in: the last ones queued still go out.
  std::thread closer([&] {
    feeder.join();
    EXPECT_TRUE(testing::WaitUntil([&] { return resizeFrames.load() == resizes; }));
    a.in->w.Reset();
  });
  auto r = a.run(base::Context());
  closer.join();
  a.client.Close();
  daemon.join();
  EXPECT_TRUE(r);
  EXPECT_EQ(inputBytes, 600000u);
  EXPECT_EQ(resizeFrames, resizes);
}

}  // namespace
}  // namespace vorn::mux
