#pragma once

// Client addresses as the service counts them: the network a limit is shared by (an IPv4 /24, an IPv6
// /64, since one holder gets a whole such block), the proxies whose forwarding headers are believed,
// and the client address a request came from once those are taken into account. Pure functions.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/ip/address.hpp>

#include "base/error.hpp"

namespace vorn::server {

// An address block such as 10.0.0.0/8 or 2001:db8::/32; a bare address is a block of one.
struct CIDR {
  boost::asio::ip::address Base;
  unsigned Bits = 0;
  bool Contains(const boost::asio::ip::address& a) const;
};
base::Result<CIDR> ParseCIDR(std::string_view text);

// The address as one family sees it: an IPv4-mapped IPv6 address becomes the IPv4 one.
boost::asio::ip::address Unmapped(const boost::asio::ip::address& a);
std::optional<boost::asio::ip::address> ParseAddress(std::string_view text);

// Whether a is an address of the public Internet: not loopback, private, shared, link-local,
// unique-local, documentation, benchmarking, multicast, reserved or unspecified, and for IPv6 within
// 2000::/3 (an IPv4-mapped address is judged as its IPv4 one). What the service may connect to for a user.
bool GlobalAddress(const boost::asio::ip::address& a);

// "a.b.c.0/24" or "h:h:h:h::/64": the block a limit per network counts.
std::string NetworkOf(const boost::asio::ip::address& a);
// The same for an address in text; the text itself when it is not one.
std::string NetworkOf(std::string_view address);

// The proxies trusted to say who their client is.
class TrustedProxies {
 public:
  TrustedProxies() = default;
  explicit TrustedProxies(std::vector<CIDR> blocks) : blocks_(std::move(blocks)) {}
  bool Contains(const boost::asio::ip::address& a) const;
  bool Empty() const { return blocks_.empty(); }

 private:
  std::vector<CIDR> blocks_;
};

// The client behind a connection from peer. Only a trusted proxy's headers count: then the hops listed
// in Forwarded (RFC 7239), else in X-Forwarded-For, are walked from the nearest, skipping trusted ones;
// the first other address is the client. A hop that is not an address (obfuscated, "unknown", garbage)
// stops the walk at the last trusted hop, so a client cannot pick the address it is counted under.
// Headers with several lines pass their values joined by ", ".
boost::asio::ip::address ClientBehind(const boost::asio::ip::address& peer, std::string_view forwarded,
                                      std::string_view xForwardedFor, const TrustedProxies& trusted);

}  // namespace vorn::server
