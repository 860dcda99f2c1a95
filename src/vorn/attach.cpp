#include "vorn/attach.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <optional>

#include <fmt/format.h>

#include "base/io.hpp"
#include "base/quote.hpp"
#include "base/stdstream.hpp"
#include "base/unique_fd.hpp"
#include "mux/asyncframe.hpp"
#include "mux/modes.hpp"
#include "vorn/statusbar.hpp"
#include "vorn/tty.hpp"

namespace vorn::cli {
namespace {

// How long a daemon that holds the terminal has to let go of it after a detach; one that does not answer
// by then (stopped, say) is no longer waited for.
constexpr std::chrono::seconds LetGoLimit{5};

// Writes a line to standard error in one write, for the two lines of an attach that are not Infof's.
void writeStderr(const std::string& text) { (void)base::WriteAll(STDERR_FILENO, base::AsBytes(text)); }

// One attach of this process's terminal, from the welcome to the way back.
class terminalAttach {
 public:
  terminalAttach(mux::Client& client, const mux::Welcome& w, const DetachKey& key)
      : client_(client),
        name_(w.Session.Name),
        key_(key),
        ui_(w.Session.Name, w.Session.ID, STDOUT_FILENO),
        tty_(::isatty(STDOUT_FILENO) == 1),
        held_(w.Terminal) {}

  base::Result<void> Run() {
    auto& io = client_.Loop();
    // Caught from here on: the terminal settings are put back by the normal way out.
    asio::signal_set signals(io, SIGINT, SIGTERM, SIGHUP);
    signals.add(SIGWINCH);
    writeStderr(fmt::format("vorn: attached to {} ({} to detach)\n", base::Quote(name_), key_.Label));
    base::Result<void> result;
    {
      rawTerminal raw(STDIN_FILENO, key_.Byte);
      auto [cols, rows] = terminalSize(STDIN_FILENO);
      (void)client_.Resize(cols, rows);
      ui_.Enter();
      result = held_ ? hold(io, signals) : pump(io, signals);
      end();
    }
    return result;
  }

 private:
  // Runs the attach and the signal watch on the loop until either ends.
  base::Result<void> pump(asio::io_context& io, asio::signal_set& signals) {
    auto in = base::StdStream::Open(io, STDIN_FILENO, O_RDONLY);
    if (!in) return base::Fail(in.error());
    auto out = base::StdStream::Open(io, STDOUT_FILENO, O_WRONLY);
    if (!out) return base::Fail(out.error());
    out_ = &out->Stream();
    std::optional<base::Result<void>> result;
    auto task = [&]() -> asio::awaitable<void> {
      using namespace asio::experimental::awaitable_operators;
      auto v = co_await (client_.Attach(in->Stream(), [this](base::ByteView d) { return writeOutput(d); }) ||
                         watchSignals(signals));
      result = v.index() == 0 ? std::get<0>(std::move(v)) : base::Fail(base::ErrCanceled);
    };
    asio::co_spawn(io, task(), [&](std::exception_ptr e) {
      if (e && !result) result = base::Fail("attach failed");
    });
    io.restart();
    io.run();
    out_ = nullptr;
    return result ? std::move(*result) : base::Fail("attach failed");
  }

  // The attach of a terminal the daemon took: it reads and writes the terminal itself while we wait for
  // its end, pass size changes on, and on a signal ask it to let go. Our own bytes go to the terminal only
  // before the start and after the daemon has let go, or is gone.
  base::Result<void> hold(asio::io_context& io, asio::signal_set& signals) {
    std::optional<base::Result<void>> result;
    auto task = [&]() -> asio::awaitable<void> {
      using namespace asio::experimental::awaitable_operators;
      auto onModes = [this](base::ByteView b) { restore_.assign(b.begin(), b.end()); };
      auto v = co_await (client_.Hold(onModes) || watchHeld(signals));
      if (detached_) result = base::Fail(base::ErrCanceled);
      else result = v.index() == 0 ? std::get<0>(std::move(v)) : base::Fail(base::ErrCanceled);
    };
    asio::co_spawn(io, task(), [&](std::exception_ptr e) {
      if (e && !result) result = base::Fail("attach failed");
    });
    io.restart();
    io.run();
    return result ? std::move(*result) : base::Fail("attach failed");
  }

