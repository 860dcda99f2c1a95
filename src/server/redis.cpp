/*
 * Keeps two connections to Redis alive and matches replies to the coroutines that wait for them.
 * supervise makes a fresh pair, runs each through connect and handshake, and sleeps until one
 * dies; teardown then ends both and the round starts again after a delay. Commands go through
 * write into a buffer that writeLoop empties, while readLoop hands each plain reply to the oldest
 * entry in pending and each pushed message to dispatchPush. That matching holds only because an
 * entry and its command's bytes are queued together, with no suspension between. fail is the one
 * way a connection dies, and it answers those still waiting in pending.
 */
#include "server/redis.hpp"

#include <algorithm>
#include <cstdlib>
#include <deque>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <hiredis/hiredis.h>

#include "server/http.hpp"

namespace vorn::server {

using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

// A connection whose unsent commands pass this is too far behind to catch up: it is dropped.
constexpr std::size_t OutLimit = 64 << 20;
// Granted to each of the two connections separately.
constexpr std::chrono::seconds ConnectLimit{5};

// Copies the whole reply tree, nested arrays included, so that the caller can free hiredis' own at
// once. Types not listed become Nil.
RedisReply convert(const redisReply* r) {
  RedisReply out;
  switch (r->type) {
    case REDIS_REPLY_STRING: out.Kind = RedisReply::Type::String; break;
    case REDIS_REPLY_ARRAY: out.Kind = RedisReply::Type::Array; break;
    case REDIS_REPLY_INTEGER: out.Kind = RedisReply::Type::Integer; break;
    case REDIS_REPLY_STATUS: out.Kind = RedisReply::Type::Status; break;
    case REDIS_REPLY_ERROR: out.Kind = RedisReply::Type::Error; break;
    default: out.Kind = RedisReply::Type::Nil; break;
  }
  // Copied by length, so a payload with zero bytes in it stays whole.
  if (r->str != nullptr) out.Str.assign(r->str, r->len);
  out.Int = r->integer;
  for (std::size_t i = 0; i < r->elements; ++i) out.Elements.push_back(convert(r->element[i]));
  return out;
}

// Each argument goes out with its length in front, so spaces or line breaks in a value cannot
// split it or start another command. The pointers in argv lead into args, which must stay
// unchanged until the call returns.
std::string format(const std::vector<std::string>& args) {
  std::vector<const char*> argv;
  std::vector<std::size_t> lens;
  for (const auto& a : args) {
    argv.push_back(a.data());
    lens.push_back(a.size());
  }
  char* cmd = nullptr;
  int n = redisFormatCommandArgv(&cmd, static_cast<int>(args.size()), argv.data(), lens.data());
  if (n < 0 || cmd == nullptr) std::abort();  // only out of memory
  std::string bytes(cmd, static_cast<std::size_t>(n));
  redisFreeCommand(cmd);
  return bytes;
}

}  // namespace

base::Result<RedisAddress> ParseRedisURL(const std::string& url) {
  if (url.starts_with("rediss://"))
    return base::Fail("redis: TLS is not supported: reach Redis over a private network or a local tunnel");
  if (!url.starts_with("redis://"))
    return base::Fail(fmt::format("redis: want redis://host[:port][/db], got \"{}\"", url));
  // The path is cut off first, so the tests for '@' and ':' below see only host and port.
  std::string rest = url.substr(8), path;
  if (auto slash = rest.find('/'); slash != std::string::npos) {
    path = rest.substr(slash + 1);
    rest.resize(slash);
  }
  if (rest.find('@') != std::string::npos)
    return base::Fail("redis: no password in the URL: use --redis-password-file or VORN_REDIS_PASSWORD");
  RedisAddress a;
  std::string port;
  if (rest.starts_with('[')) {
    auto close = rest.find(']');
    if (close == std::string::npos) return base::Fail(fmt::format("redis: bad host in \"{}\"", url));
    a.Host = rest.substr(1, close - 1);
    if (close + 1 < rest.size()) {
      if (rest[close + 1] != ':') return base::Fail(fmt::format("redis: bad host in \"{}\"", url));
      port = rest.substr(close + 2);
    }
  } else if (auto colon = rest.find(':'); colon != std::string::npos) {
    a.Host = rest.substr(0, colon);
    port = rest.substr(colon + 1);
  } else {
    a.Host = rest;
  }
  if (a.Host.empty()) return base::Fail(fmt::format("redis: no host in \"{}\"", url));
  // Gives -1 for anything but a decimal number up to max. Six digits are enough for 100000 and too
  // few to overflow strtol.
  auto number = [](const std::string& s, long max) -> long {
    if (s.empty() || s.size() > 6 ||
        !std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; }))
      return -1;
    long v = std::strtol(s.c_str(), nullptr, 10);
    return v > max ? -1 : v;
  };
  if (!port.empty() || rest.ends_with(':')) {
    long p = number(port, 65535);
    // Port 0 is refused here, while 0 is a valid database number below.
    if (p <= 0) return base::Fail(fmt::format("redis: bad port in \"{}\"", url));
    a.Port = static_cast<std::uint16_t>(p);
  }
  if (!path.empty()) {
    long db = number(path, 100000);
    if (db < 0) return base::Fail(fmt::format("redis: the path must be a database number, got \"{}\"", path));
    a.DB = static_cast<int>(db);
  }
  return a;
}

