#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <filesystem>
#include <future>
#include <mutex>
#include <optional>
#include <thread>

#include <fmt/format.h>

#include "base/quote.hpp"
#include "base/unique_fd.hpp"
#include "mux/client.hpp"
#include "mux/daemon.hpp"
#include "support/support.hpp"

namespace vorn::mux {
namespace {

using namespace std::chrono_literals;
using base::AsBytes;
using base::AsText;

// A real daemon on its own loop thread, serving a socket in a temporary directory. Sessions run /bin/sh.
struct TestDaemon {
  testing::TempDir dir;
  std::string path = dir / "vorn.sock";
  asio::io_context io;
  std::shared_ptr<Daemon> d;
  base::Context ctx;
  std::promise<base::Result<void>> servedPromise;
  std::future<base::Result<void>> served = servedPromise.get_future();
  std::thread loop;

  TestDaemon() {
    d = NewDaemon(Daemon::Listener(io, asio::local::stream_protocol::endpoint(path)));
    asio::co_spawn(
        io, [this]() -> asio::awaitable<void> { servedPromise.set_value(co_await d->Serve(ctx)); }, asio::detached);
    loop = std::thread([this] {
      auto work = asio::make_work_guard(io);
      io.run();
    });
  }
  ~TestDaemon() {
    ctx.Cancel();
    OnLoop([this] {
      for (const auto& s : d->Sessions()) d->RemoveSession(s.ID);
      return 0;
    });
    io.stop();
    loop.join();
  }

  // Runs f on the daemon's loop thread and returns its result.
  template <class F>
  auto OnLoop(F f) -> decltype(f()) {
    std::packaged_task<decltype(f())()> task(std::move(f));
    auto fut = task.get_future();
    asio::post(io, [&task] { task(); });
    return fut.get();
  }
  std::shared_ptr<Session> Create(const std::string& name) {
    return OnLoop([&] {
      SessionConfig cfg;
      cfg.Name = name;
      cfg.Shell = "/bin/sh";
      cfg.Cwd = "/tmp";
      auto s = d->CreateSession(cfg);
      if (!s) ADD_FAILURE() << s.error().Message();
      return s ? *s : nullptr;
    });
  }
  std::vector<SessionInfo> Sessions() {
    return OnLoop([this] { return d->Sessions(); });
  }
  Client Dial() {
    auto c = Client::Dial("unix", path);
    if (!c) ADD_FAILURE() << c.error().Message();
    return std::move(*c);
  }
};

base::UniqueFd rawDial(const std::string& path) {
  base::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  std::strcpy(sa.sun_path, path.c_str());
  if (::connect(fd.Get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) ADD_FAILURE() << "connect";
  timeval tv{10, 0};  // a test waits for the daemon, never forever
  ::setsockopt(fd.Get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  return fd;
}

base::Result<Frame> readFrame(int fd) {
  base::FdReader r(fd);
  return ReadFrame(r);
}

// Sends one frame on a new connection and returns the one reply; the daemon must close afterwards.
Frame ask(const std::string& path, std::uint8_t type, const std::string& payload) {
  auto fd = rawDial(path);
  EXPECT_TRUE(WriteFrame(fd.Get(), type, AsBytes(payload)));
  auto f = readFrame(fd.Get());
  if (!f) {
    ADD_FAILURE() << "no reply: " << f.error().Message();
    return {};
  }
  auto next = readFrame(fd.Get());
  EXPECT_TRUE(!next && next.error().Is(base::ErrEOF)) << "connection left open after the reply";
  return *f;
}

std::string hello(const std::string& fields) { return R"({"protoVersion":1,)" + fields + "}"; }

// A connection attached to ref by hand, past its welcome frame.
base::UniqueFd rawAttach(const std::string& path, const std::string& ref) {
  auto fd = rawDial(path);
  EXPECT_TRUE(WriteFrame(fd.Get(), FrameHello, AsBytes(hello(R"("role":"attach","ref":")" + ref + R"(")"))));
  EXPECT_TRUE(readFrame(fd.Get()));
  return fd;
}

// The session's output on fd, read until marker shows (or the connection fails, which is reported).
std::string outputUntil(int fd, const std::string& marker) {
  std::string out;
  while (out.find(marker) == std::string::npos) {
    auto o = readFrame(fd);
    if (!o) {
      ADD_FAILURE() << o.error().Message() << " after " << out.size() << " bytes: " << out.substr(0, 400);
      break;
    }
    if (o->Type == FrameOutput) out += AsText(o->Payload);
  }
  return out;
}

// Output of an attach, readable while it runs.
struct Screen {
  std::mutex mu;
  std::string text;
  Client::OutputFn Fn() {
    return [this](base::ByteView data) -> asio::awaitable<base::Result<void>> {
      std::lock_guard lk(mu);
      text.append(AsText(data));
      co_return base::Result<void>{};
    };
  }
  bool Shows(const std::string& s) {
    std::lock_guard lk(mu);
    return text.find(s) != std::string::npos;
  }
};

// Keystrokes from a pipe the test writes to.
struct Keys {
  base::UniqueFd r, w;
  Keys() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) std::abort();
    r.Reset(fds[0]);
    w.Reset(fds[1]);
  }
  void Type(const std::string& s) { base::WriteAll(w.Get(), AsBytes(s)); }
};

// An attach running on a thread of its own.
struct Attach {
  Client client;
  std::shared_ptr<Keys> keys = std::make_shared<Keys>();
  std::shared_ptr<Screen> screen = std::make_shared<Screen>();
  base::Context ctx;
  std::future<base::Result<void>> result;
  Welcome welcome;

