/*
 * Each entry hands one input to a parser, and some also check a property of the result and abort
 * when it is broken. Input that merely fails to parse just returns. State that outlives a call
 * sits in function-local statics: the scratch directory, shared by the daemon and config entries,
 * and the relay key objects. The daemon entry runs its event loop on a second thread and joins it
 * before returning, so the next input can reuse the same socket path.
 */
#include "fuzz/entries.hpp"

#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include "auth/credentials.hpp"
#include "base/asio.hpp"
#include "base/context.hpp"
#include "base/unique_fd.hpp"
#include "config/config.hpp"
#include "mux/daemon.hpp"
#include "mux/modes.hpp"
#include "mux/protocol.hpp"
#include "relay/client.hpp"
#include "relay/e2e.hpp"
#include "vorn/maintenance.hpp"
#include "vorn/replies.hpp"

namespace vorn::fuzz {
namespace {

class MemReader : public base::Reader {
 public:
  explicit MemReader(base::ByteView data) : data_(data) {}
  // With a large buffer, 20 bytes of input arrive as 7, 7 and 6, and the call after that returns
  // ErrEOF.
  base::Result<std::size_t> Read(std::span<std::uint8_t> buf) override {
    if (data_.empty()) return base::Fail(base::ErrEOF);
    // Short reads on purpose, so the frame reader's reassembly is exercised too.
    std::size_t n = std::min({buf.size(), data_.size(), std::size_t{7}});
    std::memcpy(buf.data(), data_.data(), n);
    data_ = data_.subspan(n);
    return n;
  }