  // Passes size changes on until SIGINT, SIGTERM or SIGHUP; then asks the daemon to let go, and gives it
  // LetGoLimit to say it has (an answer ends the attach first, and this wait with it).
  asio::awaitable<void> watchHeld(asio::signal_set& signals) {
    for (;;) {
      auto [ec, sig] = co_await signals.async_wait(base::nothrow);
      if (ec) co_return;
      if (sig == SIGWINCH) {
        auto [cols, rows] = terminalSize(STDIN_FILENO);
        (void)client_.Resize(cols, rows);
        continue;
      }
      detached_ = true;
      client_.Release();
      asio::steady_timer limit(co_await asio::this_coro::executor, LetGoLimit);
      co_await limit.async_wait(base::nothrow);
      co_return;
    }
  }

  // Every byte of the session's output reaches the terminal here, its modes followed on the way.
  asio::awaitable<base::Result<void>> writeOutput(base::ByteView data) {
    if (tty_) modes_.Feed(data);
    auto [ec, n] = co_await asio::async_write(*out_, asio::buffer(data.data(), data.size()), base::nothrow);
    if (ec) co_return base::Fail(mux::FromErrorCode(ec).Context("write output"));
    co_return base::Result<void>{};
  }

  // Completes on SIGINT, SIGTERM or SIGHUP, having stopped the attach; passes window size changes on to
  // the daemon meanwhile.
  asio::awaitable<void> watchSignals(asio::signal_set& signals) {
    for (;;) {
      auto [ec, sig] = co_await signals.async_wait(base::nothrow);
      if (ec) co_return;
      if (sig != SIGWINCH) {
        client_.StopAttach();
        co_return;
      }
      auto [cols, rows] = terminalSize(STDIN_FILENO);
      (void)client_.Resize(cols, rows);
    }
  }

  // Every way out of an attach passes here once, while the terminal is still raw: the modes the output
  // switched on go off before our own lines.
  void end() {
    if (held_) {
      if (!restore_.empty()) (void)base::WriteAll(STDOUT_FILENO, base::AsBytes(restore_));
    } else if (tty_) {
      if (auto bytes = RestoreBytes(modes_); !bytes.empty())
        (void)base::WriteAll(STDOUT_FILENO, base::AsBytes(bytes));
    }
    writeStderr(fmt::format("\r\nvorn: detached from {}\r\n", base::Quote(name_)));
    ui_.Exit();
  }

  mux::Client& client_;
  std::string name_;
  DetachKey key_;
  sessionUI ui_;
  const bool tty_;  // standard output is a terminal, whose modes we follow
  mux::ModeTracker modes_;
  asio::posix::stream_descriptor* out_ = nullptr;  // standard output, while the loop runs
  const bool held_;                                // the daemon took the terminal
  std::string restore_;    // what puts the terminal back from what the daemon wrote, as it last said
  bool detached_ = false;  // a signal asked the daemon to let go
};

}  // namespace

void offerTerminal(mux::Client& client) {
  if (::isatty(STDIN_FILENO) != 1 || ::isatty(STDOUT_FILENO) != 1) return;
  base::UniqueFd in(::open("/proc/self/fd/0", O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  base::UniqueFd out(::open("/proc/self/fd/1", O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!in || !out) return;
  // tmux sets TMUX in the panes it runs: a program's notifications must come to it wrapped.
  const char* tmux = std::getenv("TMUX");
  client.OfferTerminal(std::move(in), std::move(out), tmux != nullptr && *tmux != '\0');
}

base::Result<void> attachTerminal(mux::Client& client, const mux::Welcome& w, const DetachKey& key) {
  return terminalAttach(client, w, key).Run();
}

}  // namespace vorn::cli
