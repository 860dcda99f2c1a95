/*
 * Tests Conn, the agent's WebSocket client, against a Beast server in the same process over
 * loopback. A test spawns a server and a client coroutine on one io_context, lets run() drive both
 * within a time limit, and then checks what they stored in its local variables. The coroutines are
 * lambdas that capture by reference, so they and those variables must outlive run(). WssTest adds
 * TLS with certificates made on the spot and steers the client's trust through environment
 * variables.
 */
#include "relay/ws.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <thread>
#include <map>

#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <openssl/ssl.h>

#include "relay/config.hpp"
#include "relay/v1/link.hpp"
#include "support/support.hpp"

namespace vorn::relay {
namespace {

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;
using MT = Conn::MessageType;

using ServerWs = websocket::stream<beast::tcp_stream>;

struct Accepted {
  // Held by pointer because the stream can be built only from an accepted socket, after Accepted
  // itself exists.
  std::unique_ptr<ServerWs> ws;
  http::request<http::string_body> req;
};

// The relay's side of one connection: the upgrade request as it arrived, then the accepted stream.
asio::awaitable<Accepted> acceptOne(tcp::acceptor& acc) {
  auto sock = co_await acc.async_accept(asio::use_awaitable);
  beast::flat_buffer buf;
  Accepted a;
  // The upgrade request is read as plain HTTP first, so that a test can look at its headers; the
  // WebSocket accept below then works from the parsed request. Bytes read beyond the request would
  // be lost with buf, which is fine as long as the client waits for the answer before it sends.
  co_await http::async_read(sock, buf, a.req, asio::use_awaitable);
  a.ws = std::make_unique<ServerWs>(std::move(sock));
  co_await a.ws->async_accept(a.req, asio::use_awaitable);
  co_return a;
}

// Reads one whole message, however many frames it came in, and tells whether it was text; got_text
// refers to the message just read.
asio::awaitable<std::pair<bool, std::string>> readOne(ServerWs& ws) {
  beast::flat_buffer b;
  co_await ws.async_read(b, asio::use_awaitable);
  co_return std::pair{ws.got_text(), beast::buffers_to_string(b.data())};
}

// Takes data by value, so the bytes live in the coroutine until the write is done, even when the
// caller passed a temporary.
asio::awaitable<void> writeOne(ServerWs& ws, bool text, std::string data) {
  ws.text(text);
  co_await ws.async_write(asio::buffer(data), asio::use_awaitable);
}

std::string text(const Conn::Message& m) { return std::string(base::AsText(m.Data)); }

class WsTest : public ::testing::Test {
 protected:
  asio::io_context io;
  // Port 0 lets the system pick a free one, so tests can run side by side; url() asks the acceptor
  // which it was.
  tcp::acceptor acc{io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)};
  base::Context ctx;

