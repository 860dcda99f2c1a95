/*
 * Turns the embedded files into a table of ready answers and serves from it. Build hashes the
 * files other than the index for their ETags, lists scripts and styles a second time under a name
 * carrying that hash, then rewrites the index to use those names, with the boot script and the
 * config written in. The files come before the index because its links are taken from the hashed_
 * map they fill. ServeAsset answers a request for one entry: 304 when the browser's copy is
 * current, otherwise the coding ChooseCoding picks. Bodies in the table are views, so the embedded
 * bytes must outlive the PageFiles built from them.
 */
#include "server/page_files.hpp"

#include <algorithm>
#include <array>
#include <cctype>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <openssl/evp.h>
#include <zlib.h>

#include "base/base64.hpp"
#include "base/bytes.hpp"

namespace vorn::server {

namespace {

using Digest = std::array<unsigned char, 32>;

Digest sha256(std::string_view data) {
  Digest d{};
  unsigned n = 0;
  EVP_Digest(data.data(), data.size(), d.data(), &n, EVP_sha256(), nullptr);
  return d;
}

// 64 bits of the digest: names and tags only need to differ between builds.
std::string shortHex(const Digest& d) {
  std::string out;
  // Two hex digits a byte: the first 8 bytes give a 16-character tag.
  for (std::size_t i = 0; i < 8; ++i) out += fmt::format("{:02x}", d[i]);
  return out;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Calls f on each comma-separated item of a header value, trimmed.
template <class F>
void eachItem(std::string_view value, F f) {
  while (!value.empty()) {
    auto comma = value.find(',');
    auto item = trim(value.substr(0, comma));
    // Empty items are skipped, so "gzip, , br" calls f twice.
    if (!item.empty()) f(item);
    if (comma == std::string_view::npos) break;
    value.remove_prefix(comma + 1);
  }
}

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// A q-value as written ("0", "0.5", "1.000"); anything unreadable counts as accepted.
bool positiveQ(std::string_view params) {
  // Walks to the first q and decides by it alone: "level=1;q=0" passes over level and refuses. A
  // value of nothing but zeros and dots is zero, so "0.000" refuses while the 5 in "0.5" accepts.
  // No q at all accepts too.
  for (;;) {
    auto semi = params.find(';');
    auto p = trim(params.substr(0, semi));
    if (p.size() >= 2 && (p[0] == 'q' || p[0] == 'Q') && p[1] == '=') {
      auto v = trim(p.substr(2));
      bool zero = !v.empty() && v.find_first_not_of("0.") == std::string_view::npos;
      return !zero;
    }
    if (semi == std::string_view::npos) return true;
    params.remove_prefix(semi + 1);
  }
}

std::string gzip(std::string_view data) {
  z_stream z{};
  // 31: a gzip header and trailer around the deflate stream.
  if (deflateInit2(&z, Z_BEST_COMPRESSION, Z_DEFLATED, 31, 9, Z_DEFAULT_STRATEGY) != Z_OK) return {};
  // deflateBound gives the most one deflate call with Z_FINISH can need, so no output loop is
  // required.
  std::string out(deflateBound(&z, data.size()) + 32, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  int rc = deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  // Anything but Z_STREAM_END means incomplete output; the empty string then makes ServeAsset
  // treat gzip as not at hand.
  return rc == Z_STREAM_END ? out : std::string();
}

// The service worker is registered by its own name, which a browser checks for a new build: it is
// no module of the page and keeps its name.
bool isModule(std::string_view path) {
  return (path.ends_with(".js") || path.ends_with(".mjs")) && path != "/sw.js";
}
bool isHashed(std::string_view path) { return isModule(path) || path.ends_with(".css"); }

// A path that can go into markup and JSON as it is.
bool plainPath(std::string_view path) {
  // Quotes and angle brackets are refused, which lets pointAtHashed write hashed names into
  // attributes unescaped.
  return path.starts_with('/') && std::all_of(path.begin(), path.end(), [](unsigned char c) {
           return std::isalnum(c) || c == '/' || c == '.' || c == '_' || c == '-';
         });
}

std::string withHash(std::string_view path, const std::string& hash) {
  // The hash goes before the extension: "/app.js" becomes "/app.0123456789abcdef.js". A dot ahead
  // of the last slash belongs to a directory, so "/v1.2/app" gets the hash at its end.
  auto slash = path.rfind('/');
  auto dot = path.rfind('.');
  if (dot == std::string_view::npos || dot < slash) return fmt::format("{}.{}", path, hash);
  return fmt::format("{}.{}{}", path.substr(0, dot), hash, path.substr(dot));
}

// The index with every src and href that names a hashed file pointed at its hashed name.
std::string pointAtHashed(std::string_view html,
                          const std::map<std::string, std::string, std::less<>>& hashed) {
  std::string out;
  std::size_t at = 0;
  for (;;) {
    auto src = html.find("src=\"", at);
    auto href = html.find("href=\"", at);
    // npos is the largest value, so min yields whichever attribute comes first, and npos only when
    // neither is left.
    auto next = std::min(src, href);
    if (next == std::string_view::npos) break;
    auto start = next + (next == src ? 5 : 6);
    auto end = html.find('"', start);
    if (end == std::string_view::npos) break;
    auto value = html.substr(start, end - start);
    // "./app.js" and "app.js" are both looked up as "/app.js", the form of the map's keys. A value
    // not found there is written back as it stood.
    std::string path(value.starts_with("./") ? value.substr(1) : value);
    if (!path.starts_with('/')) path.insert(0, "/");
    out.append(html.substr(at, start - at));
    auto it = hashed.find(path);
    out.append(it != hashed.end() ? it->second : std::string(value));
    // Resumes at the closing quote, which the next append copies.
    at = end;
  }
  out.append(html.substr(at));
  return out;
}

std::string escapeAttribute(std::string_view v) {
  std::string out;
  for (char c : v) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '"': out += "&quot;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      default: out += c;
    }
  }
  return out;
}

}  // namespace

Coding ChooseCoding(std::string_view acceptEncoding, bool haveGzip, bool haveBrotli) {
  // For "gzip;q=0, *" gzip is named and refused, so the star reaches brotli only; without the
  // Named flags it would bring gzip back.
  bool gz = false, br = false, gzNamed = false, brNamed = false, any = false;
  eachItem(acceptEncoding, [&](std::string_view item) {
    auto semi = item.find(';');
    auto name = trim(item.substr(0, semi));
    bool ok = semi == std::string_view::npos || positiveQ(item.substr(semi + 1));
    if (iequals(name, "gzip") || iequals(name, "x-gzip")) gz = ok, gzNamed = true;
    else if (iequals(name, "br")) br = ok, brNamed = true;
    else if (name == "*") any = ok;
  });
  // "*" stands for every coding the value does not name.
  if (!brNamed) br = any;
  if (!gzNamed) gz = any;
  if (haveBrotli && br) return Coding::Brotli;
  if (haveGzip && gz) return Coding::Gzip;
  return Coding::Identity;
}

bool ETagMatches(std::string_view ifNoneMatch, std::string_view etag) {
  // Drops the weak mark on both sides, so W/"ab" matches "ab".
  auto opaque = [](std::string_view t) { return t.starts_with("W/") ? t.substr(2) : t; };
  bool match = false;
  eachItem(ifNoneMatch, [&](std::string_view item) {
    if (item == "*" || opaque(item) == opaque(etag)) match = true;
  });
  return match;
}

std::shared_ptr<const PageFiles> PageFiles::Build(const std::vector<StaticFile>& files,
                                                  std::string_view config) {
  auto p = std::make_shared<PageFiles>();
  const StaticFile* index = nullptr;
  for (const auto& f : files) {
    if (f.Path == "/index.html") {
      index = &f;
      continue;
    }
    // Taken over the uncompressed bytes, and used both as the ETag and as the hash in the name.
    auto tag = shortHex(sha256(f.Body));
    // A coding that saves nothing is not offered.
    auto smaller = [&f](std::string_view c) { return c.size() < f.Body.size() ? c : std::string_view(); };
    PageAsset a{std::string(f.Path), std::string(f.ContentType), "\"" + tag + "\"", false, f.Body,
                smaller(f.Gzip),     smaller(f.Brotli)};
    p->assets_.push_back(a);
    if (!isHashed(f.Path) || !plainPath(f.Path)) continue;
    // The entry already pushed keeps the plain path and stays revalidated; this second one differs
    // in Path and Immutable only.
    a.Path = withHash(f.Path, tag);
    a.Immutable = true;
    p->hashed_.emplace(std::string(f.Path), a.Path);
    p->assets_.push_back(a);
  }
  if (!index) return p;

  // The page's settings go into the index itself, so that the page needs no round trip for them; so
  // does the script that starts the link, which then runs while the page's own script is on its way.
  std::string html = pointAtHashed(index->Body, p->hashed_);
  // The index was rewritten just above, so the tag to look for carries the hashed name. The match
  // is exact: a script element with any further attribute stays a request of its own.
  const std::string bootTag = "<script src=\"" + p->HashedPath("/boot.js") + "\"></script>";
  const StaticFile* boot = nullptr;
  for (const auto& f : files)
    if (f.Path == "/boot.js") boot = &f;
  if (auto at = html.find(bootTag); boot && at != std::string::npos) {
    // Text that would end the element early keeps it a file of its own.
    std::string lower(boot->Body);
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return std::tolower(c); });
    if (lower.find("</script") == std::string::npos) {
      html.replace(at, bootTag.size(), "<script>" + std::string(boot->Body) + "</script>");
      // A policy hash covers the element's text byte for byte, so the digest is of exactly what
      // was inserted; even an added newline would make the browser refuse the script.
      auto digest = sha256(boot->Body);
      p->scriptSource_ = "'sha256-" + base::EncodeBase64(base::ByteView(digest.data(), digest.size())) + "'";
    }
  }
  if (!config.empty()) {
    auto head = html.find("<head>");
    std::string meta = "\n<meta name=\"vorn-config\" content=\"" + escapeAttribute(config) + "\">";
    // 6 is the length of the head tag, so the settings land just inside it; an index without that
    // exact tag gets them at its very front.
    html.insert(head == std::string::npos ? 0 : head + 6, meta);
  }
  // The text must be final here: its gzip form and ETag are made from index_, and both index
  // entries hold views into it.
  p->index_ = std::move(html);
  p->indexGzip_ = gzip(p->index_);
  auto tag = "\"" + shortHex(sha256(p->index_)) + "\"";
  for (const char* path : {"/", "/index.html"})
    p->assets_.push_back({path, std::string(index->ContentType), tag, false, p->index_, p->indexGzip_, {}});
  return p;
}

