/*
 * Reads whole files and creates directory paths with plain system calls, returning the errno of
 * the call that failed.
 */
#include "base/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace vorn::base {

Result<std::string> ReadWholeFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(Error::FromErrno(errno, "open " + path));
  std::string data;
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      data.append(buf, static_cast<std::size_t>(n));
      continue;
    }
    if (n == 0) break;
    if (errno == EINTR) continue;
    // Saved first, since close may overwrite errno.
    int e = errno;
    ::close(fd);
    return Fail(Error::FromErrno(e, "read " + path));
  }
  ::close(fd);
  return data;
}

Result<void> MakeDirs(const std::string& path, unsigned mode) {
  if (path.empty()) return Fail(Error::FromErrno(ENOENT, "mkdir"));
  // Walk down from the root, creating each missing element in turn.
  for (std::size_t pos = 1;; ++pos) {
    // Starting at 1 keeps a leading slash with its first element: "/a/b" tries "/a", then "/a/b".
    // A doubled or trailing slash yields a part ending in '/', which is skipped.
    pos = path.find('/', pos);
    std::string part = path.substr(0, pos);
    if (!part.empty() && part.back() != '/' && ::mkdir(part.c_str(), static_cast<mode_t>(mode)) != 0) {
      int e = errno;
      struct stat st {};
      // An existing element is accepted only if it is a directory or a link to one.
      if (e != EEXIST || ::stat(part.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
        return Fail(Error::FromErrno(e == EEXIST ? ENOTDIR : e, "mkdir " + part));
    }
    if (pos == std::string::npos) return {};
  }
}

}  // namespace vorn::base
