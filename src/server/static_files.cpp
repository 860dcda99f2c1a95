/*
 * Serves the embedded files of the web page with their security headers, and opens the sign-in
 * routes to a page from another origin. AddPageRoutes makes the config text first, builds the page
 * from the embedded files and that text, and then makes the headers from the script source the
 * built page reports. The config route and the asset routes share that one set of headers.
 * AddSignInForPage stands apart from this: it wraps the SignIn handlers so that a browser lets the
 * other page read their answers.
 */
#include "server/static_files.hpp"

#include <algorithm>
#include <cctype>

#include <nlohmann/json.hpp>

#include "server/http.hpp"
#include "server/page_files.hpp"
#include "server/signin.hpp"

namespace vorn::server {

namespace {

// Goes by the end of the path, case included, so "/A.PNG" counts as plain text. PageHeaders sends
// nosniff, under which browsers refuse scripts and style sheets of the wrong type: a new kind of
// file needs a line here.
std::string_view contentType(std::string_view path) {
  auto ends = [&](std::string_view s) { return path.ends_with(s); };
  if (ends(".html")) return "text/html; charset=utf-8";
  if (ends(".js") || ends(".mjs")) return "text/javascript; charset=utf-8";
  if (ends(".css")) return "text/css; charset=utf-8";
  if (ends(".json")) return "application/json";
  if (ends(".webmanifest")) return "application/manifest+json";
  if (ends(".png")) return "image/png";
  return "text/plain; charset=utf-8";  // the licences
}

// No bytes are copied; equal Begin and End give an empty view.
std::string_view view(const detail::EmbeddedBytes& b) {
  return {b.Begin, static_cast<std::size_t>(b.End - b.Begin)};
}

// There is no range check: i must be below EmbeddedFileCount.
StaticFile at(std::size_t i) {
  const auto& f = detail::EmbeddedFiles[i];
  return {f.Path, contentType(f.Path), view(f.Identity), view(f.Gzip), view(f.Brotli)};
}

}  // namespace

// Only "/" is an alias; other paths must match an embedded path exactly.
std::optional<StaticFile> FindStaticFile(std::string_view path) {
  if (path == "/") path = "/index.html";
  for (std::size_t i = 0; i < detail::EmbeddedFileCount; ++i)
    if (path == detail::EmbeddedFiles[i].Path) return at(i);
  return std::nullopt;
}

std::vector<StaticFile> StaticFiles() {
  std::vector<StaticFile> out;
  for (std::size_t i = 0; i < detail::EmbeddedFileCount; ++i) out.push_back(at(i));
  return out;
}

std::optional<std::pair<std::string, std::string>> ServiceOrigins(std::string_view url) {
  std::string_view scheme, ws;
  if (url.starts_with("https://")) scheme = "https", ws = "wss";
  else if (url.starts_with("http://")) scheme = "http", ws = "ws";
  else return std::nullopt;
  // The 3 skips "://". Without a path, query or fragment the search below finds nothing and the
  // host is all of the rest.
  auto rest = url.substr(scheme.size() + 3);
  auto host = rest.substr(0, rest.find_first_of("/?#"));
  if (host.empty() || host.find('@') != std::string_view::npos) return std::nullopt;
  // A host and port only: anything that could end or extend a policy directive is refused.
  for (unsigned char c : host)
    if (!(std::isalnum(c) || c == '.' || c == '-' || c == ':' || c == '[' || c == ']')) return std::nullopt;
  std::string h(host);
  std::transform(h.begin(), h.end(), h.begin(), [](unsigned char c) { return std::tolower(c); });
  return std::pair{std::string(scheme) + "://" + h, std::string(ws) + "://" + h};
}

std::vector<std::pair<std::string, std::string>> PageHeaders(const PageSettings& settings,
                                                             std::string_view scriptSource) {
  std::string connect = "'self'";
  // connect-src goes by scheme, and an http source does not cover ws, so both origins are listed.
  // A service URL that ServiceOrigins refuses adds nothing, and the page may then connect to its
  // own origin only.
  if (auto o = ServiceOrigins(settings.Service)) connect += " " + o->first + " " + o->second;
  // The widget sets its colours and cell sizes in <style> elements it makes: styles need
  // 'unsafe-inline', scripts never do.
  std::string scripts = "'self'";
  if (!scriptSource.empty()) scripts += " " + std::string(scriptSource);
  // default-src 'none' blocks whatever has no directive of its own, so a page that starts to load
  // a new kind of resource needs one added here.
  std::string csp = "default-src 'none'; script-src " + scripts +
                    "; style-src 'self' 'unsafe-inline'; connect-src " + connect +
                    "; img-src 'self' data:; font-src 'self'; manifest-src 'self'; worker-src 'self'; "
                    "base-uri 'none'; form-action 'none'; frame-ancestors 'none'";
  return {
      {"Content-Security-Policy", csp},   {"X-Content-Type-Options", "nosniff"},
      {"Referrer-Policy", "no-referrer"}, {"Cross-Origin-Opener-Policy", "same-origin"},
      {"Cache-Control", "no-cache"},  // a new build's page is used at once
  };
}

// Empty settings are left out rather than sent as empty strings; with neither set the text is
// "{}".
std::string PageConfig(const PageSettings& settings) {
  nlohmann::json j = nlohmann::json::object();
  if (!settings.Service.empty()) j["server"] = settings.Service;
  if (!settings.VAPIDPublicKey.empty()) j["vapidPublicKey"] = settings.VAPIDPublicKey;
  return j.dump();
}

void AddPageRoutes(Router& r, const PageSettings& settings) {
  auto config = PageConfig(settings);
  auto page = PageFiles::Build(StaticFiles(), config);
  auto headers = PageHeaders(settings, page->ScriptSource());
  r.Add("GET", "/config.json", [headers, config](const Request&) -> asio::awaitable<base::Result<Response>> {
    Response res;
    res.Body = config;
    res.Headers = headers;
    co_return res;
  });
  // Each route keeps the asset's index and looks the asset up again on each request.
  for (std::size_t i = 0; i < page->Assets().size(); ++i) {
    r.Add("GET", page->Assets()[i].Path,
          [page, i, headers](const Request& q) -> asio::awaitable<base::Result<Response>> {
            co_return ServeAsset(page->Assets()[i], q, headers);
          });
  }
}

void AddSignInForPage(Router& r, std::shared_ptr<SignIn> signin, const std::string& pageOrigin) {
  using Call = asio::awaitable<base::Result<Response>> (SignIn::*)(const Request&);
  auto allow = [pageOrigin](Response& res) {
    res.Headers.emplace_back("Access-Control-Allow-Origin", pageOrigin);
    res.Headers.emplace_back("Vary", "Origin");
  };
  for (auto [path, call] : {std::pair<const char*, Call>{"/auth/otp/request", &SignIn::RequestCode},
                            std::pair<const char*, Call>{"/auth/otp/verify", &SignIn::VerifyCode}}) {
    // The captures live in the lambda object, not in the coroutine frame: the stored handler must
    // outlive the co_await, since allow is used after it.
    r.Add("POST", path, [signin, call, allow](const Request& q) -> asio::awaitable<base::Result<Response>> {
      auto res = co_await ((*signin).*call)(q);
      if (res) allow(*res);
      co_return res;
    });
    // A JSON POST from another origin makes the browser ask with OPTIONS first; without this
    // answer it never sends the POST.
    r.Add("OPTIONS", path, [allow](const Request&) -> asio::awaitable<base::Result<Response>> {
      Response res;
      res.Status = 204;
      res.ContentType = "text/plain";
      allow(res);
      res.Headers.emplace_back("Access-Control-Allow-Methods", "POST");
      // Content-Type has to be named because application/json is not among the values browsers
      // allow across origins unasked.
      res.Headers.emplace_back("Access-Control-Allow-Headers", "Content-Type");
      res.Headers.emplace_back("Access-Control-Max-Age", "600");
      co_return res;
    });
  }
}

}  // namespace vorn::server
