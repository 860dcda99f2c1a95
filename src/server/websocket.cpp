#include "server/websocket.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <type_traits>
#include <vector>

#include <boost/asio/bind_allocator.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <fmt/format.h>

#include "server/websocket_frame.hpp"

namespace vorn::server {

namespace beast = boost::beast;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using Clock = std::chrono::steady_clock;
namespace f = wsframe;

namespace {

tcp::socket& lowest(tcp::socket& s) { return s; }
tcp::socket& lowest(beast::ssl_stream<beast::tcp_stream>& s) { return beast::get_lowest_layer(s).socket(); }

// An idle socket's read buffer holds a keystroke or a frame header; a read that fills it means bulk is
// coming, so it grows to take many frames per read, and goes back once the burst is read.
constexpr std::size_t SmallBuffer = 256;
constexpr std::size_t BigBuffer = 64 << 10;

// Memory for the operations an idle socket keeps pending (its read, its deadline), from the heap at its
// own size: Asio's recycling hands an operation any cached block big enough, so an idle read would keep
// the kilobyte a handshake's write had just let go.
template <class T>
struct ExactAllocator {
  using value_type = T;
  ExactAllocator() = default;
  template <class U>
  ExactAllocator(const ExactAllocator<U>&) noexcept {}
  T* allocate(std::size_t n) { return static_cast<T*>(::operator new(n * sizeof(T))); }
  void deallocate(T* p, std::size_t) noexcept { ::operator delete(p); }
  template <class U>
  bool operator==(const ExactAllocator<U>&) const noexcept {
    return true;
  }
};
constexpr auto exact = [](auto token) {
  return asio::bind_allocator(ExactAllocator<void>(), std::move(token));
};

template <class Stream>
class Conn final : public WebSocket, public std::enable_shared_from_this<Conn<Stream>> {
 public:
  Conn(Stream s, std::string_view early, WebSocketLimits lim, std::shared_ptr<void> hold)
      : s_(std::move(s)),
        lim_(lim),
        hold_(std::move(hold)),
        rcap_(std::max(SmallBuffer, early.size())),
        rbuf_(new char[rcap_]),
        deadline_(s_.get_executor()) {
    std::memcpy(rbuf_.get(), early.data(), early.size());
    rend_ = early.size();
    // TryWrite's write must not block the loop: the socket says when it would.
    error_code ec;
    lowest(s_).non_blocking(true, ec);
  }

  void Start() { armDeadline(heard_ + lim_.Idle / 2); }

  // One coroutine and one read in flight per socket, whatever the frames: parse() takes what is buffered,
  // and the only wait is for more bytes, into the buffer or straight into the message.
  asio::awaitable<base::Result<Message>> Read() override {
    auto self = this->shared_from_this();
    while (closeReading_ && !dropped_) co_await waitSignal();
    if (dropped_ || closeReceived_ || failed_) co_return base::Fail(endReason());
    reading_ = true;
    base::Result<Message> r = Message{};
    for (;;) {
      auto step = parse();
      if (step == Step::Message) {
        r = Message{msgText_, std::move(done_)};
        break;
      }
      if (step == Step::Failed) {
        r = std::unexpected(std::move(*err_));
        err_.reset();
        break;
      }
      asio::mutable_buffer into;
      if (step == Step::Direct) {
        auto at = msg_->size();
        auto left = static_cast<std::size_t>(frame_.Len - frameAt_);
        msg_->resize(at + left);
        into = asio::buffer(msg_->data() + at, left);
      } else {
        into = roomToFill();
      }
      auto [ec, n] = co_await s_.async_read_some(into, exact(base::nothrow));
      if (step == Step::Direct) {
        auto at = msg_->size() - into.size();
        msg_->resize(at + n);
        f::Unmask(msg_->data() + at, msg_->data() + at, n, frame_.Mask, frameAt_);
        frameAt_ += n;
      } else {
        lastFull_ = n == into.size();
        rend_ += n;
      }
      if (ec) {
        r = std::unexpected(readError(ec));
        break;
      }
      heard();
    }
    reading_ = false;
    // A read that ends the socket returns once its close is out: the caller drops the socket next.
    if (!r && (closeDue_ || closeSent_)) co_await closeOut();
    wake();
    co_return r;
  }

