/*
 * Parses addresses and blocks, groups addresses by network, and finds the client address behind
 * trusted proxies. Text enters through ParseAddress, which folds IPv4-mapped IPv6 into IPv4, so
 * later comparisons see one form per address. ParseCIDR builds on it, and CIDR::Contains does the
 * prefix matching behind both TrustedProxies and GlobalAddress. ClientBehind turns one forwarding
 * header into a list of hops and walks it from the end, where an empty optional marks a hop whose
 * address is unknown.
 */
#include "server/address.hpp"

#include <algorithm>
#include <charconv>

#include <fmt/format.h>

namespace vorn::server {

namespace ip = boost::asio::ip;

namespace {

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Splits s at sep, outside double quotes.
std::vector<std::string_view> split(std::string_view s, char sep) {
  // The pieces are views into s, so they last only as long as the header text. An empty s gives
  // one empty piece, and an unclosed quote makes the rest a single piece.
  std::vector<std::string_view> out;
  bool quoted = false;
  std::size_t start = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '"') quoted = !quoted;
    else if (s[i] == '\\' && quoted) ++i;
    else if (s[i] == sep && !quoted) {
      out.push_back(s.substr(start, i - start));
      start = i + 1;
    }
  }
  out.push_back(s.substr(std::min(start, s.size())));
  return out;
}

// A Forwarded or X-Forwarded-For node: "1.2.3.4", "1.2.3.4:80", "[2001:db8::1]", "[2001:db8::1]:80",
// "2001:db8::1".
std::optional<ip::address> nodeAddress(std::string_view node) {
  node = trim(node);
  if (node.size() >= 2 && node.front() == '"' && node.back() == '"') node = node.substr(1, node.size() - 2);
  if (node.starts_with('[')) {
    auto close = node.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    auto rest = node.substr(close + 1);
    if (!rest.empty() && !rest.starts_with(':')) return std::nullopt;
    // For "[2001:db8::1]:80", close is 12 and the 11 characters after the bracket are the address.
    // What follows the port's colon is not examined.
    auto a = ParseAddress(node.substr(1, close - 1));
    if (!a || !a->is_v6()) return std::nullopt;
    return a;
  }
  // The whole text is tried first because a bare IPv6 address has colons of its own, which must
  // not be taken for a port separator.
  if (auto a = ParseAddress(node)) return a;
  // An IPv4 address with a port.
  auto colon = node.find(':');
  // Exactly one colon can mean IPv4 with a port; with two or more the text is a malformed IPv6
  // address.
  if (colon == std::string_view::npos || node.find(':', colon + 1) != std::string_view::npos)
    return std::nullopt;
  auto a = ParseAddress(node.substr(0, colon));
  if (!a || !a->is_v4()) return std::nullopt;
  return a;
}

// The for= values of a Forwarded header, nearest hop last; nothing when the header holds no element.
std::vector<std::optional<ip::address>> forwardedHops(std::string_view header) {
  std::vector<std::optional<ip::address>> hops;
  for (auto element : split(header, ',')) {
    if (trim(element).empty()) continue;
    std::optional<ip::address> hop;
    bool seen = false;
    for (auto pair : split(element, ';')) {
      pair = trim(pair);
      auto eq = pair.find('=');
      if (eq == std::string_view::npos) continue;
      auto name = pair.substr(0, eq);
      // Setting bit 0x20 lowers ASCII letters, so "For" and "FOR" match too. If an element repeats
      // the parameter, the last one wins.
      if (name.size() != 3 || (name[0] | 0x20) != 'f' || (name[1] | 0x20) != 'o' || (name[2] | 0x20) != 'r')
        continue;
      seen = true;
      hop = nodeAddress(pair.substr(eq + 1));
    }
    // An element without for= says nothing about this hop's client: treat it as unknown.
    hops.push_back(seen ? hop : std::nullopt);
  }
  return hops;
}

std::vector<std::optional<ip::address>> xffHops(std::string_view header) {
  std::vector<std::optional<ip::address>> hops;
  for (auto node : split(header, ',')) {
    if (trim(node).empty()) continue;
    // An unreadable node keeps its place as an empty optional. Dropping it would let ClientBehind
    // walk past it to entries further left.
    hops.push_back(nodeAddress(node));
  }
  return hops;
}

}  // namespace

std::optional<ip::address> ParseAddress(std::string_view text) {
  boost::system::error_code ec;
  auto a = ip::make_address(std::string(text), ec);
  if (ec) return std::nullopt;
  // A scope id ("fe80::1%eth0") names an interface here, not a client.
  if (a.is_v6() && a.to_v6().scope_id() != 0) return std::nullopt;
  return Unmapped(a);
}

ip::address Unmapped(const ip::address& a) {
  if (a.is_v6() && a.to_v6().is_v4_mapped()) return ip::make_address_v4(ip::v4_mapped, a.to_v6());
  return a;
}