// From 100 ms the waits run 200, 400, 800, 1600 and then stay at 2000, since 3200 is clamped. A
// delay of zero becomes 100.
std::chrono::milliseconds NextRedisBackoff(std::chrono::milliseconds delay) {
  return std::clamp(delay * 2, std::chrono::milliseconds(100), std::chrono::milliseconds(2000));
}

// A reply someone waits for: set once, then the timer wakes the waiter.
struct Redis::Waiter {
  // The timer is set never to run out, so a wait on it ends only by a cancel.
  explicit Waiter(const asio::any_io_executor& ex) : t(ex) { t.expires_at(Clock::time_point::max()); }
  // The first result stands and later ones are ignored. Set may run before anyone waits, and then
  // the cancel wakes nobody; that is why waiters test r before they sleep.
  void Set(base::Result<RedisReply> v) {
    if (r) return;
    r = std::move(v);
    t.cancel();
  }
  asio::steady_timer t;
  std::optional<base::Result<RedisReply>> r;
};

// One connection's socket, reply parser and queues. It is not revived once dead: supervise makes a
// new one. The loops hold it by shared_ptr, so it outlives its place in cmd_ or sub_ until they
// finish.
struct Redis::Conn {
  explicit Conn(const asio::any_io_executor& ex) : sock(ex), reader(redisReaderCreate()) {}
  ~Conn() { redisReaderFree(reader); }
  tcp::socket sock;
  redisReader* reader;
  std::string out;           // formatted commands not yet written
  std::size_t inflight = 0;  // bytes of the write under way
  bool writing = false, dead = false;
  std::deque<std::shared_ptr<Waiter>> pending;  // one per reply to come; null when nobody waits
};

Redis::Redis(asio::any_io_executor ex, RedisAddress addr, std::string password)
    : ex_(std::move(ex)),
      addr_(std::move(addr)),
      password_(std::move(password)),
      wake_(std::make_shared<asio::steady_timer>(ex_)),
      drained_(std::make_shared<asio::steady_timer>(ex_, Clock::time_point::max())) {}

Redis::~Redis() = default;

// The object must already be owned by a shared_ptr, because supervise calls shared_from_this.
void Redis::Start(base::Context ctx) {
  ctx_ = std::move(ctx);
  ctx_.Spawn(ex_, supervise());
}

// Does nothing for a null or dead connection, so any path may call it. Closing the socket makes a
// read or write under way end with an error, which stops its loop. up_ is left alone: the
// supervisor, woken here, clears it in teardown, and until then exec goes by dead.
void Redis::fail(const std::shared_ptr<Conn>& c) {
  if (!c || c->dead) return;
  c->dead = true;
  boost::system::error_code ignored;
  c->sock.close(ignored);
  auto pending = std::move(c->pending);
  c->pending.clear();
  for (auto& w : pending)
    if (w) w->Set(base::Fail(ErrRedisDown));
  wake_->cancel();
  drained_->cancel();
}

