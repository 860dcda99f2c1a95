#include "mux/daemon.hpp"

#include <sys/random.h>

#include <algorithm>
#include <chrono>

#include <fmt/format.h>

#include "base/quote.hpp"

namespace vorn::mux {

base::Error nameInUse(const std::string& name) {
  return ErrNameInUse.Wrap(fmt::format("{}: {}", ErrNameInUse.Message(), base::Quote(name)));
}

// Five bytes give 40 bits, exactly eight groups of five, so no padding is needed. The bytes 0, 0,
// 0, 0, 33 make v = 33: the last character is 33 & 31 = 1, the one before it 33 >> 5 = 1, giving
// "00000011".
std::string EncodeSessionID(std::span<const std::uint8_t, 5> b) {
  std::uint64_t v = 0;
  for (auto byte : b) v = (v << 8) | byte;
  std::string id(8, '0');
  for (int i = 7; i >= 0; --i) {
    id[static_cast<std::size_t>(i)] = SessionIDAlphabet[v & 31];
    v >>= 5;
  }
  return id;
}

std::string newSessionID() {
  std::array<std::uint8_t, 5> b{};
  // The kernel's generator directly: OpenSSL's would set up its whole DRBG (milliseconds, and pages
  // the daemon keeps) for five bytes.
  if (::getrandom(b.data(), b.size(), 0) != static_cast<ssize_t>(b.size())) {
    // No randomness: the clock's low bytes still make a usable id.
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                  std::chrono::system_clock::now().time_since_epoch())
                  .count();
    // Takes the low 40 bits of the clock, which repeat after about 18 minutes;
    // newUniqueSessionIDLocked is what rules out a clash with a registered id.
    for (std::size_t i = 0; i < b.size(); ++i) b[i] = static_cast<std::uint8_t>(ns >> (8 * i));
  }
  return EncodeSessionID(b);
}

Daemon::Daemon(Listener listener)
    : listener_(std::move(listener)),
      attentionEvent_(listener_.get_executor(), asio::steady_timer::time_point::max()) {}

void Daemon::attentionChanged() {
  ++attentionVersion_;
  attentionEvent_.cancel();
  changed();  // the relay's announce carries it
}

asio::awaitable<void> Daemon::WaitAttention(std::uint64_t seen) {
  while (attentionVersion_ == seen) {
    co_await attentionEvent_.async_wait(base::nothrow);
    auto cs = co_await asio::this_coro::cancellation_state;
    if (cs.cancelled() != asio::cancellation_type::none) co_return;
  }
}

// The daemon must be owned by a shared_ptr: waitAndRemove gets its weak reference from it, and
// without an owner that reference would be empty and ended sessions would stay registered.
std::shared_ptr<Daemon> NewDaemon(Daemon::Listener listener) {
  return std::make_shared<Daemon>(std::move(listener));
}

std::string Daemon::nextAutoName() {
  std::string prefix = AutoNamePrefix ? AutoNamePrefix() : std::string();
  if (prefix.empty()) prefix = "morrow";
  auto& seq = autoSeq_[prefix];
  for (;;) {
    ++seq;
    auto candidate = fmt::format("{}-{}", prefix, seq);
    if (!nameIndex_.contains(candidate)) return candidate;
  }
}

std::string Daemon::newUniqueSessionID() const {
  // One id per session: a collision would replace a live entry.
  for (;;) {
    auto id = IDSource();
    if (!sessions_.contains(id)) return id;
  }
}

base::Result<std::shared_ptr<Session>> Daemon::CreateSession(SessionConfig config) {
  if (!config.Name.empty()) {
    auto name = ValidateName(config.Name);
    if (!name) return base::Fail(name.error());
    if (nameIndex_.contains(*name)) return base::Fail(nameInUse(*name));
    config.Name = std::move(*name);
  } else {
    config.Name = nextAutoName();
  }
  if (config.ID.empty()) config.ID = newUniqueSessionID();
  config.QuietAfter = QuietAfter;

  auto started = StartSession(listener_.get_executor(), config);
  if (!started) return base::Fail(started.error());
  auto s = *started;
  // The start does not yield to the loop today, but keep the check that a slower start would need.
  if (nameIndex_.contains(config.Name) || sessions_.contains(config.ID)) {
    (void)s->Close();
    if (nameIndex_.contains(config.Name)) return base::Fail(nameInUse(config.Name));
    return base::Fail(fmt::format("session id {} already in use", config.ID));
  }
  sessions_[config.ID] = s;
  nameIndex_[config.Name] = config.ID;
  order_[config.ID] = ++registered_;
  std::weak_ptr<Daemon> weak = weak_from_this();
  s->OnAttention([weak] {
    if (auto d = weak.lock()) d->attentionChanged();
  });
  // Who is on a tab shows in the titles of its terminals and in the relay's announce, as attention does.
  s->OnPresence([weak] {
    if (auto d = weak.lock()) d->attentionChanged();
  });
  attentionChanged();
  base::Context::Background().Spawn(listener_.get_executor(), waitAndRemove(s));
  return s;
}