  asio::awaitable<base::Result<void>> Write(std::span<const Message> ms) override {
    auto self = this->shared_from_this();
    while (writing_ && !dropped_) co_await waitSignal();
    if (dropped_) co_return base::Fail(endReason());
    if (closeSent_ || closeDue_) co_return base::Result<void>{};  // nothing may follow a close: let go
    takeControl();
    heads_.resize(ms.size());
    bufs_.clear();
    if (!ctlOut_.empty()) bufs_.push_back(asio::buffer(ctlOut_));
    for (std::size_t i = 0; i < ms.size(); ++i) {
      const auto& data = *ms[i].Data;
      auto n = f::EncodeHead(heads_[i], ms[i].Text ? f::Text : f::Binary, data.size());
      bufs_.push_back(asio::buffer(heads_[i].data(), n));
      if (!data.empty()) bufs_.push_back(asio::buffer(data));
    }
    writing_ = true;
    auto [ec, n] = co_await asio::async_write(s_, std::span<const asio::const_buffer>(bufs_), base::nothrow);
    // A burst's gather lists go once the writer is back to single messages.
    if (ms.size() <= 2 && bufs_.capacity() > 16) {
      decltype(bufs_)().swap(bufs_);
      decltype(heads_)().swap(heads_);
    }
    writeDone(ec);
    if (ec) co_return base::Fail(ec.message());
    co_return base::Result<void>{};
  }

  bool TryWrite(const Message& m) override {
    // Over TLS the engine writes: the queue's writer does it.
    if constexpr (!std::is_same_v<Stream, tcp::socket>) {
      return false;
    } else {
      if (writing_ || dropped_ || closeSent_ || closeDue_ || pongDue_ || pingDue_) return false;
      if (heads_.empty()) heads_.resize(1);
      const auto& data = *m.Data;
      auto hn = f::EncodeHead(heads_[0], m.Text ? f::Text : f::Binary, data.size());
      std::array<asio::const_buffer, 2> out{asio::buffer(heads_[0].data(), hn), asio::buffer(data)};
      error_code ec;
      auto n = s_.write_some(out, ec);
      if (ec == asio::error::would_block || ec == asio::error::try_again) {
        n = 0;
      } else if (ec) {
        Drop();  // the reader sees the end
        return true;
      }
      if (n == hn + data.size()) return true;
      if (n < hn) {
        out[0] = asio::buffer(heads_[0].data() + n, hn - n);
      } else {
        out[0] = asio::const_buffer();
        out[1] = asio::buffer(data.data() + (n - hn), data.size() - (n - hn));
      }
      writing_ = true;
      asio::async_write(s_, out,
                        [self = this->shared_from_this(), keep = m.Data](const error_code& ec, std::size_t) {
                          self->writeDone(ec);
                        });
      return true;
    }
  }

  asio::awaitable<void> Close(std::uint16_t code, std::string reason) override {
    auto self = this->shared_from_this();
    if (dropped_) co_return;
    queueClose(code, std::move(reason));
    co_await closeOut();
    if (!dropped_ && !closeReceived_) {
      // Our side is done: the peer sees its end after our close, answers, and hangs up.
      error_code ec;
      lowest(s_).shutdown(tcp::socket::shutdown_send, ec);
      while (!dropped_ && !closeReceived_ && !ended_) {
        if (reading_) {  // the reader is waiting anyway: it sees the answer
          co_await waitSignal();
          continue;
        }
        closeReading_ = true;
        co_await drain();
        closeReading_ = false;
        wake();
      }
    }
    Drop();
  }

  // Waits until the close is written, behind the write under way; a peer that takes nothing is dropped
  // once the close has waited its limit.
  asio::awaitable<void> closeOut() {
    auto by = Clock::now() + lim_.CloseWait;
    if (!closeBy_ || by < *closeBy_) closeBy_ = by;
    if (deadline_.expiry() > *closeBy_) armDeadline(*closeBy_);
    while (!dropped_ && (!closeSent_ || writing_)) co_await waitSignal();
  }

  asio::awaitable<base::Result<void>> Ping() override {
    if (dropped_ || closeSent_ || closeDue_) co_return base::Fail(endReason());
    pingDue_ = true;
    kickControl();
    co_return base::Result<void>{};
  }

