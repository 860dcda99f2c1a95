// The attach over the socket: the session's output goes out as frames, and the client's frames
// (keystrokes, sizes, the terminal's start and release) are applied in order. Loop thread only.

#include <array>
#include <cstring>
#include <optional>
#include <variant>

#include "base/asio.hpp"
#include "mux/asyncframe.hpp"
#include "mux/conn.hpp"

namespace vorn::mux {

namespace {

using namespace asio::experimental::awaitable_operators;

using FrameBuffers = std::array<asio::const_buffer, 2>;

FrameBuffers outputFrame(const std::array<std::uint8_t, FrameHeaderSize>& head, base::ByteView piece) {
  return {asio::buffer(head), asio::buffer(piece.data(), piece.size())};
}

// Writes what the socket takes now (it is non-blocking, so this never waits) and moves bufs past it.
// False on a failure other than a full socket.
bool writeNow(Conn& conn, FrameBuffers& bufs) {
  boost::system::error_code ec;
  std::size_t sent = conn.sock.write_some(bufs, ec);
  if (ec == asio::error::would_block || ec == asio::error::try_again) return true;
  if (ec == asio::error::broken_pipe || ec == asio::error::connection_reset) conn.peerClosed = true;
  if (ec) return false;
  const std::size_t first = bufs[0].size();
  bufs[0] += sent;
  if (sent > first) bufs[1] += sent - first;
  return true;
}

// Sends bufs whole. Most go out at once with a single write; only what the socket cannot take now waits
// for it, and only that wait runs under the stall limit.
asio::awaitable<bool> sendAll(Conn& conn, asio::steady_timer& stall, FrameBuffers bufs) {
  if (!writeNow(conn, bufs)) co_return false;
  if (asio::buffer_size(bufs) == 0) co_return true;
  stall.expires_after(LocalStallLimit);
  auto r = co_await (asio::async_write(conn.sock, bufs, base::nothrow) || stall.async_wait(base::nothrow));
  if (r.index() != 0) co_return false;
  auto werr = std::get<0>(std::get<0>(r));
  if (werr == asio::error::broken_pipe || werr == asio::error::connection_reset) conn.peerClosed = true;
  co_return !werr;
}

// Sends the session's output, one frame per chunk, until the queue ends or a send fails; either way the
// attach is over. A client that takes no frame for LocalStallLimit is given up on: it can attach again.
// A client that closed its end is not: what it sent before is still to be read (its last keystrokes),
// and the reader ends at the end of it.
asio::awaitable<void> writeLoop(ConnPtr conn, std::shared_ptr<Subscriber> sub, base::Context attach) {
  co_await asio::this_coro::throw_if_cancelled(false);
  asio::steady_timer stall(co_await asio::this_coro::executor);
  boost::system::error_code ec;
  conn->sock.non_blocking(true, ec);
  for (bool ok = !ec; ok;) {
    auto [rec, chunk] = co_await sub->Receive();
    if (rec || !chunk) break;
    // A scrollback larger than a frame goes out in frame-sized pieces.
    for (std::size_t off = 0; ok && off < chunk->size(); off += MaxFramePayload) {
      base::ByteView piece{chunk->data() + off, std::min(MaxFramePayload, chunk->size() - off)};
      auto head = FrameHeader(FrameOutput, piece.size());
      ok = co_await sendAll(*conn, stall, outputFrame(head, piece));
    }
    if (!ok && conn->peerClosed) co_return;
  }
  attach.Cancel();
}

// A client frame whose header is in and whose payload arrives in pieces. Input goes to the shell piece by
// piece; of other payloads only a resize's four bytes are kept. So an attached client costs its read
// buffer, whatever length it declares.
struct PartFrame {
  std::uint8_t type = 0;
  std::size_t left = 0;  // payload bytes still to come
  std::size_t seen = 0;  // payload bytes so far
  std::array<std::uint8_t, 4> size{};
};

// Keeps what a piece of a frame's payload holds of a resize: its first four bytes.
void keepSize(PartFrame& f, base::ByteView piece) {
  for (std::size_t i = 0; i < piece.size() && f.seen + i < f.size.size(); ++i) f.size[f.seen + i] = piece[i];
}

// Input the terminal did not take at once: it waits for the shell, and this client with it (nothing
// more is read from it meanwhile). The end of the attach ends the wait. False when the attach is over.
asio::awaitable<bool> queueInput(std::shared_ptr<Session> s, base::ByteView piece, base::Context attach) {
  auto write = s->Write(base::Bytes(piece.begin(), piece.end()));
  auto end = attach.AsyncWait();
  auto r = co_await (std::move(write) || std::move(end));
  co_return r.index() == 0 && std::get<0>(r).has_value();
}

// Applies a frame whose payload is all in. Types with no meaning during an attach are ignored, and so is a
// resize of any length but 4.
// A resize is the client's size: the tab takes it while this client owns the tab's size.
void finishFrame(const std::shared_ptr<Session>& s, DeviceID dev, const PartFrame& f,
                 const ControlFn& control) {
  if ((f.type == FrameStart || f.type == FrameRelease) && control) control(f.type);
  if (f.type != FrameResize || f.seen != f.size.size()) return;
  auto size = DecodeResize(base::ByteView(f.size.data(), f.size.size()));
  s->ReportSize(dev, size->first, size->second);
}

}  // namespace

// Reads the client's frames and applies them in order until the client goes, sends a malformed frame,
// a frame fails, or the attach ends. One read takes whatever the client has sent (a keystroke's header
// and payload together). The end of the attach (the session ended, the writer failed, the daemon
// stopped) cancels the pending read, so the client learns at once.
asio::awaitable<void> readClientFrames(ConnPtr conn, std::shared_ptr<Session> s, DeviceID dev,
                                       base::Context attach, ControlFn control) {
  auto ex = co_await asio::this_coro::executor;
  auto stop = attach.OnCancel([conn, ex] {
    asio::post(ex, [conn] {
      boost::system::error_code ec;
      conn->sock.cancel(ec);
    });
  });
  base::Bytes buf(ClientReadBuffer);
  std::size_t start = 0, end = 0;  // buf[start, end) holds what is read and not yet applied
  std::optional<PartFrame> cur;    // the frame whose payload is being read
  bool failed = false;
  while (!failed && !attach.Done()) {
    // Apply what we hold: whole frames, and the start of the last one.
    while (!failed) {
      if (!cur) {
        if (end - start < FrameHeaderSize) break;
        auto len = ParseFrameHeader(
            std::span<const std::uint8_t, FrameHeaderSize>(buf.data() + start, FrameHeaderSize));
        if (!len) {
          failed = true;
          break;
        }
        cur = PartFrame{buf[start], *len};
        start += FrameHeaderSize;
      }
      const std::size_t take = std::min(cur->left, end - start);
      base::ByteView piece(buf.data() + start, take);
      start += take;
      cur->left -= take;
      if (cur->type == FrameResize) keepSize(*cur, piece);
      cur->seen += take;
      // Keystrokes the terminal takes at once are written from here, with no copy and no task.
      if (cur->type == FrameInput && take > 0) {
        s->TypedBy(dev);
        const std::size_t done = s->WriteNow(piece);
        if (done < take && !co_await queueInput(s, piece.subspan(done), attach)) {
          failed = true;
          break;
        }
      }
      if (cur->left > 0) break;  // the rest of the payload is on its way
      finishFrame(s, dev, *cur, control);
      failed = attach.Done();
      cur.reset();
    }
    if (failed) break;
    // Keep a partial header at the front, with the rest of the buffer free behind it.
    if (start > 0) {
      std::memmove(buf.data(), buf.data() + start, end - start);
      end -= start;
      start = 0;
    }
    auto [ec, n] =
        co_await conn->sock.async_read_some(asio::buffer(buf.data() + end, buf.size() - end), base::nothrow);
    if (ec) break;
    end += n;
  }
  attach.RemoveCallback(stop);
}

asio::awaitable<void> runAttachLoop(base::Context ctx, ConnPtr conn, std::shared_ptr<Session> s,
                                    DeviceID dev) {
  auto ex = co_await asio::this_coro::executor;
  auto sub = NewSubscriber(ex, LocalQueueChunks);
  s->Subscribe(sub);
  // A full-screen program's screen in the scrollback is its history of partial redraws: ask for a whole one.
  if (s->Modes().AltScreen()) s->RequestRedraw();
  auto attach = ctx.WithCancel();
  attach.Spawn(ex, writeLoop(conn, sub, attach));
  co_await readClientFrames(conn, s, dev, attach);
  attach.Cancel();
  s->Unsubscribe(sub);
}

}  // namespace vorn::mux
