/*
 * Checks the web page built into the server: its bytes, its paths, and the headers and
 * configuration sent with it. Embedded files are compared with their sources on disk, which
 * VORN_SOURCE_DIR locates at build time, except the bundled script, which is searched for text it
 * must contain. Another test follows the references inside the served files and looks each one up
 * the way a browser's request would be. The last tests take a service address and examine the
 * security policy and the JSON made from it.
 */
#include "server/static_files.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace vorn::server {
namespace {

// A source that cannot be opened reads as an empty string, which then shows up as a size mismatch
// in the comparison. Binary mode keeps the bytes as they are.
std::string readSource(const std::string& rel) {
  std::ifstream f(std::string(VORN_SOURCE_DIR) + "/" + rel, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// Returns the first header whose name matches exactly, capitals included. A missing header gives
// an empty string, on which a check that something is absent would pass, so the policy test also
// checks for text that must be present.
std::string header(const std::vector<std::pair<std::string, std::string>>& hs, std::string_view name) {
  for (const auto& [k, v] : hs)
    if (k == name) return v;
  return {};
}

TEST(StaticFiles, ServesThePageAndTheWidgetByteForByte) {
  if (StaticFiles().empty()) GTEST_SKIP() << "built without the page (VORN_PAGE=OFF)";
  struct Case { const char* path; const char* source; const char* type; };
  const Case cases[] = {
      {"/", "web/index.html", "text/html; charset=utf-8"},
      {"/index.html", "web/index.html", "text/html; charset=utf-8"},
      {"/relay.js", "web/relay.js", "text/javascript; charset=utf-8"},
      {"/frames.js", "web/frames.js", "text/javascript; charset=utf-8"},
      {"/v1/seal.js", "web/v1/seal.js", "text/javascript; charset=utf-8"},
      {"/v2/link.js", "web/v2/link.js", "text/javascript; charset=utf-8"},
      {"/style.css", "web/style.css", "text/css; charset=utf-8"},
      {"/vendor/xterm/xterm.mjs", "web/node_modules/@xterm/xterm/lib/xterm.mjs",
       "text/javascript; charset=utf-8"},
      {"/vendor/xterm/xterm.css", "web/node_modules/@xterm/xterm/css/xterm.css", "text/css; charset=utf-8"},
      {"/vendor/xterm/addon-fit.mjs", "web/node_modules/@xterm/addon-fit/lib/addon-fit.mjs",
       "text/javascript; charset=utf-8"},
      {"/vendor/xterm/LICENSE", "web/node_modules/@xterm/xterm/LICENSE", "text/plain; charset=utf-8"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto f = FindStaticFile(c.path);
    // Fatal because f is dereferenced next; the first missing path therefore ends the test.
    ASSERT_TRUE(f);
    EXPECT_EQ(f->ContentType, c.type);
    auto want = readSource(c.source);
    // Compared inside EXPECT_TRUE so that a mismatch prints two sizes rather than two whole files.
    EXPECT_TRUE(f->Body == want) << "embedded " << f->Body.size() << " bytes, " << c.source << " has "
                                 << want.size();
  }
  // The page's script is the bundle of app.js and all it imports, the widget included.
  auto app = FindStaticFile("/app.js");
  ASSERT_TRUE(app);
  EXPECT_EQ(app->ContentType, "text/javascript; charset=utf-8");
  // The bundle has no single source file to compare with, so text from its parts stands as
  // evidence that they were included.
  for (const char* part : {"The server no longer accepts this phone", "xterm-helper-textarea", "vorn-relay-v2 hello"})
    EXPECT_NE(app->Body.find(part), std::string_view::npos) << part;
}

// The served path a reference in the file at from names, "./" and "../" taken from from's folder;
// empty when it climbs above the root.
std::string resolve(std::string_view from, std::string_view ref) {
  // The path so far as a stack of folder names. From /v1/seal.js, the reference ../relay.js first
  // leaves v1, then pops it and adds relay.js, giving /relay.js.
  std::vector<std::string> parts;
  auto push = [&](std::string_view path, bool dirOnly) {
    while (!path.empty()) {
      auto slash = path.find('/');
      // The last segment of from is the file's own name, not a folder, so it is dropped.
      if (slash == std::string_view::npos && dirOnly) return true;
      auto seg = path.substr(0, slash);
      path = slash == std::string_view::npos ? std::string_view{} : path.substr(slash + 1);
      if (seg.empty() || seg == ".") continue;
      if (seg != "..") parts.emplace_back(seg);
      else if (parts.empty()) return false;
      else parts.pop_back();
    }
    return true;
  };
  // An empty result fails the caller's lookup, since no file is served under an empty path.
  if (!push(from, true) || !push(ref, false)) return {};
  std::string out;
  for (const auto& p : parts) out += "/" + p;
  return out;
}

TEST(StaticFiles, EveryModuleThePageImportsIsServed) {
  // A module the build left out would only show as a blank page on the phone.
  for (const auto& f : StaticFiles()) {
    // Vendor modules end in .mjs, which does not match .js, so they are not searched for
    // references.
    if (!f.Path.ends_with(".js") && !f.Path.ends_with(".html")) continue;
    std::string body(f.Body);
    // Just these spellings are recognised: single quotes after from, double quotes around
    // attributes. A reference written in another style would go unchecked.
    for (std::string_view marker : {"from '", "src=\"", "href=\""}) {
      for (auto at = body.find(marker); at != std::string::npos; at = body.find(marker, at + 1)) {
        auto start = at + marker.size();
        // The reference runs to the next quote of either kind, so from './frames.js' yields
        // ./frames.js.
        auto end = body.find_first_of("'\"", start);
        std::string ref = body.substr(start, end - start);
        if (ref.starts_with("data:")) continue;  // inline, nothing to serve
        SCOPED_TRACE(std::string(f.Path) + " -> " + ref);
        EXPECT_TRUE(FindStaticFile(resolve(f.Path, ref)));
      }
    }
  }
}

TEST(StaticFiles, OnlyExactPathsAreFound) {
  // Near misses of real entries: other capitals, a trailing slash, a bare folder, a climb above
  // the root, and package files that are not part of the page.
  for (const char* p :
       {"", "/nope.js", "/../web/app.js", "/vendor/xterm/", "/app.js/", "/APP.JS",
        "/vendor/xterm/xterm.mjs.map", "/package.json", "/node_modules/@xterm/xterm/LICENSE"}) {
    SCOPED_TRACE(p);
    EXPECT_FALSE(FindStaticFile(p));
  }
}

TEST(StaticFiles, PolicyAllowsOwnScriptsAndOnlyTheServiceForConnections) {
  auto own = header(PageHeaders({}), "Content-Security-Policy");
  // The semicolon is part of the match: it shows that 'self' ends the list, with no further source
  // after it.
  EXPECT_NE(own.find("script-src 'self';"), std::string::npos);
  EXPECT_NE(own.find("connect-src 'self';"), std::string::npos);
  EXPECT_NE(own.find("default-src 'none'"), std::string::npos);
  EXPECT_NE(own.find("frame-ancestors 'none'"), std::string::npos);
  EXPECT_EQ(own.find("unsafe-eval"), std::string::npos);
  EXPECT_EQ(header(PageHeaders({}), "X-Content-Type-Options"), "nosniff");

  struct Case {
    const char* service;
    const char* connect;
  };
  // An accepted service adds its origin twice, once for requests and once for WebSockets: https
  // pairs with wss, http with ws. The first row also loses its capitals and its path. A refused
  // service leaves the policy with 'self' alone.
  const Case cases[] = {
      {"https://Relay.Example.com/base/",
       "connect-src 'self' https://relay.example.com wss://relay.example.com;"},
      {"http://127.0.0.1:8080", "connect-src 'self' http://127.0.0.1:8080 ws://127.0.0.1:8080;"},
      {"https://[::1]:9", "connect-src 'self' https://[::1]:9 wss://[::1]:9;"},
      // Nothing that could end a directive or add a source gets in.
      {"https://evil.example; script-src *", "connect-src 'self';"},
      {"https://u:p@relay.example.com", "connect-src 'self';"},
      {"ftp://relay.example.com", "connect-src 'self';"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.service);
    EXPECT_NE(header(PageHeaders({c.service, ""}), "Content-Security-Policy").find(c.connect), std::string::npos);
  }
}

TEST(StaticFiles, ConfigPointsThePageAtItsService) {
  // Empty settings are left out of the JSON instead of being written as empty strings.
  EXPECT_EQ(PageConfig({}), "{}");
  EXPECT_EQ(PageConfig({"https://relay.example.com", ""}), R"({"server":"https://relay.example.com"})");
  EXPECT_EQ(PageConfig({"", "BKey"}), R"({"vapidPublicKey":"BKey"})");
}

}  // namespace
}  // namespace vorn::server
