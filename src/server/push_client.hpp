#pragma once

// The service's outgoing half of Web Push: which endpoints it will post to, and the POST itself. The
// endpoint comes from a user, so the client refuses to be a way into networks the service can see and
// the user cannot: https only, and only addresses of the public Internet, checked on the addresses it
// connects to (a name is resolved once, and only what was checked is dialled). Asynchronous on the
// loop; loop thread only.

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/asio.hpp"
#include "base/error.hpp"

namespace vorn::server {

// An endpoint the rules refuse; Is() finds it through any wrapping.
inline const base::Error ErrBadEndpoint{"bad push endpoint"};

inline constexpr std::size_t MaxEndpointLength = 2048;

struct PushEndpoint {
  bool TLS = true;
  std::string Host;        // a name in lower case, or an address without brackets
  std::string Port;        // decimal
  std::string Target;      // path and query, as written
  std::string Origin;      // scheme://host[:port], the port only when not the scheme's own
  std::string HostHeader;  // host[:port] as the Host field wants it
  // The test setting's exception: a literal 127.0.0.1, which is then the only address allowed.
  bool Loopback = false;
};

// Checks url against the rules and splits it; ErrBadEndpoint, wrapped with the reason, when it breaks
// one. A name is not resolved here. allowLoopback is the test setting (http and https to 127.0.0.1).
base::Result<PushEndpoint> ParseEndpoint(std::string_view url, bool allowLoopback);

using HeaderList = std::vector<std::pair<std::string, std::string>>;

class PushClient {
 public:
  PushClient();
  ~PushClient();
  PushClient(const PushClient&) = delete;
  PushClient& operator=(const PushClient&) = delete;

  // POSTs body with headers to ep within timeout (resolving, connecting, TLS and the answer's header
  // all count) and gives the answer's status; its body is read up to a bound and dropped. A name that
  // resolves to any address outside the rules is ErrBadEndpoint; a timeout or a failed connection or
  // handshake is another error.
  asio::awaitable<base::Result<unsigned>> Post(PushEndpoint ep, HeaderList headers, std::string body,
                                               std::chrono::milliseconds timeout);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace vorn::server