// Ends both connections, as one is of no use without the other. Those waiting for a subscription
// are in subscribing_, not in pending, so fail does not reach them and they are answered here.
void Redis::teardown() {
  up_ = false;
  fail(cmd_);
  fail(sub_);
  auto waiting = std::move(subscribing_);
  subscribing_.clear();
  for (auto& [ch, ws] : waiting)
    for (auto& w : ws) w->Set(base::Fail(ErrRedisDown));
}

void Redis::write(const std::shared_ptr<Conn>& c, std::string bytes) {
  if (c->dead) return;
  // With 60 MiB queued, a command of 5 MiB ends the connection. Bytes already handed to the socket
  // are not counted.
  if (c->out.size() + bytes.size() > OutLimit) {
    Logf("redis: too far behind; dropping the connection");
    fail(c);
    return;
  }
  c->out += bytes;
  // One writeLoop at a time: two writes running on the same socket could mix their bytes. Commands
  // that come meanwhile gather in out and leave together in the next chunk.
  if (!c->writing) {
    c->writing = true;
    ctx_.Spawn(ex_, writeLoop(c));
  }
}

asio::awaitable<void> Redis::writeLoop(std::shared_ptr<Conn> c) {
  auto self = shared_from_this();
  while (!c->out.empty() && !c->dead) {
    std::string chunk;
    // The write needs a buffer that stays put, while out may grow during the wait. inflight keeps
    // the bytes taken visible to Drained.
    chunk.swap(c->out);
    c->inflight = chunk.size();
    auto [ec, n] = co_await asio::async_write(c->sock, asio::buffer(chunk), base::nothrow);
    c->inflight = 0;
    drained_->cancel();
    if (ec) fail(c);
  }
  // Nothing suspends between the last look at out and this line, so no command can slip in and be
  // left without a loop to send it.
  c->writing = false;
}

asio::awaitable<void> Redis::readLoop(std::shared_ptr<Conn> c, bool subscriber) {
  auto self = shared_from_this();
  std::vector<char> buf(64 << 10);
  while (!c->dead) {
    auto [ec, n] = co_await c->sock.async_read_some(asio::buffer(buf), base::nothrow);
    if (ec) break;
    if (redisReaderFeed(c->reader, buf.data(), n) != REDIS_OK) break;
    // One read can bring several replies or only part of one; a null reply means the parser needs
    // more bytes.
    for (;;) {
      void* raw = nullptr;
      if (redisReaderGetReply(c->reader, &raw) != REDIS_OK) {
        Logf("redis: unreadable reply; dropping the connection");
        fail(c);
        co_return;
      }
      if (raw == nullptr) break;
      RedisReply r = convert(static_cast<redisReply*>(raw));
      freeReplyObject(raw);
      // OnMessage, run for an earlier reply of the same read, may have led to fail.
      if (c->dead) co_return;
      // Pushed arrays answer no entry in pending and must not use one up. Plain replies on this
      // connection, such as those to AUTH and PING, still go through the queue.
      bool push = subscriber && r.Kind == RedisReply::Type::Array && !r.Elements.empty() &&
                  (r.Elements[0].Str == "message" || r.Elements[0].Str == "subscribe" ||
                   r.Elements[0].Str == "unsubscribe");
      if (push) {
        dispatchPush(r);
        continue;
      }
      if (c->pending.empty()) continue;  // a reply nobody asked for: nothing to match it to
      auto w = std::move(c->pending.front());
      c->pending.pop_front();
      if (w) w->Set(std::move(r));
    }
  }
  fail(c);
}

void Redis::dispatchPush(const RedisReply& r) {
  if (r.Elements.size() < 3) return;
  const auto& kind = r.Elements[0].Str;
  const auto& channel = r.Elements[1].Str;
  if (kind == "message") {
    if (OnMessage) OnMessage(channel, r.Elements[2].Str);
  } else if (kind == "subscribe") {
    // One confirmation answers all who wait for the channel. If two callers subscribed, the first
    // wakes both and the second finds no entry and is dropped. The empty reply only marks success.
    auto it = subscribing_.find(channel);
    if (it == subscribing_.end()) return;
    auto ws = std::move(it->second);
    subscribing_.erase(it);
    for (auto& w : ws) w->Set(RedisReply{});
  }
}

