/*
 * Builds predictable numbered text lines and runs a loopback WebSocket server that decrypts output
 * frames and checks them against those lines. One io_context on one thread does all the network
 * work: acceptLoop spawns a serve coroutine per connection, serve opens a frame, feedLocked cuts
 * its plaintext into lines and onLineLocked scores them. Results gather in stats under mu, and cv
 * wakes WaitUntil as they change. Tracks are kept per session id and outlive connections, which is
 * how a stream sent again after a reconnection is recognised as replay.
 */
#include "relay_bench.hpp"

#include <pthread.h>
#include <time.h>

#include <array>
#include <condition_variable>
#include <cstdio>
#include <map>
#include <mutex>
#include <string_view>
#include <thread>

#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <nlohmann/json.hpp>

#include "base/asio.hpp"
#include "relay/config.hpp"
#include "relay/v1/link.hpp"
#include "relay/wire/v1/seal.hpp"

namespace vorn::bench {

namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

std::string TextLine(std::size_t n) {
  static const std::string words = "the quick brown fox jumps over the lazy dog while vorn keeps every byte in order ";
  char head[16];
  std::snprintf(head, sizeof head, "%08zu ", n);
  std::string line = head;
  line += words.substr(n % 7, TextLineLen - 1 - line.size());
  line.resize(TextLineLen - 1, '.');
  line += '\n';
  return line;
}

namespace {

// A line's words depend only on its number modulo 7.
const std::array<std::string, 7>& lineTails() {
  static const std::array<std::string, 7> tails = [] {
    std::array<std::string, 7> t;
    // Skips the 9-byte number and space and drops the newline, leaving the 70 bytes that fileLine
    // compares.
    for (std::size_t k = 0; k < t.size(); ++k) t[k] = TextLine(k).substr(9, TextLineLen - 10);
    return t;
  }();
  return tails;
}

// The line number when line is line n of the file (without its end), or only its start when partial.
bool fileLine(std::string_view line, bool partial, long long* n) {
  // The length check comes first because line[8] and substr(9) below rely on it.
  if (line.size() < 9 || line[8] != ' ') return false;
  long long v = 0;
  for (int i = 0; i < 8; ++i) {
    if (line[i] < '0' || line[i] > '9') return false;
    v = v * 10 + (line[i] - '0');
  }
  auto tail = line.substr(9);
  const auto& want = lineTails()[static_cast<std::size_t>(v % 7)];
  if (partial ? !std::string_view(want).starts_with(tail) : tail != want) return false;
  *n = v;
  return true;
}

// One session's stream as the phone reassembles it.
struct Track {
  std::string carry;   // an incomplete last line
  long long last = -1; // the latest file line, -1 outside the file's output
  long long max = -1;  // the highest file line of the current run of the file
};

}  // namespace

struct PhoneRelay::Impl {
  asio::io_context io;
  tcp::acceptor acc{io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)};
  unsigned short port = acc.local_endpoint().port();
  std::thread thread;

  mutable std::mutex mu;  // guards stats and tracks
  mutable std::condition_variable cv;
  Stats stats;
  std::map<std::string, Track> tracks;  // by session id

  // Scores one line, without its newline; the caller holds mu. Text before the file's first line
  // is ignored, since brokenLines counts only once t.last is set.
  void onLineLocked(Track& t, std::string_view line) {
    if (line.ends_with('\r')) line.remove_suffix(1);
    // The marker may follow directly on an unfinished file line, so it is cut off and the rest is
    // matched as a partial line.
    bool marker = line.ends_with(EndMarker);
    if (marker) line.remove_suffix(std::string_view(EndMarker).size());
    long long n = 0;
    if (!line.empty()) {
      if (fileLine(line, marker, &n)) {
        if (t.last >= 0 && n != t.last + 1) ++stats.jumps;
        if (n <= t.max) {
          ++stats.replayedLines;
        } else {
          stats.missingLines += static_cast<std::size_t>(n - t.max - 1);
          t.max = n;
          ++stats.newLines;
        }
        t.last = n;
      } else if (t.last >= 0) {
        ++stats.brokenLines;
      }
    }
    if (marker) {
      ++stats.markers;
      stats.plainAtMarker = stats.plainBytes;
      stats.markerAt = Clock::now();
      t.last = t.max = -1;  // the next run of the file starts at line 0
    }
  }

  // Splits data at newlines, joining the first piece to what the previous frame left in carry,
  // because frames may end in the middle of a line. The caller holds mu.
  void feedLocked(Track& t, std::string_view data) {
    std::size_t pos = 0;
    for (;;) {
      auto nl = data.find('\n', pos);
      if (nl == std::string_view::npos) {
        t.carry.append(data.substr(pos));
        if (t.carry.size() > (1 << 20)) {  // no line is this long: count it and start afresh
          ++stats.brokenLines;
          t.carry.clear();
        }
        return;
      }
      if (t.carry.empty()) {
        onLineLocked(t, data.substr(pos, nl - pos));
      } else {
        t.carry.append(data.substr(pos, nl - pos));
        onLineLocked(t, t.carry);
        t.carry.clear();
      }
      pos = nl + 1;
    }
  }

