#pragma once

// A relay for tests: a real WebSocket server on 127.0.0.1, on its own thread, that records every
// connection's upgrade request and messages and lets the test speak as the phone. Every call is
// blocking and safe from the test's thread. Also Phone, the phone's cipher built on our own E2E.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include "base/asio.hpp"
#include "relay/config.hpp"
#include "relay/v1/link.hpp"
#include "relay/wire/v1/seal.hpp"

namespace vorn::testing {

using Clock = std::chrono::steady_clock;

class FakeRelay {
 public:
  struct Msg {
    bool text = false;
    std::string data;
    Clock::time_point at;
  };

  // The relay's side of one agent connection.
  class Link {
   public:
    std::string target;  // the upgrade request's path and query
    Clock::time_point at;

    // The first message at index >= from that matches, waiting up to timeout. Its index goes to *index.
    std::optional<Msg> WaitFor(const std::function<bool(const Msg&)>& pred, std::chrono::milliseconds timeout,
                               std::size_t from = 0, std::size_t* index = nullptr) {
      std::unique_lock lk(mu_);
      std::optional<Msg> found;
      cv_.wait_for(lk, timeout, [&] {
        for (std::size_t i = from; i < msgs_.size(); ++i) {
          if (pred(msgs_[i])) {
            found = msgs_[i];
            if (index) *index = i;
            return true;
          }
        }
        return false;
      });
      return found;
    }
    std::vector<Msg> Messages() {
      std::lock_guard lk(mu_);
      return msgs_;
    }
    std::size_t Count() {
      std::lock_guard lk(mu_);
      return msgs_.size();
    }
    // Waits until the agent's side ended; true when it did within timeout.
    bool WaitEnded(std::chrono::milliseconds timeout) {
      std::unique_lock lk(mu_);
      return cv_.wait_for(lk, timeout, [&] { return ended_; });
    }
    bool Ended() {
      std::lock_guard lk(mu_);
      return ended_;
    }
    // The status of the agent's close frame (or its answer to ours); 0 when the transport just went away.
    int CloseCode() {
      std::lock_guard lk(mu_);
      return closeCode_;
    }
    Clock::time_point EndedAt() {
      std::lock_guard lk(mu_);
      return endedAt_;
    }

    void SendText(const std::string& s) { send(true, s); }
    void SendBinary(const std::string& s) { send(false, s); }
    // Our closing handshake with this status.
    void Close(int code) {
      asio::co_spawn(
          ws_->get_executor(),
          [this, code]() -> asio::awaitable<void> {
            co_await ws_->async_close(static_cast<boost::beast::websocket::close_code>(code), base::nothrow);
            std::lock_guard lk(mu_);
            if (closeCode_ == 0) closeCode_ = ws_->reason().code;  // the agent's answer
          },
          asio::use_future)
          .wait_for(std::chrono::seconds(10));
    }
    // While paused nothing is read, so the agent's writes back up.
    void Pause(bool on) { paused_ = on; }

   private:
    friend class FakeRelay;
    using Ws = boost::beast::websocket::stream<boost::beast::tcp_stream>;

    void send(bool text, const std::string& s) {
      auto f = asio::co_spawn(
          ws_->get_executor(),
          [this, text, s]() -> asio::awaitable<void> {
            ws_->text(text);
            co_await ws_->async_write(asio::buffer(s), base::nothrow);
          },
          asio::use_future);
      f.wait_for(std::chrono::seconds(10));
    }

    asio::awaitable<void> readLoop() {
      for (;;) {
        while (paused_) {
          asio::steady_timer t(ws_->get_executor(), std::chrono::milliseconds(20));
          co_await t.async_wait(base::nothrow);
        }
        boost::beast::flat_buffer b;
        auto [ec, n] = co_await ws_->async_read(b, base::nothrow);
        std::lock_guard lk(mu_);
        if (ec) {
          ended_ = true;
          endedAt_ = Clock::now();
          if (ec == boost::beast::websocket::error::closed) closeCode_ = ws_->reason().code;
          cv_.notify_all();
          co_return;
        }
        msgs_.push_back(Msg{ws_->got_text(), boost::beast::buffers_to_string(b.data()), Clock::now()});
        cv_.notify_all();
      }
    }

    std::unique_ptr<Ws> ws_;
    std::atomic<bool> paused_{false};
    std::mutex mu_;
    std::condition_variable cv_;
    std::vector<Msg> msgs_;
    bool ended_ = false;
    int closeCode_ = 0;
    Clock::time_point endedAt_;
  };