// The pointer goes into assets_ and is good for as long as this PageFiles lives.
const PageAsset* PageFiles::Find(std::string_view path) const {
  for (const auto& a : assets_)
    if (a.Path == path) return &a;
  return nullptr;
}

std::string PageFiles::HashedPath(std::string_view path) const {
  auto it = hashed_.find(path);
  return it != hashed_.end() ? it->second : std::string(path);
}

Response ServeAsset(const PageAsset& a, const Request& r,
                    const std::vector<std::pair<std::string, std::string>>& headers) {
  Response res;
  res.Headers = headers;
  // A Cache-Control among the common headers gives way to the asset's own, or the answer would
  // carry two.
  std::erase_if(res.Headers, [](const auto& h) { return h.first == "Cache-Control"; });
  // 31536000 seconds are 365 days. no-cache still lets a browser store its copy, but makes it ask
  // again by ETag before each use.
  res.Headers.emplace_back("Cache-Control", a.Immutable ? "public, max-age=31536000, immutable" : "no-cache");
  res.Headers.emplace_back("ETag", a.ETag);
  // Keeps a shared cache from handing brotli bytes to a client that did not ask for them.
  res.Headers.emplace_back("Vary", "Accept-Encoding");
  if (!r.IfNoneMatch.empty() && ETagMatches(r.IfNoneMatch, a.ETag)) {
    res.Status = 304;
    res.ContentType.clear();
    return res;
  }
  res.ContentType = a.ContentType;
  switch (ChooseCoding(r.AcceptEncoding, !a.Gzip.empty(), !a.Brotli.empty())) {
    case Coding::Brotli:
      res.Headers.emplace_back("Content-Encoding", "br");
      res.Body = a.Brotli;
      break;
    case Coding::Gzip:
      res.Headers.emplace_back("Content-Encoding", "gzip");
      res.Body = a.Gzip;
      break;
    case Coding::Identity: res.Body = a.Identity; break;
  }
  return res;
}

}  // namespace vorn::server