 private:
  base::ByteView data_;
};

// A private directory under /tmp, made once per process, reused by every input the in-process fuzzer
// runs, and removed when the process exits; short so a socket path fits.
const std::string& scratchDir() {
  static const std::string dir = [] {
    char tmpl[] = "/tmp/vfz.XXXXXX";
    if (!mkdtemp(tmpl)) std::abort();
    return std::string(tmpl);
  }();
  // Initialised after dir, so the exit handler is registered after dir's destructor and runs
  // before it, while the path can still be read.
  static const bool cleanup = [] {
    std::atexit([] {
      std::error_code ec;
      std::filesystem::remove_all(dir, ec);
    });
    return true;
  }();
  (void)cleanup;
  return dir;
}

// Truncation drops the tail of a longer earlier input, and the stream's destructor flushes and
// closes the file before the caller loads it.
void writeFile(const std::string& path, base::ByteView data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
}

// A session that starts anything but cat would let the fuzzer run arbitrary programs.
bool createsForeignShell(base::ByteView data) {
  if (data.size() < mux::FrameHeaderSize || data[0] != mux::FrameHello) return false;
  auto n = mux::ParseFrameHeader(std::span<const std::uint8_t, mux::FrameHeaderSize>(data.data(), mux::FrameHeaderSize));
  // The subtraction cannot wrap, since data holds at least a header here.
  if (!n || *n > data.size() - mux::FrameHeaderSize) return false;
  auto h = mux::DecodeHello(data.subspan(mux::FrameHeaderSize, *n));
  // An empty Shell passes; Daemon points SHELL at /bin/cat before it makes the daemon.
  return h && h->Role == "create" && !h->Shell.empty() && h->Shell != "/bin/cat";
}

// Sends data and reads until the daemon closes, the input half-closed once sent; bounded in time.
void converse(const std::string& path, base::ByteView data) {
  base::UniqueFd fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The copy takes the terminating NUL too: Daemon's path is 22 characters, so 23 bytes go into
  // sun_path.
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  if (connect(fd.Get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) std::abort();
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
  bool halfClosed = false;
  while (std::chrono::steady_clock::now() < deadline) {
    if (data.empty() && !halfClosed) {
      shutdown(fd.Get(), SHUT_WR);
      halfClosed = true;
    }
    // POLLOUT is asked for only while bytes remain. A socket with nothing to send is usually
    // writable, so asking then would make poll return at once and spin. The 100 ms timeout lets
    // the loop recheck its deadline.
    pollfd p{fd.Get(), static_cast<short>(POLLIN | (data.empty() ? 0 : POLLOUT)), 0};
    if (poll(&p, 1, 100) <= 0) continue;
    if (p.revents & (POLLIN | POLLHUP | POLLERR)) {
      char buf[65536];
      auto n = read(fd.Get(), buf, sizeof buf);
      if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) return;
    }
    if (!data.empty() && (p.revents & POLLOUT)) {
      // MSG_NOSIGNAL turns a send to a closed peer into an error return instead of a SIGPIPE,
      // which by default ends the process. After a partial send the unsent tail waits for the next
      // round.
      auto n = send(fd.Get(), data.data(), data.size(), MSG_NOSIGNAL);
      if (n < 0 && errno != EAGAIN && errno != EINTR) return;  // the daemon closed first
      if (n > 0) data = data.subspan(static_cast<std::size_t>(n));
    }
  }
}

}  // namespace

void Frame(base::ByteView data) {
  MemReader r(data);
  for (;;) {
    auto f = mux::ReadFrame(r);
    if (!f) return;
    const auto& p = f->Payload;
    (void)mux::decodeError(f->Type, p);
    switch (f->Type) {
      case mux::FrameHello: {
        auto h = mux::DecodeHello(p);
        if (h) (void)mux::DecodeHello(base::AsBytes(mux::EncodeHello(*h)));
        break;
      }
      case mux::FrameWelcome: {
        auto w = mux::DecodeWelcome(p);
        if (w) (void)mux::DecodeWelcome(base::AsBytes(mux::EncodeWelcome(*w)));
        break;
      }
      case mux::FrameSessionList: {
        auto l = mux::DecodeSessionList(p);
        if (l) (void)mux::DecodeSessionList(base::AsBytes(mux::EncodeSessionList(*l)));
        break;
      }
      case mux::FrameResize:
        (void)mux::DecodeResize(p);
        break;
      default:
        break;
    }
  }
}

void Daemon(base::ByteView data) {
  if (createsForeignShell(data)) return;
  setenv("SHELL", "/bin/cat", 1);
  std::string path = scratchDir() + "/d.sock";
  // Binding to a path that already exists fails, so a socket file left behind has to go first.
  unlink(path.c_str());
  asio::io_context io;
  auto d = mux::NewDaemon(mux::Daemon::Listener(io, asio::local::stream_protocol::endpoint(path)));
  base::Context ctx;
  mux::SessionConfig cfg;
  cfg.Name = "cat";
  cfg.ID = "abcdefgh";
  cfg.Shell = "/bin/cat";
  cfg.Cwd = "/";
  if (!d->CreateSession(cfg)) std::abort();
  asio::co_spawn(io, [d, ctx]() -> asio::awaitable<void> { (void)co_await d->Serve(ctx); }, asio::detached);
  std::thread loop([&io] {
    // Without the guard, run would return once no work was pending, and the cleanup posted below
    // might never be executed.
    auto work = asio::make_work_guard(io);
    io.run();
  });
  converse(path, data);
  ctx.Cancel();
  std::promise<void> removed;
  // Sessions are removed on the loop thread, where the daemon's coroutine runs. The wait has to
  // come before stop: a stopped loop could leave this handler queued, and the wait would then
  // never end.
  asio::post(io, [&] {
    for (const auto& s : d->Sessions()) d->RemoveSession(s.ID);
    removed.set_value();
  });
  removed.get_future().wait();
  io.stop();
  loop.join();
  unlink(path.c_str());
}

void RelayText(base::ByteView data) {
  static auto e2e = relay::NewE2E();
  if (!e2e) std::abort();
  auto key = relay::ReadClientHello(base::AsText(data));
  if (key) (void)(*e2e)->DeriveKey(*key);
}

void RelayBinary(base::ByteView data) {
  static auto fresh = relay::NewE2E();
  static auto keyed = [] {
    auto e = relay::NewE2E();
    if (!e) std::abort();
    // The peer's public key comes from a fixed scalar and the X25519 base point, 9 in
    // little-endian order. So keyed starts with a key in force, while fresh has had none derived.
    relay::Key scalar{}, base{9};
    scalar.fill(0x42);
    auto peer = relay::X25519(scalar, base);
    if (!peer || !(*e)->DeriveKey(*peer)) std::abort();
    return *e;
  }();
  if (!fresh || data.empty()) return;
  // A first byte of 5 gives 5 % 3 = 2, the sealed case; 0 reads the rest without a derived key and
  // 1 reads it with one.
  auto mode = data[0] % 3;
  auto rest = data.subspan(1);
  std::optional<relay::InboundFrame> f;
  if (mode == 0) {
    f = relay::ReadBinaryFrame(rest, **fresh);
  } else if (mode == 1) {
    f = relay::ReadBinaryFrame(rest, *keyed);
  } else {
    // A well sealed frame around whatever follows the header, as a phone would send it.
    base::Bytes msg(relay::FrameHeaderLen, 0);
    // Input shorter than the header leaves the other header bytes zero and the body empty.
    std::copy_n(rest.begin(), std::min(rest.size(), relay::FrameHeaderLen), msg.begin());
    auto body = rest.size() > relay::FrameHeaderLen ? rest.subspan(relay::FrameHeaderLen) : base::ByteView{};
    auto sealed = keyed->Encrypt(body);
    if (!sealed) std::abort();
    msg.insert(msg.end(), sealed->begin(), sealed->end());
    f = relay::ReadBinaryFrame(msg, *keyed);
    if (!f || !std::equal(f->Payload.begin(), f->Payload.end(), body.begin(), body.end())) std::abort();
  }
  if (f && f->Kind == relay::KindResize) (void)relay::ReadResize(f->Payload);
}

void ConfigFiles(base::ByteView data) {
  const auto& dir = scratchDir();
  setenv("HOME", dir.c_str(), 1);
  setenv("XDG_CONFIG_HOME", dir.c_str(), 1);
  std::filesystem::create_directories(dir + "/vorn");
  writeFile(dir + "/vorn/config.toml", data);
  writeFile(dir + "/vorn/credentials", data);
  (void)config::Load();
  (void)auth::Load();
}

void Replies(base::ByteView data) {
  std::string body(base::AsText(data));
  (void)cli::detail::parseManifest(body);
  (void)cli::detail::parseSignInReplies(body);
}

void Modes(base::ByteView data) {
  if (data.empty()) return;
  // The step runs from 1 to 7: a first byte of 9 gives 9 % 7 + 1 = 3, so eight further bytes are
  // fed as 3, 3 and 2.
  const std::size_t step = data[0] % 7 + 1;
  const base::ByteView rest = data.subspan(1);
  mux::ModeTracker whole, cut;
  whole.Feed(rest);
  for (std::size_t off = 0; off < rest.size(); off += step) cut.Feed(rest.subspan(off, std::min(step, rest.size() - off)));
  if (!(whole.Modes() == cut.Modes()) || whole.Clean() != cut.Clean()) std::abort();
  // Restoring, as a detaching client does: a sequence cut short is cancelled first.
  mux::ModeTracker back = whole;
  back.Feed(base::AsBytes("\x18"));
  // The modes are read after the cancel, so the change starts from what the tracker holds at that
  // point.
  back.Feed(base::AsBytes(mux::ModeChange(back.Modes(), mux::TermModes{})));
  if (!(back.Modes() == mux::TermModes{})) std::abort();
  // Setting, as an attach's replay starts (attributes are never set).
  mux::ModeTracker set;
  set.Feed(base::AsBytes(mux::ModeChange(mux::TermModes{}, whole.Modes())));
  mux::TermModes want = whole.Modes();
  // Cleared in the expected value too, or an input that turns attributes on would abort here.
  want.Attrs = false;
  if (!(set.Modes() == want)) std::abort();
  mux::ModeTracker clean;
  // Both results count bytes from the start of rest, so neither may exceed its length.
  if (clean.FeedToClean(rest) > rest.size() || mux::Utf8Boundary(rest) > rest.size()) std::abort();
}

// The match is exact, so "Frame" or an empty name gives nullptr, on which the driver aborts before
// running an input.
Entry Find(std::string_view name) {
  if (name == "frame") return Frame;
  if (name == "daemon") return Daemon;
  if (name == "relay_text") return RelayText;
  if (name == "relay_binary") return RelayBinary;
  if (name == "config") return ConfigFiles;
  if (name == "replies") return Replies;
  if (name == "modes") return Modes;
  if (name == "server_http") return ServerHTTP;
  if (name == "server_token") return ServerToken;
  return nullptr;
}

}  // namespace vorn::fuzz
