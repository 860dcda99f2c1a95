#pragma once

// Follows the revocation file so that `vorn-server revoke` ends the relay links of the user it names
// at once, not only their next sign-in: inotify on the file's directory (revoke may create the file, or
// a node of a shared state directory may append to it), and each time it changes, every user whose
// revocation moved on is passed to the callback. Loop thread only.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include <boost/asio/posix/stream_descriptor.hpp>

#include "base/asio.hpp"
#include "base/context.hpp"
#include "base/error.hpp"

namespace vorn::server {

class RevocationWatch : public std::enable_shared_from_this<RevocationWatch> {
 public:
  using Callback = std::function<void(const std::string& userID, std::int64_t at)>;
  // Watches file's directory, which must exist; the revocations already in the file are not reported.
  static base::Result<std::shared_ptr<RevocationWatch>> Open(asio::any_io_executor ex, std::string file,
                                                             Callback onRevoked);
  // Reports changes until ctx ends.
  asio::awaitable<void> Run(base::Context ctx);

 private:
  RevocationWatch(asio::posix::stream_descriptor fd, std::string file, Callback cb);
  void reread();

  asio::posix::stream_descriptor fd_;
  std::string file_, name_;
  Callback onRevoked_;
  std::map<std::string, std::int64_t> known_;
};

}  // namespace vorn::server
