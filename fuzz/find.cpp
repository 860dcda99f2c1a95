/*
 * Turns a target's name into its function by exact comparison; the driver looks up VORN_FUZZ_ENTRY
 * once, keeps the pointer for later inputs, and aborts if it is nullptr.
 */
#include "fuzz/entries.hpp"

namespace vorn::fuzz {

Entry Find(std::string_view name) {
  if (name == "frame") return Frame;
  if (name == "daemon") return Daemon;
  if (name == "relay_text") return RelayText;
  if (name == "relay_binary") return RelayBinary;
  if (name == "relay_v2") return RelayV2;
  if (name == "config") return ConfigFiles;
  if (name == "replies") return Replies;
  if (name == "modes") return Modes;
  if (name == "server_http") return ServerHTTP;
  if (name == "server_request") return ServerRequest;
  if (name == "server_token") return ServerToken;
  return nullptr;
}

}  // namespace vorn::fuzz
