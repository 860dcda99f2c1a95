#pragma once

// The local endpoint: where the daemon listens and every client of the same user dials. A Unix socket
// in a private per-user directory; a lock file beside it makes two racing daemon starts safe.

#include <sys/types.h>

#include <string>

#include "base/error.hpp"
#include "base/unique_fd.hpp"

namespace vorn::mux {

// $XDG_RUNTIME_DIR/vorn when that is set and not empty, else $HOME/.local/share/vorn.
base::Result<std::string> RuntimeDir();
// $XDG_STATE_HOME/vorn when that is set and not empty, else $HOME/.local/state/vorn.
base::Result<std::string> StateDir();

// Network kind and address that the daemon listens on and clients dial.
struct Endpoint {
  std::string Network;  // always "unix"
  std::string Address;  // <runtime dir>/vorn.sock
};
base::Result<Endpoint> SocketAddress();
// A connected, blocking, close-on-exec socket to the endpoint. The connection error keeps its errno, so
// callers can tell "nobody listens" from other failures.
base::Result<base::UniqueFd> DialSocket(const std::string& network, const std::string& address);

// Creates dir and its missing parents with mode 0700 (existing ones are left as they are).
base::Result<void> MakePrivateDir(const std::string& dir);

// An open, listening endpoint. Lock must stay open for as long as the daemon serves: it is what tells a
// second daemon that this one is alive.
struct Listener {
  base::UniqueFd Socket;  // listening, non-blocking, close-on-exec
  base::UniqueFd Lock;
  std::string Address;
};

// Opens the endpoint: makes the runtime directory (0700; refused when another user owns it or others
// can write it), takes the lock, refuses when a live daemon answers ("daemon already running on %s"),
// removes a stale socket, binds, sets the socket to 0600 and listens.
base::Result<Listener> Listen();

// Credentials of the process at the other end of a connected Unix socket.
struct PeerCred {
  pid_t Pid = 0;
  uid_t Uid = 0;
  gid_t Gid = 0;
};
base::Result<PeerCred> PeerCredentials(int fd);
// True when the peer runs as our own user; false also when its credentials cannot be read.
bool PeerIsSameUser(int fd);

}  // namespace vorn::mux
