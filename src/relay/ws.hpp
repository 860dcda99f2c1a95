#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

#include "base/asio.hpp"
#include "base/bytes.hpp"
#include "base/context.hpp"
#include "base/error.hpp"

namespace vorn::relay {

// Conn is a client WebSocket connection ("ws" or "wss") to the relay. It speaks the plain handshake:
// no subprotocol, no compression, no header of ours. Loop thread only: one coroutine reads, any
// number send; each message goes out whole, in the order the senders reach the write side. When
// the dialling context ends, the transport is dropped at once, without a closing handshake, and every
// pending read or send fails.
class Conn : public std::enable_shared_from_this<Conn> {
 public:
  enum class MessageType { Text, Binary };
  struct Message {
    MessageType Type = MessageType::Text;
    base::Bytes Data;
  };

  // A larger inbound message closes the connection with status 1009 and fails the read.
  static constexpr std::size_t MaxMessage = 32768;
  // Our close: the close frame must go out within the first limit, the peer's answer within the second.
  static constexpr std::chrono::seconds CloseWriteLimit{5}, CloseWaitLimit{5};

  // Dials url under ctx; only ctx bounds the connect and the handshakes.
  static asio::awaitable<base::Result<std::shared_ptr<Conn>>> Dial(base::Context ctx, std::string url);

  ~Conn();
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  // The next whole message. Pings are answered and a peer's close is answered while reading; the read
  // then fails. One reader at a time.
  asio::awaitable<base::Result<Message>> Read();
  // Sends one message; data must stay valid until the call completes.
  asio::awaitable<base::Result<void>> Send(MessageType type, base::ByteView data);
  // The closing handshake with status 1000 and no reason. Nothing to do once the transport is gone.
  asio::awaitable<base::Result<void>> Close();
  // Drops the transport now: pending operations fail, no close frame is sent. Idempotent.
  void Drop();

  // The status of the close the peer sent, 0 when none arrived.
  int PeerCloseCode() const;

 private:
  struct Impl;
  Conn(base::Context ctx, std::unique_ptr<Impl> impl);
  base::Context ctx_;
  base::Context::CallbackId cancelId_ = 0;
  std::unique_ptr<Impl> impl_;
};

}  // namespace vorn::relay
