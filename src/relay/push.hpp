#pragma once

// Pusher tells a phone whose page is closed that a tab wants the user, by Web Push. Each new attention
// of a tab is sealed for every paired phone's subscription (relay/wire/webpush) and handed to the
// service's `/push/send`, which forwards it to the phone's push service. At most one push per tab and
// phone goes out each Interval: a later one waits, and the newest waiting one goes when the interval
// ends, unless the tab's attention was cleared meanwhile. A phone that has the tab in view gets none.
// A subscription the service says is gone (410) is forgotten. The post blocks (libcurl), so it runs on
// the pusher's one thread, which Stop joins; the rest runs on the loop thread. Owned by the daemon's
// serve, shared with the relay links, which say what each phone views.

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/asio.hpp"
#include "base/context.hpp"
#include "base/error.hpp"
#include "mux/protocol.hpp"
#include "relay/pairing.hpp"
#include "relay/wire/crypto.hpp"

namespace vorn::mux {
class Daemon;
}

namespace vorn::relay {

inline constexpr std::chrono::milliseconds DefaultPushInterval{60'000};
inline constexpr std::int64_t PushTTLSeconds = 4 * 3600;  // an old "needs you" still tells the user something

// The JSON a phone's service worker shows: tab id, name, reason, and the text when it says more.
std::string PushPayload(const mux::SessionInfo& tab);

class Pusher : public std::enable_shared_from_this<Pusher> {
 public:
  // One post to the service, on the pusher's thread: the status it answered, or why there was none.
  using Post = std::function<base::Result<int>(const std::string& url, const std::string& bearer,
                                               const std::string& body)>;
  // A line for the daemon's log, on the loop thread. It never carries a key, a grant or the token.
  using Log = std::function<void(const std::string& line)>;

  Pusher(asio::any_io_executor ex, std::string stateDir, Post post, Log log);
  ~Pusher();
  Pusher(const Pusher&) = delete;
  Pusher& operator=(const Pusher&) = delete;

  std::chrono::milliseconds Interval = DefaultPushInterval;  // set before Start

  // Follows the daemon's attention until ctx ends. The attentions already there are not news.
  void Start(const base::Context& ctx, std::shared_ptr<mux::Daemon> daemon);
  // Ends the post under way and joins the thread; what was waiting is dropped. Idempotent.
  void Stop();
  // How Stop ends a post under way (the http client's Cancel); set before Start. Any thread.
  void OnStop(std::function<void()> cancel) { cancel_ = std::move(cancel); }
  // Where pushes go: the service's base URL and the daemon's token; an empty URL holds them back.
  void SetService(std::string baseURL, std::string bearer);

  // What one association of a phone shows: the tab field of its last VIEW (all zero: none). The phone
  // has a tab in view while any of its handles says so.
  struct View {
    Key Phone{};
    std::string Tab;  // the 8 bytes of the id field
  };
  std::shared_ptr<View> Viewing(const Key& phone);

 private:
  struct Job {
    std::string url, bearer, body;
    Key phone{};
    std::string phoneName, endpoint;
  };
  // The waits of one tab on one phone.
  struct Slot {
    std::optional<std::chrono::steady_clock::time_point> lastSent;
    bool waiting = false;  // a push came within the interval; the newest goes when it ends
    bool armed = false;    // its timer runs
  };
  using SlotKey = std::pair<Key, std::string>;  // phone, tab id

  static asio::awaitable<void> follow(std::shared_ptr<Pusher> self, base::Context ctx,
                                      std::shared_ptr<mux::Daemon> daemon);
  static asio::awaitable<void> waitSlot(std::shared_ptr<Pusher> self, SlotKey key,
                                        std::chrono::steady_clock::time_point at);
  void scan(mux::Daemon& daemon, bool first);
  void attention(const mux::SessionInfo& tab);
  void due(const SlotKey& key);
  void send(const PairedPhone& phone, const mux::SessionInfo& tab);
  bool viewing(const Key& phone, const std::string& tabID);
  void done(const Job& job, const base::Result<int>& status);
  void work();

  const asio::any_io_executor ex_;
  const std::string stateDir_;
  const Post post_;
  const Log log_;
  std::optional<base::Context> ctx_;
  std::string baseURL_, bearer_;
  std::map<std::string, std::optional<mux::AttentionInfo>> seen_;  // tab id -> its attention last looked at
  std::map<std::string, mux::SessionInfo> latest_;                 // tabs with an attention, as last seen
  std::map<SlotKey, Slot> slots_;
  std::vector<std::weak_ptr<View>> views_;

  // The worker's queue. mu_ guards queue_ and stopping_; it is the only lock, taken alone.
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Job> queue_;
  bool stopping_ = false;
  std::function<void()> cancel_;
  std::thread worker_;
};

}  // namespace vorn::relay