  std::string url(const std::string& rest = "/relay/u7?role=agent&token=") {
    return "ws://127.0.0.1:" + std::to_string(acc.local_endpoint().port()) + rest;
  }
  // An exception that leaves the task is thrown again from the handler and so out of run(). With a
  // handler that ignored it, a failed read or write on the server's side would go unnoticed.
  void spawn(asio::awaitable<void> task) {
    asio::co_spawn(io, std::move(task), [](std::exception_ptr e) {
      if (e) std::rethrow_exception(e);
    });
  }
  void run(std::chrono::milliseconds limit = 20s) { testing::RunFor(io, limit); }
};

TEST_F(WsTest, HandshakeCarriesOnlyStandardHeadersAndMessagesFlowBothWays) {
  http::request<http::string_body> seen;
  std::vector<std::pair<bool, std::string>> atRelay;
  int closeCode = -1;
  // The length is given because the first byte is zero and would otherwise end the string at once.
  // The 0xff is not valid UTF-8, so these bytes could not pass as text.
  const std::string bin("\x00\x01\xff\x02", 4);
  auto server = [&]() -> asio::awaitable<void> {
    auto a = co_await acceptOne(acc);
    seen = a.req;
    atRelay.push_back(co_await readOne(*a.ws));
    atRelay.push_back(co_await readOne(*a.ws));
    co_await writeOne(*a.ws, true, "from relay");
    co_await writeOne(*a.ws, false, bin);
    beast::flat_buffer b;
    // Reading on is what takes in the client's close. The result is error::closed only after a
    // proper close handshake, and then reason() holds the client's code.
    auto [ec, n] = co_await a.ws->async_read(b, base::nothrow);
    EXPECT_EQ(ec, websocket::error::closed) << ec.message();
    closeCode = a.ws->reason().code;
  };
  std::vector<Conn::Message> atAgent;
  bool closed = false;
  auto client = [&]() -> asio::awaitable<void> {
    auto port = std::to_string(acc.local_endpoint().port());
    // The credentials before the host must not reach the relay, and %2B must stay encoded: sent as
    // a bare plus, the token could be read as containing a space.
    auto c = co_await Conn::Dial(ctx, "ws://me:secret@127.0.0.1:" + port + "/relay/u7?role=agent&token=a%2Bb");
    EXPECT_TRUE(c.has_value()) << c.error().Message();
    // ASSERT returns with a plain return, which a coroutine does not allow, so the coroutines here
    // pair EXPECT with co_return.
    if (!c) co_return;
    auto conn = *c;
    EXPECT_TRUE(co_await conn->Send(MT::Text, base::AsBytes("hello")));
    EXPECT_TRUE(co_await conn->Send(MT::Binary, base::AsBytes(bin)));
    for (int i = 0; i < 2; ++i) {
      auto m = co_await conn->Read();
      EXPECT_TRUE(m.has_value());
      if (m) atAgent.push_back(*m);
    }
    auto r = co_await conn->Close();
    EXPECT_TRUE(r.has_value()) << r.error().Message();
    closed = true;
    // After a close, sending must report a failure instead of hanging or throwing.
    auto after = co_await conn->Send(MT::Text, base::AsBytes("late"));
    EXPECT_FALSE(after.has_value());
  };
  spawn(server());
  spawn(client());
  run();

  EXPECT_EQ(seen.method(), http::verb::get);
  EXPECT_EQ(seen.version(), 11u);
  EXPECT_EQ(seen.target(), "/relay/u7?role=agent&token=a%2Bb");
  // Names are put in lower case and sorted by the map, so neither the spelling nor the order in
  // which they were sent matters.
  std::map<std::string, std::string> headers;
  for (const auto& f : seen) {
    std::string name(f.name_string());
    std::transform(name.begin(), name.end(), name.begin(), ::tolower);
    headers[name] = std::string(f.value());
  }
  std::vector<std::string> names;
  for (const auto& [k, v] : headers) names.push_back(k);
  // No user agent, subprotocol, extension or credentials: the token travels only in the query.
  EXPECT_EQ(names, (std::vector<std::string>{"connection", "host", "sec-websocket-key", "sec-websocket-version",
                                             "upgrade"}));
  EXPECT_EQ(headers["host"], "127.0.0.1:" + std::to_string(acc.local_endpoint().port()));
  EXPECT_EQ(headers["sec-websocket-version"], "13");

  ASSERT_EQ(atRelay.size(), 2u);
  EXPECT_EQ(atRelay[0], (std::pair<bool, std::string>{true, "hello"}));
  EXPECT_EQ(atRelay[1], (std::pair<bool, std::string>{false, bin}));
  ASSERT_EQ(atAgent.size(), 2u);
  EXPECT_EQ(atAgent[0].Type, MT::Text);
  EXPECT_EQ(text(atAgent[0]), "from relay");
  EXPECT_EQ(atAgent[1].Type, MT::Binary);
  EXPECT_EQ(text(atAgent[1]), bin);
  EXPECT_TRUE(closed);
  // 1000 is the code of a normal closure.
  EXPECT_EQ(closeCode, 1000);
}

TEST_F(WsTest, ConcurrentSendersNeverInterleave) {
  // 6 senders with 8 messages each, so the server waits for 48.
  constexpr int senders = 6, perSender = 8;
  constexpr std::size_t size = 200000;  // more than one socket write per message
  std::vector<std::string> got;
  auto server = [&]() -> asio::awaitable<void> {
    auto a = co_await acceptOne(acc);
    for (int i = 0; i < senders * perSender; ++i) got.push_back((co_await readOne(*a.ws)).second);
    beast::flat_buffer b;
    co_await a.ws->async_read(b, base::nothrow);  // answers the close
  };
  // Shared by all senders; the client sets it before it spawns the first one.
  std::shared_ptr<Conn> conn;
  int done = 0;
  auto sender = [&](int id) -> asio::awaitable<void> {
    for (int seq = 0; seq < perSender; ++seq) {
      // The body repeats the sender's letter and its first byte is then overwritten with the
      // sequence number, so the receiver can check both without other records.
      std::string msg(size, static_cast<char>('A' + id));
      msg[0] = static_cast<char>(seq);
      auto r = co_await SendOutput(ctx, conn, base::AsBytes(msg), MakeSessionIDField("k3m9x2ab"));
      EXPECT_TRUE(r.has_value());
    }
    // The last sender to finish closes, since an earlier close would cut off the others. The
    // coroutines share one thread, so the counter needs no lock.
    if (++done == senders) co_await conn->Close();
  };
  auto client = [&]() -> asio::awaitable<void> {
    auto c = co_await Conn::Dial(ctx, url());
    EXPECT_TRUE(c.has_value());
    if (!c) co_return;
    conn = *c;
    for (int id = 0; id < senders; ++id) spawn(sender(id));
  };
  spawn(server());
  spawn(client());
  run();

  ASSERT_EQ(got.size(), static_cast<std::size_t>(senders * perSender));
  std::map<char, int> nextSeq;
  for (const auto& m : got) {
    // SendOutput puts 9 bytes in front, the kind and the 8 characters of the session, which makes
    // 200009. Byte 9 is then the sequence number and the letters run from byte 10 on.
    ASSERT_EQ(m.size(), 9 + size);
    EXPECT_EQ(m.substr(0, 9), "\x01k3m9x2ab");
    char id = m[10];
    EXPECT_EQ(m.find_first_not_of(id, 10), std::string::npos) << "message mixes two senders";
    // Senders may overtake one another, but the numbers of one sender must run 0, 1, 2 and so on;
    // a sender not met before starts at 0 in the map.
    EXPECT_EQ(m[9], nextSeq[id]++) << "sender " << id << " out of order";
  }
}

TEST_F(WsTest, PingsAreAnsweredAndThePeersCloseIsEchoed) {
  std::string pong;
  int echoed = -1;
  auto server = [&]() -> asio::awaitable<void> {
    auto a = co_await acceptOne(acc);
    // Beast calls this while the server reads, so the pong shows up during the later readOne. The
    // payload is a view and has to be copied before the callback returns.
    a.ws->control_callback([&](websocket::frame_type kind, beast::string_view payload) {
      if (kind == websocket::frame_type::pong) pong = std::string(payload);
    });
    co_await a.ws->async_ping("are you there", asio::use_awaitable);
    co_await writeOne(*a.ws, true, "after ping");
    EXPECT_EQ((co_await readOne(*a.ws)).second, "ack");  // the pong is taken in on the way
    // Codes from 4000 on are left to applications, so 4001 cannot be mistaken for one that the
    // library chose itself.
    co_await a.ws->async_close(websocket::close_reason(static_cast<websocket::close_code>(4001), "going away"), asio::use_awaitable);
    // The close completes when the client's own close frame has arrived, so this is the code the
    // client sent back.
    echoed = a.ws->reason().code;
  };
  int peerCode = -1;
  auto client = [&]() -> asio::awaitable<void> {
    auto c = co_await Conn::Dial(ctx, url());
    EXPECT_TRUE(c.has_value());
    if (!c) co_return;
    auto conn = *c;
    auto m = co_await conn->Read();
    EXPECT_TRUE(m && text(*m) == "after ping");
    co_await conn->Send(MT::Text, base::AsBytes("ack"));
    // The peer's close ends the read as a failure, and the code can be asked for afterwards.
    auto end = co_await conn->Read();
    EXPECT_FALSE(end.has_value());
    peerCode = conn->PeerCloseCode();
    EXPECT_TRUE(co_await conn->Close());  // nothing left to do
  };
  spawn(server());
  spawn(client());
  run();
  EXPECT_EQ(pong, "are you there");
  EXPECT_EQ(peerCode, 4001);
  EXPECT_EQ(echoed, 4001);
}

TEST_F(WsTest, OversizedInboundMessageClosesWith1009) {
  int code = -1;
  auto server = [&]() -> asio::awaitable<void> {
    auto a = co_await acceptOne(acc);
    // Exactly MaxMessage bytes must still arrive; the next message is one byte longer and must
    // not.
    co_await writeOne(*a.ws, false, std::string(Conn::MaxMessage, 'x'));
    co_await writeOne(*a.ws, true, std::string(Conn::MaxMessage + 1, 'y'));
    beast::flat_buffer b;
    // Takes in the client's close frame, whose 1009 means that a message was too big.
    auto [ec, n] = co_await a.ws->async_read(b, base::nothrow);
    EXPECT_EQ(ec, websocket::error::closed) << ec.message();
    code = a.ws->reason().code;
  };
  auto client = [&]() -> asio::awaitable<void> {
    auto c = co_await Conn::Dial(ctx, url());
    EXPECT_TRUE(c.has_value());
    if (!c) co_return;
    auto ok = co_await (*c)->Read();
    EXPECT_TRUE(ok.has_value());
    if (ok) {
      EXPECT_EQ(ok->Data.size(), Conn::MaxMessage);
    }
    // The client never calls Close in this test, so the close frame has to come from this failing
    // read itself.
    auto tooBig = co_await (*c)->Read();
    EXPECT_FALSE(tooBig.has_value());
  };
  spawn(server());
  spawn(client());
  run();
  EXPECT_EQ(code, 1009);
}

TEST_F(WsTest, ContextEndDropsTheTransportWithoutAClose) {
  boost::system::error_code serverEnd;
  auto server = [&]() -> asio::awaitable<void> {
    auto a = co_await acceptOne(acc);
    beast::flat_buffer b;
    auto [ec, n] = co_await a.ws->async_read(b, base::nothrow);
    serverEnd = ec;
  };
  // Stays empty if the read never returns, which tells a hang from a read that failed.
  std::optional<base::Result<Conn::Message>> pending;
  std::shared_ptr<Conn> conn;
  // A coroutine of its own, because the client must go on to cancel while this read is still
  // waiting.
  auto reader = [&]() -> asio::awaitable<void> { pending = co_await conn->Read(); };
  auto client = [&]() -> asio::awaitable<void> {
    auto c = co_await Conn::Dial(ctx, url());
    EXPECT_TRUE(c.has_value());
    if (!c) co_return;
    conn = *c;
    spawn(reader());
    // Gives the reader time to be waiting inside Read before the context ends.
    asio::steady_timer t(io, 50ms);
    co_await t.async_wait(base::nothrow);
    // The join blocks the loop thread until Cancel returns, so Cancel must not wait for anything
    // that the loop has to do.
    std::thread([this] { ctx.Cancel(); }).join();  // the end may come from another thread
  };
  spawn(server());
  spawn(client());
  run(10s);
  ASSERT_TRUE(pending.has_value());
  ASSERT_FALSE(pending->has_value());
  // The caller sees the cancellation, not the socket error that dropping the connection causes
  // underneath.
  EXPECT_TRUE(pending->error().Is(base::ErrCanceled)) << pending->error().Message();
  EXPECT_TRUE(serverEnd);
  // The server's read must fail, but not with error::closed, which would mean that the client had
  // gone through a close handshake.
  EXPECT_NE(serverEnd, websocket::error::closed) << "a close frame was sent";
  auto after = std::optional<base::Result<void>>();
  auto late = [&]() -> asio::awaitable<void> { after = co_await conn->Send(MT::Text, base::AsBytes("x")); };
  // The loop is run a second time, to show that a send on the dropped connection completes with an
  // error.
  spawn(late());
  run(5s);
  ASSERT_TRUE(after.has_value());
  EXPECT_FALSE(after->has_value());
}

TEST_F(WsTest, ContextEndAbortsADialThatHangs) {
  // The peer takes the connection but never answers the upgrade.
  std::optional<tcp::socket> held;
  // The socket is kept outside the coroutine. Were it destroyed when the coroutine ends, the
  // peer's hangup would end the dial, and the cancellation would not be tested.
  auto server = [&]() -> asio::awaitable<void> { held.emplace(co_await acc.async_accept(asio::use_awaitable)); };
  std::optional<base::Result<std::shared_ptr<Conn>>> dialed;
  auto client = [&]() -> asio::awaitable<void> { dialed = co_await Conn::Dial(ctx, url()); };
  auto stopper = [&]() -> asio::awaitable<void> {
    // Leaves time for the connection to be made, so that the dial is waiting for the answer to its
    // upgrade.
    asio::steady_timer t(io, 200ms);
    co_await t.async_wait(base::nothrow);
    ctx.Cancel();
  };
  spawn(server());
  spawn(client());
  spawn(stopper());
  run(10s);
  ASSERT_TRUE(dialed.has_value());
  ASSERT_FALSE(dialed->has_value());
  EXPECT_TRUE(dialed->error().Is(base::ErrCanceled)) << dialed->error().Message();
}

TEST_F(WsTest, OurCloseGivesUpOnASilentPeer) {
  // Never expires by itself; cancelling it is the signal that lets the server go on.
  asio::steady_timer hold(io, std::chrono::steady_clock::time_point::max());
  std::string afterClose;
  auto server = [&]() -> asio::awaitable<void> {
    auto a = co_await acceptOne(acc);
    co_await hold.async_wait(base::nothrow);  // never reads, so never answers the close
    // What arrived: the close frame, then the end of the stream.
    auto& sock = beast::get_lowest_layer(*a.ws).socket();
    char buf[256];
    for (;;) {
      // Reads from the bare socket below the WebSocket layer, which would otherwise answer the
      // close. The loop ends when the client drops the connection.
      auto [ec, n] = co_await sock.async_read_some(asio::buffer(buf), base::nothrow);
      if (ec) break;
      afterClose.append(buf, n);
    }
  };
  std::chrono::steady_clock::duration took{};
  auto client = [&]() -> asio::awaitable<void> {
    auto c = co_await Conn::Dial(ctx, url());
    EXPECT_TRUE(c.has_value());
    if (!c) co_return;
    auto start = std::chrono::steady_clock::now();
    auto r = co_await (*c)->Close();
    took = std::chrono::steady_clock::now() - start;
    // A close that the peer did not answer is reported as a failure, even though the connection is
    // given up.
    EXPECT_FALSE(r.has_value());
    hold.cancel();
  };
  spawn(server());
  spawn(client());
  run(30s);
  // The bounds are wide on purpose: Close must give the peer some seconds to answer, but must not
  // wait without end.
  EXPECT_GE(took, 4s);
  EXPECT_LT(took, 15s);
  // A frame has at least two header bytes. Masking changes the payload alone, so the first byte
  // can be compared as it stands.
  ASSERT_GE(afterClose.size(), 2u);
  EXPECT_EQ(static_cast<unsigned char>(afterClose[0]), 0x88);  // FIN + close opcode
}

TEST_F(WsTest, DialRefusesWhatItCannotReach) {
  std::vector<std::string> errors;
  auto client = [&]() -> asio::awaitable<void> {
    // The last is a name, not the address it begins with: it is looked up whole (and is not found).
    for (std::string u : std::vector<std::string>{"ftp://127.0.0.1/x", "ws:///nohost", "not a url",
                                                  "ws://127.0.0.1:1/relay/u7", "ws://127.0.0.1.invalid:1/relay/u7"}) {
      auto c = co_await Conn::Dial(ctx, u);
      EXPECT_FALSE(c.has_value()) << u;
      // Kept in the order of the addresses, so errors[0] belongs to the ftp one and errors[4] to
      // the name. The size check below guards those indexes.
      if (!c) errors.push_back(c.error().Message());
    }
  };
  spawn(client());
  run();
  ASSERT_EQ(errors.size(), 5u);
  EXPECT_EQ(errors[0], "unexpected url scheme: \"ftp\"");
  // Names under .invalid are reserved never to exist. Had the leading digits been taken as an
  // address, the error would be about connecting, not about resolving.
  EXPECT_TRUE(errors[4].starts_with("resolve 127.0.0.1.invalid:")) << errors[4];
}

// TLS: a certificate for "localhost" signed by a CA that the test makes and trusts on its own.
class WssTest : public WsTest {
 protected:
  testing::TempDir dir;
  std::string caFile, otherCaFile, emptyDir;

