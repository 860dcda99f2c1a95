/*
 * Finds the parts of a URL by scanning its text, so that hosts and passwords are located even
 * where a strict parser would refuse the URL. hostStart does the scanning and the other functions
 * cut or edit the text around the position it gives.
 */
#include "base/url.hpp"

#include <fmt/format.h>

#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

namespace vorn::base {

namespace {

// Where the host of a URL with an authority ("scheme://" or "//") starts, or npos.
std::size_t hostStart(std::string_view uri) {
  std::size_t start = 2;
  if (!uri.starts_with("//")) {
    start = uri.find("://");
    if (start == std::string_view::npos) return start;
    start += 3;
  }
  auto authority = uri.substr(start, uri.find_first_of("/?#", start) - start);
  auto at = authority.rfind('@');
  return at == std::string_view::npos ? start : start + at + 1;
}

}  // namespace

std::string_view HostAndPortOf(std::string_view uri) {
  auto at = hostStart(uri);
  if (at == std::string_view::npos) return {};
  return uri.substr(at, uri.find_first_of("/?#", at) - at);
}

std::string HostOf(std::string_view uri) {
  auto authority = HostAndPortOf(uri);
  if (authority.starts_with('[')) {
    auto close = authority.find(']');
    return close == std::string_view::npos ? std::string() : std::string(authority.substr(1, close - 1));
  }
  // Without a port rfind gives npos, and substr keeps the whole text.
  return std::string(authority.substr(0, authority.rfind(':')));
}

std::string RedactedURL(std::string_view uri) {
  auto host = hostStart(uri);
  if (host == std::string_view::npos) return std::string(uri);
  auto start = uri.starts_with("//") ? 2 : uri.find("://") + 3;
  auto userinfo = uri.substr(start, host - start);  // with its '@', when there is one
  auto colon = userinfo.find(':');
  if (userinfo.empty() || colon == std::string_view::npos) return std::string(uri);
  return std::string(uri.substr(0, start + colon + 1)) + "xxxxx" + std::string(uri.substr(host - 1));
}

std::string ParsableURI(std::string_view uri, bool& masked) {
  masked = false;
  auto at = hostStart(uri);
  if (at == std::string_view::npos || at >= uri.size()) return std::string(uri);
  auto parsed = boost::urls::parse_uri_reference(uri);
  if (!parsed || !parsed->has_authority() || parsed->host_type() != boost::urls::host_type::ipv4 ||
      parsed->encoded_host_and_port() == HostAndPortOf(uri))
    return std::string(uri);
  masked = true;
  return std::string(uri.substr(0, at)) + fmt::format("%{:02X}", static_cast<unsigned char>(uri[at])) +
         std::string(uri.substr(at + 1));
}

std::string UnmaskedURI(std::string built) {
  auto at = hostStart(built);
  if (at == std::string::npos || at + 3 > built.size() || built[at] != '%') return built;
  // "%31" gives 49, the character '1', which replaces all three characters.
  auto c = static_cast<char>(std::stoi(built.substr(at + 1, 2), nullptr, 16));
  built.replace(at, 3, 1, c);
  return built;
}

}  // namespace vorn::base