  Attach(TestDaemon& td, const std::string& ref, std::uint16_t cols = 0, std::uint16_t rows = 0)
      : client(td.Dial()) {
    auto w = client.PrepareAttach(ref, cols, rows);
    if (!w) {
      ADD_FAILURE() << w.error().Message();
      return;
    }
    welcome = *w;
    result = std::async(std::launch::async, [this] {
      asio::posix::stream_descriptor in(client.Loop(), ::dup(keys->r.Get()));
      return client.RunAttach(ctx, in, screen->Fn());
    });
  }
  ~Attach() {
    ctx.Cancel();
    if (result.valid()) result.wait();
    client.Close();
  }
  bool EndsWithin(std::chrono::milliseconds d) { return result.wait_for(d) == std::future_status::ready; }
};

TEST(Server, RefusesEveryBadRequestWithItsErrorFrame) {
  TestDaemon td;
  auto a = td.Create("a");
  td.Create("b");
  ASSERT_TRUE(a);
  struct Case {
    const char* name;
    std::uint8_t type;
    std::string payload;
    std::string code, message;  // message "*" means any
  };
  const Case cases[] = {
      {"first frame not hello", FrameInput, "ls\n", "expected_hello", "first frame must be hello"},
      {"hello not json", FrameHello, "{", "bad_hello", "*"},
      {"version too big for its field", FrameHello, R"({"protoVersion":65536})", "bad_hello", "*"},
      {"other version", FrameHello, R"({"protoVersion":2,"role":"list"})", "proto_mismatch", "daemon=1 client=2"},
      {"no version", FrameHello, R"({"role":"list"})", "proto_mismatch", "daemon=1 client=0"},
      {"role case", FrameHello, hello(R"("role":"LIST")"), "bad_role", "LIST"},
      {"kill without ref", FrameHello, hello(R"("role":"kill")"), "no_session", ""},
      {"kill unknown", FrameHello, hello(R"("role":"kill","ref":"ghost")"), "no_session", "ghost"},
      {"attach without ref", FrameHello, hello(R"("role":"attach")"), "missing_ref",
       "attach requires session id or name"},
      {"attach unknown", FrameHello, hello(R"("role":"attach","ref":"ghost")"), "no_session", "ghost"},
      {"rename without ref", FrameHello, hello(R"("role":"rename","name":"x")"), "missing_ref",
       "rename requires session id or name"},
      {"rename unknown", FrameHello, hello(R"("role":"rename","ref":"ghost","name":"x")"), "no_session",
       "session not found"},
      {"rename to a taken name", FrameHello, hello(R"("role":"rename","ref":"a","name":"b")"), "name_taken",
       R"(name already in use: "b")"},
      {"rename to blanks", FrameHello, hello(R"("role":"rename","ref":"a","name":"  ")"), "internal", "*"},
      {"create without shell", FrameHello, hello(R"("role":"create","name":"c")"), "missing_shell",
       "create requires shell"},
      {"create with a taken name", FrameHello, hello(R"("role":"create","name":" b ","shell":"/bin/sh")"),
       "name_taken", R"(name already in use: "b")"},
      {"create with a missing shell", FrameHello, hello(R"("role":"create","shell":"/nonexistent/sh")"),
       "internal", "*"},
      // The system would run what comes before a NUL; the rest would show in the list.
      {"create with a NUL in the shell", FrameHello, hello(R"("role":"create","shell":"/bin/sh\u0000junk")"),
       "internal", R"(start /bin/sh\x00junk: path contains a NUL byte)"},
      {"create with a NUL in the directory", FrameHello,
       hello(R"("role":"create","shell":"/bin/sh","cwd":"/tmp\u0000x")"), "internal",
       R"(chdir /tmp\x00x: path contains a NUL byte)"},
      {"create with a control in the name", FrameHello,
       hello(R"("role":"create","name":"\u001b]0;x\u0007","shell":"/bin/sh")"), "internal",
       "session name must not contain control characters"},
      {"rename to a C1 control", FrameHello, hello(R"("role":"rename","ref":"a","name":"x\u009by")"),
       "internal", "session name must not contain control characters"},
      // What the daemon echoes back is shown escaped by the client.
      {"kill with escapes", FrameHello, hello(R"("role":"kill","ref":"\u001b]0;PWNED\u0007\n")"),
       "no_session", R"(\x1b]0;PWNED\a\n)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto f = ask(td.path, c.type, c.payload);
    ASSERT_EQ(f.Type, FrameError);
    auto err = decodeError(f.Type, f.Payload).Message();
    if (c.message == "*") {
      EXPECT_EQ(err.rfind("daemon error [" + c.code + "]: ", 0), 0u) << err;
    } else {
      EXPECT_EQ(err, "daemon error [" + c.code + "]: " + c.message);
    }
  }
  EXPECT_EQ(td.Sessions().size(), 2u);  // no failed create left a session behind
}

TEST(Server, ListsKillsAndRenamesByNameOrId) {
  TestDaemon td;
  auto empty = ask(td.path, FrameHello, hello(R"("role":"list")"));
  EXPECT_EQ(empty.Type, FrameSessionList);
  EXPECT_EQ(AsText(empty.Payload), "[]");

  auto before = std::chrono::system_clock::now();
  auto s1 = td.Create("");
  auto s2 = td.Create("");
  ASSERT_TRUE(s1 && s2);
  auto list = td.Dial().List();
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 2u);
  std::set<std::string> names;
  for (const auto& s : *list) {
    names.insert(s.Name);
    EXPECT_EQ(s.ID.size(), 8u);
    EXPECT_EQ(s.Shell, "/bin/sh");
    EXPECT_EQ(s.Cwd, "/tmp");
    EXPECT_EQ(s.Cols, 80);
    EXPECT_EQ(s.Rows, 24);
    EXPECT_NEAR(s.CreatedAt, std::chrono::system_clock::to_time_t(before), 5);
  }
  EXPECT_EQ(names, (std::set<std::string>{"morrow-1", "morrow-2"}));

