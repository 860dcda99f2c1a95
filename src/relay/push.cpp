#include "relay/push.hpp"

#include <algorithm>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/base64.hpp"
#include "mux/attention.hpp"
#include "mux/daemon.hpp"
#include "relay/wire/webpush.hpp"

namespace vorn::relay {

namespace {

std::string idField(const std::string& id) {
  auto f = MakeSessionIDField(id);
  return std::string(f.begin(), f.end());
}

// RFC 8030's Topic: at most 32 characters of the URL-safe alphabet. A newer push of the same tab then
// replaces one the push service still holds.
std::string topicOf(const std::string& id) {
  std::string t = "tab-";
  for (char c : id)
    if (std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_') t += c;
  return t.substr(0, 32);
}

}  // namespace

std::string PushPayload(const mux::SessionInfo& tab) {
  mux::Attention a;
  std::string text;
  if (tab.Attention) {
    a.Kind = mux::AttentionKindFromName(tab.Attention->Kind).value_or(mux::AttentionKind::Bell);
    text = tab.Attention->Text;
  }
  // The reason in general words, the tab's own words apart: the notification's title and body.
  nlohmann::ordered_json j = {{"tab", tab.ID}, {"name", tab.Name}, {"reason", mux::AttentionReason(a)}};
  for (;;) {
    j["text"] = text;
    auto out = j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    if (out.size() <= MaxPushPlain || text.empty()) return out;
    text.resize(text.size() / 2);  // only a name and text far beyond their bounds come here
  }
}

Pusher::Pusher(asio::any_io_executor ex, std::string stateDir, Post post, Log log)
    : ex_(std::move(ex)), stateDir_(std::move(stateDir)), post_(std::move(post)), log_(std::move(log)) {}

Pusher::~Pusher() { Stop(); }

void Pusher::Start(const base::Context& ctx, std::shared_ptr<mux::Daemon> daemon) {
  ctx_ = ctx;
  worker_ = std::thread([this] { work(); });
  ctx.Spawn(ex_, follow(shared_from_this(), ctx, std::move(daemon)));
}

void Pusher::Stop() {
  {
    std::lock_guard lk(mu_);
    stopping_ = true;
    queue_.clear();
  }
  cv_.notify_all();
  if (cancel_) cancel_();
  if (worker_.joinable()) worker_.join();
}

void Pusher::SetService(std::string baseURL, std::string bearer) {
  while (!baseURL.empty() && baseURL.back() == '/') baseURL.pop_back();
  baseURL_ = std::move(baseURL);
  bearer_ = std::move(bearer);
}

std::shared_ptr<Pusher::View> Pusher::Viewing(const Key& phone) {
  std::erase_if(views_, [](const std::weak_ptr<View>& w) { return w.expired(); });
  auto v = std::make_shared<View>();
  v->Phone = phone;
  views_.push_back(v);
  return v;
}

asio::awaitable<void> Pusher::follow(std::shared_ptr<Pusher> self, base::Context ctx,
                                     std::shared_ptr<mux::Daemon> daemon) {
  co_await asio::this_coro::throw_if_cancelled(false);
  auto seen = daemon->AttentionVersion();
  self->scan(*daemon, true);
  while (!ctx.Done()) {
    co_await daemon->WaitAttention(seen);
    if (ctx.Done()) co_return;
    seen = daemon->AttentionVersion();
    self->scan(*daemon, false);
  }
}

// Compares every tab's attention with the last look: one that is set and differs is news.
void Pusher::scan(mux::Daemon& daemon, bool first) {
  auto tabs = daemon.Sessions();
  auto ended = daemon.EndedSessions();
  tabs.insert(tabs.end(), ended.begin(), ended.end());
  std::map<std::string, std::optional<mux::AttentionInfo>> now;
  latest_.clear();
  std::vector<const mux::SessionInfo*> news;
  for (const auto& t : tabs) {
    now[t.ID] = t.Attention;
    if (!t.Attention) continue;
    latest_[t.ID] = t;
    auto was = seen_.find(t.ID);
    if (!first && (was == seen_.end() || was->second != t.Attention)) news.push_back(&t);
  }
  seen_ = std::move(now);
  std::erase_if(slots_, [&](const auto& s) { return !s.second.armed && !seen_.contains(s.first.second); });
  for (const auto* t : news) attention(*t);
}

void Pusher::attention(const mux::SessionInfo& tab) {
  auto st = LoadPairing(stateDir_);
  if (!st) return;
  const auto now = std::chrono::steady_clock::now();
  for (const auto& phone : st->Phones) {
    if (!phone.Push) continue;
    SlotKey key{phone.PublicKey, tab.ID};
    auto& slot = slots_[key];
    if (viewing(phone.PublicKey, tab.ID)) {
      slot.waiting = false;  // seen on screen: nothing to tell later either
      continue;
    }
    if (!slot.lastSent || now - *slot.lastSent >= Interval) {
      slot.lastSent = now;
      send(phone, tab);
      continue;
    }
    slot.waiting = true;
    if (slot.armed || !ctx_) continue;
    slot.armed = true;
    ctx_->Spawn(ex_, waitSlot(shared_from_this(), key, *slot.lastSent + Interval));
  }
}

asio::awaitable<void> Pusher::waitSlot(std::shared_ptr<Pusher> self, SlotKey key,
                                       std::chrono::steady_clock::time_point at) {
  co_await asio::this_coro::throw_if_cancelled(false);
  asio::steady_timer t(self->ex_, at);
  auto [ec] = co_await t.async_wait(base::nothrow);
  if (ec || !self->ctx_ || self->ctx_->Done()) co_return;
  self->due(key);
}

// The interval of a tab on a phone ended with a push waiting: the newest goes, if the tab still wants
// the user and the phone does not have it on screen.
void Pusher::due(const SlotKey& key) {
  auto it = slots_.find(key);
  if (it == slots_.end()) return;
  auto& slot = it->second;
  slot.armed = false;
  if (!slot.waiting) return;
  slot.waiting = false;
  auto tab = latest_.find(key.second);
  if (tab == latest_.end() || viewing(key.first, key.second)) return;
  auto st = LoadPairing(stateDir_);
  if (!st) return;
  for (const auto& phone : st->Phones) {
    if (phone.PublicKey != key.first || !phone.Push) continue;
    slot.lastSent = std::chrono::steady_clock::now();
    send(phone, tab->second);
  }
}

bool Pusher::viewing(const Key& phone, const std::string& tabID) {
  const std::string field = idField(tabID);
  std::erase_if(views_, [](const std::weak_ptr<View>& w) { return w.expired(); });
  return std::any_of(views_.begin(), views_.end(), [&](const std::weak_ptr<View>& w) {
    auto v = w.lock();
    return v && v->Phone == phone && v->Tab == field;
  });
}

void Pusher::send(const PairedPhone& phone, const mux::SessionInfo& tab) {
  if (baseURL_.empty() || !phone.Push) return;
  auto plain = PushPayload(tab);
  auto sealed = EncryptPush(phone.Push->P256dh, phone.Push->Auth, base::AsBytes(plain));
  if (!sealed) {
    if (log_) log_(fmt::format("push to {}: {}", phone.Name, sealed.error().Message()));
    return;
  }
  nlohmann::ordered_json body = {{"endpoint", phone.Push->Endpoint},
                                 {"grant", phone.Push->Grant},
                                 {"payload", base::EncodeBase64URL(*sealed)},
                                 {"ttl", PushTTLSeconds},
                                 {"urgency", "high"},
                                 {"topic", topicOf(tab.ID)}};
  Job job{baseURL_ + "/push/send", bearer_, body.dump(), phone.PublicKey, phone.Name, phone.Push->Endpoint};
  {
    std::lock_guard lk(mu_);
    if (stopping_) return;
    queue_.push_back(std::move(job));
  }
  cv_.notify_one();
}

void Pusher::work() {
  std::weak_ptr<Pusher> weak = weak_from_this();
  for (;;) {
    Job job;
    {
      std::unique_lock lk(mu_);
      cv_.wait(lk, [&] { return stopping_ || !queue_.empty(); });
      if (stopping_) return;
      job = std::move(queue_.front());
      queue_.pop_front();
    }
    auto status = post_(job.url, job.bearer, job.body);
    asio::post(ex_, [weak, job = std::move(job), status = std::move(status)] {
      if (auto self = weak.lock()) self->done(job, status);
    });
  }
}

void Pusher::done(const Job& job, const base::Result<int>& status) {
  if (!status) {
    if (log_ && !status.error().Is(base::ErrCanceled))
      log_(fmt::format("push to {}: {}", job.phoneName, status.error().Message()));
    return;
  }
  if (*status >= 200 && *status < 300) return;
  if (*status == 410) {
    // The push service dropped the subscription: the phone subscribes again when it next connects.
    if (auto r = ForgetPhonePush(stateDir_, job.phone, job.endpoint); !r) {
      if (log_)
        log_(fmt::format("push to {}: forget the subscription: {}", job.phoneName, r.error().Message()));
      return;
    }
    if (log_) log_(fmt::format("push to {}: the subscription is gone, forgotten", job.phoneName));
    return;
  }
  if (log_) log_(fmt::format("push to {}: the service answered {}", job.phoneName, *status));
}

}  // namespace vorn::relay