  // refuse: every connection is accepted and closed at once, before any handshake.
  explicit FakeRelay(bool refuse = false) : refuse_(refuse) {
    asio::co_spawn(io_, acceptLoop(), asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }
  ~FakeRelay() {
    work_.reset();
    io_.stop();
    thread_.join();
  }

  std::string URL() const { return "http://127.0.0.1:" + std::to_string(port_); }
  unsigned short Port() const { return port_; }

  // The i-th connection (from 0), waiting up to timeout for it.
  std::shared_ptr<Link> WaitLink(std::size_t i, std::chrono::milliseconds timeout) {
    std::unique_lock lk(mu_);
    cv_.wait_for(lk, timeout, [&] { return links_.size() > i; });
    return links_.size() > i ? links_[i] : nullptr;
  }
  std::size_t LinkCount() {
    std::lock_guard lk(mu_);
    return links_.size();
  }
  // When each connection was accepted, refused ones included.
  std::vector<Clock::time_point> Attempts() {
    std::lock_guard lk(mu_);
    return attempts_;
  }
  bool WaitAttempts(std::size_t n, std::chrono::milliseconds timeout) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, timeout, [&] { return attempts_.size() >= n; });
  }

 private:
  asio::awaitable<void> acceptLoop() {
    for (;;) {
      auto [ec, sock] = co_await acc_.async_accept(base::nothrow);
      if (ec) co_return;
      {
        std::lock_guard lk(mu_);
        attempts_.push_back(Clock::now());
        cv_.notify_all();
      }
      if (refuse_) {
        boost::system::error_code ignored;
        sock.close(ignored);
        continue;
      }
      // A small window, so a relay that stops reading backs the agent up quickly.
      boost::system::error_code ignored;
      sock.set_option(asio::socket_base::receive_buffer_size(256 * 1024), ignored);
      asio::co_spawn(io_, serve(std::move(sock)), asio::detached);
    }
  }

  asio::awaitable<void> serve(asio::ip::tcp::socket sock) {
    namespace http = boost::beast::http;
    boost::beast::flat_buffer buf;
    http::request<http::string_body> req;
    auto [rerr, n] = co_await http::async_read(sock, buf, req, base::nothrow);
    if (rerr) co_return;
    auto link = std::make_shared<Link>();
    link->target = std::string(req.target());
    link->at = Clock::now();
    link->ws_ = std::make_unique<Link::Ws>(std::move(sock));
    link->ws_->read_message_max(64 << 20);  // a scrollback arrives in one frame
    auto [aerr] = co_await link->ws_->async_accept(req, base::nothrow);
    if (aerr) co_return;
    {
      std::lock_guard lk(mu_);
      links_.push_back(link);
      cv_.notify_all();
    }
    co_await link->readLoop();
  }

  bool refuse_;
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_{io_.get_executor()};
  asio::ip::tcp::acceptor acc_{io_, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)};
  unsigned short port_ = acc_.local_endpoint().port();
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::shared_ptr<Link>> links_;
  std::vector<Clock::time_point> attempts_;
};

// The phone's end of the cipher, on our own E2E (the Python phone cross-checks it independently).
struct Phone {
  std::shared_ptr<relay::E2E> e2e = *relay::NewE2E();

  std::string Hello() const {
    return R"({"type":"client_hello","pubkey":")" + relay::EncodeBase64(e2e->PublicKey()) + R"("})";
  }
  // Agrees the key with the agent's announced public key (base64).
  void Agree(const std::string& agentPubkey) { ASSERT_TRUE(e2e->DeriveKey(*relay::DecodeBase64(agentPubkey))); }
  std::optional<std::string> Open(std::string_view payload) const {
    auto p = e2e->Decrypt(base::AsBytes(payload));
    if (!p) return std::nullopt;
    return std::string(base::AsText(*p));
  }
  // A sealed frame of kind for session id.
  std::string Frame(std::uint8_t kind, const std::string& id, std::string_view plain) const {
    std::string head = std::string(1, static_cast<char>(kind)) + id;
    auto sealed = e2e->Encrypt(base::AsBytes(plain));
    // Without a key, something shaped like a sealed payload.
    if (!sealed) return head + std::string(relay::NonceSize, '\0') + std::string(plain) + std::string(relay::TagSize, '\0');
    return head + std::string(base::AsText(*sealed));
  }
};

}  // namespace vorn::testing
