#include "mux/client.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <optional>
#include <thread>

#include "base/unique_fd.hpp"

namespace vorn::mux {

// The connection, shared by the client and the pumps of an attach. The descriptor is closed only when
// the last of them lets go, so a pump never reads a descriptor number that was reused.
struct Client::Conn {
  base::UniqueFd fd;
  std::mutex writeMu;  // guards frame writes: input frames and resizes stay whole. No other lock is taken.
  std::once_flag shutOnce;

  base::Result<void> writeFrame(std::uint8_t type, base::ByteView payload) {
    std::lock_guard lk(writeMu);
    return WriteFrame(fd.Get(), type, payload);
  }
  void shut() {
    std::call_once(shutOnce, [this] { ::shutdown(fd.Get(), SHUT_RDWR); });
  }
};

namespace {

// Reads the connection directly, never through a caller's stream.
class ConnReader : public base::Reader {
 public:
  explicit ConnReader(int fd) : fd_(fd) {}
  base::Result<std::size_t> Read(std::span<std::uint8_t> buf) override {
    for (;;) {
      ssize_t n = ::recv(fd_, buf.data(), buf.size(), MSG_DONTWAIT);
      if (n > 0) return static_cast<std::size_t>(n);
      if (n == 0) return base::Fail(base::ErrEOF);
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return base::Fail(base::Error::FromErrno(errno, "read"));
      // Sleep in poll rather than in recv: a reader asleep in recv is also woken each time the daemon
      // takes what our other thread sent (the socket's room-to-write wake-up), and on a busy CPU that
      // needless wake-up runs ahead of the daemon, which is then late with the keystroke.
      pollfd pf{fd_, POLLIN, 0};
      if (::poll(&pf, 1, -1) < 0 && errno != EINTR) return base::Fail(base::Error::FromErrno(errno, "poll"));
    }
  }

 private:
  int fd_;
};

Hello hello(std::string role) {
  Hello h;
  h.Role = std::move(role);
  return h;
}

base::Error unexpectedFrame(std::uint8_t type) { return base::Error(fmt::format("unexpected frame {:x}", type)); }

// What the pumps of one attach share with RunAttach: the first result wins; later ones are dropped, so a
// pump never waits to deliver, even after RunAttach has returned.
struct AttachState {
  base::Context done;
  std::mutex mu;  // guards result
  std::optional<base::Result<void>> result;

