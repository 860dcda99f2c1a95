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
#include "base/unique_fd.hpp"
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

  // The live tabs; with ended, the tabs that ended recently too (SessionInfo::Ended), after them.
  base::Result<std::vector<SessionInfo>> List(bool ended = false);
  base::Result<void> Kill(const std::string& ref);     // ref: a name, else an id
  base::Result<void> KillByID(const std::string& id);  // exactly this id, never a tab named so
  base::Result<Welcome> Rename(const std::string& ref, const std::string& newName);
  // Asks to attach; on success the connection carries the attach stream (Attach).
  base::Result<Welcome> PrepareAttach(const std::string& ref, std::uint16_t cols, std::uint16_t rows);
  // Starts a new session and attaches to it on this connection, as `new` does.
  base::Result<Welcome> Create(const std::string& name, const std::string& shell, const std::string& cwd,
                               std::uint16_t cols, std::uint16_t rows);

  // Offers the daemon a terminal with the next attach or create: our own open files of its input and
  // output (non-blocking, so none of a descriptor the user's shell shares), passed with the hello and
  // closed here once sent. The welcome says whether the daemon took them (Welcome::Terminal); a daemon
  // that does not know the offer ignores it, and the attach runs over the socket (Attach). tmux says the
  // terminal is inside tmux (Hello::Tmux).
  void OfferTerminal(base::UniqueFd in, base::UniqueFd out, bool tmux = false);

  // Sends a window size. On the loop (during an attach) it is queued behind the keystrokes already
  // queued, so frames never interleave, and sent by the attach; elsewhere it runs the loop until written.
  base::Result<void> Resize(std::uint16_t cols, std::uint16_t rows);

  // The attach stream, as a task on Loop(): keystrokes read from in go to the daemon, output from the
  // daemon goes to out, until the session ends, the daemon closes, in ends (all success) or something
  // fails. Cancelling the task ends it at once. in is borrowed and must stay open until it completes.
  asio::awaitable<base::Result<void>> Attach(asio::posix::stream_descriptor& in, OutputFn out);
  // The attach of a terminal the daemon took: tells the daemon to start, then carries only control until
  // the daemon has let go of the terminal (success; LetGo() then says so), the daemon goes (success,
  // LetGo() false) or something fails. onModes gets the bytes that would put the terminal back from what
  // the daemon wrote to it, each time they change. Cancelling the task ends it at once.
  using ModesFn = std::function<void(base::ByteView)>;
  asio::awaitable<base::Result<void>> Hold(ModesFn onModes);
  // Asks the daemon to let go of the terminal (a detach); Hold completes once it has. Loop thread.
  void Release();
  bool LetGo() const;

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
