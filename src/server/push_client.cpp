/*
 * Turns a URL given by a user into a checked PushEndpoint and makes one POST to it under a single
 * deadline. ParseEndpoint judges what can be seen in the text, such as scheme, host form and port;
 * Post judges the addresses a name resolves to, then dials only those, adds TLS when the endpoint
 * wants it and hands the stream to exchange. Post relies on the TLS and Loopback flags as
 * ParseEndpoint set them, so an endpoint has to come from there. The TLS context is the one thing
 * kept between posts.
 */
#include "server/push_client.hpp"

#include <algorithm>
#include <cctype>
#include <optional>

#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>
#include <fmt/format.h>
#include <openssl/ssl.h>

#include "base/url.hpp"
#include "server/address.hpp"

namespace vorn::server {

namespace beast = boost::beast;
namespace bhttp = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace {

// The text handed to Wrap leads with the sentinel's own message, as in "bad push endpoint: bad
// port".
base::Error refuse(std::string_view why) {
  return ErrBadEndpoint.Wrap(fmt::format("{}: {}", ErrBadEndpoint.Message(), why));
}

// Takes an unsigned char because isalnum is undefined for negative values, which a plain char
// above 127 can be.
bool nameChar(unsigned char c) { return std::isalnum(c) || c == '-' || c == '.' || c == '_'; }

// The answer's header and body are read this far at most.
constexpr std::uint32_t AnswerHeaderLimit = 8 << 10;
constexpr std::uint64_t AnswerBodyLimit = 4 << 10;

}  // namespace

// The length is bounded before the text is copied or parsed. An http scheme passes the first
// scheme test and is settled only once the host is known, because it is allowed for the loopback
// exception alone.
base::Result<PushEndpoint> ParseEndpoint(std::string_view url, bool allowLoopback) {
  if (url.size() > MaxEndpointLength) return base::Fail(refuse("longer than 2048 bytes"));
  bool masked = false;
  const std::string text = base::ParsableURI(url, masked);  // parsed views it
  auto parsed = boost::urls::parse_absolute_uri(text);
  if (!parsed || !parsed->has_authority()) return base::Fail(refuse("not an absolute URL"));
  PushEndpoint ep;
  std::string scheme(parsed->scheme());
  std::transform(scheme.begin(), scheme.end(), scheme.begin(),
                 [](unsigned char c) { return std::tolower(c); });
  if (scheme != "https" && scheme != "http") return base::Fail(refuse("not an https URL"));
  ep.TLS = scheme == "https";
  if (parsed->has_userinfo()) return base::Fail(refuse("holds user information"));
  if (parsed->has_fragment()) return base::Fail(refuse("holds a fragment"));

  std::string hostForm;
  switch (parsed->host_type()) {
    case boost::urls::host_type::name: {
      ep.Host = parsed->host_name();
      std::transform(ep.Host.begin(), ep.Host.end(), ep.Host.begin(),
                     [](unsigned char c) { return std::tolower(c); });
      // host_name() is already percent-decoded, so an escaped slash or space shows up here as
      // itself and is refused.
      if (ep.Host.empty() || !std::all_of(ep.Host.begin(), ep.Host.end(), nameChar))
        return base::Fail(refuse("not a host name"));
      hostForm = ep.Host;
      break;
    }
    case boost::urls::host_type::ipv4:
    case boost::urls::host_type::ipv6: {
      asio::ip::address a;
      if (parsed->host_type() == boost::urls::host_type::ipv4)
        a = asio::ip::make_address_v4(parsed->host_ipv4_address().to_bytes());
      else a = asio::ip::make_address_v6(parsed->host_ipv6_address().to_bytes());
      // Printing the parsed address gives one spelling for equal addresses, so they share one
      // Origin. The brackets go into hostForm only, since the resolver wants the bare address.
      ep.Host = a.to_string();
      hostForm = a.is_v6() ? "[" + ep.Host + "]" : ep.Host;
      ep.Loopback = allowLoopback && a == asio::ip::make_address_v4("127.0.0.1");
      if (!ep.Loopback && !GlobalAddress(a)) return base::Fail(refuse("not a public address"));
      break;
    }
    default: return base::Fail(refuse("not a host name"));
  }
  if (!ep.TLS && !ep.Loopback) return base::Fail(refuse("not an https URL"));

  const char* ownPort = ep.TLS ? "443" : "80";
  ep.Port = ownPort;
  if (parsed->has_port() && !parsed->port().empty()) {
    std::string port(parsed->port());
    // At most five digits get through, so stoul below can neither throw nor overflow.
    if (port.size() > 5 ||
        !std::all_of(port.begin(), port.end(), [](unsigned char c) { return std::isdigit(c); }))
      return base::Fail(refuse("bad port"));
    auto n = std::stoul(port);
    if (n == 0 || n > 65535) return base::Fail(refuse("bad port"));
    // Printing the number again drops leading zeros: "00443" becomes "443", which equals ownPort
    // and so stays out of HostHeader and Origin.
    ep.Port = std::to_string(n);
  }
  ep.HostHeader = ep.Port == ownPort ? hostForm : hostForm + ":" + ep.Port;
  ep.Origin = scheme + "://" + ep.HostHeader;
  ep.Target = parsed->encoded_path().empty() ? "/" : std::string(parsed->encoded_path());
  if (parsed->has_query()) ep.Target += "?" + std::string(parsed->encoded_query());
  return ep;
}

// State shared by the posts of one client. At most one of the two members is set, and once set it
// stays for the client's life.
struct PushClient::Impl {
  // Made at the first https push, so that a service that never pushes never reads the trust store.
  std::optional<ssl::context> tls;
  std::optional<base::Error> tlsSetup;  // why the trust store could not be read, if it could not

