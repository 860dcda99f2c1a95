#pragma once

// The server's end of an accepted WebSocket, from the end of the handshake on: frames read and written
// straight on the stream (websocket_frame.hpp), so that a writer's queued messages leave in one gathered
// write, a message is read into a string of its own size, and an idle socket holds a small read buffer
// and one deadline timer, nothing more. Loop thread only; made and owned through a shared_ptr.

#include <chrono>
#include <memory>
#include <string_view>

#include <boost/asio/ip/tcp.hpp>

#include "server/http.hpp"

namespace vorn::server {

struct WebSocketLimits {
  std::size_t ReadLimit = 32768;      // a longer message closes the socket with 1009
  std::chrono::seconds Idle{60};      // nothing heard this long: closed; a ping goes out halfway
  std::chrono::seconds CloseWait{5};  // how long a close waits for the peer's answer
};

// early: what the client sent after its upgrade request, read along with it; hold is kept until the
// socket is dropped (the connection's place under the caps). Stream is tcp::socket or
// beast::ssl_stream<beast::tcp_stream> (instantiated in websocket.cpp).
template <class Stream>
std::shared_ptr<WebSocket> NewWebSocket(Stream s, std::string_view early, WebSocketLimits lim,
                                        std::shared_ptr<void> hold = nullptr);

}  // namespace vorn::server