  void SetUp() override {
    testing::Env env{{"PATH", "/usr/bin:/bin"}};
    auto openssl = [&](std::vector<std::string> args) {
      args.insert(args.begin(), "/usr/bin/openssl");
      auto r = testing::Run(args, env);
      ASSERT_EQ(r.status, 0) << r.err;
    };
    // Options for a new P-256 key, written unencrypted so that the server can load it without a
    // passphrase.
    auto ec = [](std::string key) {
      return std::vector<std::string>{"-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                                      "-keyout", key};
    };
    // The last entry of tail is the path of the key and is taken off first. For the CA the
    // arguments become the head, the key options with ca.key, and then -out ca.pem.
    auto req = [&](std::vector<std::string> head, std::vector<std::string> tail) {
      auto k = ec(tail.back());
      tail.pop_back();
      head.insert(head.end(), k.begin(), k.end());
      head.insert(head.end(), tail.begin(), tail.end());
      openssl(head);
    };
    req({"req", "-x509", "-days", "2", "-subj", "/CN=vorn test ca"}, {"-out", dir / "ca.pem", dir / "ca.key"});
    req({"req", "-x509", "-days", "2", "-subj", "/CN=other ca"}, {"-out", dir / "other.pem", dir / "other.key"});
    // Without -x509 this makes a signing request, not a certificate; the CA signs it below.
    req({"req", "-subj", "/CN=localhost"}, {"-out", dir / "srv.csr", dir / "srv.key"});
    // Lists localhost as the one valid name, which is why the same server fails under 127.0.0.1.
    testing::WriteFile(dir / "ext.cnf", "subjectAltName=DNS:localhost\nextendedKeyUsage=serverAuth\n");
    openssl({"x509", "-req", "-in", dir / "srv.csr", "-CA", dir / "ca.pem", "-CAkey", dir / "ca.key",
             "-CAcreateserial", "-days", "2", "-extfile", dir / "ext.cnf", "-out", dir / "srv.pem"});
    caFile = dir / "ca.pem";
    otherCaFile = dir / "other.pem";
    // With the certificate directory pointed at an empty one, the CAs of the system cannot vouch
    // for anything, and the trust comes from SSL_CERT_FILE alone.
    emptyDir = dir / "certs";
    std::filesystem::create_directory(emptyDir);
    ::setenv("SSL_CERT_DIR", emptyDir.c_str(), 1);
  }
  // The environment belongs to the whole process, so settings left behind would change the trust
  // of later tests.
  void TearDown() override {
    ::unsetenv("SSL_CERT_FILE");
    ::unsetenv("SSL_CERT_DIR");
  }
};

TEST_F(WssTest, VerifiesTheRelayAgainstTheTrustStore) {
  ssl::context sctx(ssl::context::tls_server);
  sctx.use_certificate_chain_file(dir / "srv.pem");
  sctx.use_private_key_file(dir / "srv.key", ssl::context::pem);
  std::vector<std::string> sni;
  std::vector<std::string> echoed;
  // Serves one connection and returns quietly on an error, because two of the three cases are
  // meant to break off during the handshake; an exception would leave run().
  auto handle = [&](tcp::socket sock) -> asio::awaitable<void> {
    websocket::stream<beast::ssl_stream<beast::tcp_stream>> ws(std::move(sock), sctx);
    auto [herr] = co_await ws.next_layer().async_handshake(ssl::stream_base::server, base::nothrow);
    if (herr) co_return;
    // Null when the client named no host, which is recorded as an empty string.
    const char* name = SSL_get_servername(ws.next_layer().native_handle(), TLSEXT_NAMETYPE_host_name);
    sni.push_back(name ? name : "");
    auto [aerr] = co_await ws.async_accept(base::nothrow);
    if (aerr) co_return;
    beast::flat_buffer b;
    auto [rerr, n] = co_await ws.async_read(b, base::nothrow);
    if (rerr) co_return;
    echoed.push_back(beast::buffers_to_string(b.data()));
    co_await ws.async_write(b.data(), base::nothrow);
    co_await ws.async_read(b, base::nothrow);  // answers our close
  };
  auto server = [&]() -> asio::awaitable<void> {
    for (;;) {
      auto [ec, sock] = co_await acc.async_accept(base::nothrow);
      // The client closes the acceptor after its last case, and that ends this loop; otherwise the
      // server would wait for another connection.
      if (ec) co_return;
      spawn(handle(std::move(sock)));
    }
  };
  struct Case {
    std::string name, trust, host;
    bool ok;
  };
  const std::vector<Case> cases = {
      {"trusted CA", caFile, "localhost", true},
      {"unknown CA", otherCaFile, "localhost", false},
      {"name not in the certificate", caFile, "127.0.0.1", false},
  };
  std::vector<std::string> outcome;
  auto client = [&]() -> asio::awaitable<void> {
    auto port = std::to_string(acc.local_endpoint().port());
    for (const auto& c : cases) {
      ::setenv("SSL_CERT_FILE", c.trust.c_str(), 1);
      // SSL_CERT_FILE changes before every dial, so the trust has to be read anew each time: kept
      // from the first case, it would let the second succeed.
      auto conn = co_await Conn::Dial(ctx, "wss://" + c.host + ":" + port + "/relay/u7?role=agent&token=");
      if (!conn) {
        outcome.push_back(c.name + ": " + conn.error().Message());
        continue;
      }
      co_await (*conn)->Send(MT::Text, base::AsBytes("over tls"));
      auto m = co_await (*conn)->Read();
      outcome.push_back(c.name + ": " + (m ? text(*m) : m.error().Message()));
      co_await (*conn)->Close();
    }
    acc.close();
  };
  spawn(server());
  spawn(client());
  run();
  ASSERT_EQ(outcome.size(), 3u);
  EXPECT_EQ(outcome[0], "trusted CA: over tls");
  // Looks inside the message, which begins with the name of the case and may carry more detail
  // around this text.
  EXPECT_NE(outcome[1].find("tls handshake: certificate verify failed"), std::string::npos) << outcome[1];
  EXPECT_NE(outcome[2].find("tls handshake: certificate verify failed"), std::string::npos) << outcome[2];
  ASSERT_FALSE(sni.empty());
  EXPECT_EQ(sni[0], "localhost");
  // One entry shows that the refused dials never got as far as sending a message.
  EXPECT_EQ(echoed, std::vector<std::string>{"over tls"});
}

}  // namespace
}  // namespace vorn::relay