  asio::awaitable<bool> HeardAfter(Clock::time_point since, std::chrono::milliseconds limit) override {
    auto self = this->shared_from_this();
    using namespace asio::experimental::awaitable_operators;
    asio::steady_timer deadline(co_await asio::this_coro::executor, limit);
    while (heard_ <= since && !dropped_) {
      ++waiting_;
      auto woke = co_await (signal().async_wait(base::nothrow) || deadline.async_wait(base::nothrow));
      --waiting_;
      if (woke.index() == 1) break;
    }
    co_return heard_ > since;
  }

  void Drop() override {
    if (dropped_) return;
    dropped_ = true;
    error_code ec;
    lowest(s_).shutdown(tcp::socket::shutdown_both, ec);
    lowest(s_).close(ec);
    deadline_.cancel();
    hold_.reset();
    wake();
  }

 private:
  std::string endReason() const {
    if (silent_) return ErrPeerSilent.Message();
    return closeReceived_ ? "the peer closed the connection" : "the connection is closed";
  }

  base::Error readError(const error_code& ec) {
    ended_ = true;
    if (silent_) return ErrPeerSilent;
    return base::Error(ec == asio::error::eof ? "the peer hung up" : ec.message());
  }

  void heard() {
    heard_ = Clock::now();
    wake();
  }

  void wake() {
    if (waiting_ > 0) signal_->cancel();  // every waiter looks at what it waits for again
  }

  // Made for the first waiter: most sockets never wait on anything but their read.
  asio::steady_timer& signal() {
    if (!signal_) signal_ = std::make_unique<asio::steady_timer>(s_.get_executor(), Clock::time_point::max());
    return *signal_;
  }

  asio::awaitable<void> waitSignal() {
    ++waiting_;
    co_await signal().async_wait(base::nothrow);
    --waiting_;
  }

  // One timer for the socket: a ping after half the idle limit, the drop at the limit, and the end of a
  // close that gets no answer. It wakes at those moments only, never per message.
  void armDeadline(Clock::time_point at) {
    deadline_.expires_at(at);
    deadline_.async_wait(exact([weak = this->weak_from_this()](const error_code& ec) {
      if (auto self = weak.lock(); self && !ec) self->onDeadline();
    }));
  }

  void onDeadline() {
    if (dropped_) return;
    auto now = Clock::now();
    if (closeBy_ && now >= *closeBy_) {
      Drop();
      return;
    }
    if (now - heard_ >= lim_.Idle) {
      silent_ = true;
      Drop();
      return;
    }
    if (now - heard_ >= lim_.Idle / 2 && pingedFor_ != heard_) {
      pingedFor_ = heard_;
      pingDue_ = true;
      kickControl();
    }
    auto next = heard_ + (pingedFor_ == heard_ ? lim_.Idle : lim_.Idle / 2);
    if (closeBy_) next = std::min(next, *closeBy_);
    armDeadline(next);
  }

  enum class Step { Message, Failed, More, Direct };

  // Takes what is buffered: a whole message (in done_), a failure (in err_), or what to read next. Control
  // frames are answered on the way.
  Step parse() {
    for (;;) {
      std::size_t have = rend_ - rpos_;
      if (inFrame_) {
        std::uint64_t left = frame_.Len - frameAt_;
        if (left > 0 && have > 0) {
          auto take = static_cast<std::size_t>(std::min<std::uint64_t>(left, have));
          appendPayload(rbuf_.get() + rpos_, take);
          rpos_ += take;
          continue;
        }
        // Most of a big frame still to come goes straight into the message, with no copy on the way.
        if (left >= rcap_) return Step::Direct;
        if (left > 0) return Step::More;
        inFrame_ = false;
        if (!frame_.Fin) continue;
        inMessage_ = false;
        done_ = std::move(msg_);
        if (msgText_ && !f::ValidUTF8(*done_))
          return fail(f::CloseBadData, "a text message that is not UTF-8");
        // A message cut into several frames may have grown ahead; one that waits in a queue keeps only
        // its bytes.
        if (done_->capacity() - done_->size() > 256) done_->shrink_to_fit();
        return Step::Message;
      }
      f::Head h;
      auto parsed = f::ParseHead(std::string_view(rbuf_.get() + rpos_, have), h);
      if (parsed == f::Parsed::Bad) return fail(f::CloseProtocolError, "a malformed frame");
      if (parsed == f::Parsed::Incomplete || ((h.Op & 0x08) && have < h.Size + h.Len)) return Step::More;
      if (h.Op & 0x08) {
        std::array<char, f::MaxControlPayload> payload;
        auto len = static_cast<std::size_t>(h.Len);
        f::Unmask(payload.data(), rbuf_.get() + rpos_ + h.Size, len, h.Mask, 0);
        rpos_ += h.Size + len;
        if (h.Op == f::Ping) {
          pong_.assign(payload.data(), len);  // only the latest ping is answered
          pongDue_ = true;
          kickControl();
        } else if (h.Op == f::Close) {
          return closeFrom(std::string_view(payload.data(), len));
        }
        continue;  // a pong counts as heard, which the read did already
      }
      if (h.Op == f::Continuation ? !inMessage_ : inMessage_)
        return fail(f::CloseProtocolError, "a frame out of order");
      if (!inMessage_) {
        inMessage_ = true;
        msgText_ = h.Op == f::Text;
        msg_ = std::make_shared<std::string>();
      }
      if (msg_->size() + h.Len > lim_.ReadLimit) return fail(f::CloseTooBig, "");
      if (h.Fin && msg_->empty()) msg_->reserve(static_cast<std::size_t>(h.Len));  // its exact size, once
      rpos_ += h.Size;
      frame_ = h;
      frameAt_ = 0;
      inFrame_ = true;
    }
  }

