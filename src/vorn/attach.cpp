#include "vorn/attach.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <optional>

#include <fmt/format.h>

#include "base/io.hpp"
#include "base/quote.hpp"
#include "base/stdstream.hpp"
#include "mux/asyncframe.hpp"
#include "mux/modes.hpp"
#include "vorn/statusbar.hpp"
#include "vorn/tty.hpp"

namespace vorn::cli {
namespace {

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
        tty_(::isatty(STDOUT_FILENO) == 1) {}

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
      result = pump(io, signals);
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
    if (tty_) {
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
};

}  // namespace

base::Result<void> attachTerminal(mux::Client& client, const mux::Welcome& w, const DetachKey& key) {
  return terminalAttach(client, w, key).Run();
}

}  // namespace vorn::cli