bool CIDR::Contains(const ip::address& raw) const {
  // Base is not unmapped here, so it must already be in that form, as ParseCIDR leaves it. Bits
  // must not exceed the family's width, or prefixEqual would index past the address bytes.
  auto a = Unmapped(raw);
  if (a.is_v4() != Base.is_v4()) return false;
  auto prefixEqual = [&](const auto& x, const auto& y) {
    for (unsigned i = 0, left = Bits; left > 0; ++i) {
      unsigned take = std::min(left, 8u);
      auto mask = static_cast<unsigned char>(0xff << (8 - take));
      if ((x[i] & mask) != (y[i] & mask)) return false;
      left -= take;
    }
    return true;
  };
  if (a.is_v4()) return prefixEqual(a.to_v4().to_bytes(), Base.to_v4().to_bytes());
  return prefixEqual(a.to_v6().to_bytes(), Base.to_v6().to_bytes());
}

base::Result<CIDR> ParseCIDR(std::string_view text) {
  auto slash = text.find('/');
  auto a = ParseAddress(text.substr(0, slash));
  if (!a) return base::Fail(fmt::format("\"{}\": not an address or address block", text));
  unsigned max = a->is_v4() ? 32 : 128, bits = max;
  if (slash != std::string_view::npos) {
    auto digits = text.substr(slash + 1);
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), bits);
    if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size() || bits > max)
      return base::Fail(fmt::format("\"{}\": the prefix length must be 0 to {}", text, max));
  }
  return CIDR{*a, bits};
}

bool GlobalAddress(const ip::address& in) {
  // Blocks that are not global (the IANA special-purpose registries), parsed once.
  static const std::vector<CIDR> v4 = [] {
    std::vector<CIDR> out;
    for (const char* b : {"0.0.0.0/8", "10.0.0.0/8", "100.64.0.0/10", "127.0.0.0/8", "169.254.0.0/16",
                          "172.16.0.0/12", "192.0.0.0/24", "192.0.2.0/24", "192.31.196.0/24",
                          "192.52.193.0/24", "192.88.99.0/24", "192.168.0.0/16", "192.175.48.0/24",
                          "198.18.0.0/15", "198.51.100.0/24", "203.0.113.0/24", "224.0.0.0/3"})
      out.push_back(*ParseCIDR(b));
    return out;
  }();
  static const std::vector<CIDR> v6 = [] {
    std::vector<CIDR> out;
    // Inside 2000::/3: IETF protocol assignments (Teredo among them), documentation, 6to4 (which can carry
    // any IPv4 address) and the newer documentation block.
    for (const char* b : {"2001::/23", "2001:db8::/32", "2002::/16", "3fff::/20"})
      out.push_back(*ParseCIDR(b));
    return out;
  }();
  ip::address a = Unmapped(in);
  if (a.is_v4()) return std::none_of(v4.begin(), v4.end(), [&](const CIDR& c) { return c.Contains(a); });
  // Outside 2000::/3 lie the unspecified and loopback addresses, fc00::/7, fe80::/10 and ff00::/8.
  if ((a.to_v6().to_bytes()[0] & 0xe0) != 0x20) return false;
  return std::none_of(v6.begin(), v6.end(), [&](const CIDR& c) { return c.Contains(a); });
}

std::string NetworkOf(const ip::address& raw) {
  auto a = Unmapped(raw);
  if (a.is_v4()) {
    auto b = a.to_v4().to_bytes();
    return fmt::format("{}.{}.{}.0/24", b[0], b[1], b[2]);
  }
  auto b = a.to_v6().to_bytes();
  // Zero groups are written out, so 2001:db8::1 gives "2001:db8:0:0::/64" and every address of a
  // /64 yields the same string.
  return fmt::format("{:x}:{:x}:{:x}:{:x}::/64", b[0] << 8 | b[1], b[2] << 8 | b[3], b[4] << 8 | b[5],
                     b[6] << 8 | b[7]);
}

std::string NetworkOf(std::string_view address) {
  auto a = ParseAddress(address);
  return a ? NetworkOf(*a) : std::string(address);
}

bool TrustedProxies::Contains(const ip::address& a) const {
  for (const auto& b : blocks_)
    if (b.Contains(a)) return true;
  return false;
}

ip::address ClientBehind(const ip::address& rawPeer, std::string_view forwarded,
                         std::string_view xForwardedFor, const TrustedProxies& trusted) {
  auto peer = Unmapped(rawPeer);
  if (!trusted.Contains(peer)) return peer;
  // The headers are not merged: a Forwarded value that is not blank wins even if it yields no
  // hops, and then the peer is returned.
  auto hops = !trim(forwarded).empty() ? forwardedHops(forwarded) : xffHops(xForwardedFor);
  auto client = peer;
  for (auto it = hops.rbegin(); it != hops.rend(); ++it) {
    if (!*it) return client;
    client = **it;
    if (!trusted.Contains(client)) return client;
  }
  // Reached when there are no hops, which leaves the peer, or when all are trusted, which leaves
  // the farthest one.
  return client;
}

}  // namespace vorn::server
