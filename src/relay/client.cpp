/*
 * Builds the URL for a relay link, turns sessions and terminal bytes into messages, and parses the
 * messages that come back. Outbound, an announce goes as JSON text and output as a binary frame.
 * Inbound, ReadClientHello extracts the phone's key; ReadBinaryFrame yields nothing until that key
 * has been given to E2E::DeriveKey. The inbound parsers answer malformed input with an empty
 * optional, without saying why, while wsURL and EncodeAnnounce return an error. The functions keep
 * no state of their own: the key and the record of seen nonces live in the E2E passed in.
 */
#include "relay/client.hpp"

#include <algorithm>
#include <cctype>
#include <map>

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <nlohmann/json.hpp>

#include "base/json.hpp"
#include "base/quote.hpp"
#include "base/url.hpp"

namespace vorn::relay {

namespace {

using json = nlohmann::ordered_json;

// Takes an unsigned char because std::isalnum is undefined for the negative values a signed char
// gives from 0x80 up.
bool isUnreserved(unsigned char c) { return std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~'; }

constexpr char kHex[] = "0123456789ABCDEF";

// High half first: '/' is 0x2F, so the digits are kHex[2] and kHex[15], giving "%2F".
void appendEscape(std::string& out, unsigned char c) {
  out += '%';
  out += kHex[c >> 4];
  out += kHex[c & 15];
}

// Form encoding of a query key or value: a space becomes "+", all but unreserved bytes are escaped.
std::string queryEscape(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    if (isUnreserved(c)) out += static_cast<char>(c);
    else if (c == ' ') out += '+';
    else appendEscape(out, c);
  }
  return out;
}

// A path segment as the relay's router expects it: sub-delimiters that paths commonly carry stay.
std::string pathEscape(std::string_view s) {
  // '?', '#' and '%' are not in the list, so they are escaped and cannot end the path or pass for
  // an escape.
  static constexpr std::string_view keep = "$&+,/:;=@";
  std::string out;
  for (unsigned char c : s) {
    if (isUnreserved(c) || keep.find(static_cast<char>(c)) != std::string_view::npos)
      out += static_cast<char>(c);
    else appendEscape(out, c);
  }
  return out;
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::optional<std::string> queryUnescape(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out += ' ';
    } else if (s[i] == '%') {
      // Both digits must be there: "%4" fails as 0 + 2 >= 2, while "%41" passes and yields 4 * 16
      // + 1 = 65, 'A'.
      if (i + 2 >= s.size()) return std::nullopt;
      int hi = hexValue(s[i + 1]), lo = hexValue(s[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      out += static_cast<char>(hi * 16 + lo);
      // Skips the two digits; the loop's own step then passes the third character.
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// key -> values in their order; pairs that do not parse are dropped.
std::map<std::string, std::vector<std::string>> parseQuery(std::string_view q) {
  // An ordered map, because wsURL relies on its iteration to write the query sorted by key.
  std::map<std::string, std::vector<std::string>> out;
  while (!q.empty()) {
    auto amp = q.find('&');
    auto pair = q.substr(0, amp);
    q = amp == std::string_view::npos ? std::string_view{} : q.substr(amp + 1);
    if (pair.empty() || pair.find(';') != std::string_view::npos) continue;
    auto eq = pair.find('=');
    auto key = queryUnescape(pair.substr(0, eq));
    // A key without "=" gets an empty value, so "a" is written back by wsURL as "a=".
    auto value = queryUnescape(eq == std::string_view::npos ? std::string_view{} : pair.substr(eq + 1));
    if (!key || !value) continue;
    out[*key].push_back(*value);
  }
  return out;
}

// Case folding for key names: ASCII letters, plus the two non-ASCII characters that fold onto
// ASCII ones (KELVIN SIGN onto k, LONG S onto s).
std::string foldKey(std::string_view s) {
  std::string out;
  while (!s.empty()) {
    auto [cp, n] = base::DecodeRune(s);
    if (cp == U'\u212A') out += 'k';
    else if (cp == U'\u017F') out += 's';
    else if (cp < 0x80) out += static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
    else out.append(s.substr(0, n));
    // The loop ends only because each decoded character takes at least one byte off the front.
    s.remove_prefix(n);
  }
  return out;
}

}  // namespace

base::Result<std::string> Config::wsURL() const {
  std::string_view raw = BaseURL;
  for (unsigned char c : raw)
    if (c < 0x20 || c == 0x7F) return base::Fail("parse relay url: invalid control character in url");
  // The query is taken apart by hand: a pair that does not parse is dropped, not fatal.
  auto hash = raw.find('#');
  // The fragment is cut off before the query is looked for, since a '?' after '#' belongs to the
  // fragment.
  std::string_view rest = raw.substr(0, hash),
                   fragment = hash == std::string_view::npos ? "" : raw.substr(hash);
  auto qmark = rest.find('?');
  std::string_view rawQuery = qmark == std::string_view::npos ? "" : rest.substr(qmark + 1);
  std::string withoutQuery = std::string(rest.substr(0, qmark)) + std::string(fragment);

  bool masked = false;
  // Sets masked when the text had to be altered to parse; the finished URL then goes through
  // UnmaskedURI.
  const std::string text = base::ParsableURI(withoutQuery, masked);
  auto parsed = boost::urls::parse_uri_reference(text);
  if (!parsed) return base::Fail(fmt::format("parse relay url: {}", parsed.error().message()));
  // The setters of boost::urls::url throw on text they cannot accept, so the exception is turned
  // into a Result here.
  try {
    boost::urls::url u(*parsed);
    if (u.has_scheme()) {
      // Schemes ignore case, so "HTTPS" also becomes "wss"; one that is neither http nor https
      // stays, in lower case.
      auto scheme = base::LowerASCII(u.scheme());
      if (scheme == "http") scheme = "ws";
      else if (scheme == "https") scheme = "wss";
      u.set_scheme(scheme);
    }
    std::string path(u.encoded_path());
    while (!path.empty() && path.back() == '/') path.pop_back();
    // With trailing slashes gone, "/base/" and user "u1" give "/base/relay/u1", without a doubled
    // slash.
    path += "/relay/" + pathEscape(UserID);
    u.set_encoded_path(path);

    auto query = parseQuery(rawQuery);
    // Assignment replaces every role or token value the base URL carried, so neither can appear
    // twice; other keys keep all their values.
    query["role"] = {Role};
    query["token"] = {Token};
    // When Version is empty, a "v" already in the base URL stays as it is.
    if (!Version.empty()) query["v"] = {Version};
    // A base query "b=2&a=1" with role "agent" and no token comes out as
    // "a=1&b=2&role=agent&token=".
    std::string encoded;
    for (const auto& [key, values] : query) {
      for (const auto& v : values) {
        if (!encoded.empty()) encoded += '&';
        encoded += queryEscape(key) + "=" + queryEscape(v);
      }
    }
    u.set_encoded_query(encoded);
    return masked ? base::UnmaskedURI(std::string(u.buffer())) : std::string(u.buffer());
  } catch (const std::exception& e) {
    return base::Fail(fmt::format("parse relay url: {}", e.what()));
  }
}

SessionIDField MakeSessionIDField(std::string_view id) {
  // Zeroed first, so a short id is padded: "ab" gives 'a', 'b' and six zero bytes.
  SessionIDField f{};
  std::copy_n(id.begin(), std::min(id.size(), f.size()), f.begin());
  return f;
}

// SessionMeta is filled by position, so reordering its string fields would swap values without a
// compile error. IsAttached goes out false for each session.
AnnounceMessage MakeAnnounce(const std::vector<mux::SessionInfo>& sessions, const E2E& e2e) {
  AnnounceMessage m;
  m.Sessions.reserve(sessions.size());
  for (const auto& s : sessions)
    m.Sessions.push_back({s.ID, s.Name, s.Shell, s.Cwd, s.CreatedAt, s.LastActive, false});
  m.AgentPubkey = EncodeBase64(e2e.PublicKey());
  return m;
}

base::Result<std::string> EncodeAnnounce(const AnnounceMessage& m) {
  try {
    json j = json::object();
    j["type"] = m.Type;
    // Created before the loop so that an empty session list is still sent as [] instead of null.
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
      j["sessions"].push_back(std::move(e));
    }
    if (!m.AgentPubkey.empty()) j["agentPubkey"] = m.AgentPubkey;
    // The replace handler matters: with the default one, a session name or directory that is not
    // valid UTF-8 would throw and no announce would go out.
    return j.dump(-1, ' ', false, json::error_handler_t::replace);
  } catch (const json::exception& e) {
    return base::Fail(e.what());
  }
}

base::Bytes BuildOutputFrame(const SessionIDField& id, base::ByteView payload) {
  base::Bytes frame;
  // Reserves the whole frame at once: 5 payload bytes need 9 + 5 = 14.
  frame.reserve(FrameHeaderLen + payload.size());
  frame.push_back(KindOutput);
  frame.insert(frame.end(), id.begin(), id.end());
  frame.insert(frame.end(), payload.begin(), payload.end());
  return frame;
}

asio::awaitable<base::Result<void>> sendAnnounce(base::Context ctx, std::shared_ptr<Conn> conn,
                                                 std::shared_ptr<DaemonSource> source,
                                                 std::shared_ptr<const E2E> e2e) {
  // The text lives in the coroutine's frame, so the view passed to Send stays valid while the send
  // is awaited.
  auto text = EncodeAnnounce(MakeAnnounce(source->Sessions(), *e2e));
  if (!text) co_return std::unexpected(text.error());
  if (ctx.Done()) co_return std::unexpected(ctx.Err());
  co_return co_await conn->Send(Conn::MessageType::Text, base::AsBytes(*text));
}

asio::awaitable<base::Result<void>> SendOutput(base::Context ctx, std::shared_ptr<Conn> conn,
                                               base::ByteView payload, SessionIDField idField) {
  auto frame = BuildOutputFrame(idField, payload);
  // Checked before the send, so nothing new is sent once the context has ended.
  if (ctx.Done()) co_return std::unexpected(ctx.Err());
  co_return co_await conn->Send(Conn::MessageType::Binary, frame);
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
    // A null counts as absent and leaves a value set by an earlier key in place.
    if (!field || value.is_null()) continue;
    // Only the two known fields must be strings; keys that match neither may hold any JSON value.
    if (!value.is_string()) return std::nullopt;
    *field = value.get<std::string>();
  }
  if (type != "client_hello" || pubkey.empty()) return std::nullopt;
  return DecodeBase64(pubkey);
}

std::optional<InboundFrame> ReadBinaryFrame(base::ByteView msg, E2E& e2e) {
  // The length check has to come before subspan, which is undefined for an offset past the end.
  if (!e2e.Ready() || msg.size() < FrameHeaderLen) return std::nullopt;
  // Opening also records the nonce, so a frame can be read successfully only once.
  auto opened = e2e.OpenInbound(msg.subspan(FrameHeaderLen));
  if (!opened) return std::nullopt;
  InboundFrame f;
  f.Kind = msg[0];
  // The explicit length keeps zero bytes, so a short id comes back with its padding and must be
  // compared in that form.
  f.SessionID.assign(reinterpret_cast<const char*>(msg.data() + 1), FrameIDSize);
  f.Payload = std::move(*opened);
  return f;
}

// Both numbers are big-endian: bytes 0, 80, 0, 24 give 80 columns and 24 rows, and 1, 44 would
// give 256 + 44 = 300. Bytes after the fourth are ignored, and zero sizes are returned as they
// are.
std::optional<std::pair<std::uint16_t, std::uint16_t>> ReadResize(base::ByteView payload) {
  if (payload.size() < 4) return std::nullopt;
  auto cols = static_cast<std::uint16_t>(payload[0] << 8 | payload[1]);
  auto rows = static_cast<std::uint16_t>(payload[2] << 8 | payload[3]);
  return std::pair{cols, rows};
}

}  // namespace vorn::relay