asio::awaitable<void> Daemon::waitAndRemove(std::shared_ptr<Session> s) {
  std::weak_ptr<Daemon> weak = weak_from_this();
  co_await s->Done();
  auto d = weak.lock();
  if (!d) co_return;
  // A shell that exited on its own stays listed for a while, so a phone shows how it went.
  if (s->ExitStatus() && d->EndedKeep.count() > 0 && d->sessions_.contains(s->ID)) {
    auto info = s->Info();
    info.Ended = true;
    info.Clients = info.Phones = 0;
    d->ended_.push_back({std::move(info), std::chrono::steady_clock::now()});
    if (d->ended_.size() > MaxEndedKept) d->ended_.pop_front();
  }
  d->RemoveSession(s->ID);
}

std::vector<SessionInfo> Daemon::EndedSessions() {
  const auto now = std::chrono::steady_clock::now();
  while (!ended_.empty() && now - ended_.front().At >= EndedKeep) ended_.pop_front();
  std::vector<SessionInfo> out;
  for (const auto& e : ended_) out.push_back(e.Info);
  return out;
}

base::Result<void> Daemon::AddSession(std::shared_ptr<Session> session) {
  auto name = session->Name();
  if (!name.empty()) {
    if (nameIndex_.contains(name)) return base::Fail(nameInUse(name));
    nameIndex_[name] = session->ID;
  }
  order_[session->ID] = ++registered_;
  sessions_[session->ID] = std::move(session);
  changed();
  return {};
}

void Daemon::RemoveSession(const std::string& id) {
  auto it = sessions_.find(id);
  if (it == sessions_.end()) return;
  auto s = std::move(it->second);
  sessions_.erase(it);
  order_.erase(id);
  nameIndex_.erase(s->Name());
  s->OnAttention({});
  s->OnPresence({});
  (void)s->Close();
  attentionChanged();
}

std::shared_ptr<Session> Daemon::SessionByID(const std::string& id) const {
  auto it = sessions_.find(id);
  return it == sessions_.end() ? nullptr : it->second;
}

std::shared_ptr<Session> Daemon::SessionByName(const std::string& name) const {
  auto it = nameIndex_.find(name);
  if (it == nameIndex_.end()) return nullptr;
  return SessionByID(it->second);
}

// A name wins over an id: if one session is named like another's id, the reference means the named
// one.
std::shared_ptr<Session> Daemon::ResolveSession(const std::string& ref) const {
  if (auto s = SessionByName(ref)) return s;
  return SessionByID(ref);
}

base::Result<void> Daemon::RenameSession(const std::string& ref, const std::string& newName) {
  auto name = ValidateName(newName);
  if (!name) return base::Fail(name.error());
  std::shared_ptr<Session> s;
  if (auto it = nameIndex_.find(ref); it != nameIndex_.end()) s = SessionByID(it->second);
  else s = SessionByID(ref);
  return renameTo(s, *name);
}

base::Result<void> Daemon::RenameSessionByID(const std::string& id, const std::string& newName) {
  auto name = ValidateName(newName);
  if (!name) return base::Fail(name.error());
  return renameTo(SessionByID(id), *name);
}

base::Result<void> Daemon::renameTo(const std::shared_ptr<Session>& s, const std::string& name) {
  if (!s) return base::Fail(ErrSessionNotFound);
  if (s->Name() == name) return {};
  if (auto it = nameIndex_.find(name); it != nameIndex_.end() && it->second != s->ID)
    return base::Fail(nameInUse(name));
  nameIndex_.erase(s->Name());
  nameIndex_[name] = s->ID;
  s->renameUnchecked(name);
  attentionChanged();  // titles show names: attached terminals hear of it as of attention
  return {};
}

Daemon::WatchID Daemon::Watch(std::function<void()> changed) {
  watchers_[++nextWatch_] = std::move(changed);
  return nextWatch_;
}

void Daemon::Unwatch(WatchID id) { watchers_.erase(id); }

void Daemon::changed() {
  // A copy: a watcher may unwatch while it is told.
  auto watchers = watchers_;
  for (const auto& [id, f] : watchers) f();
}

std::vector<SessionInfo> Daemon::Sessions() const {
  // Creation order, as a user reads a list of tabs (and as the phone shows them); ids are random.
  std::vector<std::pair<std::uint64_t, const Session*>> ordered;
  ordered.reserve(sessions_.size());
  for (const auto& [id, s] : sessions_) ordered.emplace_back(order_.at(id), s.get());
  std::sort(ordered.begin(), ordered.end());
  std::vector<SessionInfo> out;
  out.reserve(sessions_.size());
  for (const auto& [order, s] : ordered) out.push_back(s->Info());
  return out;
}

}  // namespace vorn::mux
