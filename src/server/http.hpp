#pragma once

// The HTTP front of vorn-server: one coroutine per connection reads requests under a deadline and size
// limits, looks the route up in a small table and writes the handler's answer, or hands the connection
// to a WebSocket handler. Every request gets one log line: method, path without its query (a relay
// token travels there), status and time. Loop thread only.

#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/ip/tcp.hpp>

#include "base/asio.hpp"
#include "base/bytes.hpp"
#include "base/context.hpp"
#include "base/error.hpp"
#include "server/address.hpp"

namespace vorn::server {

struct Request {
  std::string Method;
  std::string Path;   // the target up to '?', as sent
  std::string Query;  // after '?', undecoded
  std::string Body;
  std::string ContentType;
  std::string Origin;          // the Origin header a browser sends; empty from other clients
  std::string Host;            // the Host header, lower case
  std::string Authorization;   // the Authorization header, as sent; never logged
  std::string AcceptEncoding;  // every Accept-Encoding line, joined by commas
  std::string IfNoneMatch;     // every If-None-Match line, joined by commas
  std::string Client;          // the client's IP address: the peer's, or the one a trusted proxy names
  bool WantsUpgrade = false;

  // The first value of key in the query, percent-decoded ('+' is a space); nothing when absent.
  std::optional<std::string> Param(std::string_view key) const;
};

struct Response {
  unsigned Status = 200;
  std::string ContentType = "application/json";
  std::string Body;
  std::string File;  // when set, the file's bytes are the body (sent as it is read)
  std::vector<std::pair<std::string, std::string>> Headers;

  // {"error": code, "message": message}
  static Response Error(unsigned status, std::string_view code, std::string_view message);
  static Response JSON(unsigned status, std::string body) {
    Response r;
    r.Status = status;
    r.Body = std::move(body);
    return r;
  }
};

// A read that failed because the peer sent nothing, not even a pong, for the idle limit.
inline const base::Error ErrPeerSilent{"peer stopped answering"};

// One accepted WebSocket, plain or over TLS. Loop thread only: one reader, one writer at a time
// (callers serialise their sends), pings and the close beside them.
class WebSocket {
 public:
  struct Message {
    bool Text = false;
    std::shared_ptr<const std::string> Data;
  };
  virtual ~WebSocket() = default;
  virtual asio::awaitable<base::Result<Message>> Read() = 0;
  // Writes these messages in order, in one gathered write.
  virtual asio::awaitable<base::Result<void>> Write(std::span<const Message> ms) = 0;
  // Writes m now, without waiting, when nothing else is being written: true when it is taken (a part
  // the socket could not take at once follows by itself, and later writes wait behind it).
  virtual bool TryWrite(const Message& m) = 0;
  // Sends a close frame with this status and reason, waits briefly for the answer, then drops.
  virtual asio::awaitable<void> Close(std::uint16_t code, std::string reason) = 0;
  // Sends a ping; its pong, like any frame read, counts as heard.
  virtual asio::awaitable<base::Result<void>> Ping() = 0;
  // True once the peer is heard from after `since` (at once if it was already), false when limit
  // passes first or the transport is dropped.
  virtual asio::awaitable<bool> HeardAfter(std::chrono::steady_clock::time_point since,
                                           std::chrono::milliseconds limit) = 0;
  // Drops the transport now; pending operations fail.
  virtual void Drop() = 0;
};

// What a WebSocket route answers: a refusal before any upgrade, or how to run the accepted socket. Run
// drops its socket when it is done with it (the connection counts against the caps until then), and
// ends it itself when the service stops: a read or write cancelled mid-frame would leave the socket
// unable to send its close.
struct Upgrade {
  std::size_t ReadLimit = 32768;  // a longer message closes the socket with 1009
  std::chrono::seconds Idle{60};  // silent this long (pings unanswered): closed
  std::function<asio::awaitable<void>(std::shared_ptr<WebSocket>)> Run;
};

using Handler = std::function<asio::awaitable<base::Result<Response>>(const Request&)>;
using UpgradeHandler = std::function<std::variant<Response, Upgrade>(const Request&)>;

// Routes by method and path: an exact path, or every path under a prefix. The first match wins, so add
// exact paths before a prefix that covers them. A path that matches with another method gets 405; GET
// routes answer HEAD too.
class Router {
 public:
  void Add(std::string method, std::string path, Handler h);
  void AddPrefix(std::string method, std::string prefix, Handler h);
  void AddUpgrade(std::string prefix, UpgradeHandler h);  // GET of every path under prefix

  struct Route {
    std::string Method, Path;
    bool Prefix = false;
    Handler H;
    UpgradeHandler U;
  };
  // Nothing when no path matches; Method mismatches are the caller's 405.
  const Route* Find(const Request& r, bool& wrongMethod) const;
  // The answer to a whole request: the route's own, or 404, 405, 426 (a WebSocket path without the
  // upgrade) or 500 when the handler failed. An upgrade the route accepts comes back for the caller to run.
  asio::awaitable<std::variant<Response, Upgrade>> Answer(const Request& r) const;

 private:
  std::vector<Route> routes_;
};

struct ServeOptions {
  std::chrono::seconds ReadTimeout{30};
  // A connection that has sent no request yet holds a descriptor for nothing: it gets less time.
  std::chrono::seconds FirstRequestTimeout{10};
  std::size_t HeaderLimit = 16 << 10;
  std::size_t BodyLimit = 64 << 10;
  std::string TLSCert, TLSKey;  // both empty: plain HTTP
  // Connections open at once, WebSockets included: over all, and from one peer address. A connection
  // past either is closed as soon as it is accepted.
  std::size_t MaxConnections = 16384;
  std::size_t MaxConnectionsPerClient = 256;
  TrustedProxies Trusted;  // their connections name the client, and have no cap of their own
};

// Accepts on the acceptor until ctx ends, serving each connection with router, in tasks of ctx. The
// acceptor is closed when Serve returns; connections still open end with ctx.
class HTTPServer : public std::enable_shared_from_this<HTTPServer> {
 public:
  static base::Result<std::shared_ptr<HTTPServer>> New(asio::ip::tcp::acceptor acceptor,
                                                       std::shared_ptr<const Router> router,
                                                       ServeOptions opts);
  ~HTTPServer();
  asio::awaitable<void> Serve(base::Context ctx);
  // Serves one connection made elsewhere as Serve serves each it accepts (TLS first when configured),
  // or closes it when it is past a connection cap; an accepted WebSocket runs on in a task of its own,
  // which ends its socket when the service stops.
  asio::awaitable<void> ServeConnection(asio::ip::tcp::socket sock);
  std::size_t Open() const;  // connections being served

 private:
  struct Impl;
  explicit HTTPServer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// The log line of one request: "<method> <path> <status> <ms>ms", the path quoted when it holds bytes
// that are not printable ASCII.
void LogRequest(std::string_view method, std::string_view path, unsigned status,
                std::chrono::microseconds took);
// A line to the server's log (standard error), time-stamped.
void Logf(std::string_view line);
// The completion of a task that ends by itself rather than through a context (a WebSocket's, which
// closes its socket when the service stops): logs what it threw, if anything.
void LogIfThrew(const std::exception_ptr& e, std::string_view task);

}  // namespace vorn::server