  // Builds the context in a local and moves it into tls only when each step worked, so a
  // half-configured one is not handed out. A failure is remembered and answered again without
  // another try. The pointer leads into tls and is good as long as this Impl lives.
  base::Result<ssl::context*> context() {
    if (tls) return &*tls;
    if (tlsSetup) return base::Fail(*tlsSetup);
    ssl::context ctx{ssl::context::tls_client};
    error_code ec;
    ctx.set_default_verify_paths(ec);  // SSL_CERT_FILE and SSL_CERT_DIR are honoured here
    // Skipped after a failure, since a successful set_options would clear ec and hide it. The
    // options leave TLS 1.2 and later.
    if (!ec)
      ctx.set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3 |
                          ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1,
                      ec);
    if (ec) {
      tlsSetup = base::Error(fmt::format("tls setup: {}", ec.message()));
      return base::Fail(*tlsSetup);
    }
    tls.emplace(std::move(ctx));
    return &*tls;
  }
};

PushClient::PushClient() : impl_(std::make_unique<Impl>()) {}

// Defined here because unique_ptr needs the complete Impl to delete it.
PushClient::~PushClient() = default;

namespace {

// Writes the request and reads the answer's status, then as much of its body as the bound allows.
template <class Stream>
asio::awaitable<base::Result<unsigned>> exchange(Stream& stream, bhttp::request<bhttp::string_body>& req) {
  // No timer is set here: the expiry Post put on the tcp_stream covers these reads and writes,
  // also beneath a TLS stream.
  auto [werr, wn] = co_await bhttp::async_write(stream, req, base::nothrow);
  if (werr) co_return base::Fail(fmt::format("send: {}", werr.message()));
  beast::flat_buffer buf;
  bhttp::response_parser<bhttp::string_body> parser;
  parser.header_limit(AnswerHeaderLimit);
  parser.body_limit(AnswerBodyLimit);
  auto [herr, hn] = co_await bhttp::async_read_header(stream, buf, parser, base::nothrow);
  if (herr) {
    if (herr == beast::error::timeout) co_return base::Fail("no answer in time");
    co_return base::Fail(fmt::format("answer: {}", herr.message()));
  }
  // Taken before the body is read. The result of that read is discarded, so a connection that
  // breaks midway still yields the status.
  unsigned status = parser.get().result_int();
  // The body says nothing we act on; reading it lets the push service finish its answer.
  if (!parser.is_done()) co_await bhttp::async_read(stream, buf, parser, base::nothrow);
  co_return status;
}

}  // namespace

