/*
 * Checks the framing between client and daemon and the JSON and binary payloads carried in it. The
 * frame tests run over real socket pairs: one end writes, then closes so that the other end sees
 * the end of the stream, and the bytes or the error found there are compared. The blocking and the
 * coroutine versions are set against each other on one connection. The payload tests compare exact
 * text, because key order and left-out keys are part of what is promised, and then decode it
 * again.
 */
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "base/asio.hpp"
#include "base/unique_fd.hpp"
#include "mux/asyncframe.hpp"
#include "mux/protocol.hpp"
#include "support/support.hpp"

namespace vorn::mux {
namespace {

using namespace std::chrono_literals;
using base::AsBytes;
using base::AsText;

// A connected pair of stream sockets, which keep no message borders, so a reader has only the
// frame header to find where a frame ends. A constructor can't use the fatal ASSERT macros, hence
// the abort on failure.
struct SockPair {
  base::UniqueFd a, b;
  SockPair() {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) std::abort();
    a.Reset(fds[0]);
    b.Reset(fds[1]);
  }
};

// Everything the other end has received until the writer closes.
std::string drain(int fd) {
  std::string got;
  char buf[65536];
  // Ends on 0, the end of the stream, and equally on a read error. The writing end has to be
  // closed first or this blocks for good.
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) got.append(buf, static_cast<std::size_t>(n));
  return got;
}

// A failed ASSERT leaves only this helper and the test goes on. It writes on the caller's thread,
// so it suits just short inputs that fit in the socket buffer while nobody reads.
void writeRaw(int fd, const std::string& bytes) { ASSERT_TRUE(base::WriteAll(fd, AsBytes(bytes))); }

// Sends a frame, checks its size on the wire, then plays the same bytes into a second pair for
// ReadFrame. The sizes cover both ends of the allowed range, with MaxFramePayload itself still
// accepted.
TEST(Frames, RoundTripOverASocket) {
  struct Case {
    const char* name;
    std::uint8_t type;
    std::size_t size;
  };
  const Case cases[] = {{"empty", FrameInput, 0}, {"small", FrameOutput, 3}, {"limit", FrameOutput, MaxFramePayload}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SockPair sp;
    base::Bytes payload(c.size);
    // The pattern repeats only every 256 bytes (byte 37 is 259 - 256 = 3), so lost or shifted
    // bytes are noticed.
    for (std::size_t i = 0; i < c.size; ++i) payload[i] = static_cast<std::uint8_t>(i * 7);
    // Writing needs its own thread: a payload of 1 MiB can fill the socket buffer, and the write
    // would then wait for a reader that has not started.
    std::thread writer([&] {
      EXPECT_TRUE(WriteFrame(sp.a.Get(), c.type, payload));
      // Closing here, after the frame, is what lets drain return.
      sp.a.Reset();
    });
    std::string wire = drain(sp.b.Get());
    writer.join();
    ASSERT_EQ(wire.size(), FrameHeaderSize + c.size);
    // Read the bytes back through ReadFrame from a fresh pair.
    SockPair back;
    std::thread w2([&] {
      base::WriteAll(back.a.Get(), AsBytes(wire));
      back.a.Reset();
    });
    base::FdReader r(back.b.Get());
    auto f = ReadFrame(r);
    w2.join();
    ASSERT_TRUE(f) << f.error().Message();
    EXPECT_EQ(f->Type, c.type);
    EXPECT_EQ(f->Payload, payload);
    // An end of stream exactly between two frames is the plain ErrEOF.
    EXPECT_TRUE(ReadFrame(r).error().Is(base::ErrEOF));
  }
}

TEST(Frames, EmptyPayloadIsTheHeaderAlone) {
  SockPair sp;
  ASSERT_TRUE(WriteFrame(sp.a.Get(), FrameEnded, {}));
  sp.a.Reset();
  // The type byte is followed by a length of four bytes. The explicit 5 is needed because a string
  // built from the literal alone would stop at the first zero byte.
  EXPECT_EQ(drain(sp.b.Get()), std::string("\x30\0\0\0\0", 5));
}

