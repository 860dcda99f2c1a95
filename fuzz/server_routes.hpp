#pragma once

#include <memory>
#include <string>

#include "server/http.hpp"
#include "server/tokens.hpp"

namespace vorn::fuzz {

// What vorn-server's routes stand on, made once for the process on first use: its token keys, a small
// published release directory and its serving options.
struct ServerSetup {
  std::string Dir;
  std::shared_ptr<const server::Tokens> Tokens;
  server::ServeOptions Serve;
};
const ServerSetup& Setup();

// vorn-server's routes as it adds them, each with state of its own: sign-in (whose mailer takes every
// code), releases, push (to 127.0.0.1 only) and the relay.
std::shared_ptr<const server::Router> NewRouter();

}  // namespace vorn::fuzz
