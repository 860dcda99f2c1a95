/*
 * Works out where the daemon's Unix socket lives, opens it for the daemon and connects clients to
 * it. Paths come from the XDG variables or the home directory, and both sides go through the same
 * lookup. Listen runs in a fixed order: directory, privacy check, lock, leftover socket, bind,
 * mode, listen; each step relies on the ones before it. Failures come back as results that carry
 * the errno where a system call set one.
 */
#include "mux/sockpath.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace vorn::mux {

namespace {

// An unset variable and an empty one look the same to callers, who test only for empty.
std::string envOr(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// HOME wins over the password database, which is asked for the real uid. An entry too large for
// the buffer counts as no home.
base::Result<std::string> homeDir() {
  if (auto h = envOr("HOME"); !h.empty()) return h;
  std::vector<char> buf(16384);
  passwd pw{}, *found = nullptr;
  if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found && found->pw_dir &&
      *found->pw_dir)
    return std::string(found->pw_dir);
  return base::Fail("$HOME is not defined");
}

// With var set to /run/user/1000 the result is /run/user/1000/vorn; with it unset and HOME=/home/u
// it is /home/u plus fallback, which therefore has to begin with a slash.
base::Result<std::string> xdgDir(const char* var, const char* fallback) {
  if (auto v = envOr(var); !v.empty()) return v + "/vorn";
  auto home = homeDir();
  if (!home) return base::Fail(home.error());
  return *home + fallback;
}

// Strictly less, so a terminating NUL still fits: with Linux's 108-byte sun_path, 107 bytes pass
// and 108 do not.
bool fitsSunPath(const std::string& path) { return path.size() < sizeof(sockaddr_un::sun_path); }

// The copy has no bound of its own, so path must have passed fitsSunPath first. The zeroed struct
// supplies the terminator.
sockaddr_un unixAddr(const std::string& path) {
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  std::memcpy(sa.sun_path, path.data(), path.size());
  return sa;
}

// True when something accepts connections on path. A full backlog still means someone listens.
bool answers(const std::string& path) {
  base::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd) return false;
  auto sa = unixAddr(path);
  if (::connect(fd.Get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0) return true;
  return errno == EAGAIN || errno == EINPROGRESS;
}

// The directory must be ours alone: another user who owns it or can write to it could swap the socket.
base::Result<void> checkPrivate(const std::string& dir) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) return base::Fail(base::Error::FromErrno(errno, "stat " + dir));
  if (!S_ISDIR(st.st_mode)) return base::Fail(fmt::format("runtime directory {} is not a directory", dir));
  if (st.st_uid != ::geteuid())
    return base::Fail(
        fmt::format("runtime directory {} is owned by uid {}, not {}", dir, st.st_uid, ::geteuid()));
  // Tests the write bits of group and others: 0755 passes, 0775 leaves 020 and is refused.
  if (st.st_mode & 022)
    return base::Fail(
        fmt::format("runtime directory {} is writable by others (mode {:o})", dir, st.st_mode & 07777));
  return {};
}

}  // namespace

base::Result<base::UniqueFd> DialSocket(const std::string& network, const std::string& address) {
  if (network != "unix")
    return base::Fail(fmt::format("dial {} {}: unknown network {}", network, address, network));
  if (!fitsSunPath(address)) return base::Fail(fmt::format("dial unix {}: socket path too long", address));
  base::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return base::Fail(base::Error::FromErrno(errno, fmt::format("dial unix {}: socket", address)));
  auto sa = unixAddr(address);
  int rc;
  do rc = ::connect(fd.Get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  while (rc != 0 && errno == EINTR);
  if (rc != 0)
    return base::Fail(base::Error::FromErrno(errno, fmt::format("dial unix {}: connect", address)));
  return fd;
}

base::Result<std::string> RuntimeDir() { return xdgDir("XDG_RUNTIME_DIR", "/.local/share/vorn"); }
base::Result<std::string> StateDir() { return xdgDir("XDG_STATE_HOME", "/.local/state/vorn"); }

base::Result<Endpoint> SocketAddress() {
  auto dir = RuntimeDir();
  if (!dir) return base::Fail(dir.error());
  return Endpoint{"unix", *dir + "/vorn.sock"};
}

base::Result<void> MakePrivateDir(const std::string& dir) {
  if (dir.empty()) return base::Fail("empty directory name");
  // Makes one prefix per round, parents first: "/a/b" gives "/a", then the whole string when no
  // slash is left. Starting at 1 skips the root slash.
  for (std::size_t pos = 1;; ++pos) {
    pos = dir.find('/', pos);
    std::string prefix = dir.substr(0, pos);
    // A doubled or trailing slash yields a prefix ending in a slash, whose directory an earlier
    // round has already handled.
    if (!prefix.empty() && prefix.back() != '/') {
      if (::mkdir(prefix.c_str(), 0700) == 0) {
        ::chmod(prefix.c_str(), 0700);  // the umask may have taken bits we need
      } else if (errno != EEXIST) {
        return base::Fail(base::Error::FromErrno(errno, "mkdir " + prefix));
      }
    }
    if (pos == std::string::npos) break;
  }
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) return base::Fail(base::Error::FromErrno(errno, "stat " + dir));
  if (!S_ISDIR(st.st_mode)) return base::Fail(fmt::format("mkdir {}: not a directory", dir));
  return {};
}