// The size is checked before the header goes out, so a refused frame leaves the stream usable for
// the next one.
TEST(Frames, OversizedPayloadIsRefusedOnWriteAndWritesNothing) {
  SockPair sp;
  base::Bytes big(MaxFramePayload + 1);
  auto r = WriteFrame(sp.a.Get(), FrameOutput, big);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "frame payload too large: 1048577 > 1048576");
  sp.a.Reset();
  EXPECT_EQ(drain(sp.b.Get()), "");
}

// The length is big-endian: 00 10 00 01 is 0x100001, or 1048577, one more than allowed. It must be
// refused from the header alone, before memory for the payload is set aside or waited for. The
// word next, still in the socket afterwards, shows that FdReader took no more than the five header
// bytes.
TEST(Frames, ReadRefusesAnnouncedLengthOverTheLimitWithoutReadingOn) {
  struct Case {
    const char* name;
    std::string header;
    const char* want;
  };
  const Case cases[] = {
      {"one over", std::string("\x10\x00\x10\x00\x01", 5), "frame payload too large: 1048577 > 1048576"},
      {"max u32", std::string("\x10\xff\xff\xff\xff", 5), "frame payload too large: 4294967295 > 1048576"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SockPair sp;
    writeRaw(sp.a.Get(), c.header + "next");
    sp.a.Reset();
    base::FdReader r(sp.b.Get());
    auto f = ReadFrame(r);
    ASSERT_FALSE(f);
    EXPECT_EQ(f.error().Message(), c.want);
    EXPECT_EQ(drain(sp.b.Get()), "next");  // nothing past the header was consumed
  }
}

// The error depends on the read that was cut short: no bytes at all gives ErrEOF, some but too few
// gives ErrUnexpectedEOF. Header and payload are judged separately, so a full header with nothing
// behind it is ErrEOF as well, and ErrEOF alone does not prove that the stream ended between
// frames.
TEST(Frames, TruncatedFramesReportTheEndOfStream) {
  struct Case {
    const char* name;
    std::string bytes;
    const base::Error& want;
  };
  const Case cases[] = {
      {"nothing", "", base::ErrEOF},
      {"part of a header", std::string("\x10\x00", 2), base::ErrUnexpectedEOF},
      {"header without payload", std::string("\x10\0\0\0\x03", 5), base::ErrEOF},
      {"part of a payload", std::string("\x10\0\0\0\x03" "ab", 7), base::ErrUnexpectedEOF},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SockPair sp;
    writeRaw(sp.a.Get(), c.bytes);
    sp.a.Reset();
    base::FdReader r(sp.b.Get());
    auto f = ReadFrame(r);
    ASSERT_FALSE(f);
    EXPECT_TRUE(f.error().Is(c.want)) << f.error().Message();
  }
}

// Writing to a closed peer raises SIGPIPE by default, which would end the whole process. The test
// expects the failure as an ordinary EPIPE error instead.
TEST(Frames, WriteToAClosedPeerFailsWithoutKillingUs) {
  SockPair sp;
  sp.b.Reset();
  auto r = WriteFrame(sp.a.Get(), FrameInput, AsBytes("x"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Errno(), EPIPE);
}

// The coroutine writes and then reads on one end while a thread does the reverse with the blocking
// calls. The thread is needed because the large frame can only finish while somebody reads it.
TEST(Frames, AsyncReadAndWriteAgreeWithTheBlockingOnes) {
  asio::io_context io;
  SockPair sp;
  // Release hands the descriptor over to the asio socket, so it is not closed a second time by the
  // pair.
  asio::local::stream_protocol::socket sock(io, asio::local::stream_protocol(), sp.a.Release());
  std::vector<std::string> got;
  base::Error readErr;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    auto big = base::Bytes(MaxFramePayload, 'x');
    EXPECT_TRUE(co_await AsyncWriteFrame(sock, FrameOutput, AsBytes("hi")));
    EXPECT_TRUE(co_await AsyncWriteFrame(sock, FrameOutput, big));
    // Refused before anything is sent, which the peer confirms: the third frame it reads is the
    // error frame.
    auto tooBig = co_await AsyncWriteFrame(sock, FrameOutput, base::Bytes(MaxFramePayload + 1));
    EXPECT_EQ(tooBig.error().Message(), "frame payload too large: 1048577 > 1048576");
    co_await errorFrame(sock, "no_session", "work");
    // Has no count of its own; it runs until the peer's last header, with its impossible length,
    // makes AsyncReadFrame fail.
    for (;;) {
      auto f = co_await AsyncReadFrame(sock);
      if (!f) {
        readErr = f.error();
        break;
      }
      got.push_back(fmt::format("{:x}:{}", f->Type, AsText(f->Payload)));
    }
    sock.close();
  }, asio::detached);
  std::thread peer([&] {
    base::FdReader r(sp.b.Get());
    for (int i = 0; i < 3; ++i) {
      auto f = ReadFrame(r);
      ASSERT_TRUE(f);
      if (i == 1) {
        EXPECT_EQ(f->Payload.size(), MaxFramePayload);
      } else if (i == 2) {
        EXPECT_EQ(AsText(f->Payload), R"({"code":"no_session","message":"work"})");
      }
    }
    EXPECT_TRUE(WriteFrame(sp.b.Get(), FrameInput, AsBytes("ab")));
    EXPECT_TRUE(WriteFrame(sp.b.Get(), FrameResize, {}));
    // Announces 0xffffffff, or 4294967295, payload bytes and sends none, so the reader has to fail
    // on the number and not wait for data.
    base::WriteAll(sp.b.Get(), AsBytes(std::string("\x11\xff\xff\xff\xff", 5)));
  });
  // The limit keeps a peer that gave up early from hanging the test, since the coroutine would
  // then wait for frames that never come.
  testing::RunFor(io, 10s);
  peer.join();
  EXPECT_EQ(got, (std::vector<std::string>{"11:ab", "12:"}));
  EXPECT_EQ(readErr.Message(), "frame payload too large: 4294967295 > 1048576");
}

