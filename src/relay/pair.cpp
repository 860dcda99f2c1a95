#include "relay/pair.hpp"

#include <algorithm>
#include <ctime>

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/base64.hpp"
#include "base/quote.hpp"
#include "mux/asyncframe.hpp"
#include "relay/pairing.hpp"

namespace vorn::relay {

namespace {

using namespace asio::experimental::awaitable_operators;

std::string base64URL(base::ByteView b) {
  std::string s = base::EncodeBase64(b);
  while (!s.empty() && s.back() == '=') s.pop_back();
  for (auto& c : s) c = c == '+' ? '-' : c == '/' ? '_' : c;
  return s;
}

// Text that held the secret is wiped before it goes.
void wipe(std::string& s) {
  OPENSSL_cleanse(s.data(), s.size());
  s.clear();
}

// The name a phone is stored under: its own, trimmed ("phone" when nothing is left), and made unique
// among the other phones, since `vorn unpair` names the phone it removes.
std::string storedName(const PairingState& st, std::string_view asked, const Key& key) {
  std::string name(base::TrimSpace(asked));
  if (name.empty()) name = "phone";
  auto taken = [&](const std::string& n) {
    return std::any_of(st.Phones.begin(), st.Phones.end(),
                       [&](const PairedPhone& p) { return p.Name == n && p.PublicKey != key; });
  };
  if (!taken(name)) return name;
  for (int i = 2;; ++i)
    if (auto n = fmt::format("{}-{}", name, i); !taken(n)) return n;
}

// Adds the phone (a phone paired again keeps one entry, under its new name) and turns the daemon to
// version 2 for good. The name it was stored under.
base::Result<std::string> storePhone(const std::string& stateDir, const v2::PairRequest& req,
                                     bool watchOnly) {
  std::string name;
  auto r = UpdatePairing(stateDir, [&](PairingState& st) -> base::Result<bool> {
    name = storedName(st, req.Name, req.Phone);
    std::erase_if(st.Phones, [&](const PairedPhone& p) { return p.PublicKey == req.Phone; });
    st.Phones.push_back({name, req.Phone, static_cast<std::int64_t>(std::time(nullptr)), watchOnly});
    st.Version2Only = true;
    return true;
  });
  if (!r) return base::Fail(r.error());
  return name;
}

asio::awaitable<bool> sendMessage(asio::local::stream_protocol::socket& sock, PairMessage m) {
  auto body = EncodePairMessage(m);
  auto r = co_await mux::AsyncWriteFrame(sock, mux::FramePair, base::AsBytes(body));
  wipe(body);
  co_return r.has_value();
}

asio::awaitable<void> sendDone(asio::local::stream_protocol::socket& sock, std::string result,
                               std::string name, std::uint64_t dropped) {
  PairMessage m;
  m.Type = "done";
  m.Result = std::move(result);
  m.Name = std::move(name);
  m.Dropped = dropped;
  (void)co_await sendMessage(sock, std::move(m));
}

}  // namespace

PairingWindow::PairingWindow(const asio::any_io_executor& ex) : candidates_(ex, 1) {}

base::Result<void> PairingWindow::Open(const v2::Identity& daemon) {
  if (daemon_) return base::Fail("a pairing is open already (another `vorn pair` is running)");
  if (RAND_bytes(secret_.data(), static_cast<int>(secret_.size())) != 1)
    return base::Fail("crypto/rand: failed");
  daemon_ = daemon;
  spent_ = false;
  dropped_ = 0;
  if (OnChange) OnChange();
  return {};
}

void PairingWindow::Close() {
  OPENSSL_cleanse(secret_.data(), secret_.size());
  const bool wasOpen = daemon_.has_value();
  daemon_.reset();
  spent_ = false;
  while (candidates_.try_receive([](boost::system::error_code, PairCandidate) {})) {
  }
  if (wasOpen && OnChange) OnChange();
}

base::ByteView PairingWindow::Secret() const {
  if (!daemon_ || spent_) return {};
  return secret_;
}

void PairingWindow::Offer(base::ByteView body, std::function<void(base::Bytes)> reply) {
  if (!daemon_ || spent_) return;
  auto r = v2::ReadPair(body, daemon_->Public(), secret_);
  if (r.Check == v2::PairCheck::BadProof || r.Check == v2::PairCheck::BadSignature) {
    ++dropped_;
    return;
  }
  if (r.Check != v2::PairCheck::Ok) return;
  spent_ = true;
  OPENSSL_cleanse(secret_.data(), secret_.size());
  (void)candidates_.try_send(
      boost::system::error_code{},
      PairCandidate{std::move(r.Request), base::Bytes(body.begin(), body.end()), std::move(reply)});
}

asio::awaitable<std::optional<PairCandidate>> PairingWindow::NextCandidate() {
  co_await asio::this_coro::throw_if_cancelled(false);
  auto [ec, c] = co_await candidates_.async_receive(base::nothrow);
  if (ec) co_return std::nullopt;
  co_return std::move(c);
}

std::string EncodePairMessage(const PairMessage& m) {
  nlohmann::ordered_json j = {{"type", m.Type}};
  if (m.Type == "open") {
    j["link"] = m.Link;
    j["seconds"] = m.Seconds;
  } else if (m.Type == "confirm") {
    j["name"] = m.Name;
    j["fingerprint"] = m.Fingerprint;
  } else if (m.Type == "answer") {
    j["yes"] = m.Yes;
  } else if (m.Type == "done") {
    j["result"] = m.Result;
    j["name"] = m.Name;
    j["dropped"] = m.Dropped;
  }
  return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

base::Result<PairMessage> DecodePairMessage(base::ByteView payload) {
  try {
    auto j = nlohmann::json::parse(base::AsText(payload));
    PairMessage m;
    m.Type = j.at("type").get<std::string>();
    m.Link = j.value("link", std::string());
    m.Seconds = j.value("seconds", std::int64_t{0});
    m.Name = j.value("name", std::string());
    m.Fingerprint = j.value("fingerprint", std::string());
    m.Yes = j.value("yes", false);
    m.Result = j.value("result", std::string());
    m.Dropped = j.value("dropped", std::uint64_t{0});
    return m;
  } catch (const nlohmann::json::exception& e) {
    return base::Fail(fmt::format("pairing message: {}", e.what()));
  }
}

std::string PageURL(std::string_view baseURL) {
  std::string_view u = baseURL.substr(0, baseURL.find_first_of("?#"));
  std::string out(u);
  if (auto scheme = u.find("://"); scheme != std::string_view::npos) {
    auto start = scheme + 3;
    auto end = u.find('/', start);
    auto authority = u.substr(start, end == std::string_view::npos ? u.npos : end - start);
    if (auto at = authority.rfind('@'); at != std::string_view::npos)
      out = std::string(u.substr(0, start)) + std::string(u.substr(start + at + 1));
  }
  if (!out.ends_with('/')) out += '/';
  return out;
}

std::string PairLink(std::string_view pageURL, base::ByteView secret, const Key& daemon) {
  auto s = base64URL(secret);
  auto link = fmt::format("{}#pair={}.{}", pageURL, s, v2::Fingerprint(daemon));
  wipe(s);
  return link;
}

asio::awaitable<void> ServePairing(base::Context ctx, asio::local::stream_protocol::socket& sock,
                                   std::shared_ptr<PairingWindow> window, v2::Identity daemon,
                                   std::string pageURL, std::string stateDir,
                                   std::chrono::milliseconds lifetime, bool watchOnly) {
  co_await asio::this_coro::throw_if_cancelled(false);
  if (auto r = window->Open(daemon); !r)
    co_return co_await mux::errorFrame(sock, "pairing_open", r.error().Message());
  // The secret dies with this connection, however it ends.
  struct Closer {
    std::shared_ptr<PairingWindow> w;
    ~Closer() { w->Close(); }
  } closer{window};
  asio::steady_timer expiry(co_await asio::this_coro::executor, lifetime);
  PairMessage open;
  open.Type = "open";
  open.Link = PairLink(pageURL, window->Secret(), daemon.Public());
  open.Seconds = std::chrono::duration_cast<std::chrono::seconds>(lifetime).count();
  bool sent = co_await sendMessage(sock, open);
  wipe(open.Link);
  if (!sent) co_return;

  // Nothing comes from the client before the question: a frame, or its end, ends the pairing.
  auto first = co_await (window->NextCandidate() || mux::AsyncReadFrame(sock) ||
                         expiry.async_wait(base::nothrow) || ctx.AsyncWait());
  if (first.index() == 2) co_return co_await sendDone(sock, "expired", "", window->Dropped());
  if (first.index() != 0) co_return;
  auto cand = std::get<0>(std::move(first));
  if (!cand) co_return;

  PairMessage ask;
  ask.Type = "confirm";
  ask.Name = cand->Request.Name;
  ask.Fingerprint = v2::Fingerprint(cand->Request.Phone);
  if (!co_await sendMessage(sock, ask)) co_return;
  auto reply = co_await (mux::AsyncReadFrame(sock) || expiry.async_wait(base::nothrow) || ctx.AsyncWait());
  if (reply.index() == 1) co_return co_await sendDone(sock, "expired", "", window->Dropped());
  if (reply.index() != 0) co_return;
  auto& f = std::get<0>(reply);
  if (!f || f->Type != mux::FramePair) co_return;
  auto answer = DecodePairMessage(f->Payload);
  if (!answer || answer->Type != "answer") co_return;
  if (!answer->Yes) co_return co_await sendDone(sock, "refused", "", window->Dropped());

  auto name = storePhone(stateDir, cand->Request, watchOnly);
  if (!name)
    co_return co_await mux::errorFrame(sock, "internal", name.error().Context("store phone").Message());
  if (auto paired = v2::BuildPaired(daemon, cand->Body); paired && cand->Reply)
    cand->Reply(std::move(*paired));
  co_await sendDone(sock, "paired", *name, window->Dropped());
}

}  // namespace vorn::relay
