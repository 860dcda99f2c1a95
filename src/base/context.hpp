#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "base/asio.hpp"
#include "base/error.hpp"

namespace vorn::base {

// Context is a cancellation scope, shared by copies: once cancelled it stays done, and so do the
// contexts derived from it. Tasks wait on it with AsyncWait, or are started with Spawn, which aborts
// whatever they wait on. Cancel may come from any thread (a test's, a library's own): the rest runs on
// the loop.
class Context {
 public:
  using CallbackId = std::uint64_t;

  Context();  // a fresh root that ends only when cancelled
  static Context Background() { return Context(); }

  // A child that ends with this context or by its own Cancel; cancelling it leaves the parent alone.
  Context WithCancel() const;

  void Cancel() const;  // idempotent
  bool Done() const;
  // ErrCanceled once done; before that, an error that says so (callers test Done first).
  Error Err() const;

  // Runs fn once, on the cancelling thread, when the context ends (at once when already done).
  // fn must not block. The id undoes the registration while it has not run.
  CallbackId OnCancel(std::function<void()> fn) const;
  void RemoveCallback(CallbackId id) const;

  // Completes when the context ends, or early when the awaiting operation is itself cancelled.
  asio::awaitable<void> AsyncWait() const;

  // Starts task on ex. Cancelling the context aborts the operation the task is waiting on
  // (operation_aborted), and the task is expected to return. A task that throws is reported on
  // standard error and dropped; it does not bring the loop down.
  void Spawn(const asio::any_io_executor& ex, asio::awaitable<void> task) const;

 private:
  struct State;
  explicit Context(std::shared_ptr<State> s) : s_(std::move(s)) {}
  std::shared_ptr<State> s_;
};

}  // namespace vorn::base