// Empty strings and zero sizes are left out, while protoVersion and role remain. The round trip
// compares the encoded texts, which covers the fields and their order in one check.
TEST(Json, HelloKeepsKeyOrderAndLeavesOutEmptyFields) {
  EXPECT_EQ(EncodeHello(Hello{1, "list", "", "", "", "", "", 0, 0}), R"({"protoVersion":1,"role":"list"})");
  Hello full{1, "create", "abcd2345", "work", "new", "/bin/sh", "/tmp", 80, 24};
  EXPECT_EQ(EncodeHello(full),
            R"({"protoVersion":1,"role":"create","sessionId":"abcd2345","ref":"work","name":"new",)"
            R"("shell":"/bin/sh","cwd":"/tmp","cols":80,"rows":24})");
  auto back = DecodeHello(AsBytes(EncodeHello(full)));
  ASSERT_TRUE(back);
  EXPECT_EQ(EncodeHello(*back), EncodeHello(full));
}

// Unlike a hello, a session writes its empty and zero fields too. The negative lastActive shows
// that times are signed.
TEST(Json, SessionInfoWritesEveryKeyInOrder) {
  SessionInfo s{"abcd2345", "work", "/bin/sh", "/home/u", 1700000000, -5, 120, 40};
  const std::string info = R"({"id":"abcd2345","name":"work","shell":"/bin/sh","cwd":"/home/u",)"
                           R"("createdAt":1700000000,"lastActive":-5,"cols":120,"rows":40})";
  EXPECT_EQ(EncodeSessionList({s}), "[" + info + "]");
  EXPECT_EQ(EncodeSessionList({}), "[]");
  EXPECT_EQ(EncodeWelcome({s}), R"({"session":)" + info + "}");
  EXPECT_EQ(EncodeSessionList({SessionInfo{}}),
            R"([{"id":"","name":"","shell":"","cwd":"","createdAt":0,"lastActive":0,"cols":0,"rows":0}])");
  auto list = DecodeSessionList(AsBytes("[" + info + "]"));
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ(EncodeSessionList(*list), "[" + info + "]");
  auto w = DecodeWelcome(AsBytes(EncodeWelcome({s})));
  ASSERT_TRUE(w);
  EXPECT_EQ(w->Session.Name, "work");
  EXPECT_EQ(w->Session.LastActive, -5);
}