  // Rename by id given only as "sessionId"; the stored name is trimmed.
  auto f = ask(td.path, FrameHello, hello(R"("role":"rename","sessionId":")" + s1->ID + R"(","name":"  work  ")"));
  ASSERT_EQ(f.Type, FrameWelcome);
  auto w = DecodeWelcome(f.Payload);
  ASSERT_TRUE(w);
  EXPECT_EQ(w->Session.Name, "work");
  EXPECT_EQ(w->Session.ID, s1->ID);
  EXPECT_EQ(td.Dial().Rename("work", "job")->Session.Name, "job");

  // Kill by name, then by id through "sessionId": the ended frame carries the id.
  f = ask(td.path, FrameHello, hello(R"("role":"kill","ref":"job")"));
  EXPECT_EQ(f.Type, FrameEnded);
  EXPECT_EQ(AsText(f.Payload), s1->ID);
  f = ask(td.path, FrameHello, hello(R"("role":"kill","sessionId":")" + s2->ID + R"(")"));
  EXPECT_EQ(f.Type, FrameEnded);
  EXPECT_EQ(AsText(f.Payload), s2->ID);
  EXPECT_TRUE(td.Sessions().empty());
  EXPECT_TRUE(s1->Closed() && s2->Closed());
}

TEST(Server, ASessionIdAloneNamesOnlyTheTabWithThatId) {
  TestDaemon td;
  auto alpha = td.Create("alpha");
  ASSERT_TRUE(alpha);
  auto lookalike = td.Create(alpha->ID);  // named like alpha's id
  ASSERT_TRUE(lookalike);
  const std::string byID = R"("sessionId":")" + alpha->ID + R"(")";

  auto attached = rawDial(td.path);
  ASSERT_TRUE(WriteFrame(attached.Get(), FrameHello, AsBytes(hello(R"("role":"attach",)" + byID))));
  auto w = readFrame(attached.Get());
  ASSERT_TRUE(w && w->Type == FrameWelcome);
  EXPECT_EQ(DecodeWelcome(w->Payload)->Session.ID, alpha->ID);
  auto f = ask(td.path, FrameHello, hello(R"("role":"rename","name":"beta",)" + byID));
  ASSERT_EQ(f.Type, FrameWelcome);
  EXPECT_EQ(DecodeWelcome(f.Payload)->Session.ID, alpha->ID);
  EXPECT_EQ(lookalike->Name(), alpha->ID);

  ASSERT_TRUE(td.Dial().KillByID(alpha->ID));
  EXPECT_TRUE(alpha->Closed());
  EXPECT_FALSE(lookalike->Closed());
  // A reference still resolves by name first.
  ASSERT_TRUE(td.Dial().Kill(alpha->ID));
  EXPECT_TRUE(lookalike->Closed());
  auto gone = td.Dial().KillByID(lookalike->ID);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().Message(), "daemon error [no_session]: " + lookalike->ID);
}

TEST(Server, CreateAttachesAndIgnoresAnOfferedId) {
  TestDaemon td;
  auto fd = rawDial(td.path);
  ASSERT_TRUE(WriteFrame(fd.Get(), FrameHello,
                         AsBytes(hello(R"("role":"create","sessionId":"zzzzzzzz","name":" new ",)"
                                       R"("shell":"/bin/sh","cwd":"/","cols":100,"rows":30)"))));
  auto f = readFrame(fd.Get());
  ASSERT_TRUE(f && f->Type == FrameWelcome);
  auto w = DecodeWelcome(f->Payload).value();
  EXPECT_NE(w.Session.ID, "zzzzzzzz");
  EXPECT_EQ(w.Session.Name, "new");
  EXPECT_EQ(w.Session.Cwd, "/");
  EXPECT_EQ(w.Session.Cols, 100);
  EXPECT_EQ(w.Session.Rows, 30);
  ASSERT_TRUE(WriteFrame(fd.Get(), FrameInput, AsBytes("stty size\n")));
  outputUntil(fd.Get(), "30 100");
}

TEST(Server, AttachResizesOnlyWithBothDimensions) {
  TestDaemon td;
  auto s = td.Create("work");
  ASSERT_TRUE(s);
  {
    Attach a(td, "work", 120, 0);
    EXPECT_EQ(a.welcome.Session.Cols, 80);
    EXPECT_EQ(a.welcome.Session.Rows, 24);
  }
  {
    Attach a(td, s->ID, 120, 40);  // by id
    EXPECT_EQ(a.welcome.Session.Cols, 120);
    EXPECT_EQ(a.welcome.Session.Rows, 40);
  }
  auto fd = rawDial(td.path);
  ASSERT_TRUE(WriteFrame(fd.Get(), FrameHello, AsBytes(hello(R"("role":"attach","sessionId":")" + s->ID + R"(")"))));
  auto f = readFrame(fd.Get());
  ASSERT_TRUE(f && f->Type == FrameWelcome);
  EXPECT_EQ(DecodeWelcome(f->Payload)->Session.Cols, 120);
}

