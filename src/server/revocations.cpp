/*
 * Watches the directory of the revocation file with inotify and hands each user with a newer
 * revocation time to a callback. Open sets up the watch and the baseline known_, Run waits for
 * events, and reread compares the file with known_ whenever an event carries its name.
 */
#include "server/revocations.hpp"

#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "server/http.hpp"
#include "server/tokens.hpp"

namespace vorn::server {

namespace {

// Whether the inotify events in buf name the file called name.
bool mentions(const char* buf, std::size_t n, const std::string& name) {
  // Records are packed back to back; a name is padded with NULs up to ev.len, hence strnlen for
  // the comparison and ev.len for the step to the next record.
  bool found = false;
  for (std::size_t off = 0; off + sizeof(inotify_event) <= n;) {
    inotify_event ev;
    std::memcpy(&ev, buf + off, sizeof ev);
    if (ev.len > 0 && off + sizeof ev + ev.len <= n)
      found =
          found || std::string_view(buf + off + sizeof ev, ::strnlen(buf + off + sizeof ev, ev.len)) == name;
    off += sizeof ev + ev.len;
  }
  return found;
}

}  // namespace

RevocationWatch::RevocationWatch(asio::posix::stream_descriptor fd, std::string file, Callback cb)
    : fd_(std::move(fd)), file_(std::move(file)), onRevoked_(std::move(cb)) {
  auto slash = file_.rfind('/');
  name_ = slash == std::string::npos ? file_ : file_.substr(slash + 1);
  known_ = ReadRevocations(file_);
}

base::Result<std::shared_ptr<RevocationWatch>> RevocationWatch::Open(asio::any_io_executor ex,
                                                                     std::string file, Callback onRevoked) {
  auto slash = file.rfind('/');
  // "/a/b" gives "/a", "/b" gives "/" and a bare "b" gives ".".
  std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : file.substr(0, slash);
  int fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (fd < 0) return base::Fail(base::Error::FromErrno(errno, "inotify"));
  // Appends end with a close after writing; a file put in place by rename arrives as a move.
  if (::inotify_add_watch(fd, dir.c_str(), IN_CLOSE_WRITE | IN_MOVED_TO | IN_MODIFY) < 0) {
    // close may overwrite errno, so it is saved first.
    int err = errno;
    ::close(fd);
    return base::Fail(base::Error::FromErrno(err, "watch " + dir));
  }
  // The watch already runs when the constructor reads the baseline, so a change after that read
  // still raises an event.
  asio::posix::stream_descriptor sd(ex, fd);
  return std::shared_ptr<RevocationWatch>(
      new RevocationWatch(std::move(sd), std::move(file), std::move(onRevoked)));
}

asio::awaitable<void> RevocationWatch::Run(base::Context ctx) {
  // Keeps the object alive while the coroutine is suspended.
  auto self = shared_from_this();
  alignas(inotify_event) char buf[4096];
  while (!ctx.Done()) {
    auto [ec, n] = co_await fd_.async_read_some(asio::buffer(buf), base::nothrow);
    if (ec == asio::error::operation_aborted) co_return;
    if (ec) {
      Logf(fmt::format("revocations: the watch failed: {}", ec.message()));
      co_return;
    }
    bool ours = mentions(buf, n, name_);
    if (ours) reread();
  }
}

void RevocationWatch::reread() {
  auto now = ReadRevocations(file_);
  for (const auto& [user, at] : now) {
    auto it = known_.find(user);
    // With 100 known, 100 is skipped and 120 is reported; a user not in known_ is reported too.
    if (it != known_.end() && it->second >= at) continue;
    onRevoked_(user, at);
  }
  known_ = std::move(now);
}

}  // namespace vorn::server
