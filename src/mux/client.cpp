#include "mux/client.hpp"

#include <cerrno>
#include <cstring>
#include <optional>

#include "mux/asyncframe.hpp"
#include "mux/sockpath.hpp"

namespace vorn::mux {
namespace {

using Socket = asio::local::stream_protocol::socket;
// Frames waiting for the socket, header included, in the order they were queued.
using Outbox = asio::experimental::channel<void(boost::system::error_code, base::Bytes)>;

constexpr std::size_t inputChunk = 8192;        // keystrokes read at once: one frame
constexpr std::size_t outputReadAhead = 65536;  // one read takes a frame's header and payload together
constexpr std::size_t outboxFrames = 16;        // input waits while this many frames are unsent

Hello hello(std::string role) {
  Hello h;
  h.Role = std::move(role);
  return h;
}

base::Error unexpectedFrame(std::uint8_t type) {
  return base::Error(fmt::format("unexpected frame {:x}", type));
}

base::Bytes frameBytes(std::uint8_t type, base::ByteView payload) {
  auto head = FrameHeader(type, payload.size());
  base::Bytes b(head.size() + payload.size());
  std::memcpy(b.data(), head.data(), head.size());
  if (!payload.empty()) std::memcpy(b.data() + head.size(), payload.data(), payload.size());
  return b;
}

// Runs task on io until it completes; io is left ready to run again, and sock blocking as it was
// dialled, for callers that read its descriptor themselves.
template <class T>
T runOn(asio::io_context& io, Socket& sock, asio::awaitable<T> task) {
  std::optional<T> out;
  asio::co_spawn(io, std::move(task), [&](std::exception_ptr e, T r) {
    out = e ? T(base::Fail("client task failed")) : std::move(r);
  });
  io.restart();
  io.run();
  boost::system::error_code ec;
  if (sock.is_open()) sock.native_non_blocking(false, ec);
  return std::move(*out);
}

}  // namespace

struct Client::State {
  asio::io_context io;
  Socket sock{io};
  Outbox outbox{io, outboxFrames};               // frames for the attach's writer
  asio::posix::stream_descriptor* in = nullptr;  // an attach's keystrokes, while it runs
  bool stopped = false;                          // the attach is over: the output side reads no more
  std::vector<base::UniqueFd> offer;             // the terminal for the next attach's hello
  bool offerTmux = false;
  bool letGo = false;  // the daemon said it no longer touches the terminal