  void appendPayload(const char* src, std::size_t n) {
    auto at = msg_->size();
    msg_->resize(at + n);
    f::Unmask(msg_->data() + at, src, n, frame_.Mask, frameAt_);
    frameAt_ += n;
  }

  // The peer's close: answered with its status (none when it gave none), unless ours went first.
  Step closeFrom(std::string_view payload) {
    std::uint16_t code = 0;
    if (!payload.empty()) {
      if (payload.size() == 1) return fail(f::CloseProtocolError, "a malformed close");
      code = static_cast<std::uint16_t>(static_cast<std::uint8_t>(payload[0]) << 8 |
                                        static_cast<std::uint8_t>(payload[1]));
      if (!f::ValidCloseCode(code)) return fail(f::CloseProtocolError, "a malformed close");
      if (!f::ValidUTF8(payload.substr(2))) return fail(f::CloseBadData, "a close reason that is not UTF-8");
    }
    closeReceived_ = true;
    ended_ = true;
    queueClose(code, "");
    wake();
    err_.emplace(endReason());
    return Step::Failed;
  }

  // The peer broke the protocol: our close says why, and nothing more is read.
  Step fail(std::uint16_t code, std::string reason) {
    failed_ = true;
    ended_ = true;
    err_.emplace(reason.empty() ? fmt::format("closed with {}", code) : reason);
    queueClose(code, std::move(reason));
    return Step::Failed;
  }

  // Where the next read goes in the buffer: moved to its start, grown for a burst, back to small after.
  asio::mutable_buffer roomToFill() {
    if (rpos_ == rend_) {
      rpos_ = rend_ = 0;
      if (rcap_ > SmallBuffer && !lastFull_) resize(SmallBuffer);
    } else if (rpos_ > 0) {
      // What is left is part of a header or a control frame: a few bytes to move.
      std::memmove(rbuf_.get(), rbuf_.get() + rpos_, rend_ - rpos_);
      rend_ -= rpos_;
      rpos_ = 0;
    }
    if (lastFull_ && rcap_ < BigBuffer) resize(BigBuffer);
    if (rend_ == rcap_) resize(std::max(2 * rcap_, BigBuffer));
    return asio::buffer(rbuf_.get() + rend_, rcap_ - rend_);
  }

  void resize(std::size_t cap) {
    std::unique_ptr<char[]> next(new char[cap]);
    std::memcpy(next.get(), rbuf_.get() + rpos_, rend_ - rpos_);
    rend_ -= rpos_;
    rpos_ = 0;
    rbuf_ = std::move(next);
    rcap_ = cap;
  }

  // After our close: what the peer still sends is read and let go until it hangs up.
  asio::awaitable<void> drain() {
    for (;;) {
      rpos_ = rend_ = 0;
      auto [ec, n] = co_await s_.async_read_some(asio::buffer(rbuf_.get(), rcap_), base::nothrow);
      if (ec) {
        ended_ = true;
        co_return;
      }
      heard();
    }
  }

  void queueClose(std::uint16_t code, std::string reason) {
    if (closeSent_ || closeDue_) return;
    closeDue_.emplace(code, std::move(reason));
    kickControl();
  }

