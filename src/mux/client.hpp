#pragma once

// Client is the front end's side of the local protocol: one connection to the daemon, one request on it
// (the daemon closes after answering), or one attach that keeps the connection until it ends.
// Used by one thread at a time, except that Resize may be called from another thread during RunAttach.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "base/io.hpp"
#include "mux/protocol.hpp"

namespace vorn::mux {

class Client {
 public:
  // Connects to the daemon's endpoint (as SocketAddress returns it). The connection error comes back
  // unchanged, with its errno, so callers can tell "nobody listens" from other failures.
  static base::Result<Client> Dial(const std::string& network, const std::string& address);

  Client(Client&&) noexcept = default;
  Client& operator=(Client&&) noexcept = default;
  ~Client();  // closes when Close was not called

  // Shuts the connection down, which also ends an output pump still blocked in its read. Idempotent.
  base::Result<void> Close();

  base::Result<std::vector<SessionInfo>> List();
  base::Result<void> Kill(const std::string& ref);  // ref: a name, else an id
  base::Result<void> KillByID(const std::string& id);  // exactly this id, never a tab named so
  base::Result<Welcome> Rename(const std::string& ref, const std::string& newName);
  // Asks to attach; on success the connection carries the attach stream (RunAttach).
  base::Result<Welcome> PrepareAttach(const std::string& ref, std::uint16_t cols, std::uint16_t rows);
  // Starts a new session and attaches to it on this connection, as `new` does.
  base::Result<Welcome> Create(const std::string& name, const std::string& shell, const std::string& cwd,
                               std::uint16_t cols, std::uint16_t rows);
  // Sends a window size. Safe during RunAttach: frames never interleave with the input pump's.
  base::Result<void> Resize(std::uint16_t cols, std::uint16_t rows);

  // Pumps keystrokes from in to the daemon and output from the daemon to out until the session ends,
  // the daemon closes, in ends (all success), a pump fails, or ctx ends (base::ErrCanceled). The pumps
  // are detached threads that own what they use: one still blocked in a read when this returns is left
  // behind safely, and ends when its read does (Close ends the output pump).
  base::Result<void> RunAttach(const base::Context& ctx, std::shared_ptr<base::Reader> in,
                               std::shared_ptr<base::Writer> out);
  // The same over borrowed streams, which must outlive the pumps: in practice objects that live until the
  // process exits (the process's standard input and output).
  base::Result<void> RunAttach(const base::Context& ctx, base::Reader& in, base::Writer& out);

  int Fd() const;  // the connection's descriptor, for peer credentials

 private:
  struct Conn;
  explicit Client(std::shared_ptr<Conn> c) : conn_(std::move(c)) {}

  base::Result<void> sendHello(Hello h);
  base::Result<void> kill(Hello h);
  base::Result<Frame> readReply();
  base::Result<Welcome> readWelcome();

  std::shared_ptr<Conn> conn_;  // shared with the pumps of an attach
};

}  // namespace vorn::mux
