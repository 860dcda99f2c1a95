#include "vorn/signal.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <memory>
#include <mutex>
#include <thread>

namespace vorn::cli {
namespace {

// The handler may run on any thread, so it only touches these atomics: the write ends of the live
// watchers' self-pipes, and a count of handlers running that lets a watcher know its pipe is no longer
// being written before it closes it.
constexpr std::size_t maxWatchers = 32;
// Holds fd + 1, so that zero (the static initial value) means a free slot.
std::array<std::atomic<int>, maxWatchers> watcherFds{};
std::atomic<int> handlersRunning{0};

void onSignal(int) {
  int saved = errno;
  handlersRunning.fetch_add(1);
  char b = 1;
  for (auto& slot : watcherFds)
    if (int fd = slot.load() - 1; fd >= 0)
      (void)!::write(fd, &b, 1);  // non-blocking: a full pipe is already woken
  handlersRunning.fetch_sub(1);
  errno = saved;
}

// Guards the slots' owners and the saved dispositions. Never taken by the handler.
std::mutex registryMu;
std::size_t liveWatchers = 0;
struct sigaction prevInt, prevTerm;

// Publishes fd to the handler; the first watcher installs the handler. -1 when every slot is taken.
int registerWatcher(int fd) {
  std::lock_guard lk(registryMu);
  for (std::size_t i = 0; i < maxWatchers; ++i) {
    if (watcherFds[i].load() != 0) continue;
    watcherFds[i].store(fd + 1);
    if (liveWatchers++ == 0) {
      struct sigaction sa {};
      sa.sa_handler = onSignal;
      sigemptyset(&sa.sa_mask);
      sa.sa_flags = SA_RESTART;  // other threads' blocking calls carry on
      ::sigaction(SIGINT, &sa, &prevInt);
      ::sigaction(SIGTERM, &sa, &prevTerm);
    }
    return static_cast<int>(i);
  }
  return -1;
}

// After this returns no handler writes to the slot's pipe any more; the last watcher puts the old
// dispositions back.
void unregisterWatcher(int slot) {
  {
    std::lock_guard lk(registryMu);
    watcherFds[static_cast<std::size_t>(slot)].store(0);
    if (--liveWatchers == 0) {
      ::sigaction(SIGINT, &prevInt, nullptr);
      ::sigaction(SIGTERM, &prevTerm, nullptr);
    }
  }
  while (handlersRunning.load() != 0) std::this_thread::yield();
}

// One signalContext's watcher: a thread that waits on its self-pipe (a signal) and a stop pipe (the
// context ended). Released exactly once, by whichever comes first.
struct Watcher {
  int sig[2] = {-1, -1};
  int stop[2] = {-1, -1};
  int slot = -1;
  std::atomic<bool> armed{false}, released{false}, finished{false};

  ~Watcher() {
    for (int fd : {sig[0], sig[1], stop[0], stop[1]})
      if (fd >= 0) ::close(fd);
  }

  void release() {
    if (released.exchange(true)) return;
    if (slot >= 0) unregisterWatcher(slot);
    finished.store(true);
    char b = 1;
    (void)!::write(stop[1], &b, 1);
  }
};

void watch(std::shared_ptr<Watcher> w, base::Context ctx) {
  pollfd fds[2] = {{w->sig[0], POLLIN, 0}, {w->stop[0], POLLIN, 0}};
  for (;;) {
    int n = ::poll(fds, 2, -1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 || fds[1].revents) return;
    if (fds[0].revents) {
      ctx.Cancel();  // runs release through the context's callback
      return;
    }
  }
}

}  // namespace

std::pair<base::Context, std::function<void()>> signalContext(const base::Context& parent) {
  auto ctx = parent.WithCancel();
  auto w = std::make_shared<Watcher>();
  // The context may already be ending on another thread (the watcher's, on a signal): wait for that
  // release too, so that nothing is caught on our behalf once this returns.
  std::function<void()> cancel = [ctx, w] {
    ctx.Cancel();
    if (w->armed.load())
      while (!w->finished.load()) std::this_thread::yield();
  };
  if (::pipe2(w->sig, O_CLOEXEC | O_NONBLOCK) != 0 || ::pipe2(w->stop, O_CLOEXEC) != 0) return {ctx, cancel};
  w->slot = registerWatcher(w->sig[1]);
  // Releasing on the cancelling thread means the old dispositions are back by the time Cancel returns.
  w->armed.store(true);
  ctx.OnCancel([w] { w->release(); });
  if (w->slot < 0) return {ctx, cancel};  // too many at once: this one is cancelled by hand only
  std::thread(watch, w, ctx).detach();    // ends once released; the process may exit without joining it
  return {ctx, cancel};
}

}  // namespace vorn::cli
