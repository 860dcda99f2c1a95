#pragma once

// What the daemon's handling of a local connection shares between its files: the connection, replies
// under the stall limit, the client's frames during an attach, and the two kinds of attach (over the
// socket, or over the client's own terminal). Loop thread only.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/asio.hpp"
#include "base/context.hpp"
#include "base/unique_fd.hpp"
#include "mux/daemon.hpp"
#include "mux/session.hpp"

namespace vorn::mux {

using Socket = asio::local::stream_protocol::socket;

// One client connection. Shared with the attach writer task, which may still be suspended on the socket
// when the connection task closes it.
struct Conn {
  explicit Conn(Socket s) : sock(std::move(s)) {}
  void close() {
    boost::system::error_code ec;
    sock.shutdown(Socket::shutdown_both, ec);
    sock.close(ec);
  }
  Socket sock;
  bool peerClosed = false;  // a write found the client's end closed
};
using ConnPtr = std::shared_ptr<Conn>;

// What one read from an attached client takes at most: many keystroke frames, or a piece of a large one.
// Kept small since every attached client holds one, and sessions outlive many attaches.
constexpr std::size_t ClientReadBuffer = 4 * 1024;

// Sends one reply frame within the stall limit: a client that asks and never reads is not kept.
asio::awaitable<bool> sendFrame(ConnPtr conn, std::uint8_t type, std::string body);

// Reads the request and answers it; an attach or create goes on as the attach. requestIn is called once
// the request is in or the connection gave up. Defined in dispatch.cpp.
asio::awaitable<void> serveRequest(base::Context ctx, ConnPtr conn, std::shared_ptr<Daemon> d,
                                   std::function<void()> requestIn);

// What a client's start and release frames do (only an attach of the client's own terminal has them).
using ControlFn = std::function<void(std::uint8_t type)>;

// Reads the client's frames and applies them in order until the client goes, sends a malformed frame,
// a frame fails, or the attach ends. One read takes whatever the client has sent (a keystroke's header
// and payload together). The end of the attach (the session ended, the writer failed, the daemon
// stopped) cancels the pending read, so the client learns at once.
// The client is device dev on the tab: its keystrokes take the tab's size, its resizes report its own.
asio::awaitable<void> readClientFrames(ConnPtr conn, std::shared_ptr<Session> s, DeviceID dev,
                                       base::Context attach, ControlFn control = {});

// The attach over the socket: output frames out, the client's frames in. Defined in attach_socket.cpp.
asio::awaitable<void> runAttachLoop(base::Context ctx, ConnPtr conn, std::shared_ptr<Session> s,
                                    DeviceID dev);

// The client's own terminal, passed with its hello. Defined in handover.cpp.
struct Terminal;
using TerminalPtr = std::shared_ptr<Terminal>;

// Takes the descriptors of a hello that offers its terminal, when they are what our client passes: two
// terminals, both open files of its own (non-blocking already: we never set a flag on a file that might
// be shared). Anything else is closed, and the attach runs over the socket.
TerminalPtr takeTerminal(const asio::any_io_executor& ex, std::vector<base::UniqueFd>& fds);

// The attach of a client's terminal. Nothing touches the terminal before the client's start (it writes
// its attached line and makes the terminal raw first). The client's release, the session's end, a stalled
// or failed terminal and the daemon's end all lead to the same way out: no more writes, the descriptors
// closed, then the client is told. A client whose connection goes first (killed, say) has its terminal
// put back here and let go at once; the keystrokes read from it until then reach the shell.
// Meanwhile another tab that wants the user shows in the terminal's title, and, for a terminal inside
// tmux, the notifications a program sends are passed on wrapped for tmux, which would swallow them.
// The title also says when a phone watches or types into the tab.
asio::awaitable<void> terminalAttachLoop(base::Context ctx, ConnPtr conn, std::shared_ptr<Daemon> d,
                                         std::shared_ptr<Session> s, TerminalPtr t, bool tmux, DeviceID dev);

}  // namespace vorn::mux
