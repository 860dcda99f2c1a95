#pragma once

// One entry point per parser of outside input. The fuzz drivers feed each one a single input; the
// regression test replays every kept input through the same functions. An entry returns normally for
// any input; a crash, hang or sanitizer report is the fault being looked for.
//
// A new target: its entry here (in a file of its own) and in Find and Names, its name and function in
// fuzz/CMakeLists.txt's list, its name in scripts/fuzz's, and a few seeds in fuzz/seeds/<name>/.
// It runs in process, many inputs per second: state it keeps between inputs must stay bounded, and
// whatever it starts must end with the input.

#include <string_view>

#include "base/bytes.hpp"

namespace vorn::fuzz {

using Entry = void (*)(base::ByteView data);

// Frames as the front end reads them, each payload through the decoder of its type, and decodeError.
void Frame(base::ByteView data);
// A whole client conversation with a live daemon over a real Unix socket. Sessions run /bin/cat.
void Daemon(base::ByteView data);
// A relay text message: the phone's client_hello and the key agreement with what it carries.
void RelayText(base::ByteView data);
// A relay binary message: the first byte picks raw (odd) or sealed under a key in force (even).
void RelayBinary(base::ByteView data);
// A version 2 relay body: an announce or a hello to a paired daemon (first byte 0 mod 3), frames from a
// paired phone after a real handshake (1), or an honest frame around the rest (2).
void RelayV2(base::ByteView data);
// config.toml and the credentials file, read from a private temporary directory.
void ConfigFiles(base::ByteView data);
// The update manifest and both sign-in replies.
void Replies(base::ByteView data);
// Whatever a client sends vorn-server over one connection, served as an accepted one is: HTTP
// requests, their JSON bodies, release paths, and relay upgrades with the WebSocket messages after them.
void ServerHTTP(base::ByteView data);
// The same bytes through the request half of that connection, from memory: Beast's parser under the
// server's limits and the router's answer to each request, until the connection would close or become a
// WebSocket. No socket, so many more inputs a second reach the parser and the handlers.
void ServerRequest(base::ByteView data);
// vorn-server's token check: the first byte picks a raw token (0), a well signed one around the header
// and claims that follow (1), or a revocation file checked against a good token (2).
void ServerToken(base::ByteView data);

// Terminal output through the mode tracker, cut where the first byte says: the modes must not depend on
// the cuts, and the bytes written to restore or to set them must do so. A broken property aborts.
void Modes(base::ByteView data);

// The entry of that name, or nullptr.
Entry Find(std::string_view name);
// Every entry's name, in a fixed order.
inline constexpr std::string_view Names[] = {"frame",       "daemon",         "relay_text",  "relay_binary",
                                             "relay_v2",    "config",         "replies",     "modes",
                                             "server_http", "server_request", "server_token"};

}  // namespace vorn::fuzz
