/*
 * Turns a parsed Beast message into the server's own Request, finds the route that answers it and
 * writes the log lines. LimitParser bounds the read; a read that stops at a limit gets its answer
 * from LimitRefusal, while a whole message goes through ClientOf, whose text TakeRequest stores,
 * and then to Router::Answer, which picks the route with Find. Find returns a pointer into the
 * route vector and Answer keeps using it while a handler is suspended, so routes must not be added
 * while requests are being answered.
 */
#include "server/http_request.hpp"

#include <sys/time.h>

#include <cctype>
#include <ctime>

#include <boost/beast/http/error.hpp>
#include <boost/beast/http/field.hpp>
#include <boost/beast/websocket/rfc6455.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/quote.hpp"

namespace vorn::server {

namespace bhttp = boost::beast::http;

namespace {

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A '%' without two hex digits behind it stays as sent instead of failing the whole value:
// "a+b%2Fc%zz" becomes "a b/c%zz".
std::string formDecode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out += ' ';
    } else if (s[i] == '%' && i + 2 < s.size() && hexValue(s[i + 1]) >= 0 && hexValue(s[i + 2]) >= 0) {
      out += static_cast<char>(hexValue(s[i + 1]) * 16 + hexValue(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// Space and the double quote count as not plain too: left bare, they would blur where a field of
// the log line ends.
bool plainPath(std::string_view p) {
  for (unsigned char c : p)
    if (c <= 0x20 || c >= 0x7f || c == '"') return false;
  return true;
}

}  // namespace

// With the query "a=1&b&a=2", "a" gives "1", "b" gives an empty string because the key is there
// without a value, and "c" gives nothing.
std::optional<std::string> Request::Param(std::string_view key) const {
  std::string_view q = Query;
  while (!q.empty()) {
    auto amp = q.find('&');
    std::string_view pair = q.substr(0, amp);
    q = amp == std::string_view::npos ? std::string_view() : q.substr(amp + 1);
    auto eq = pair.find('=');
    std::string_view k = pair.substr(0, eq);
    // The key is decoded before it is compared, so "%61=1" is found as "a"; the separators are
    // looked for in the raw text, so an encoded '&' or '=' stays part of its value.
    if (formDecode(k) != key) continue;
    return eq == std::string_view::npos ? std::string() : formDecode(pair.substr(eq + 1));
  }
  return std::nullopt;
}

// Both texts must be valid UTF-8: dump throws on anything else.
Response Response::Error(unsigned status, std::string_view code, std::string_view message) {
  nlohmann::json j = {{"error", code}, {"message", message}};
  return JSON(status, j.dump());
}

void Logf(std::string_view line) {
  timeval tv{};
  ::gettimeofday(&tv, nullptr);
  // UTC, to match the Z that the line puts after the milliseconds.
  std::tm tm{};
  ::gmtime_r(&tv.tv_sec, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%S", &tm);
  // Written without fmt::print, which throws when the write fails: a log whose reader went away must
  // cost the service nothing but the lines.
  auto out = fmt::format("{}.{:03}Z {}\n", stamp, tv.tv_usec / 1000, line);
  std::fwrite(out.data(), 1, out.size(), stderr);
  std::fflush(stderr);
}

void LogIfThrew(const std::exception_ptr& e, std::string_view task) {
  if (!e) return;
  try {
    // Rethrowing is the way to see what an exception_ptr holds; the second handler takes what does
    // not derive from std::exception.
    std::rethrow_exception(e);
  } catch (const std::exception& err) {
    Logf(fmt::format("{} failed: {}", task, err.what()));
  } catch (...) {
    Logf(fmt::format("{} failed", task));
  }
}

void LogRequest(std::string_view method, std::string_view path, unsigned status,
                std::chrono::microseconds took) {
  std::string p = plainPath(path) ? std::string(path) : base::Quote(path);
  std::string m = plainPath(method) ? std::string(method) : base::Quote(method);
  // Microseconds become milliseconds with one decimal: 1234 is logged as 1.2ms.
  Logf(fmt::format("{} {} {} {:.1f}ms", m, p, status, static_cast<double>(took.count()) / 1000.0));
}

void Router::Add(std::string method, std::string path, Handler h) {
  routes_.push_back({std::move(method), std::move(path), false, std::move(h), nullptr});
}
void Router::AddPrefix(std::string method, std::string prefix, Handler h) {
  routes_.push_back({std::move(method), std::move(prefix), true, std::move(h), nullptr});
}
void Router::AddUpgrade(std::string prefix, UpgradeHandler h) {
  routes_.push_back({"GET", std::move(prefix), true, nullptr, std::move(h)});
}

// wrongMethod may be true even when a route is returned, because an earlier route matched the path
// with another method. Callers therefore look at the pointer first and at wrongMethod only when it
// is null.
const Router::Route* Router::Find(const Request& r, bool& wrongMethod) const {
  wrongMethod = false;
  for (const auto& route : routes_) {
    bool match = route.Prefix ? r.Path.starts_with(route.Path) : r.Path == route.Path;
    if (!match) continue;
    // HEAD falls back to a GET route only if that has a plain handler; an upgrade route has none,
    // so HEAD on its path counts as a wrong method.
    bool methodOK = route.Method == r.Method || (route.Method == "GET" && r.Method == "HEAD" && route.H);
    if (methodOK) return &route;
    wrongMethod = true;
  }
  return nullptr;
}

// r is held by reference across the handler's suspension, so the caller must keep it alive until
// the answer is there.
asio::awaitable<std::variant<Response, Upgrade>> Router::Answer(const Request& r) const {
  bool wrongMethod = false;
  const auto* route = Find(r, wrongMethod);
  if (route && route->U) {
    auto answer = route->U(r);
    // The handler runs before this check, so a request it refuses gets that refusal even when it
    // asked for no upgrade; 426 is left for those it would have accepted.
    if (std::holds_alternative<Upgrade>(answer) && !r.WantsUpgrade)
      co_return Response::Error(426, "upgrade_required", "this path takes a WebSocket");
    co_return answer;
  }
  if (route) {
    auto result = co_await route->H(r);
    if (result) co_return std::move(*result);
    // The error's own text goes to the log alone; the client gets a fixed message.
    Logf(fmt::format("{} {}: {}", r.Method, r.Path, result.error().Message()));
    co_return Response::Error(500, "internal", "internal error");
  }
  if (wrongMethod) co_return Response::Error(405, "method_not_allowed", "method not allowed");
  co_return Response::Error(404, "not_found", "not found");
}

void LimitParser(RequestParser& p, const ServeOptions& opts) {
  p.header_limit(static_cast<std::uint32_t>(opts.HeaderLimit));
  p.body_limit(opts.BodyLimit);
}

Request TakeRequest(RequestMessage& msg, std::string client) {
  Request r;
  r.Method = std::string(msg.method_string());
  std::string_view target(msg.target().data(), msg.target().size());
  // Only the first '?' splits: "/a?b?c" has the path "/a" and the query "b?c".
  auto qpos = target.find('?');
  r.Path = std::string(target.substr(0, qpos));
  if (qpos != std::string_view::npos) r.Query = std::string(target.substr(qpos + 1));
  r.Body = std::move(msg.body());
  r.ContentType = std::string(msg[bhttp::field::content_type]);
  r.Origin = std::string(msg[bhttp::field::origin]);
  r.Host = std::string(msg[bhttp::field::host]);
  r.Authorization = std::string(msg[bhttp::field::authorization]);
  // Host names compare without regard to case, so lower-casing here spares the routes from doing
  // it. The cast keeps tolower within the values it is defined for.
  for (auto& c : r.Host) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // A list-valued field may come on several lines: they mean the same as one line joined by commas.
  auto joined = [&msg](bhttp::field f) {
    std::string out;
    for (auto [it, end] = msg.equal_range(f); it != end; ++it) {
      if (!out.empty()) out += ", ";
      out.append(it->value().data(), it->value().size());
    }
    return out;
  };
  r.AcceptEncoding = joined(bhttp::field::accept_encoding);
  r.IfNoneMatch = joined(bhttp::field::if_none_match);
  r.Client = std::move(client);
  // This looks at the request line and headers, so the body having been moved out above does not
  // matter.
  r.WantsUpgrade = boost::beast::websocket::is_upgrade(msg);
  return r;
}

std::string ClientOf(const RequestMessage& msg, const boost::asio::ip::address& peer,
                     const TrustedProxies& trusted) {
  // A peer that is not a trusted proxy could write any address into the forwarding headers, so
  // they are not even read for it.
  if (!trusted.Contains(peer)) return Unmapped(peer).to_string();
  // Each proxy may add a line of its own rather than extend the last one: read them as one list.
  auto joined = [&](boost::beast::string_view f) {
    std::string all;
    for (auto [it, end] = msg.equal_range(f); it != end; ++it) {
      if (!all.empty()) all += ", ";
      all.append(it->value().data(), it->value().size());
    }
    return all;
  };
  return ClientBehind(peer, joined("Forwarded"), joined("X-Forwarded-For"), trusted).to_string();
}

std::optional<Response> LimitRefusal(boost::system::error_code readError) {
  if (readError == bhttp::error::body_limit)
    return Response::Error(413, "too_large", "request body too large");
  if (readError == bhttp::error::header_limit)
    return Response::Error(431, "too_large", "request header too large");
  return std::nullopt;
}

}  // namespace vorn::server
