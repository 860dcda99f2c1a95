/*
 * Implements cancellation as shared State objects, each with a done flag and the callbacks to run
 * when it is set. A child registers a callback in its parent, and the two refer to each other
 * weakly, so neither keeps the other alive. Cancelling takes the callbacks out under the lock and
 * runs them after releasing it, which carries the cancel down the tree. AsyncWait and Spawn
 * register callbacks that only post to the executor, where the timer or signal is then touched.
 */
#include "base/context.hpp"

#include <cstdio>
#include <map>
#include <mutex>

namespace vorn::base {

struct Context::State {
  std::mutex mu;  // guards the fields below
  bool done = false;
  // Ids start at 1, leaving 0 for "not registered"; erasing 0 therefore removes nothing.
  CallbackId nextId = 1;
  std::map<CallbackId, std::function<void()>> callbacks;
  // Our registration in the parent, undone when this scope goes away first.
  std::weak_ptr<State> parent;
  CallbackId parentId = 0;

  ~State() {
    if (auto p = parent.lock()) {
      std::lock_guard lk(p->mu);
      p->callbacks.erase(parentId);
    }
  }

  void cancel() {
    std::map<CallbackId, std::function<void()>> fns;
    {
      std::lock_guard lk(mu);
      if (done) return;
      done = true;
      fns.swap(callbacks);
    }
    // When the parent is the one cancelling, its map is already emptied and its lock released, so
    // this neither deadlocks nor finds an entry.
    if (auto p = parent.lock()) {
      std::lock_guard lk(p->mu);
      p->callbacks.erase(parentId);
    }
    // No lock is held here, so a callback may call back into this context.
    for (auto& [id, fn] : fns) fn();
  }
};

Context::Context() : s_(std::make_shared<State>()) {}

Context Context::WithCancel() const {
  auto child = std::make_shared<State>();
  child->parent = s_;
  std::weak_ptr<State> weak = child;
  // If the parent is already done, the callback runs at once and the child starts out cancelled,
  // with parentId 0.
  child->parentId = OnCancel([weak] {
    if (auto c = weak.lock()) c->cancel();
  });
  return Context(std::move(child));
}

void Context::Cancel() const { s_->cancel(); }

bool Context::Done() const {
  std::lock_guard lk(s_->mu);
  return s_->done;
}

Error Context::Err() const { return Done() ? ErrCanceled : Error("context still running"); }

Context::CallbackId Context::OnCancel(std::function<void()> fn) const {
  {
    std::lock_guard lk(s_->mu);
    if (!s_->done) {
      auto id = s_->nextId++;
      s_->callbacks.emplace(id, std::move(fn));
      return id;
    }
  }
  fn();
  return 0;
}

void Context::RemoveCallback(CallbackId id) const {
  if (id == 0) return;
  std::lock_guard lk(s_->mu);
  s_->callbacks.erase(id);
}

asio::awaitable<void> Context::AsyncWait() const {
  auto ex = co_await asio::this_coro::executor;
  auto timer = std::make_shared<asio::steady_timer>(ex, asio::steady_timer::time_point::max());
  // Posted because a timer must not be used from two threads at once. On a single-threaded
  // executor the post also lands after the wait below has begun, even when the context is already
  // done.
  auto id = OnCancel([timer, ex] { asio::post(ex, [timer] { timer->cancel(); }); });
  co_await timer->async_wait(nothrow);
  RemoveCallback(id);
}

void Context::Spawn(const asio::any_io_executor& ex, asio::awaitable<void> task) const {
  struct Slot {
    asio::cancellation_signal signal;
    bool started = false, cancelled = false, finished = false;
  };
  auto slot = std::make_shared<Slot>();
  // A signal emitted before the task's first step would make Asio's own start-up step throw (its
  // default is to throw when cancelled), outside any handler: so it is held until the task has started.
  auto id = OnCancel([slot, ex] {
    asio::post(ex, [slot] {
      slot->cancelled = true;
      if (slot->started && !slot->finished) slot->signal.emit(asio::cancellation_type::terminal);
    });
  });
  auto body = [](asio::awaitable<void> t, std::shared_ptr<Slot> slot) -> asio::awaitable<void> {
    co_await asio::this_coro::throw_if_cancelled(false);
    slot->started = true;
    if (slot->cancelled) slot->signal.emit(asio::cancellation_type::terminal);
    co_await std::move(t);
  };
  asio::co_spawn(
      ex, body(std::move(task), slot),
      asio::bind_cancellation_slot(slot->signal.slot(), [self = *this, id, slot](std::exception_ptr e) {
        // Stops a cancel handler still queued on the executor from signalling a task that has
        // ended.
        slot->finished = true;
        self.RemoveCallback(id);
        if (!e) return;
        try {
          std::rethrow_exception(e);
        } catch (const std::exception& ex) {
          std::fprintf(stderr, "vorn: task failed: %s\n", ex.what());
        } catch (...) {
          std::fprintf(stderr, "vorn: task failed\n");
        }
      }));
}

}  // namespace vorn::base