// The offer of a terminal is one key, written only when true, so a hello without it reads as before; a
// daemon that knows it says so in its welcome.
TEST(Json, TheTerminalKeyIsOptionalInHelloAndWelcome) {
  Hello h{1, "attach", "", "work", "", "", "", 0, 0};
  h.Terminal = true;
  EXPECT_EQ(EncodeHello(h), R"({"protoVersion":1,"role":"attach","ref":"work","terminal":true})");
  auto back = DecodeHello(AsBytes(EncodeHello(h)));
  ASSERT_TRUE(back);
  EXPECT_TRUE(back->Terminal);
  EXPECT_FALSE(DecodeHello(AsBytes(R"({"protoVersion":1,"role":"attach"})"))->Terminal);
  // The number 1 is not taken for true; the error names the field and the type it needs.
  EXPECT_EQ(DecodeHello(AsBytes(R"({"role":"attach","terminal":1})")).error().Message(),
            "json: cannot decode number 1 into Hello.terminal of type bool");
  Welcome w{SessionInfo{"abcd2345", "work", "/bin/sh", "/tmp", 0, 0, 80, 24}, true};
  auto ww = DecodeWelcome(AsBytes(EncodeWelcome(w)));
  ASSERT_TRUE(ww);
  EXPECT_TRUE(ww->Terminal);
  EXPECT_EQ(ww->Session.ID, "abcd2345");
  // With Terminal left at its default the key is absent, not written as false.
  EXPECT_EQ(EncodeWelcome({w.Session}).find("terminal"), std::string::npos);
}

TEST(Json, ErrorObjectHasCodeBeforeMessage) {
  EXPECT_EQ(EncodeError("no_session", "work"), R"({"code":"no_session","message":"work"})");
  // A text that is not UTF-8 still gives a valid object instead of failing.
  EXPECT_EQ(EncodeError("bad_role", "x\xff"), "{\"code\":\"bad_role\",\"message\":\"x\xef\xbf\xbd\"}");
}