asio::awaitable<base::Result<void>> Redis::connect(std::shared_ptr<Conn> c) {
  auto self = shared_from_this();
  // One limit for the whole handshake: a host that never answers is dropped like a failed one.
  auto limit = std::make_shared<asio::steady_timer>(ex_);
  limit->expires_after(ConnectLimit);
  // Cancelling the timer after the handshake also runs this handler, but with an error set, so
  // only a real expiry kills the connection. The captures keep both objects alive until then.
  limit->async_wait([this, self, c](const boost::system::error_code& ec) {
    if (!ec) fail(c);
  });
  auto r = co_await handshake(c);
  limit->cancel();
  co_return r;
}

asio::awaitable<base::Result<RedisReply>> Redis::exec(std::shared_ptr<Conn> c,
                                                      std::vector<std::string> args) {
  auto self = shared_from_this();
  if (c->dead) co_return base::Fail(ErrRedisDown);
  auto w = std::make_shared<Waiter>(ex_);
  // Queued before write, because write may fail the connection on the spot and fail can only
  // answer waiters it finds in pending.
  c->pending.push_back(w);
  write(c, format(args));
  while (!w->r) {
    co_await w->t.async_wait(base::nothrow);
    // The wait ends for a result or for a cancelled coroutine, and this tells them apart. A
    // cancelled waiter stays in pending, so its reply, when it comes, is still taken off in order.
    if (!w->r && (co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none)
      co_return base::Fail("redis: canceled");
  }
  co_return *w->r;
}

asio::awaitable<base::Result<void>> Redis::handshake(std::shared_ptr<Conn> c) {
  auto self = shared_from_this();
  tcp::resolver resolver(ex_);
  auto [rerr, endpoints] =
      co_await resolver.async_resolve(addr_.Host, std::to_string(addr_.Port), base::nothrow);
  if (rerr) co_return base::Fail(fmt::format("resolve {}: {}", addr_.Host, rerr.message()));
  // The limit can run out during the lookup. The socket is closed by then, and connecting would
  // open it again for a connection already given up.
  if (c->dead) co_return base::Fail("timed out");
  auto [cerr, ep] = co_await asio::async_connect(c->sock, endpoints, base::nothrow);
  if (cerr) co_return base::Fail(c->dead ? std::string("timed out") : cerr.message());
  boost::system::error_code ignored;
  c->sock.set_option(tcp::no_delay(true), ignored);
  // Must run before the first exec, since nothing else reads the replies it waits for.
  ctx_.Spawn(ex_, readLoop(c, c == sub_));

  // Comes first, as a server with a password refuses other commands until then. exec returns an
  // Error reply as an ordinary result, so each one is checked here.
  if (!password_.empty()) {
    std::vector<std::string> auth{"AUTH", password_};
    // (Names in a coroutine stay unique: g++ 12 can give two same-named locals one frame slot.)
    auto authed = co_await exec(c, std::move(auth));
    if (!authed) co_return base::Fail(authed.error());
    if (authed->Kind == RedisReply::Type::Error) co_return base::Fail(fmt::format("auth: {}", authed->Str));
  }
  // One round trip proves that the server answers before the link counts as up. For database 0,
  // where a connection starts, PING does; otherwise SELECT also picks the database.
  std::vector<std::string> hello{"PING"};
  if (addr_.DB != 0) hello = {"SELECT", std::to_string(addr_.DB)};
  auto r = co_await exec(c, std::move(hello));
  if (!r) co_return base::Fail(r.error());
  if (r->Kind == RedisReply::Type::Error) co_return base::Fail(r->Str);
  co_return base::Result<void>{};
}

asio::awaitable<void> Redis::supervise() {
  auto self = shared_from_this();
  auto delay = std::chrono::milliseconds(100);
  bool complained = false;
  std::string where = fmt::format("{}:{}", addr_.Host, addr_.Port);
  while (!ctx_.Done()) {
    cmd_ = std::make_shared<Conn>(ex_);
    sub_ = std::make_shared<Conn>(ex_);
    auto cmd = cmd_, sub = sub_;
    auto r = co_await connect(cmd);
    if (r) r = co_await connect(sub);
    // The first connection may have died while the second was being made.
    if (r && !ctx_.Done() && !cmd->dead && !sub->dead) {
      up_ = true;
      // Raised before OnUp, so the callback already sees the new generation.
      ++generation_;
      delay = std::chrono::milliseconds(100);
      complained = false;
      Logf(fmt::format("redis: connected to {}", where));
      if (OnUp) OnUp();
      while (!cmd->dead && !sub->dead && !ctx_.Done()) {
        // Set anew each time because the pause between attempts leaves a real expiry on the same
        // timer. The flags are tested again after each wake, as a cancel alone does not say what
        // happened.
        wake_->expires_at(Clock::time_point::max());
        co_await wake_->async_wait(base::nothrow);
      }
      if (!ctx_.Done()) Logf(fmt::format("redis: lost the connection to {}; reconnecting", where));
    } else if (!ctx_.Done() && !complained) {
      Logf(fmt::format("redis: cannot connect to {}: {}; retrying", where,
                       r ? "closed" : r.error().Message()));
      complained = true;
    }
    // Read before teardown clears it, so OnDown follows only a round in which OnUp was due, not a
    // failed attempt.
    bool wasUp = up_;
    teardown();
    if (ctx_.Done()) break;  // stopping: nothing to report, the relay is closing its peers itself
    if (wasUp && OnDown) OnDown();
    // A lost link is retried after 100 ms, because success reset the delay; failed attempts in a
    // row then wait 200, 400 and so on.
    wake_->expires_after(delay);
    co_await wake_->async_wait(base::nothrow);
    delay = NextRedisBackoff(delay);
  }
}

// Unlike exec, turns an Error reply from the server into a failed result.
asio::awaitable<base::Result<RedisReply>> Redis::Command(std::vector<std::string> args) {
  if (!up_) co_return base::Fail(ErrRedisDown);
  auto self = shared_from_this();
  auto r = co_await exec(cmd_, std::move(args));
  if (r && r->Kind == RedisReply::Type::Error) co_return base::Fail(fmt::format("redis: {}", r->Str));
  co_return r;
}

bool Redis::Send(std::vector<std::string> args) {
  if (!up_) return false;
  // Holds the place of a reply nobody wants. With a Command, a Send and a Command queued, the
  // second reply takes this null and the third still reaches its own waiter.
  cmd_->pending.push_back(nullptr);
  write(cmd_, format(args));
  return up_;
}

asio::awaitable<base::Result<void>> Redis::Subscribe(const std::string& channel) {
  if (!up_) co_return base::Fail(ErrRedisDown);
  auto self = shared_from_this();
  auto w = std::make_shared<Waiter>(ex_);
  // Kept by channel because the confirmation arrives as a push. If sub_ is already dead, write
  // drops the bytes and the coming teardown answers the waiter. channel is a reference and is not
  // used after the first suspension.
  subscribing_[channel].push_back(w);
  write(sub_, format({"SUBSCRIBE", channel}));
  while (!w->r) {
    co_await w->t.async_wait(base::nothrow);
    if (!w->r && (co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none)
      co_return base::Fail("redis: canceled");
  }
  if (!*w->r) co_return base::Fail(w->r->error());
  co_return base::Result<void>{};
}

asio::awaitable<void> Redis::Drained(std::size_t below) {
  auto self = shared_from_this();
  for (;;) {
    auto c = cmd_;
    // With below at 1024 KiB, 300 KiB queued and 800 KiB being written make 1100, so the caller
    // waits. With below at 0 only a lost link ends the wait.
    if (!up_ || !c || c->dead || c->out.size() + c->inflight < below) co_return;
    auto [ec] = co_await drained_->async_wait(base::nothrow);  // never expires: many wait, cancel wakes all
    if (ec && (co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none)
      co_return;
  }
}

void Redis::Unsubscribe(const std::string& channel) {
  // Nothing needs sending while down, as a new connection starts without subscriptions. The
  // confirmation is recognised in readLoop and then ignored.
  if (up_) write(sub_, format({"UNSUBSCRIBE", channel}));
}

}  // namespace vorn::server
