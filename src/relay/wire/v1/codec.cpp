/*
 * Turns the version 1 messages into bytes and back. Outbound, EncodeAnnounce writes the session
 * list as JSON, and BuildOutputFrame puts the header in front of a payload it does not seal
 * itself. Inbound, ReadClientHello pulls the phone's public key out of a text message, and
 * ReadBinaryFrame splits a binary message and has E2E open its payload, which needs a session key
 * in force. Input that does not fit yields an empty optional, with no reason given.
 */
#include "relay/wire/v1/codec.hpp"

#include <cctype>

#include <nlohmann/json.hpp>

#include "base/json.hpp"
#include "base/quote.hpp"

namespace vorn::relay {

namespace {

using json = nlohmann::ordered_json;

// Case folding for key names: ASCII letters, plus the two non-ASCII characters that fold onto
// ASCII ones (KELVIN SIGN onto k, LONG S onto s).
std::string foldKey(std::string_view s) {
  // For example, "PUBKEY" spelled with the KELVIN SIGN comes out as "pubkey"; other non-ASCII
  // characters are copied unchanged.
  std::string out;
  while (!s.empty()) {
    auto [cp, n] = base::DecodeRune(s);
    if (cp == U'\u212A') out += 'k';
    else if (cp == U'\u017F') out += 's';
    else if (cp < 0x80) out += static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
    else out.append(s.substr(0, n));
    s.remove_prefix(n);
  }
  return out;
}

}  // namespace

base::Result<std::string> EncodeAnnounce(const AnnounceMessage& m) {
  try {
    json j = json::object();
    j["type"] = m.Type;
    j["sessions"] = json::array();
    for (const auto& s : m.Sessions) {
      json e = json::object();
      e["id"] = s.ID;
      e["name"] = s.Name;
      e["shell"] = s.Shell;
      e["cwd"] = s.Cwd;
      e["createdAt"] = s.CreatedAt;
      e["lastActivityAt"] = s.LastActivityAt;
      e["isAttached"] = s.IsAttached;
      if (!s.AttentionKind.empty()) e["attention"] = {{"kind", s.AttentionKind}, {"at", s.AttentionAt}};
      if (s.Ended) {
        e["ended"] = true;
        // An ended session without a known status gets an explicit null, so this key is present
        // whenever "ended" is.
        e["exitStatus"] = s.ExitStatus ? json(*s.ExitStatus) : json();
      }
      j["sessions"].push_back(std::move(e));
    }
    if (!m.AgentPubkey.empty()) j["agentPubkey"] = m.AgentPubkey;
    if (!m.Sound) j["sound"] = false;
    return j.dump(-1, ' ', false, json::error_handler_t::replace);
  } catch (const json::exception& e) {
    return base::Fail(e.what());
  }
}

base::Bytes BuildOutputFrame(const SessionIDField& id, base::ByteView payload) {
  base::Bytes frame;
  frame.reserve(FrameHeaderLen + payload.size());
  frame.push_back(KindOutput);
  frame.insert(frame.end(), id.begin(), id.end());
  frame.insert(frame.end(), payload.begin(), payload.end());
  return frame;
}

std::optional<base::Bytes> ReadClientHello(std::string_view text) {
  auto parsed = base::ParseJSON(text);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  const json& j = *parsed;
  std::string type, pubkey;
  // Keys in the order they came; a later key that lands on the same field wins.
  for (const auto& [key, value] : j.items()) {
    std::string* field = nullptr;
    if (key == "type") field = &type;
    else if (key == "pubkey") field = &pubkey;
    else if (auto f = foldKey(key); f == "type") field = &type;
    else if (f == "pubkey") field = &pubkey;
    // A null leaves the field as it was: {"pubkey":"AA==","PubKey":null} still gives AA==. On
    // these two fields, any other value that is not a string rejects the whole message.
    if (!field || value.is_null()) continue;
    if (!value.is_string()) return std::nullopt;
    *field = value.get<std::string>();
  }
  if (type != "client_hello" || pubkey.empty()) return std::nullopt;
  return DecodeBase64(pubkey);
}

std::optional<InboundFrame> ReadBinaryFrame(base::ByteView msg, E2E& e2e) {
  // A message of exactly 9 bytes passes here with an empty payload, which OpenInbound then refuses
  // as too short.
  if (!e2e.Ready() || msg.size() < FrameHeaderLen) return std::nullopt;
  auto opened = e2e.OpenInbound(msg.subspan(FrameHeaderLen));
  if (!opened) return std::nullopt;
  InboundFrame f;
  f.Kind = msg[0];
  // The id is taken at its full fixed width, zero bytes included.
  f.SessionID.assign(reinterpret_cast<const char*>(msg.data() + 1), FrameIDSize);
  f.Payload = std::move(*opened);
  return f;
}

}  // namespace vorn::relay