// A null counts as a field not given, and 65535 is the largest size or version. 65536, -1 and 2 to
// the power of 64 are refused and not wrapped, and 1.0 is refused for its form although its value
// is whole.
TEST(Json, HelloDecodingIgnoresUnknownKeysAndRefusesNumbersThatDoNotFit) {
  struct Case {
    const char* name;
    std::string json;
    bool ok;
    std::string fault;  // a part of the decoder's message
  };
  const Case cases[] = {
      {"unknown keys", R"({"protoVersion":1,"role":"list","extra":{"a":[1]},"x":null})", true, ""},
      {"null fields", R"({"protoVersion":null,"role":null})", true, ""},
      {"max uint16", R"({"protoVersion":65535,"cols":65535})", true, ""},
      {"version too big", R"({"protoVersion":65536})", false, "protoVersion"},
      {"negative", R"({"protoVersion":1,"cols":-1})", false, "cols"},
      {"float", R"({"protoVersion":1.0})", false, "protoVersion"},
      {"huge", R"({"rows":18446744073709551616})", false, "rows"},
      {"string for number", R"({"protoVersion":"1"})", false, "protoVersion"},
      {"number for string", R"({"role":5})", false, "role"},
      {"not an object", R"([1,2])", false, "array"},
      {"not json", "hello", false, "parse error"},
      {"empty", "", false, "parse error"},
      {"trailing garbage", R"({"role":"list"} x)", false, "parse error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto h = DecodeHello(AsBytes(c.json));
    EXPECT_EQ(h.has_value(), c.ok);
    // error() may only be asked for when there is no value, so a row that wrongly succeeds is
    // reported by the check above alone.
    if (!c.ok && !h) {
      EXPECT_NE(h.error().Message().find(c.fault), std::string::npos) << h.error().Message();
    }
  }
  auto h = DecodeHello(AsBytes(R"({"protoVersion":65535,"role":"attach","sessionId":"id","cols":7,"rows":9})"));
  ASSERT_TRUE(h);
  EXPECT_EQ(h->ProtoVersion, 65535);
  EXPECT_EQ(h->SessionID, "id");
  EXPECT_EQ(h->Cols, 7);
  EXPECT_EQ(h->Rows, 9);
}

// A null list reads as an empty one. The times are 64-bit signed: 9223372036854775808 is one too
// many, while the same number with a minus sign is the lowest value that fits.
TEST(Json, SessionListDecodingRefusesBadShapes) {
  EXPECT_TRUE(DecodeSessionList(AsBytes("[]"))->empty());
  EXPECT_TRUE(DecodeSessionList(AsBytes("null"))->empty());
  EXPECT_FALSE(DecodeSessionList(AsBytes("{}")));
  EXPECT_FALSE(DecodeSessionList(AsBytes(R"([{"createdAt":1.5}])")));
  EXPECT_FALSE(DecodeSessionList(AsBytes(R"([{"createdAt":9223372036854775808}])")));
  EXPECT_TRUE(DecodeSessionList(AsBytes(R"([{"createdAt":-9223372036854775808}])")));
  EXPECT_FALSE(DecodeWelcome(AsBytes(R"({"session":[]})")));
}

// 80 is 0x0050 and 24 is 0x0018, so the payload is 00 50 00 18. It must be exactly four bytes
// long; three or five are refused. The bytes of 0x1234 and 0xfffe differ, so a swap of bytes or of
// the two values would show.
TEST(Resize, PayloadIsColumnsThenRowsBigEndian) {
  EXPECT_EQ(EncodeResize(80, 24), (base::Bytes{0x00, 0x50, 0x00, 0x18}));
  auto r = DecodeResize(EncodeResize(0x1234, 0xfffe));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->first, 0x1234);
  EXPECT_EQ(r->second, 0xfffe);
  EXPECT_FALSE(DecodeResize(base::Bytes{0, 80, 0}));
  EXPECT_FALSE(DecodeResize(base::Bytes{0, 80, 0, 24, 0}));
}

// A payload that isn't a usable error object is kept as plain text after the prefix, so the
// message is not lost. A missing code leaves empty brackets, but a code of the wrong type makes
// the whole JSON text the message.
TEST(DecodeError, TurnsTheErrorObjectBackIntoAnError) {
  struct Case {
    const char* name;
    std::string payload, want;
  };
  const Case cases[] = {
      {"error object", R"({"code":"no_session","message":"work"})", "daemon error [no_session]: work"},
      {"extra and missing members", R"({"message":"m","x":1})", "daemon error []: m"},
      {"not json", "boom", "daemon error: boom"},
      {"empty", "", "daemon error: "},
      {"wrong member type", R"({"code":7})", R"(daemon error: {"code":7})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(decodeError(FrameError, AsBytes(c.payload)).Message(), c.want);
    EXPECT_EQ(decodeError(FrameOutput, AsBytes(c.payload)).Message(), c.want);  // the type is not used
  }
}

}  // namespace
}  // namespace vorn::mux