// Success means only that an answer came: a 404 or 500 is returned as a status, not as an error.
// The arguments are taken by value, so they outlive each suspension of the coroutine.
asio::awaitable<base::Result<unsigned>> PushClient::Post(PushEndpoint ep, HeaderList headers,
                                                         std::string body,
                                                         std::chrono::milliseconds timeout) {
  using namespace asio::experimental::awaitable_operators;
  auto ex = co_await asio::this_coro::executor;
  // An absolute time, not a span per step: of a 10 s timeout, 3 s spent resolving leave 7 s for
  // all the rest.
  auto deadline = std::chrono::steady_clock::now() + timeout;

  tcp::resolver resolver(ex);
  asio::steady_timer limit(ex, deadline);
  // The stream's expiry does not cover the resolver, so the lookup races a timer; whichever ends
  // first cancels the other, and index 1 means the timer won.
  auto resolved =
      co_await (resolver.async_resolve(ep.Host, ep.Port, tcp::resolver::numeric_service, base::nothrow) ||
                limit.async_wait(base::nothrow));
  if (resolved.index() == 1) co_return base::Fail("no address in time");
  auto [rerr, results] = std::get<0>(resolved);
  if (rerr) co_return base::Fail(fmt::format("resolve {}: {}", ep.Host, rerr.message()));
  // Every address the name has must be allowed: any of them may be the one a later lookup gives.
  std::vector<tcp::endpoint> targets;
  const auto loopback = asio::ip::make_address_v4("127.0.0.1");
  for (const auto& r : results) {
    // The check looks at the unmapped form, but the endpoint is stored as resolved, because that
    // is what gets dialled and compared afterwards.
    auto a = Unmapped(r.endpoint().address());
    bool ok = ep.Loopback ? a == loopback : GlobalAddress(a);
    if (!ok) co_return base::Fail(refuse("resolves to an address that is not public"));
    targets.push_back(r.endpoint());
  }
  if (targets.empty()) co_return base::Fail(fmt::format("resolve {}: no address", ep.Host));

  bhttp::request<bhttp::string_body> req{bhttp::verb::post, ep.Target, 11};
  req.set(bhttp::field::host, ep.HostHeader);
  // set() replaces a field of the same name, so the last of several duplicates counts, and a Host
  // in headers would displace the one above.
  for (const auto& [k, v] : headers) req.set(k, v);
  req.body() = std::move(body);
  req.keep_alive(false);
  // Has to follow the body, from whose size it sets Content-Length.
  req.prepare_payload();

  beast::tcp_stream stream(ex);
  // Stays in force for the connect, the handshake and the exchange, and moves along with the
  // stream into the TLS layer.
  stream.expires_at(deadline);
  auto [cerr, connected] = co_await stream.async_connect(targets, base::nothrow);
  if (cerr) {
    if (cerr == beast::error::timeout) co_return base::Fail("no connection in time");
    co_return base::Fail(fmt::format("connect: {}", cerr.message()));
  }
  // What was dialled is one of the checked addresses; say so where the bytes go, not only above.
  if (std::find(targets.begin(), targets.end(), connected) == targets.end())
    co_return base::Fail(refuse("connected to an address that was not checked"));
  error_code nerr;
  stream.socket().set_option(tcp::no_delay(true), nerr);

  // Only the loopback exception gets here, as ParseEndpoint refuses plain http to other hosts.
  if (!ep.TLS) {
    auto got = co_await exchange(stream, req);
    stream.socket().shutdown(tcp::socket::shutdown_both, nerr);
    co_return got;
  }
  auto tlsContext = impl_->context();
  if (!tlsContext) co_return base::Fail(tlsContext.error());
  beast::ssl_stream<beast::tcp_stream> tls(std::move(stream), **tlsContext);
  tls.set_verify_mode(ssl::verify_peer);
  // The certificate is matched against the host in the URL, not the address that was dialled.
  tls.set_verify_callback(ssl::host_name_verification(ep.Host));
  error_code addrErr;
  // Used only as a test: an error means Host is a name, which is then sent in the handshake.
  asio::ip::make_address(ep.Host, addrErr);
  // Server name indication carries names only, never an address literal.
  if (addrErr && !SSL_set_tlsext_host_name(tls.native_handle(), ep.Host.c_str()))
    co_return base::Fail("tls setup: cannot set server name");
  auto [herr] = co_await tls.async_handshake(ssl::stream_base::client, base::nothrow);
  if (herr) {
    if (herr == beast::error::timeout) co_return base::Fail("no tls handshake in time");
    co_return base::Fail(fmt::format("tls handshake: {}", herr.message()));
  }
  auto got = co_await exchange(tls, req);
  beast::get_lowest_layer(tls).socket().shutdown(tcp::socket::shutdown_both, nerr);
  co_return got;
}

}  // namespace vorn::server
