#include "relay/config.hpp"

#include <cctype>
#include <map>
#include <optional>
#include <vector>

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <fmt/format.h>

#include "base/quote.hpp"
#include "base/url.hpp"

namespace vorn::relay {

namespace {

bool isUnreserved(unsigned char c) { return std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~'; }

constexpr char kHex[] = "0123456789ABCDEF";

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
      if (i + 2 >= s.size()) return std::nullopt;
      int hi = hexValue(s[i + 1]), lo = hexValue(s[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      out += static_cast<char>(hi * 16 + lo);
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// key -> values in their order; pairs that do not parse are dropped.
std::map<std::string, std::vector<std::string>> parseQuery(std::string_view q) {
  std::map<std::string, std::vector<std::string>> out;
  while (!q.empty()) {
    auto amp = q.find('&');
    auto pair = q.substr(0, amp);
    q = amp == std::string_view::npos ? std::string_view{} : q.substr(amp + 1);
    if (pair.empty() || pair.find(';') != std::string_view::npos) continue;
    auto eq = pair.find('=');
    auto key = queryUnescape(pair.substr(0, eq));
    auto value = queryUnescape(eq == std::string_view::npos ? std::string_view{} : pair.substr(eq + 1));
    if (!key || !value) continue;
    out[*key].push_back(*value);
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
  std::string_view rest = raw.substr(0, hash),
                   fragment = hash == std::string_view::npos ? "" : raw.substr(hash);
  auto qmark = rest.find('?');
  std::string_view rawQuery = qmark == std::string_view::npos ? "" : rest.substr(qmark + 1);
  std::string withoutQuery = std::string(rest.substr(0, qmark)) + std::string(fragment);

  bool masked = false;
  const std::string text = base::ParsableURI(withoutQuery, masked);
  auto parsed = boost::urls::parse_uri_reference(text);
  if (!parsed) return base::Fail(fmt::format("parse relay url: {}", parsed.error().message()));
  try {
    boost::urls::url u(*parsed);
    if (u.has_scheme()) {
      auto scheme = base::LowerASCII(u.scheme());
      if (scheme == "http") scheme = "ws";
      else if (scheme == "https") scheme = "wss";
      u.set_scheme(scheme);
    }
    std::string path(u.encoded_path());
    while (!path.empty() && path.back() == '/') path.pop_back();
    path += "/relay/" + pathEscape(UserID);
    u.set_encoded_path(path);

    auto query = parseQuery(rawQuery);
    query["role"] = {Role};
    query["token"] = {Token};
    if (!Version.empty()) query["v"] = {Version};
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

}  // namespace vorn::relay
