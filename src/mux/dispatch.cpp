// The daemon's answer to a local request: one request per connection, read with the descriptors it
// carries, then list, kill, rename, or an attach for "attach" and "create". Loop thread only.

#include <sys/socket.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <optional>
#include <variant>
#include <vector>

#include "base/asio.hpp"
#include "base/unique_fd.hpp"
#include "mux/asyncframe.hpp"
#include "mux/conn.hpp"
#include "mux/daemon.hpp"

namespace vorn::mux {

namespace {

using namespace asio::experimental::awaitable_operators;

std::string helloRef(const Hello& h) { return h.Ref.empty() ? h.SessionID : h.Ref; }

// The session a hello names: "ref" by name first, then by id; "sessionId" alone by id only, so a tab
// named like another tab's id never stands in for it.
std::shared_ptr<Session> resolve(const Daemon& d, const Hello& h) {
  if (!h.Ref.empty()) return d.ResolveSession(h.Ref);
  if (!h.SessionID.empty()) return d.SessionByID(h.SessionID);
  return nullptr;
}

// Bodies are built before the co_await: g++ 12 can destroy a temporary inside a co_await expression twice.
asio::awaitable<void> sendError(ConnPtr conn, std::string code, std::string message) {
  auto body = EncodeError(code, message);
  (void)co_await sendFrame(conn, FrameError, std::move(body));
}

asio::awaitable<bool> writeWelcome(ConnPtr conn, std::shared_ptr<Session> s, bool terminal = false) {
  auto body = EncodeWelcome(Welcome{s->Info(), terminal});
  co_return co_await sendFrame(conn, FrameWelcome, std::move(body));
}

// Tabs that ended only for a client that asks: others would take them for live ones (and kill-all would
// fail on them).
asio::awaitable<void> respondList(ConnPtr conn, std::shared_ptr<Daemon> d, Hello h) {
  auto list = d->Sessions();
  if (h.Ended) {
    auto ended = d->EndedSessions();
    list.insert(list.end(), ended.begin(), ended.end());
  }
  auto body = EncodeSessionList(list);
  (void)co_await sendFrame(conn, FrameSessionList, std::move(body));
}

asio::awaitable<void> respondKill(ConnPtr conn, std::shared_ptr<Daemon> d, Hello h) {
  auto s = resolve(*d, h);
  if (!s) co_return co_await sendError(conn, "no_session", helloRef(h));
  std::string id = s->ID;
  d->RemoveSession(id);
  (void)co_await sendFrame(conn, FrameEnded, id);
}

asio::awaitable<void> respondRename(ConnPtr conn, std::shared_ptr<Daemon> d, Hello h) {
  const std::string ref = helloRef(h);
  const std::string& name = h.Name;
  if (ref.empty()) co_return co_await sendError(conn, "missing_ref", "rename requires session id or name");
  auto renamed = h.Ref.empty() ? d->RenameSessionByID(h.SessionID, name) : d->RenameSession(ref, name);
  if (!renamed) {
    const auto& e = renamed.error();
    std::string code = e.Is(ErrSessionNotFound) ? "no_session"
                       : e.Is(ErrNameInUse)     ? "name_taken"
                                                : "internal";
    co_return co_await sendError(conn, code, e.Message());
  }
  auto stored = ValidateName(name);
  auto s = stored ? d->ResolveSession(*stored) : nullptr;
  if (!s) co_return co_await sendError(conn, "internal", "renamed session vanished");
  (void)co_await writeWelcome(conn, s);
}

// An attached client's place on its tab, for as long as the attach runs: it joins as the tab's latest
// device, so the tab takes its size.
struct Attached {
  Attached(std::shared_ptr<Session> session, const Hello& h)
      : s(std::move(session)), dev(s->Join(DeviceKind::Terminal)) {
    s->ReportSize(dev, h.Cols, h.Rows);
  }
  ~Attached() { s->Leave(dev); }
  Attached(const Attached&) = delete;
  Attached& operator=(const Attached&) = delete;
  std::shared_ptr<Session> s;
  DeviceID dev;
};

// Runs the attach over the terminal the client passed, or over the socket.
asio::awaitable<void> runAttach(base::Context ctx, ConnPtr conn, std::shared_ptr<Daemon> d, const Hello& h,
                                std::shared_ptr<Session> s, TerminalPtr term, DeviceID dev) {
  if (term) co_return co_await terminalAttachLoop(ctx, conn, d, s, term, h.Tmux, dev);
  co_await runAttachLoop(ctx, conn, s, dev);
}

asio::awaitable<void> create(base::Context ctx, ConnPtr conn, std::shared_ptr<Daemon> d, Hello h,
                             TerminalPtr term) {
  if (h.Shell.empty()) co_return co_await sendError(conn, "missing_shell", "create requires shell");
  SessionConfig cfg;
  cfg.Name = h.Name;
  cfg.Shell = h.Shell;
  cfg.Cwd = h.Cwd;
  cfg.Cols = h.Cols;
  cfg.Rows = h.Rows;
  auto s = d->CreateSession(std::move(cfg));
  if (!s)
    co_return co_await sendError(conn, s.error().Is(ErrNameInUse) ? "name_taken" : "internal",
                                 s.error().Message());
  Attached here(*s, h);
  // Nobody would ever see a session whose creator is already gone.
  if (!co_await writeWelcome(conn, *s, term != nullptr)) co_return d->RemoveSession((*s)->ID);
  co_await runAttach(ctx, conn, d, h, *s, term, here.dev);
}

asio::awaitable<void> attachByRef(base::Context ctx, ConnPtr conn, std::shared_ptr<Daemon> d, Hello h,
                                  TerminalPtr term) {
  const std::string ref = helloRef(h);
  if (ref.empty()) co_return co_await sendError(conn, "missing_ref", "attach requires session id or name");
  auto s = resolve(*d, h);
  if (!s || s->Closed()) co_return co_await sendError(conn, "no_session", ref);
  Attached here(s, h);  // the welcome reports the size it took
  if (!co_await writeWelcome(conn, s, term != nullptr)) co_return;
  co_await runAttach(ctx, conn, d, h, s, term, here.dev);
}

// The first frame and the descriptors passed with it. Read with recvmsg, and no further than the frame: a
// plain read would have the kernel close descriptors that came along. The payload's room grows with what
// arrives, as AsyncReadFrame's does.
struct FirstFrame {
  Frame frame;
  std::vector<base::UniqueFd> fds;
};

asio::awaitable<base::Result<FirstFrame>> readFirstFrame(Socket& sock) {
  co_await asio::this_coro::throw_if_cancelled(false);
  FirstFrame first;
  std::array<std::uint8_t, FrameHeaderSize> head{};
  std::size_t got = 0, len = 0;
  bool haveHead = false;
  for (;;) {
    std::uint8_t* at;
    std::size_t room;
    if (!haveHead) {
      at = head.data() + got;
      room = head.size() - got;
    } else {
      if (got == len) break;
      if (got == first.frame.Payload.size())
        first.frame.Payload.resize(std::min(len, got + std::max<std::size_t>(got, 4096)));
      at = first.frame.Payload.data() + got;
      room = first.frame.Payload.size() - got;
    }
    iovec iov{at, room};
    alignas(cmsghdr) std::array<char, CMSG_SPACE(sizeof(int) * 4)> control{};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control.data();
    msg.msg_controllen = control.size();
    const ssize_t n = ::recvmsg(sock.native_handle(), &msg, MSG_DONTWAIT | MSG_CMSG_CLOEXEC);
    if (n > 0) {
      for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
        if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
        const std::size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
        for (std::size_t i = 0; i < count; ++i) {
          int fd;
          std::memcpy(&fd, CMSG_DATA(c) + i * sizeof(int), sizeof fd);
          first.fds.emplace_back(fd);
        }
      }
    }
    if (n == 0) co_return base::Fail(got > 0 || haveHead ? base::ErrUnexpectedEOF : base::ErrEOF);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) co_return base::Fail(base::Error::FromErrno(errno));
      auto [ec] = co_await sock.async_wait(Socket::wait_read, base::nothrow);
      if (ec) co_return base::Fail(FromErrorCode(ec));
      continue;
    }
    got += static_cast<std::size_t>(n);
    if (!haveHead && got == head.size()) {
      auto parsed = ParseFrameHeader(head);
      if (!parsed) co_return base::Fail(parsed.error());
      first.frame.Type = head[0];
      len = *parsed;
      haveHead = true;
      got = 0;
    }
  }
  co_return first;
}

}  // namespace

