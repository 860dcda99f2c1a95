#include "vorn/settings_watch.hpp"

#include <sys/inotify.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <filesystem>

namespace vorn::cli {

namespace {

using namespace asio::experimental::awaitable_operators;

// Writes, replacements, removals and new entries; never opens or reads, so our own reading of the
// settings does not wake us.
constexpr std::uint32_t DirEvents =
    IN_CLOSE_WRITE | IN_MOVED_TO | IN_MOVED_FROM | IN_CREATE | IN_DELETE | IN_DELETE_SELF | IN_MOVE_SELF;

}  // namespace

std::shared_ptr<SettingsWatch> SettingsWatch::Make(const asio::any_io_executor& ex,
                                                   std::vector<std::string> files) {
  return std::shared_ptr<SettingsWatch>(new SettingsWatch(ex, std::move(files)));
}

SettingsWatch::SettingsWatch(const asio::any_io_executor& ex, std::vector<std::string> files)
    : ex_(ex), files_(std::move(files)), changed_(ex, asio::steady_timer::time_point::max()) {
  fd_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (fd_ < 0) return;
  in_ = std::make_unique<asio::posix::stream_descriptor>(ex_, fd_);
  arm();
}

SettingsWatch::~SettingsWatch() = default;  // the descriptor closes with in_

// Watches each file's directory, or the nearest ancestor that exists; done again whenever a watched
// directory comes, goes or moves.
void SettingsWatch::arm() {
  for (const auto& [wd, w] : watches_) ::inotify_rm_watch(fd_, wd);
  watches_.clear();
  for (const auto& file : files_) {
    std::filesystem::path dir = std::filesystem::path(file).parent_path();
    std::string name = std::filesystem::path(file).filename().string();
    bool ancestor = false;
    std::error_code ec;
    while (!std::filesystem::is_directory(dir, ec) && dir.has_parent_path() && dir != dir.parent_path()) {
      name = dir.filename().string();
      dir = dir.parent_path();
      ancestor = true;
    }
    const int wd = ::inotify_add_watch(fd_, dir.c_str(), DirEvents);
    if (wd < 0) continue;
    auto& w = watches_[wd];  // two files in one directory share its watch
    w.dir = dir.string();
    w.ancestor = w.ancestor || ancestor;
    w.names.insert(name);
  }
}

void SettingsWatch::Start(const base::Context& ctx) {
  if (in_) ctx.Spawn(ex_, readLoop(shared_from_this()));
}

void SettingsWatch::Poke() {
  ++*generation_;
  changed_.cancel();
}

asio::awaitable<void> SettingsWatch::readLoop(std::shared_ptr<SettingsWatch> self) {
  co_await asio::this_coro::throw_if_cancelled(false);
  alignas(inotify_event) std::array<char, 4096> buf;
  for (;;) {
    auto [ec] = co_await self->in_->async_wait(asio::posix::descriptor_base::wait_read, base::nothrow);
    if (ec) co_return;
    bool changed = false, rearm = false;
    for (;;) {
      const ssize_t n = ::read(self->fd_, buf.data(), buf.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      for (ssize_t off = 0; off < n;) {
        const auto* ev = reinterpret_cast<const inotify_event*>(buf.data() + off);
        off += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
        if (ev->mask & IN_Q_OVERFLOW) {
          changed = rearm = true;  // events were lost: look at everything again
          continue;
        }
        auto it = self->watches_.find(ev->wd);
        if (it == self->watches_.end()) continue;
        if (ev->mask & (IN_DELETE_SELF | IN_MOVE_SELF | IN_IGNORED)) {
          changed = rearm = true;
          continue;
        }
        const std::string name = ev->len > 0 ? std::string(ev->name) : std::string();
        if (!it->second.names.contains(name)) continue;
        changed = true;
        rearm = rearm || it->second.ancestor;  // a directory on the way to ours came or went
      }
    }
    if (rearm) self->arm();
    if (changed) self->Poke();
  }
}

asio::awaitable<void> SettingsWatch::Wait(base::Context ctx, std::chrono::steady_clock::time_point deadline) {
  co_await asio::this_coro::throw_if_cancelled(false);
  // Without inotify (the system is out of instances), looking every second is all that is left.
  if (!in_) deadline = std::min(deadline, std::chrono::steady_clock::now() + std::chrono::seconds(1));
  auto limit = std::make_shared<asio::steady_timer>(ex_, deadline);
  auto id = ctx.OnCancel([limit, ex = ex_] { asio::post(ex, [limit] { limit->cancel(); }); });
  const auto seen = *generation_;
  while (*generation_ == seen && !ctx.Done() && std::chrono::steady_clock::now() < deadline) {
    auto r = co_await (changed_.async_wait(base::nothrow) || limit->async_wait(base::nothrow));
    if (r.index() == 1) break;  // the deadline, or the end of ctx
  }
  ctx.RemoveCallback(id);
}

}  // namespace vorn::cli