  // Puts the control frames due into ctlOut_; false when none are.
  bool takeControl() {
    ctlOut_.clear();
    if (closeSent_) return false;
    std::array<char, f::MaxOutHeader> head;
    auto add = [&](std::uint8_t op, std::string_view payload) {
      auto n = f::EncodeHead(head, op, payload.size());
      ctlOut_.append(head.data(), n);
      ctlOut_.append(payload);
    };
    if (pongDue_) add(f::Pong, pong_);
    if (pingDue_) add(f::Ping, "");
    pongDue_ = pingDue_ = false;
    if (closeDue_) {
      std::string payload;
      if (closeDue_->first != 0) {
        payload.push_back(static_cast<char>(closeDue_->first >> 8));
        payload.push_back(static_cast<char>(closeDue_->first));
        payload.append(closeDue_->second.substr(0, f::MaxControlPayload - 2));
      }
      add(f::Close, payload);
      closeDue_.reset();
      closeSent_ = true;
    }
    return !ctlOut_.empty();
  }

  // Sends the control frames due when no write is under way; one that is waits for its end.
  void kickControl() {
    if (writing_ || dropped_ || !takeControl()) return;
    writing_ = true;
    asio::async_write(
        s_, asio::buffer(ctlOut_),
        [self = this->shared_from_this()](const error_code& ec, std::size_t) { self->writeDone(ec); });
  }

  void writeDone(const error_code& ec) {
    writing_ = false;
    ctlOut_.clear();
    if (ec) {
      Drop();
      return;
    }
    wake();
    kickControl();
  }

  Stream s_;
  WebSocketLimits lim_;
  std::shared_ptr<void> hold_;

  // Reading: rbuf_[rpos_, rend_) is read and not yet taken.
  std::size_t rcap_;
  std::unique_ptr<char[]> rbuf_;
  std::size_t rpos_ = 0, rend_ = 0;
  bool lastFull_ = false;              // the last read filled the buffer: more is waiting
  std::shared_ptr<std::string> msg_;   // the message being read
  std::shared_ptr<std::string> done_;  // the one parse() found whole
  std::optional<base::Error> err_;     // why parse() failed
  bool inMessage_ = false, msgText_ = false;
  f::Head frame_;  // the data frame being read, frameAt_ bytes of its payload so far
  std::uint64_t frameAt_ = 0;
  bool inFrame_ = false;

  // Writing: one write at a time, data or control; control frames due wait for the next.
  bool writing_ = false;
  std::vector<asio::const_buffer> bufs_;
  std::vector<std::array<char, f::MaxOutHeader>> heads_;
  std::string ctlOut_;  // the control frames of the write under way
  std::string pong_;
  bool pongDue_ = false, pingDue_ = false;
  std::optional<std::pair<std::uint16_t, std::string>> closeDue_;  // status 0: a close without one

  bool closeSent_ = false, closeReceived_ = false;
  bool failed_ = false;  // the peer broke the protocol: nothing more is read as frames
  bool ended_ = false;   // the read side is over
  bool dropped_ = false, silent_ = false;
  bool reading_ = false;                        // a Read is under way
  bool closeReading_ = false;                   // Close reads the rest itself
  std::unique_ptr<asio::steady_timer> signal_;  // never expires: cancelled to wake waiters, who look again
  int waiting_ = 0;
  asio::steady_timer deadline_;
  Clock::time_point heard_ = Clock::now();
  Clock::time_point pingedFor_{};  // the silence since heard_ has had its ping
  std::optional<Clock::time_point> closeBy_;
};

}  // namespace

template <class Stream>
std::shared_ptr<WebSocket> NewWebSocket(Stream s, std::string_view early, WebSocketLimits lim,
                                        std::shared_ptr<void> hold) {
  auto c = std::make_shared<Conn<Stream>>(std::move(s), early, lim, std::move(hold));
  c->Start();
  return c;
}

template std::shared_ptr<WebSocket> NewWebSocket(tcp::socket, std::string_view, WebSocketLimits,
                                                 std::shared_ptr<void>);
template std::shared_ptr<WebSocket> NewWebSocket(beast::ssl_stream<beast::tcp_stream>, std::string_view,
                                                 WebSocketLimits, std::shared_ptr<void>);

}  // namespace vorn::server