  // Ends every side of an attach for good. Cancelling the sides is not enough: one whose wait had just
  // completed, its resumption still queued, would start another wait that nobody ends. What this
  // closes stays closed.
  // The socket is not shut down: the daemon must still read the keystrokes we sent, and a write of its
  // own failing first would end its side before it had.
  void stop() {
    stopped = true;
    boost::system::error_code ec;
    sock.cancel(ec);         // a pending read of output ends
    outbox.close();          // the writer, and keystrokes waiting for room, fail
    if (in) in->cancel(ec);  // a pending read of keystrokes ends
  }
};

Client::Client(std::unique_ptr<State> s) : st_(std::move(s)) {}
Client::Client(Client&&) noexcept = default;
Client& Client::operator=(Client&&) noexcept = default;
Client::~Client() = default;

base::Result<Client> Client::Dial(const std::string& network, const std::string& address) {
  auto fd = DialSocket(network, address);
  if (!fd) return base::Fail(fd.error());
  auto st = std::make_unique<State>();
  boost::system::error_code ec;
  st->sock.assign(asio::local::stream_protocol(), fd->Get(), ec);
  if (ec) return base::Fail(base::Error::FromErrno(ec.value(), fmt::format("dial unix {}", address)));
  fd->Release();
  return Client(std::move(st));
}

base::Result<void> Client::Close() {
  boost::system::error_code ec;
  if (st_ && st_->sock.is_open()) st_->sock.close(ec);
  return {};
}

int Client::Fd() const { return st_ && st_->sock.is_open() ? st_->sock.native_handle() : -1; }

asio::io_context& Client::Loop() { return st_->io; }

void Client::OfferTerminal(base::UniqueFd in, base::UniqueFd out, bool tmux) {
  st_->offer.clear();
  st_->offerTmux = tmux;
  st_->offer.push_back(std::move(in));
  st_->offer.push_back(std::move(out));
}

base::Result<Frame> Client::request(Hello h) {
  h.ProtoVersion = ProtocolVersion;
  // An offered terminal goes with the hello, written before the loop runs (the socket blocks until then).
  std::optional<base::Result<void>> sent;
  if (!st_->offer.empty() && (h.Role == "attach" || h.Role == "create")) {
    h.Terminal = true;
    h.Tmux = st_->offerTmux;
    const int fds[] = {st_->offer[0].Get(), st_->offer[1].Get()};
    auto body = EncodeHello(h);
    sent = WriteFrameWithFds(st_->sock.native_handle(), FrameHello, base::AsBytes(body), fds);
  }
  st_->offer.clear();
  auto task = [](State& st, std::string body,
                 std::optional<base::Result<void>> sent) -> asio::awaitable<base::Result<Frame>> {
    // Not a conditional around the co_await: g++ 12 frees the awaited result's error while it is in use.
    base::Result<void> w;
    if (sent) w = std::move(*sent);
    else w = co_await AsyncWriteFrame(st.sock, FrameHello, base::AsBytes(body));
    if (!w && w.error().Errno() != EPIPE && w.error().Errno() != ECONNRESET) co_return base::Fail(w.error());
    // A daemon that refuses at once (out of descriptors, say) may close before our hello is in; its
    // reason is still there to read, and says more than the failed write.
    auto f = co_await AsyncReadFrame(st.sock);
    if (!w && (!f || f->Type != FrameError)) co_return base::Fail(w.error());
    co_return f;
  };
  auto f = runOn(st_->io, st_->sock, task(*st_, EncodeHello(h), std::move(sent)));
  if (!f) return f;
  if (f->Type == FrameError) return base::Fail(decodeError(f->Type, f->Payload));
  return f;
}

base::Result<Welcome> Client::welcome(Hello h) {
  auto f = request(std::move(h));
  if (!f) return base::Fail(f.error());
  if (f->Type != FrameWelcome) return base::Fail(unexpectedFrame(f->Type));
  return DecodeWelcome(f->Payload);
}

base::Result<std::vector<SessionInfo>> Client::List(bool ended) {
  auto h = hello("list");
  h.Ended = ended;
  auto f = request(std::move(h));
  if (!f) return base::Fail(f.error());
  if (f->Type != FrameSessionList) return base::Fail(unexpectedFrame(f->Type));
  return DecodeSessionList(f->Payload);
}

base::Result<void> Client::Kill(const std::string& ref) {
  auto h = hello("kill");
  h.Ref = ref;
  return kill(std::move(h));
}

base::Result<void> Client::KillByID(const std::string& id) {
  auto h = hello("kill");
  h.SessionID = id;
  return kill(std::move(h));
}

base::Result<void> Client::kill(Hello h) {
  auto f = request(std::move(h));
  if (!f) return base::Fail(f.error());
  return {};
}

base::Result<Welcome> Client::Rename(const std::string& ref, const std::string& newName) {
  auto h = hello("rename");
  h.Ref = ref;
  h.Name = newName;
  return welcome(std::move(h));
}

base::Result<Welcome> Client::PrepareAttach(const std::string& ref, std::uint16_t cols, std::uint16_t rows) {
  auto h = hello("attach");
  h.Ref = ref;
  h.Cols = cols;
  h.Rows = rows;
  return welcome(std::move(h));
}

base::Result<Welcome> Client::Create(const std::string& name, const std::string& shell,
                                     const std::string& cwd, std::uint16_t cols, std::uint16_t rows) {
  auto h = hello("create");
  h.Name = name;
  h.Shell = shell;
  h.Cwd = cwd;
  h.Cols = cols;
  h.Rows = rows;
  return welcome(std::move(h));
}

base::Result<void> Client::Resize(std::uint16_t cols, std::uint16_t rows) {
  auto frame = frameBytes(FrameResize, EncodeResize(cols, rows));
  if (st_->io.get_executor().running_in_this_thread()) {
    // Queued for the attach's writer without waiting: a full outbox still takes it, in order.
    st_->outbox.async_send({}, std::move(frame), asio::detached);
    return {};
  }
  auto task = [](Socket& s, base::Bytes b) -> asio::awaitable<base::Result<void>> {
    auto [ec, n] = co_await asio::async_write(s, asio::buffer(b), base::nothrow);
    if (ec) co_return base::Fail(FromErrorCode(ec));
    co_return base::Result<void>{};
  };
  return runOn(st_->io, st_->sock, task(st_->sock, std::move(frame)));
}

namespace {

// Output from the daemon to out until the session ends or the daemon closes (success), or a failure.
asio::awaitable<base::Result<void>> readDaemon(Socket& sock, const bool& stopped,
                                               const Client::OutputFn& out) {
  asio::buffered_read_stream<Socket&> in(sock, outputReadAhead);
  for (;;) {
    if (stopped) co_return base::Result<void>{};
    auto f = co_await AsyncReadFrame(in);
    if (stopped) co_return base::Result<void>{};
    if (!f) {
      // The daemon closing the connection is the normal end of an attach. A reset counts too: the
      // daemon closed while keystrokes we sent were still unread.
      const auto& e = f.error();
      if (e.Is(base::ErrEOF) || e.Errno() == ECONNRESET) co_return base::Result<void>{};
      co_return base::Fail(e);
    }
    switch (f->Type) {
      case FrameOutput:
        if (auto w = co_await out(f->Payload); !w) co_return w;
        break;
      case FrameEnded: co_return base::Result<void>{};
      case FrameError: co_return base::Fail(decodeError(f->Type, f->Payload));
      default: break;
    }
  }
}

// Keystrokes from in, one frame per read, into the outbox until in ends (success) or fails. Either way
// an empty frame goes last, which tells the writer to stop once everything before it is sent.
asio::awaitable<base::Result<void>> readInput(asio::posix::stream_descriptor& in, Outbox& outbox) {
  std::array<std::uint8_t, inputChunk> buf;
  base::Result<void> r;
  for (;;) {
    auto [ec, n] = co_await in.async_read_some(asio::buffer(buf), base::nothrow);
    if (ec == asio::error::eof) break;
    if (ec == asio::error::operation_aborted) co_return base::Fail(FromErrorCode(ec));  // stopped
    if (ec) {
      r = base::Fail(FromErrorCode(ec).Context("read input"));
      break;
    }
    auto [sec] =
        co_await outbox.async_send({}, frameBytes(FrameInput, base::ByteView(buf.data(), n)), base::nothrow);
    if (sec) co_return base::Result<void>{};  // the writer has stopped, and says why
  }
  (void)co_await outbox.async_send({}, base::Bytes{}, base::nothrow);
  co_return r;
}

// The outbox to the socket, in order, until its end (success) or a failed write.
asio::awaitable<base::Result<void>> writeDaemon(Socket& sock, Outbox& outbox) {
  for (;;) {
    auto [rec, frame] = co_await outbox.async_receive(base::nothrow);
    if (rec) co_return base::Fail(FromErrorCode(rec));
    if (frame.empty()) co_return base::Result<void>{};
    auto [ec, n] = co_await asio::async_write(sock, asio::buffer(frame), base::nothrow);
    if (ec) co_return base::Fail(FromErrorCode(ec));
  }
}

// Keystrokes to the daemon until input ends and all of it is sent, or either side fails.
asio::awaitable<base::Result<void>> sendInput(asio::posix::stream_descriptor& in, Outbox& outbox,
                                              Socket& sock) {
  using namespace asio::experimental::awaitable_operators;
  auto [input, written] = co_await (readInput(in, outbox) && writeDaemon(sock, outbox));
  co_return !written ? written : input;
}

// Control from the daemon that holds our terminal, until it has let go (success, letGo set), the
// daemon goes (success), or a failure.
asio::awaitable<base::Result<void>> readControl(Socket& sock, const bool& stopped,
                                                const Client::ModesFn& onModes, bool& letGo) {
  for (;;) {
    if (stopped) co_return base::Result<void>{};
    auto f = co_await AsyncReadFrame(sock);
    if (stopped) co_return base::Result<void>{};
    if (!f) {
      const auto& e = f.error();
      if (e.Is(base::ErrEOF) || e.Errno() == ECONNRESET) co_return base::Result<void>{};
      co_return base::Fail(e);
    }
    switch (f->Type) {
      case FrameModes:
        if (onModes) onModes(f->Payload);
        break;
      case FrameReleased: letGo = true; co_return base::Result<void>{};
      case FrameEnded: co_return base::Result<void>{};
      case FrameError: co_return base::Fail(decodeError(f->Type, f->Payload));
      default: break;
    }
  }
}

}  // namespace

asio::awaitable<base::Result<void>> Client::Hold(ModesFn onModes) {
  using namespace asio::experimental::awaitable_operators;
  State& st = *st_;
  st.stopped = false;
  st.letGo = false;
  st.outbox.try_send(boost::system::error_code{}, frameBytes(FrameStart, {}));
  auto reading = [](State& st, ModesFn onModes) -> asio::awaitable<base::Result<void>> {
    auto r = co_await readControl(st.sock, st.stopped, onModes, st.letGo);
    st.stop();
    co_return r;
  };
  // A failed write shows on the reading side too (the daemon is gone): the reader's result is the end.
  auto writing = [](State& st) -> asio::awaitable<void> { (void)co_await writeDaemon(st.sock, st.outbox); };
  co_return co_await (reading(st, std::move(onModes)) && writing(st));
}

void Client::Release() { st_->outbox.async_send({}, frameBytes(FrameRelease, {}), asio::detached); }

bool Client::LetGo() const { return st_->letGo; }

asio::awaitable<base::Result<void>> Client::Attach(asio::posix::stream_descriptor& in, OutputFn out) {
  using namespace asio::experimental::awaitable_operators;
  State& st = *st_;
  st.in = &in;
  st.stopped = false;
  // Whichever side ends first stops the others for good (State::stop), and its result is the attach's.
  auto stopping = [&st](asio::awaitable<base::Result<void>> side) -> asio::awaitable<base::Result<void>> {
    auto r = co_await std::move(side);
    st.stop();
    co_return r;
  };
  // Output and input run side by side; the end of input still lets the keystrokes queued before it go.
  auto v = co_await (stopping(readDaemon(st.sock, st.stopped, out)) ||
                     stopping(sendInput(in, st.outbox, st.sock)));
  st.in = nullptr;
  co_return std::visit([](auto& r) { return std::move(r); }, v);
}

void Client::StopAttach() { st_->stop(); }

base::Result<void> Client::RunAttach(const base::Context& ctx, asio::posix::stream_descriptor& in,
                                     OutputFn out) {
  using namespace asio::experimental::awaitable_operators;
  auto task = [](Client& c, const base::Context& ctx, asio::posix::stream_descriptor& in,
                 OutputFn out) -> asio::awaitable<base::Result<void>> {
    auto v = co_await (c.Attach(in, std::move(out)) ||
                           [](Client& c, const base::Context& ctx) -> asio::awaitable<void> {
      co_await ctx.AsyncWait();
      c.StopAttach();
    }(c, ctx));
    if (v.index() == 1) co_return base::Fail(base::ErrCanceled);
    co_return std::get<0>(std::move(v));
  };
  return runOn(st_->io, st_->sock, task(*this, ctx, in, std::move(out)));
}

}  // namespace vorn::mux
