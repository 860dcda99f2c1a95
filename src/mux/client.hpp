#pragma once

// Client is the front end's side of the local protocol: one connection to the daemon, one request on it
// (the daemon closes after answering), or one attach that keeps the connection until it ends. The
// connection lives on an event loop of the client's own (Loop), run on the caller's thread: a request
// runs it until the reply is in; an attach runs on it beside whatever else the caller waits for
// (standard input, signals). One thread only.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/asio.hpp"
#include "base/context.hpp"
#include "base/error.hpp"
#include "mux/protocol.hpp"

namespace vorn::mux {

class Client {
 public:
  // Where an attach's output goes. The next frame is not read before the returned task completes, so a
  // slow terminal slows the daemon's sending rather than filling our memory.
  using OutputFn = std::function<asio::awaitable<base::Result<void>>(base::ByteView)>;

  // Connects to the daemon's endpoint (as SocketAddress returns it). The connection error comes back
  // unchanged, with its errno, so callers can tell "nobody listens" from other failures.
  static base::Result<Client> Dial(const std::string& network, const std::string& address);

  Client(Client&&) noexcept;
  Client& operator=(Client&&) noexcept;
  ~Client();

  base::Result<void> Close();  // idempotent

  base::Result<std::vector<SessionInfo>> List();
  base::Result<void> Kill(const std::string& ref);     // ref: a name, else an id
  base::Result<void> KillByID(const std::string& id);  // exactly this id, never a tab named so
  base::Result<Welcome> Rename(const std::string& ref, const std::string& newName);
  // Asks to attach; on success the connection carries the attach stream (Attach).
  base::Result<Welcome> PrepareAttach(const std::string& ref, std::uint16_t cols, std::uint16_t rows);
  // Starts a new session and attaches to it on this connection, as `new` does.
  base::Result<Welcome> Create(const std::string& name, const std::string& shell, const std::string& cwd,
                               std::uint16_t cols, std::uint16_t rows);

  // Sends a window size. On the loop (during an attach) it is queued behind the keystrokes already
  // queued, so frames never interleave, and sent by the attach; elsewhere it runs the loop until written.
  base::Result<void> Resize(std::uint16_t cols, std::uint16_t rows);

  // The attach stream, as a task on Loop(): keystrokes read from in go to the daemon, output from the
  // daemon goes to out, until the session ends, the daemon closes, in ends (all success) or something
  // fails. Cancelling the task ends it at once. in is borrowed and must stay open until it completes.
  asio::awaitable<base::Result<void>> Attach(asio::posix::stream_descriptor& in, OutputFn out);
  // Ends a running Attach at once (it returns what its sides ended with). Loop thread.
  void StopAttach();
  // Runs Attach on Loop() until it ends, or until ctx ends (base::ErrCanceled).
  base::Result<void> RunAttach(const base::Context& ctx, asio::posix::stream_descriptor& in, OutputFn out);

  asio::io_context& Loop();
  int Fd() const;  // the connection's descriptor, for peer credentials

 private:
  struct State;
  explicit Client(std::unique_ptr<State> s);

  // Runs one request (hello, then one reply frame) on the loop.
  base::Result<Frame> request(Hello h);
  base::Result<Welcome> welcome(Hello h);
  base::Result<void> kill(Hello h);

  std::unique_ptr<State> st_;
};

}  // namespace vorn::mux