// One device sizes a tab at a time: the latest to attach, type or take the size. Each step is checked by
// the size the shell itself reads, with a command written by nobody (so it takes nothing).
TEST(Server, ATabHasTheSizeOfItsLatestDeviceAndPassesItOnWhenThatOneLeaves) {
  TestDaemon td;
  auto s = td.Create("work");
  ASSERT_TRUE(s);
  using Size = std::pair<std::uint16_t, std::uint16_t>;
  auto shellSees = [&](Size want) {
    if (!testing::WaitUntil([&] { return td.OnLoop([&] { return s->Size(); }) == want; })) return false;
    const auto from = td.OnLoop([&] { return s->OutputEnd(); });
    td.OnLoop([&] { return s->WriteNow(AsBytes("echo \"<$(stty size)>\"\n")); });
    const std::string marker = fmt::format("<{} {}>", want.second, want.first);
    return testing::WaitUntil([&] {
      return AsText(td.OnLoop([&] { return s->OutputSince(from, 1 << 20); })).find(marker) != std::string::npos;
    });
  };
  auto local = rawDial(td.path);
  ASSERT_TRUE(WriteFrame(local.Get(), FrameHello,
                         AsBytes(hello(R"("role":"attach","ref":"work","cols":100,"rows":30)"))));
  ASSERT_TRUE(readFrame(local.Get()));
  EXPECT_TRUE(shellSees({100, 30})) << "a local attach takes the size";
  const auto phoneA = td.OnLoop([&] { return s->Join(DeviceKind::Phone); });
  td.OnLoop([&] { return s->ReportSize(phoneA, 90, 40), 0; });
  EXPECT_TRUE(shellSees({100, 30})) << "a phone that only opens the tab";
  td.OnLoop([&] { return s->TypedBy(phoneA), 0; });
  EXPECT_TRUE(shellSees({90, 40})) << "phone A typed";
  ASSERT_TRUE(WriteFrame(local.Get(), FrameResize, EncodeResize(120, 35)));
  ASSERT_TRUE(WriteFrame(local.Get(), FrameResize, EncodeResize(0, 0)));
  EXPECT_TRUE(shellSees({90, 40})) << "the terminal resized, but phone A sizes the tab";
  ASSERT_TRUE(WriteFrame(local.Get(), FrameInput, AsBytes(":\n")));
  EXPECT_TRUE(shellSees({120, 35})) << "the terminal typed: its own latest size";
  ASSERT_TRUE(WriteFrame(local.Get(), FrameResize, EncodeResize(110, 33)));
  EXPECT_TRUE(shellSees({110, 33})) << "the owner's resize applies";
  const auto phoneB = td.OnLoop([&] { return s->Join(DeviceKind::Phone); });
  td.OnLoop([&] { return s->ReportSize(phoneB, 60, 20), s->TakeSize(phoneB), 0; });
  EXPECT_TRUE(shellSees({60, 20})) << "phone B took the size";
  EXPECT_EQ(td.OnLoop([&] { return s->Info().SizedBy; }), "phone");
  td.OnLoop([&] { return s->Leave(phoneB), 0; });
  EXPECT_TRUE(shellSees({110, 33})) << "phone B left: the terminal first";
  EXPECT_EQ(td.OnLoop([&] { return s->Info().SizedBy; }), "terminal");
  local.Reset();
  EXPECT_TRUE(shellSees({90, 40})) << "the terminal detached: phone A, which said its size";
  td.OnLoop([&] { return s->Leave(phoneA), 0; });
  EXPECT_TRUE(shellSees({90, 40})) << "nobody left: the size stays";
  EXPECT_EQ(td.OnLoop([&] { return s->Info().SizedBy; }), "");
}

TEST(Server, AttachIgnoresStrayFramesMalformedResizesAndEmptySizes) {
  TestDaemon td;
  auto s = td.Create("work");
  ASSERT_TRUE(s);
  auto fd = rawAttach(td.path, "work");
  ASSERT_TRUE(WriteFrame(fd.Get(), FrameSessionList, AsBytes("[]")));  // ignored
  ASSERT_TRUE(WriteFrame(fd.Get(), FrameResize, EncodeResize(33, 11)));
  ASSERT_TRUE(WriteFrame(fd.Get(), FrameInput, AsBytes("stty size\n")));
  outputUntil(fd.Get(), "11 33");
  // None of these changes the size, and none ends the attach.
  const base::Bytes bad[] = {{0, 1}, {0, 1, 0}, {0, 50, 0, 20, 0}, EncodeResize(0, 0), EncodeResize(0, 20),
                             EncodeResize(50, 0)};
  for (const auto& payload : bad) ASSERT_TRUE(WriteFrame(fd.Get(), FrameResize, payload));
  // A large unknown frame is skipped without being held.
  ASSERT_TRUE(WriteFrame(fd.Get(), 0x55, base::Bytes(MaxFramePayload, 'z')));
  ASSERT_TRUE(WriteFrame(fd.Get(), FrameInput, AsBytes("stty size; echo st$((1+1))ill\n")));
  auto out = outputUntil(fd.Get(), "st2ill");
  EXPECT_NE(out.find("11 33"), std::string::npos) << out;
  EXPECT_EQ(s->Size(), (std::pair<std::uint16_t, std::uint16_t>{33, 11}));
}

TEST(Server, AttachTakesInputFramesHoweverTheSocketSlicesThem) {
  TestDaemon td;
  ASSERT_TRUE(td.Create("work"));
  auto fd = rawAttach(td.path, "work");
  auto frame = [](const std::string& input) {
    auto head = FrameHeader(FrameInput, input.size());
    return std::string(head.begin(), head.end()) + input;
  };
  // Two frames in one write; one frame a byte at a time; one frame larger than a read and than the
  // terminal's input queue, so it reaches the shell in parts.
  std::string two = frame("echo A-$((1+1))\n") + frame("echo B-$((2+1))\n");
  ASSERT_TRUE(base::WriteAll(fd.Get(), AsBytes(two)));
  for (char c : frame("echo C-$((3+1))\n")) {
    ASSERT_TRUE(base::WriteAll(fd.Get(), AsBytes(std::string(1, c))));
    std::this_thread::sleep_for(1ms);
  }
  // Its lines print "<n>" only when the shell runs them (the terminal's echo shows "<$((n+0))>").
  std::string big;
  int lines = 0;
  while (big.size() < 20000) big += "echo \"<$((" + std::to_string(lines++) + "+0))>\"\n";
  ASSERT_TRUE(base::WriteAll(fd.Get(), AsBytes(frame(big + "echo D-$((4+1))\n"))));
  auto out = outputUntil(fd.Get(), "D-5");
  auto a = out.find("A-2"), b = out.find("B-3"), c = out.find("C-4"), d = out.find("D-5");
  ASSERT_NE(c, std::string::npos) << out.substr(0, 400);
  EXPECT_LT(a, b);
  EXPECT_LT(b, c);
  EXPECT_LT(c, d);
  // Every line of the big frame ran once and in order, whichever part of it went in first.
  std::size_t at = 0;
  for (int i = 0; i < lines; ++i) {
    auto tag = "<" + std::to_string(i) + ">";
    auto found = out.find(tag, at);
    ASSERT_NE(found, std::string::npos) << tag << " never ran, or ran out of order";
    EXPECT_EQ(out.find(tag, found + 1), std::string::npos) << tag << " ran twice";
    at = found;
  }
}