  asio::awaitable<void> acceptLoop() {
    for (;;) {
      auto [ec, sock] = co_await acc.async_accept(base::nothrow);
      // A failed accept ends the loop for good; connections already being served carry on.
      if (ec) co_return;
      asio::co_spawn(io, serve(std::move(sock)), asio::detached);
    }
  }

  asio::awaitable<void> serve(tcp::socket sock) {
    beast::flat_buffer buf;
    beast::http::request<beast::http::string_body> req;
    // The upgrade request is read here and handed to async_accept, which then answers it instead
    // of reading one itself.
    auto [rerr, rn] = co_await beast::http::async_read(sock, buf, req, base::nothrow);
    if (rerr) co_return;
    websocket::stream<beast::tcp_stream> ws(std::move(sock));
    ws.read_message_max(64 << 20);  // a whole scrollback arrives as one message
    auto [aerr] = co_await ws.async_accept(req, base::nothrow);
    if (aerr) co_return;
    {
      std::lock_guard lk(mu);
      ++stats.connections;
      cv.notify_all();
    }
    // The phone's key pair, made afresh for every connection as a phone would after a reconnection.
    auto phone = relay::NewE2E();
    if (!phone) co_return;
    bool keyed = false;
    for (;;) {
      beast::flat_buffer b;
      auto [ec, n] = co_await ws.async_read(b, base::nothrow);
      if (ec) co_return;
      auto data = b.cdata();
      std::string_view msg(static_cast<const char*>(data.data()), data.size());
      if (ws.got_text()) {
        {
          std::lock_guard lk(mu);
          ++stats.announces;
          cv.notify_all();
        }
        // Later announces are counted but change nothing, so the key stays the same for the whole
        // connection. An announce that fails to parse or derive leaves keyed false, and the next
        // one is tried.
        if (keyed) continue;
        auto j = nlohmann::json::parse(msg, nullptr, false);
        if (j.is_discarded() || !j.is_object() || !j.contains("agentPubkey") || !j["agentPubkey"].is_string())
          continue;
        auto agentKey = relay::DecodeBase64(j["agentPubkey"].get<std::string>());
        if (!agentKey || !(*phone)->DeriveKey(*agentKey)) continue;
        keyed = true;
        std::string hello =
            R"({"type":"client_hello","pubkey":")" + relay::EncodeBase64((*phone)->PublicKey()) + R"("})";
        ws.text(true);
        auto [werr, wn] = co_await ws.async_write(asio::buffer(hello), base::nothrow);
        if (werr) co_return;
        continue;
      }
      // A frame is a kind byte, the session id, then the sealed payload from FrameHeaderLen on.
      if (msg.size() < relay::FrameHeaderLen || msg[0] != relay::KindOutput) continue;
      std::string id(msg.substr(1, relay::FrameIDSize));
      // Starts as a failure so that a frame arriving before the key counts as unopened.
      base::Result<base::Bytes> plain = base::Fail("no key yet");
      if (keyed) plain = (*phone)->Decrypt(base::AsBytes(msg.substr(relay::FrameHeaderLen)));
      // Taken after decryption and released at the end of the iteration, so mu is never held
      // across a co_await.
      std::lock_guard lk(mu);
      stats.wireBytes += msg.size();
      if (!plain) {
        ++stats.unopened;
      } else {
        ++stats.frames;
        // Added before feedLocked, so plainAtMarker includes the whole frame that completes the
        // marker's line.
        stats.plainBytes += plain->size();
        feedLocked(tracks[id], base::AsText(*plain));
      }
      cv.notify_all();
    }
  }
};

PhoneRelay::PhoneRelay() : impl_(std::make_unique<Impl>()) {
  // Spawned before the thread starts, because run() returns at once when the context has no work.
  asio::co_spawn(impl_->io, impl_->acceptLoop(), asio::detached);
  impl_->thread = std::thread([this] { impl_->io.run(); });
}

PhoneRelay::~PhoneRelay() {
  // stop() makes run() return even with connections open. The join must come before impl_ is
  // destroyed, as the thread uses its members.
  impl_->io.stop();
  impl_->thread.join();
}

double PhoneRelay::CPUSeconds() const {
  clockid_t id;
  timespec ts{};
  if (::pthread_getcpuclockid(impl_->thread.native_handle(), &id) != 0 || ::clock_gettime(id, &ts) != 0) return -1;
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

std::string PhoneRelay::URL() const { return "http://127.0.0.1:" + std::to_string(impl_->port); }

PhoneRelay::Stats PhoneRelay::Snapshot() const {
  std::lock_guard lk(impl_->mu);
  return impl_->stats;
}

bool PhoneRelay::WaitUntil(const std::function<bool(const Stats&)>& pred, std::chrono::milliseconds timeout) const {
  std::unique_lock lk(impl_->mu);
  // pred runs with mu held, so it must not call Snapshot or WaitUntil, which would lock mu again.
  return impl_->cv.wait_for(lk, timeout, [&] { return pred(impl_->stats); });
}

}  // namespace vorn::bench
