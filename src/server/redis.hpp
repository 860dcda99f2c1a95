#pragma once

// A Redis client for joining vorn-server nodes: hiredis formats commands and parses replies, all I/O
// runs in our coroutines. Two connections: one for commands (pipelined, replies in order) and one
// subscribed to channels. Either one failing takes both down; the client reconnects with backoff and
// reports the change, so the relay can close what it can no longer carry. Loop thread only.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/asio.hpp"
#include "base/context.hpp"
#include "base/error.hpp"

namespace vorn::server {

// Commands fail with this while the connections are down.
inline const base::Error ErrRedisDown{"redis unavailable"};

struct RedisReply {
  enum class Type { String, Array, Integer, Nil, Status, Error };
  Type Kind = Type::Nil;
  std::string Str;  // String, Status and Error
  long long Int = 0;
  std::vector<RedisReply> Elements;
};

struct RedisAddress {
  std::string Host = "127.0.0.1";
  std::uint16_t Port = 6379;
  int DB = 0;
};

// redis://host[:port][/db]. A password in the URL is refused: it would sit in the process list or a
// config file read by many; it comes from a file or VORN_REDIS_PASSWORD instead.
base::Result<RedisAddress> ParseRedisURL(const std::string& url);

// The wait after a failed connection, doubled from 100 ms up to 2 s.
std::chrono::milliseconds NextRedisBackoff(std::chrono::milliseconds delay);

class Redis : public std::enable_shared_from_this<Redis> {
 public:
  Redis(asio::any_io_executor ex, RedisAddress addr, std::string password);
  ~Redis();

  // Called on the loop when both connections are ready, and when they are lost (once per outage).
  std::function<void()> OnUp, OnDown;
  // A message on a subscribed channel.
  std::function<void(const std::string& channel, std::string payload)> OnMessage;

  asio::any_io_executor Executor() const { return ex_; }
  // Connects, and keeps reconnecting, in tasks of ctx, until ctx ends; OnDown is not called then.
  void Start(base::Context ctx);
  bool Up() const { return up_; }
  // How many times the connections came up; a caller's state from an earlier one is stale.
  std::uint64_t Generation() const { return generation_; }

  asio::awaitable<base::Result<RedisReply>> Command(std::vector<std::string> args);
  // Queues a command whose reply nobody waits for, in order with every other command.
  bool Send(std::vector<std::string> args);
  // Completes once the server confirms the subscription.
  asio::awaitable<base::Result<void>> Subscribe(const std::string& channel);
  void Unsubscribe(const std::string& channel);
  // Completes once fewer than `below` bytes of commands wait to be written, or the link is down: a
  // sender that waits here goes at the pace Redis takes its messages.
  asio::awaitable<void> Drained(std::size_t below);

 private:
  struct Conn;
  struct Waiter;
  asio::awaitable<void> supervise();
  asio::awaitable<base::Result<void>> connect(std::shared_ptr<Conn> c);
  asio::awaitable<base::Result<void>> handshake(std::shared_ptr<Conn> c);
  asio::awaitable<base::Result<RedisReply>> exec(std::shared_ptr<Conn> c, std::vector<std::string> args);
  asio::awaitable<void> readLoop(std::shared_ptr<Conn> c, bool subscriber);
  void write(const std::shared_ptr<Conn>& c, std::string bytes);
  asio::awaitable<void> writeLoop(std::shared_ptr<Conn> c);
  void dispatchPush(const RedisReply& r);
  void fail(const std::shared_ptr<Conn>& c);
  void teardown();

  asio::any_io_executor ex_;
  RedisAddress addr_;
  std::string password_;
  base::Context ctx_;
  std::shared_ptr<Conn> cmd_, sub_;
  bool up_ = false;
  std::uint64_t generation_ = 0;
  std::shared_ptr<asio::steady_timer> wake_;     // ends the supervisor's wait: connection lost
  std::shared_ptr<asio::steady_timer> drained_;  // woken after each write
  std::map<std::string, std::vector<std::shared_ptr<Waiter>>> subscribing_;
};

}  // namespace vorn::server