// Sends one reply frame within the stall limit: a client that asks and never reads is not kept.
asio::awaitable<bool> sendFrame(ConnPtr conn, std::uint8_t type, std::string body) {
  asio::steady_timer stall(conn->sock.get_executor(), LocalStallLimit);
  auto write = AsyncWriteFrame(conn->sock, type, base::AsBytes(body));
  auto r = co_await (std::move(write) || stall.async_wait(base::nothrow));
  co_return r.index() == 0 && std::get<0>(r).has_value();
}

asio::awaitable<void> serveRequest(base::Context ctx, ConnPtr conn, std::shared_ptr<Daemon> d,
                                   std::function<void()> requestIn) {
  // The request comes within RequestTimeout or not at all: a silent or trickling client is closed.
  asio::steady_timer limit(conn->sock.get_executor(), RequestTimeout);
  auto read = readFirstFrame(conn->sock);
  auto first = co_await (std::move(read) || limit.async_wait(base::nothrow));
  requestIn();
  if (first.index() != 0) co_return;
  auto& ff = std::get<0>(first);
  if (!ff) co_return;  // nothing sent, or garbage: nobody to answer
  const Frame* f = &ff->frame;
  if (f->Type != FrameHello)
    co_return co_await sendError(conn, "expected_hello", "first frame must be hello");
  auto h = DecodeHello(f->Payload);
  if (!h) co_return co_await sendError(conn, "bad_hello", h.error().Message());
  if (h->ProtoVersion != ProtocolVersion)
    co_return co_await sendError(conn, "proto_mismatch",
                                 fmt::format("daemon={} client={}", ProtocolVersion, h->ProtoVersion));
  const std::string& role = h->Role;
  if (role == "kill") co_return co_await respondKill(conn, d, *h);
  if (role == "list") co_return co_await respondList(conn, d, *h);
  // Only an attach takes a terminal; descriptors sent with anything else are closed unused.
  TerminalPtr term;
  if (h->Terminal && (role == "attach" || role == "create"))
    term = takeTerminal(conn->sock.get_executor(), ff->fds);
  ff->fds.clear();
  if (role == "attach") co_return co_await attachByRef(ctx, conn, d, *h, std::move(term));
  if (role == "create") co_return co_await create(ctx, conn, d, *h, std::move(term));
  if (role == "rename") co_return co_await respondRename(conn, d, *h);
  if (auto it = d->ExtraRoles.find(role); it != d->ExtraRoles.end())
    co_return co_await it->second(ctx, conn->sock, *h);
  co_await sendError(conn, "bad_role", role);
}

}  // namespace vorn::mux