base::Result<Listener> Listen() {
  auto ep = SocketAddress();
  if (!ep) return base::Fail(ep.error());
  const std::string& path = ep->Address;
  if (!fitsSunPath(path))
    return base::Fail(fmt::format("listen unix {}: socket path too long ({} bytes, at most {})", path,
                                  path.size(), sizeof(sockaddr_un::sun_path) - 1));
  std::string dir = path.substr(0, path.rfind('/'));
  if (auto r = MakePrivateDir(dir); !r) return base::Fail(r.error());
  // Needed even after MakePrivateDir, which accepts an existing directory with whatever owner and
  // mode it has.
  if (auto r = checkPrivate(dir); !r) return base::Fail(r.error());

  Listener l;
  l.Address = path;
  std::string lockPath = dir + "/vorn.lock";
  // The file's presence means nothing; only the flock on it counts. Close-on-exec matters because
  // a descriptor inherited by a started program would keep the lock held after the daemon is gone.
  l.Lock.Reset(::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!l.Lock) return base::Fail(base::Error::FromErrno(errno, "open " + lockPath));
  if (::flock(l.Lock.Get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK) return base::Fail(fmt::format("daemon already running on {}", path));
    return base::Fail(base::Error::FromErrno(errno, "lock " + lockPath));
  }

  // Holding the lock, any socket file left is either a daemon that predates the lock or a stale one.
  struct stat st {};
  // lstat looks at the name itself, so a symbolic link is refused as not a socket instead of being
  // followed.
  if (::lstat(path.c_str(), &st) == 0) {
    if (!S_ISSOCK(st.st_mode))
      return base::Fail(fmt::format("listen unix {}: file exists and is not a socket", path));
    if (answers(path)) return base::Fail(fmt::format("daemon already running on {}", path));
    if (::unlink(path.c_str()) != 0 && errno != ENOENT)
      return base::Fail(base::Error::FromErrno(errno, "remove stale socket " + path));
  }

  l.Socket.Reset(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!l.Socket) return base::Fail(base::Error::FromErrno(errno, "listen unix " + path + ": socket"));
  auto sa = unixAddr(path);
  if (::bind(l.Socket.Get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0)
    return base::Fail(base::Error::FromErrno(errno, "listen unix " + path + ": bind"));
  // Done between bind and listen: until listen runs, connects are refused, so no client gets in
  // under the mode the umask left.
  if (::chmod(path.c_str(), 0600) != 0) {
    // The error is built before unlink, which may overwrite errno.
    auto err = base::Error::FromErrno(errno, "chmod " + path);
    ::unlink(path.c_str());
    return base::Fail(err);
  }
  if (::listen(l.Socket.Get(), SOMAXCONN) != 0) {
    auto err = base::Error::FromErrno(errno, "listen unix " + path + ": listen");
    ::unlink(path.c_str());
    return base::Fail(err);
  }
  return l;
}

base::Result<PeerCred> PeerCredentials(int fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0)
    return base::Fail(base::Error::FromErrno(errno, "peer credentials"));
  return PeerCred{cred.pid, cred.uid, cred.gid};
}

// Compares with the effective uid, the same one checkPrivate demands as the directory's owner.
bool PeerIsSameUser(int fd) {
  auto cred = PeerCredentials(fd);
  return cred && cred->Uid == ::geteuid();
}

}  // namespace vorn::mux