  explicit AttachState(base::Context d) : done(std::move(d)) {}
  void deliver(base::Result<void> r) {
    {
      std::lock_guard lk(mu);
      if (!result) result = std::move(r);
    }
    done.Cancel();
  }
};

}  // namespace

base::Result<Client> Client::Dial(const std::string& network, const std::string& address) {
  if (network != "unix") return base::Fail(fmt::format("dial {} {}: unknown network {}", network, address, network));
  sockaddr_un sa{};
  if (address.size() >= sizeof sa.sun_path)
    return base::Fail(fmt::format("dial unix {}: socket path too long", address));
  base::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return base::Fail(base::Error::FromErrno(errno, fmt::format("dial unix {}: socket", address)));
  sa.sun_family = AF_UNIX;
  std::memcpy(sa.sun_path, address.data(), address.size());
  int rc;
  do rc = ::connect(fd.Get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  while (rc != 0 && errno == EINTR);
  if (rc != 0) return base::Fail(base::Error::FromErrno(errno, fmt::format("dial unix {}: connect", address)));
  auto c = std::make_shared<Conn>();
  c->fd = std::move(fd);
  return Client(std::move(c));
}

Client::~Client() {
  if (conn_) conn_->shut();
}

base::Result<void> Client::Close() {
  if (conn_) conn_->shut();
  return {};
}

int Client::Fd() const { return conn_ ? conn_->fd.Get() : -1; }

base::Result<void> Client::sendHello(Hello h) {
  h.ProtoVersion = ProtocolVersion;
  auto body = EncodeHello(h);
  auto sent = conn_->writeFrame(FrameHello, base::AsBytes(body));
  if (sent || (sent.error().Errno() != EPIPE && sent.error().Errno() != ECONNRESET)) return sent;
  // A daemon that refuses at once (out of descriptors, say) may close before our hello is in; its
  // reason is still there to read, and says more than the failed write.
  if (auto f = readReply(); f && f->Type == FrameError) return base::Fail(decodeError(f->Type, f->Payload));
  return sent;
}

base::Result<Frame> Client::readReply() {
  ConnReader r(conn_->fd.Get());
  return ReadFrame(r);
}

base::Result<Welcome> Client::readWelcome() {
  auto f = readReply();
  if (!f) return base::Fail(f.error());
  if (f->Type == FrameError) return base::Fail(decodeError(f->Type, f->Payload));
  if (f->Type != FrameWelcome) return base::Fail(unexpectedFrame(f->Type));
  return DecodeWelcome(f->Payload);
}

base::Result<std::vector<SessionInfo>> Client::List() {
  if (auto r = sendHello(hello("list")); !r) return base::Fail(r.error());
  auto f = readReply();
  if (!f) return base::Fail(f.error());
  if (f->Type == FrameError) return base::Fail(decodeError(f->Type, f->Payload));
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
  if (auto r = sendHello(std::move(h)); !r) return base::Fail(r.error());
  auto f = readReply();
  if (!f) return base::Fail(f.error());
  if (f->Type == FrameError) return base::Fail(decodeError(f->Type, f->Payload));
  return {};
}

base::Result<Welcome> Client::Rename(const std::string& ref, const std::string& newName) {
  auto h = hello("rename");
  h.Ref = ref;
  h.Name = newName;
  if (auto r = sendHello(std::move(h)); !r) return base::Fail(r.error());
  return readWelcome();
}

base::Result<Welcome> Client::PrepareAttach(const std::string& ref, std::uint16_t cols, std::uint16_t rows) {
  auto h = hello("attach");
  h.Ref = ref;
  h.Cols = cols;
  h.Rows = rows;
  if (auto r = sendHello(std::move(h)); !r) return base::Fail(r.error());
  return readWelcome();
}

base::Result<Welcome> Client::Create(const std::string& name, const std::string& shell, const std::string& cwd,
                                     std::uint16_t cols, std::uint16_t rows) {
  auto h = hello("create");
  h.Name = name;
  h.Shell = shell;
  h.Cwd = cwd;
  h.Cols = cols;
  h.Rows = rows;
  if (auto r = sendHello(std::move(h)); !r) return base::Fail(r.error());
  return readWelcome();
}

base::Result<void> Client::Resize(std::uint16_t cols, std::uint16_t rows) {
  auto payload = EncodeResize(cols, rows);
  return conn_->writeFrame(FrameResize, payload);
}

base::Result<void> Client::RunAttach(const base::Context& ctx, base::Reader& in, base::Writer& out) {
  // Non-owning handles: the caller promised the streams outlive the pumps.
  return RunAttach(ctx, std::shared_ptr<base::Reader>(std::shared_ptr<void>(), &in),
                   std::shared_ptr<base::Writer>(std::shared_ptr<void>(), &out));
}

base::Result<void> Client::RunAttach(const base::Context& ctx, std::shared_ptr<base::Reader> in,
                                     std::shared_ptr<base::Writer> out) {
  auto st = std::make_shared<AttachState>(ctx.WithCancel());

  std::thread([st, conn = conn_, out] {
    ConnReader raw(conn->fd.Get());
    base::BufferedReader r(raw);
    for (;;) {
      auto f = ReadFrame(r);
      if (!f) {
        // The daemon closing the connection is the normal end of an attach. A reset counts too: the
        // daemon closed while keystrokes we sent were still unread.
        const auto& e = f.error();
        if (e.Is(base::ErrEOF) || e.Errno() == ECONNRESET) return st->deliver({});
        return st->deliver(base::Fail(e));
      }
      switch (f->Type) {
        case FrameOutput:
          if (auto w = out->Write(f->Payload); !w) return st->deliver(base::Fail(w.error()));
          break;
        case FrameEnded:
          return st->deliver({});
        case FrameError:
          return st->deliver(base::Fail(decodeError(f->Type, f->Payload)));
        default:
          break;
      }
    }
  }).detach();

  std::thread([st, conn = conn_, in] {
    std::vector<std::uint8_t> buf(8192);
    for (;;) {
      auto n = in->Read(buf);
      if (!n) return st->deliver(n.error().Is(base::ErrEOF) ? base::Result<void>{} : base::Fail(n.error()));
      if (auto w = conn->writeFrame(FrameInput, base::ByteView(buf.data(), *n)); !w)
        return st->deliver(base::Fail(w.error()));
    }
  }).detach();

  st->done.Wait();
  {
    std::lock_guard lk(st->mu);
    if (st->result) return *st->result;
  }
  return base::Fail(ctx.Err());
}

}  // namespace vorn::mux