TEST(Server, ManyClientsFeedingAShellThatDoesNotReadStayBoundedAndLoseNothing) {
  TestDaemon td;
  testing::TempDir work;
  // A shell that reads nothing until told to, then keeps every byte.
  const std::string shell = work / "slow.sh";
  testing::WriteFile(shell, "#!/bin/sh\nstty raw -echo\necho RE\"\"ADY\nwhile [ ! -e " + work.Path() +
                                "/go ]; do sleep 0.05; done\nexec cat > " + work.Path() + "/out\n");
  ASSERT_EQ(::chmod(shell.c_str(), 0755), 0);
  auto s = td.OnLoop([&] {
    SessionConfig cfg;
    cfg.Name = "slow";
    cfg.Shell = shell;
    auto r = td.d->CreateSession(cfg);
    return r ? *r : nullptr;
  });
  ASSERT_TRUE(s);
  outputUntil(rawAttach(td.path, "slow").Get(), "READY");

  // Each client attaches and sends one frame of the largest size, of its own letter.
  constexpr int clients = 12;
  std::vector<std::thread> senders;
  std::atomic<int> sent{0};
  for (int i = 0; i < clients; ++i)
    senders.emplace_back([&, i] {
      auto fd = rawAttach(td.path, "slow");
      timeval tv{60, 0};  // paced, never stuck
      ::setsockopt(fd.Get(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
      if (WriteFrame(fd.Get(), FrameInput, base::Bytes(MaxFramePayload, static_cast<std::uint8_t>('a' + i))))
        ++sent;
    });
  // The queue fills up to its bound, and stays there while the shell reads nothing.
  std::size_t most = 0;
  auto queued = [&] { return td.OnLoop([&] { return s->QueuedInput(); }); };
  EXPECT_TRUE(testing::WaitUntil([&] { return queued() >= MaxQueuedInput; }));
  for (int i = 0; i < 20; ++i) {
    most = std::max(most, queued());
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_LE(most, MaxQueuedInput + 4096) << "input piled up past the bound of the tab";
  EXPECT_LE(sent.load(), 1) << "senders went unpaced";  // the first may fit the queue and the terminal

  // Once the shell reads, every sender finishes and every byte arrives, once.
  testing::WriteFile(work / "go", "");
  for (auto& t : senders) t.join();
  EXPECT_EQ(sent.load(), clients);
  const std::size_t total = clients * MaxFramePayload;
  EXPECT_TRUE(testing::WaitUntil(
      [&] {
        std::error_code ec;
        auto n = std::filesystem::file_size(work / "out", ec);
        return !ec && n >= total;
      },
      30s));
  auto got = testing::ReadFile(work / "out");
  ASSERT_EQ(got.size(), total);
  for (int i = 0; i < clients; ++i)
    EXPECT_EQ(static_cast<std::size_t>(std::count(got.begin(), got.end(), 'a' + i)), MaxFramePayload) << i;
}

TEST(Server, AttachedClientEchoesAndASecondAttachGetsTheScrollbackFirst) {
  TestDaemon td;
  ASSERT_TRUE(td.Create("work"));
  {
    Attach a(td, "work");
    a.keys->Type("echo one-$((40+2))\n");
    EXPECT_TRUE(testing::WaitUntil([&] { return a.screen->Shows("one-42"); }));
    EXPECT_TRUE(a.screen->Shows("echo one-$((40+2))"));  // the terminal's echo of what was typed
  }
  Attach b(td, "work");
  EXPECT_TRUE(testing::WaitUntil([&] { return b.screen->Shows("one-42"); }));
}

TEST(Server, AttachEndsAtOnceWhenTheSessionEnds) {
  TestDaemon td;
  ASSERT_TRUE(td.Create("work"));
  Attach a(td, "work");
  a.keys->Type("echo bye-$((1+1)); exit\n");  // the input pipe stays open: only the session's end can end this
  ASSERT_TRUE(a.EndsWithin(10s));
  auto r = a.result.get();
  EXPECT_TRUE(r) << r.error().Message();
  EXPECT_TRUE(a.screen->Shows("bye-2"));  // queued output arrives before the close
  EXPECT_TRUE(testing::WaitUntil([&] { return td.Sessions().empty(); }));
}

TEST(Server, AttachEndsWithTheInputOrTheContext) {
  TestDaemon td;
  ASSERT_TRUE(td.Create("work"));
  {
    Attach a(td, "work");
    a.keys->w.Reset();
    ASSERT_TRUE(a.EndsWithin(10s));
    EXPECT_TRUE(a.result.get());
  }
  {
    Attach a(td, "work");
    a.ctx.Cancel();
    ASSERT_TRUE(a.EndsWithin(10s));
    EXPECT_EQ(a.result.get().error().Message(), "context canceled");
  }
  EXPECT_EQ(td.Sessions().size(), 1u);
}

TEST(Server, StoppingServesNoMoreAndEndsAttachesAsADaemonClose) {
  TestDaemon td;
  ASSERT_TRUE(td.Create("work"));
  Attach a(td, "work");
  td.ctx.Cancel();
  ASSERT_EQ(td.served.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(td.served.get());
  ASSERT_TRUE(a.EndsWithin(10s));
  EXPECT_TRUE(a.result.get());  // the daemon closing is a normal end for the client
  EXPECT_FALSE(Client::Dial("unix", td.path));
}

TEST(Server, AClientThatSendsNothingOrGarbageAffectsNobody) {
  TestDaemon td;
  ASSERT_TRUE(td.Create("work"));
  rawDial(td.path);  // connects and closes at once
  {
    auto fd = rawDial(td.path);
    base::WriteAll(fd.Get(), AsBytes(std::string("\x01\xff\xff\xff\xff", 5)));
    auto f = readFrame(fd.Get());
    EXPECT_TRUE(!f && f.error().Is(base::ErrEOF));  // closed without a reply
  }
  auto list = td.Dial().List();
  ASSERT_TRUE(list);
  EXPECT_EQ(list->size(), 1u);
}

TEST(Server, HundredClientsListAtOnce) {
  TestDaemon td;
  ASSERT_TRUE(td.Create("work"));
  std::atomic<int> ok{0};
  std::vector<std::thread> clients;
  for (int i = 0; i < 100; ++i)
    clients.emplace_back([&] {
      auto c = Client::Dial("unix", td.path);
      if (!c) return;
      auto l = c->List();
      if (l && l->size() == 1 && (*l)[0].Name == "work") ++ok;
    });
  for (auto& t : clients) t.join();
  EXPECT_EQ(ok.load(), 100);
}

TEST(Server, OutputArrivesWholeAndInOrderToAClientThatFallsBehindAndCatchesUp) {
  TestDaemon td;
  ASSERT_TRUE(td.Create("work"));
  auto fd = rawAttach(td.path, "work");
  // Bursts of numbered lines, a little more than the reader takes between them: the socket fills up and
  // stays nearly full, so frames go out whole, in parts and from the queue, in turns.
  const int bursts = 20, perBurst = 1500;
  std::string pad(80, 'x');
  std::string script = "i=0; while [ $i -lt " + std::to_string(bursts) + " ]; do seq -f '%07g-" + pad +
                       "' $((i*" + std::to_string(perBurst) + "+1)) $((i*" + std::to_string(perBurst) + "+" +
                       std::to_string(perBurst) + ")) | cat; sleep 0.02; i=$((i+1)); done; echo END-$((1+1))\n";
  ASSERT_TRUE(WriteFrame(fd.Get(), FrameInput, AsBytes(script)));
  std::string out;
  std::size_t sinceNap = 0;
  while (out.find("END-2") == std::string::npos) {
    if (sinceNap == 0) std::this_thread::sleep_for(200ms);
    auto f = readFrame(fd.Get());
    ASSERT_TRUE(f) << f.error().Message() << " after " << out.size() << " bytes";
    ASSERT_EQ(f->Type, FrameOutput);
    out += AsText(f->Payload);
    if ((sinceNap += f->Payload.size()) > 384 * 1024) sinceNap = 0;
  }
  int expect = 1;
  for (std::size_t at = out.find("-" + pad); at != std::string::npos; at = out.find("-" + pad, at + 1)) {
    if (at < 7) continue;
    auto num = out.substr(at - 7, 7);
    if (num.find_first_not_of("0123456789") != std::string::npos) continue;  // the typed command line
    ASSERT_EQ(std::stoi(num), expect) << "line out of order or lost";
    ++expect;
  }
  EXPECT_EQ(expect, bursts * perBurst + 1);
}

TEST(Server, AStalledClientDoesNotSlowAnotherSession) {
  TestDaemon td;
  ASSERT_TRUE(td.Create("noisy"));
  ASSERT_TRUE(td.Create("quiet"));
  // Attach to the noisy session and never read.
  auto stalled = rawDial(td.path);
  ASSERT_TRUE(WriteFrame(stalled.Get(), FrameHello, AsBytes(hello(R"("role":"attach","ref":"noisy")"))));
  ASSERT_TRUE(WriteFrame(stalled.Get(), FrameInput, AsBytes("while :; do echo xxxxxxxxxxxxxxxxxxxxxxxx; done\n")));

  Attach a(td, "quiet");
  for (int i = 0; i < 5; ++i) {
    std::string mark = "mark-" + std::to_string(i * 11);
    a.keys->Type("echo mark-$((" + std::to_string(i) + "*11))\n");
    EXPECT_TRUE(testing::WaitUntil([&] { return a.screen->Shows(mark); }, 10s)) << mark;
  }
  // The daemon gives up on the stalled client: it is closed, not left hanging. Nothing is read here, which
  // would unstall it.
  bool closed = testing::WaitUntil(
      [&] {
        pollfd p{stalled.Get(), POLLRDHUP, 0};
        return ::poll(&p, 1, 0) == 1 && (p.revents & (POLLRDHUP | POLLHUP));
      },
      30s);
  EXPECT_TRUE(closed);
}

// A terminal for a client to pass: a PTY whose master plays the user's screen and keyboard.
struct PassedTerminal {
  base::UniqueFd master, slave;
  std::string name;
  PassedTerminal() {
    int m = -1, s = -1;
    char path[64] = {};
    if (::openpty(&m, &s, path, nullptr, nullptr) != 0) std::abort();
    master.Reset(m);
    slave.Reset(s);
    name = path;
    ::fcntl(m, F_SETFL, ::fcntl(m, F_GETFL) | O_NONBLOCK);
  }
  // Our own open files of the terminal, as the front end passes them.
  void OfferTo(Client& c) {
    c.OfferTerminal(base::UniqueFd(::open(name.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC)),
                    base::UniqueFd(::open(name.c_str(), O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC)));
  }
  void Type(const std::string& s) { base::WriteAll(master.Get(), AsBytes(s)); }
  // What reached the screen so far.
  std::string& Screen() {
    char buf[4096];
    for (ssize_t n; (n = ::read(master.Get(), buf, sizeof buf)) > 0;) screen.append(buf, static_cast<std::size_t>(n));
    return screen;
  }
  bool Shows(const std::string& text) { return Screen().find(text) != std::string::npos; }
  // Descriptors of this process (the daemon runs in it) open on the terminal, ours included.
  int OpenHere() const {
    int n = 0;
    for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
      std::error_code ec;
      if (std::filesystem::read_symlink(e.path(), ec) == name) ++n;
    }
    return n;
  }
  std::string screen;
};

// A Hold running on a thread of its own, with the restore bytes the daemon last sent.
struct Held {
  Client& client;
  std::mutex mu;
  std::string restore;
  std::future<base::Result<void>> result;
  explicit Held(Client& c) : client(c) {
    result = std::async(std::launch::async, [this] {
      std::optional<base::Result<void>> r;
      asio::co_spawn(
          client.Loop(),
          [this, &r]() -> asio::awaitable<void> {
            r = co_await client.Hold([this](base::ByteView b) {
              std::lock_guard lk(mu);
              restore = AsText(b);
            });
          },
          asio::detached);
      client.Loop().restart();
      client.Loop().run();
      return r ? std::move(*r) : base::Fail("hold did not finish");
    });
  }
  std::string Restore() {
    std::lock_guard lk(mu);
    return restore;
  }
  void Release() {
    asio::post(client.Loop(), [this] { client.Release(); });
  }
};

TEST(Server, TheDaemonWritesAndReadsAPassedTerminalUntilItLetsGo) {
  TestDaemon td;
  ASSERT_TRUE(td.Create("work"));
  PassedTerminal term;
  termios raw{};
  ::tcgetattr(term.slave.Get(), &raw);
  ::cfmakeraw(&raw);
  ::tcsetattr(term.slave.Get(), TCSANOW, &raw);
  auto c = td.Dial();
  term.OfferTo(c);
  auto w = c.PrepareAttach("work", 0, 0);
  ASSERT_TRUE(w) << w.error().Message();
  ASSERT_TRUE(w->Terminal);
  EXPECT_EQ(term.OpenHere(), 3) << "the daemon holds its two descriptors, ours is the third";
  {
    Held h(c);
    term.Type("printf '\\033[?1049h\\033[?2004hIN-%s\\n' ALT\n");
    EXPECT_TRUE(testing::WaitUntil([&] { return term.Shows("IN-ALT"); })) << term.Screen();
    // The client hears what puts its terminal back, from exactly what reached it.
    EXPECT_TRUE(testing::WaitUntil([&] { return h.Restore() == "\x1b[?2004l\x1b[?1049l"; }))
        << base::Escape(h.Restore());
    h.Release();
    ASSERT_EQ(h.result.wait_for(10s), std::future_status::ready);
    auto r = h.result.get();
    EXPECT_TRUE(r) << r.error().Message();
    EXPECT_TRUE(c.LetGo());
    EXPECT_EQ(term.OpenHere(), 1) << "let go before saying so";
  }
  EXPECT_EQ(td.Sessions().size(), 1u);
}

// The title of an attached terminal says when a phone is on its tab, and when one types.
TEST(Server, ATerminalsTitleSaysWhenAPhoneWatchesOrTypes) {
  TestDaemon td;
  auto s = td.Create("work");
  ASSERT_TRUE(s);
  PassedTerminal term;
  termios raw{};
  ::tcgetattr(term.slave.Get(), &raw);
  ::cfmakeraw(&raw);
  ::tcsetattr(term.slave.Get(), TCSANOW, &raw);
  auto c = td.Dial();
  term.OfferTo(c);
  ASSERT_TRUE(c.PrepareAttach("work", 0, 0));
  Held h(c);
  term.Type("echo rea\"\"dy\n");
  ASSERT_TRUE(testing::WaitUntil([&] { return term.Shows("ready"); })) << term.Screen();
  auto title = [](const std::string& t) { return "\x1b]0;" + t + "\x07"; };
  const auto phone = td.OnLoop([&] {
    auto dev = s->Join(DeviceKind::Phone);
    s->Viewing(dev, true);
    return dev;
  });
  EXPECT_TRUE(testing::WaitUntil([&] { return term.Shows(title("vorn: work \u00b7 phone watching")); }))
      << base::Escape(term.Screen());
  td.OnLoop([&] { return s->TypedBy(phone), 0; });
  EXPECT_TRUE(testing::WaitUntil([&] { return term.Shows(title("vorn: work \u00b7 phone typing")); }))
      << base::Escape(term.Screen());
  // A phone that stopped typing is watching again, a while later.
  const std::size_t typed = term.Screen().size();
  EXPECT_TRUE(testing::WaitUntil(
      [&] { return term.Screen().find(title("vorn: work \u00b7 phone watching"), typed) != std::string::npos; },
      PhoneTypingShown + 10s))
      << base::Escape(term.Screen());
  td.OnLoop([&] { return s->Leave(phone), 0; });
  EXPECT_TRUE(testing::WaitUntil([&] { return term.Shows(title("vorn: work (" + s->ID + ")")); }))
      << base::Escape(term.Screen());
  h.Release();
  ASSERT_EQ(h.result.wait_for(10s), std::future_status::ready);
}

TEST(Server, APassedTerminalThatFillsAndDrainsGetsEveryLineOnceAndInOrder) {
  TestDaemon td;
  ASSERT_TRUE(td.Create("work"));
  PassedTerminal term;
  termios raw{};
  ::tcgetattr(term.slave.Get(), &raw);
  ::cfmakeraw(&raw);
  ::tcsetattr(term.slave.Get(), TCSANOW, &raw);
  auto c = td.Dial();
  term.OfferTo(c);
  auto w = c.PrepareAttach("work", 0, 0);
  ASSERT_TRUE(w && w->Terminal);
  Held h(c);
  // One line per write, while the screen is read in bursts with naps between them: the terminal fills
  // and drains in turns, so small pieces go out at once, in part with the rest queued, and from the queue.
  const int lines = 4000;
  std::string pad(80, 'y');
  term.Type("i=1; while [ $i -le " + std::to_string(lines) + " ]; do printf '%07d-" + pad +
            "\\n' $i; i=$((i+1)); done; echo END-$((1+1))\n");
  std::string out;
  char buf[4096];
  auto deadline = std::chrono::steady_clock::now() + 60s;
  while (out.find("END-2") == std::string::npos && std::chrono::steady_clock::now() < deadline) {
    std::size_t burst = 0;
    for (ssize_t n; burst < 48 * 1024 && (n = ::read(term.master.Get(), buf, sizeof buf)) > 0;)
      out.append(buf, static_cast<std::size_t>(n)), burst += static_cast<std::size_t>(n);
    std::this_thread::sleep_for(burst == 0 ? 5ms : 60ms);
  }
  ASSERT_NE(out.find("END-2"), std::string::npos) << out.size() << " bytes";
  int expect = 1;
  for (std::size_t at = out.find("-" + pad); at != std::string::npos; at = out.find("-" + pad, at + 1)) {
    if (at < 7) continue;
    auto num = out.substr(at - 7, 7);
    if (num.find_first_not_of("0123456789") != std::string::npos) continue;  // the typed command line
    ASSERT_EQ(std::stoi(num), expect) << "line out of order, lost or twice";
    ++expect;
  }
  EXPECT_EQ(expect, lines + 1);
  h.Release();
  ASSERT_EQ(h.result.wait_for(10s), std::future_status::ready);
}

TEST(Server, AClientGoneWithoutLettingGoHasItsTerminalPutBackAndReleasedAtOnce) {
  TestDaemon td;
  ASSERT_TRUE(td.Create("work"));
  PassedTerminal term;
  termios before{};
  ::tcgetattr(term.slave.Get(), &before);
  auto c = td.Dial();
  term.OfferTo(c);
  auto w = c.PrepareAttach("work", 0, 0);
  ASSERT_TRUE(w && w->Terminal);
  termios raw = before;
  ::cfmakeraw(&raw);
  ::tcsetattr(term.slave.Get(), TCSANOW, &raw);  // as the front end does after the welcome
  auto fd = ::dup(c.Fd());
  {
    Held h(c);
    // Output that fills the terminal: the daemon is waiting to write more when the client goes.
    term.Type("printf '\\033[?1049h'; while :; do echo flood-flood-flood-flood; done\n");
    ASSERT_TRUE(testing::WaitUntil([&] { return term.Shows("flood-flood"); }));
    ASSERT_TRUE(testing::WaitUntil([&] { return !h.Restore().empty(); }));
    asio::post(c.Loop(), [&c] { c.StopAttach(); });
    ASSERT_EQ(h.result.wait_for(10s), std::future_status::ready);
  }
  ::shutdown(fd, SHUT_RDWR);  // the connection goes as it would with a killed client
  ::close(fd);
  c.Close();
  // Its output flows on, and the bytes that switch the modes off come after it (the terminal was full).
  EXPECT_TRUE(testing::WaitUntil([&] { return term.Shows("\x1b[?1049l"); }, 10s)) << "modes left on";
  EXPECT_TRUE(testing::WaitUntil([&] { return term.OpenHere() == 1; })) << "the daemon still holds the terminal";
  termios after{};
  ::tcgetattr(term.slave.Get(), &after);
  EXPECT_EQ(after.c_lflag, before.c_lflag);
  EXPECT_EQ(after.c_iflag, before.c_iflag);
  EXPECT_EQ(after.c_oflag, before.c_oflag);
  EXPECT_EQ(td.Sessions().size(), 1u);
}

TEST(Server, AnOfferThatIsNotTwoTerminalsFallsBackToFrames) {
  TestDaemon td;
  ASSERT_TRUE(td.Create("work"));
  Keys k1, k2;
  Client c = td.Dial();
  c.OfferTerminal(base::UniqueFd(::dup(k1.r.Get())), base::UniqueFd(::dup(k2.w.Get())));
  auto w = c.PrepareAttach("work", 0, 0);
  ASSERT_TRUE(w) << w.error().Message();
  EXPECT_FALSE(w->Terminal);
  auto fd = base::UniqueFd(::dup(c.Fd()));
  ASSERT_TRUE(WriteFrame(fd.Get(), FrameInput, AsBytes("echo framed-$((2*3))\n")));
  auto out = outputUntil(fd.Get(), "framed-6");
  EXPECT_NE(out.find("framed-6"), std::string::npos);
}

TEST(Server, PeersOfAnotherUserAreClosedAtOnce) {
  if (::geteuid() != 0) GTEST_SKIP() << "a second user needs root";
  TestDaemon td;
  ::chmod(td.dir.Path().c_str(), 0755);
  ::chmod(td.path.c_str(), 0777);  // let the stranger reach the socket, to see the daemon refuse it
  std::string hello = R"({"protoVersion":1,"role":"list"})";
  pid_t pid = ::fork();
  if (pid == 0) {
    if (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0) ::_exit(2);
    auto fd = rawDial(td.path);
    (void)WriteFrame(fd.Get(), FrameHello, AsBytes(hello));
    auto f = readFrame(fd.Get());
    // Closed unanswered; a reset when our hello was still unread.
    ::_exit(!f && (f.error().Is(base::ErrEOF) || f.error().Errno() == ECONNRESET) ? 0 : 1);
  }
  int st = 0;
  ::waitpid(pid, &st, 0);
  EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << "status " << st;
  EXPECT_TRUE(td.Dial().List());  // and we are still served
}

}  // namespace
}  // namespace vorn::mux
