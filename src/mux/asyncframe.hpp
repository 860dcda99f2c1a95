#pragma once

// The daemon's side of the frame layer, on Asio streams. Kept apart from protocol.hpp so the front end
// does not compile Asio. Loop thread only; at most one reader and one writer per stream at a time.

#include <string>

#include "base/asio.hpp"
#include "base/error.hpp"
#include "mux/protocol.hpp"

namespace vorn::mux {

// An Asio error as one of ours; the end of a stream stays recognisable as base::ErrEOF.
inline base::Error FromErrorCode(const boost::system::error_code& ec) {
  if (ec == asio::error::eof) return base::ErrEOF;
  if (ec.category() == boost::system::system_category() || ec.category() == boost::system::generic_category())
    return base::Error::FromErrno(ec.value());
  return base::Error(ec.message());
}

// Reads one frame. ErrEOF when the stream ends before a byte of the header (or of the payload),
// ErrUnexpectedEOF part-way; an oversized length is refused before any payload byte is read. The
// payload's room grows with what arrives (at most twice that), never on the header's word alone: a
// sender that declares a large frame and sends little costs little.
template <class Stream>
asio::awaitable<base::Result<Frame>> AsyncReadFrame(Stream& s) {
  co_await asio::this_coro::throw_if_cancelled(false);  // raced against other waits: cancelled, not thrown
  std::array<std::uint8_t, FrameHeaderSize> head;
  auto [ec, n] = co_await asio::async_read(s, asio::buffer(head), base::nothrow);
  if (ec) co_return base::Fail(ec == asio::error::eof && n > 0 ? base::ErrUnexpectedEOF : FromErrorCode(ec));
  auto len = ParseFrameHeader(head);
  if (!len) co_return base::Fail(len.error());
  constexpr std::size_t firstStep = 4096;
  Frame f{head[0], {}};
  for (std::size_t got = 0; got < *len;) {
    if (got == f.Payload.size()) f.Payload.resize(std::min(*len, got + std::max(got, firstStep)));
    auto [pec, pn] = co_await s.async_read_some(asio::buffer(f.Payload.data() + got, f.Payload.size() - got),
                                                base::nothrow);
    got += pn;
    if (pec)
      co_return base::Fail(pec == asio::error::eof && got > 0 ? base::ErrUnexpectedEOF : FromErrorCode(pec));
  }
  co_return f;
}

// Writes one frame as one gathered write. payload must stay alive until this completes.
template <class Stream>
asio::awaitable<base::Result<void>> AsyncWriteFrame(Stream& s, std::uint8_t type, base::ByteView payload) {
  co_await asio::this_coro::throw_if_cancelled(false);
  if (payload.size() > MaxFramePayload)
    co_return base::Fail(fmt::format("frame payload too large: {} > {}", payload.size(), MaxFramePayload));
  auto head = FrameHeader(type, payload.size());
  std::array<asio::const_buffer, 2> bufs{asio::buffer(head), asio::buffer(payload.data(), payload.size())};
  auto [ec, n] = co_await asio::async_write(s, bufs, base::nothrow);
  if (ec) co_return base::Fail(FromErrorCode(ec));
  co_return base::Result<void>{};
}

// Sends the error object as one FrameError; a failed write is ignored, the connection closes anyway.
template <class Stream>
asio::awaitable<void> errorFrame(Stream& s, std::string code, std::string message) {
  auto body = EncodeError(code, message);
  (void)co_await AsyncWriteFrame(s, FrameError, base::AsBytes(body));
}

}  // namespace vorn::mux
