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
#include <future>
#include <memory>
#include <string>
#include <thread>

#include "auth/credentials.hpp"
#include "base/asio.hpp"
#include "base/context.hpp"
#include "base/unique_fd.hpp"
#include "fuzz/exchange.hpp"
#include "config/config.hpp"
#include "mux/daemon.hpp"
#include "mux/modes.hpp"
#include "mux/protocol.hpp"
#include "relay/config.hpp"
#include "relay/v1/link.hpp"
#include "relay/wire/v1/seal.hpp"
#include "vorn/maintenance.hpp"
#include "vorn/replies.hpp"

namespace vorn::fuzz {
namespace {

// A private directory under /tmp, made once per process, reused by every input the in-process fuzzer
// runs, and removed when the process exits; short so a socket path fits.
const std::string& scratchDir() {
  static const std::string dir = [] {
    char tmpl[] = "/tmp/vfz.XXXXXX";
    if (!mkdtemp(tmpl)) std::abort();
    return std::string(tmpl);
  }();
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

// A session that starts anything but cat would let the fuzzer run arbitrary programs.
bool createsForeignShell(base::ByteView data) {
  if (data.size() < mux::FrameHeaderSize || data[0] != mux::FrameHello) return false;
  auto n = mux::ParseFrameHeader(std::span<const std::uint8_t, mux::FrameHeaderSize>(data.data(), mux::FrameHeaderSize));
  if (!n || *n > data.size() - mux::FrameHeaderSize) return false;
  auto h = mux::DecodeHello(data.subspan(mux::FrameHeaderSize, *n));
  return h && h->Role == "create" && !h->Shell.empty() && h->Shell != "/bin/cat";
}

// A new connection to the daemon, through which data goes as Exchange sends it.
void converse(const std::string& path, base::ByteView data) {
  base::UniqueFd fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  if (connect(fd.Get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) std::abort();
  Exchange(fd.Get(), data);
}

}  // namespace

void Daemon(base::ByteView data) {
  if (createsForeignShell(data)) return;
  setenv("SHELL", "/bin/cat", 1);
  std::string path = scratchDir() + "/d.sock";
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
    auto work = asio::make_work_guard(io);
    io.run();
  });
  converse(path, data);
  ctx.Cancel();
  std::promise<void> removed;
  asio::post(io, [&] {
    for (const auto& s : d->Sessions()) d->RemoveSession(s.ID);
    removed.set_value();
  });
  removed.get_future().wait();
  io.stop();
  loop.join();
  unlink(path.c_str());
}

}  // namespace vorn::fuzz
