#pragma once

// The page as a phone on a slow link fetches it: every file in the best encoding the browser takes
// (brotli or gzip, compressed when vorn-server was built), the scripts and styles also under names
// that carry a hash of their bytes, which a browser keeps for good, and an index that names those,
// carries the page's settings and is revalidated by its ETag. The page's script is one bundle (made
// at build time), so a first open costs a round trip for the index and one for what it names, and a
// second open one small request. Built once at start; immutable after, so any thread may read it.

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "server/http.hpp"
#include "server/static_files.hpp"

namespace vorn::server {

enum class Coding { Identity, Gzip, Brotli };

// The coding to send for an Accept-Encoding value, among those at hand: brotli before gzip before
// the bytes as they are, each only when the value accepts it (q above 0, by name or by "*").
Coding ChooseCoding(std::string_view acceptEncoding, bool haveGzip, bool haveBrotli);

// Whether an If-None-Match value names etag: "*", or etag in its list (weak comparison).
bool ETagMatches(std::string_view ifNoneMatch, std::string_view etag);

// One thing served: a file or the index.
struct PageAsset {
  std::string Path;  // where it is served
  std::string ContentType;
  std::string ETag;                         // quoted
  bool Immutable = false;                   // a content-hashed name: the bytes behind it never change
  std::string_view Identity, Gzip, Brotli;  // Gzip or Brotli empty: not at hand
};

class PageFiles {
 public:
  // From files as embedded (none when the page was left out of the build); config is the JSON that
  // /config.json serves, written into the index too.
  static std::shared_ptr<const PageFiles> Build(const std::vector<StaticFile>& files,
                                                std::string_view config = {});

  // Every path served: the index at "/" and "/index.html", each file at its own path, and the scripts
  // and styles at their hashed names.
  const std::vector<PageAsset>& Assets() const { return assets_; }
  const PageAsset* Find(std::string_view path) const;
  // The name path is kept under for good, e.g. "/app.0123456789abcdef.js"; path itself when it has none.
  std::string HashedPath(std::string_view path) const;
  // The policy's source for the script written into the index ("'sha256-…'"), empty when there is none.
  const std::string& ScriptSource() const { return scriptSource_; }

 private:
  std::vector<PageAsset> assets_;
  std::map<std::string, std::string, std::less<>> hashed_;  // path -> hashed name
  std::string index_, indexGzip_;                           // the index written for those names
  std::string scriptSource_;
};

// The answer to a GET of a: its bytes in the coding the request takes best (Content-Encoding, Vary),
// its ETag and Cache-Control (immutable for a hashed name, revalidated otherwise), and 304 with no body
// when If-None-Match already names it. headers (PageHeaders) go on every answer.
Response ServeAsset(const PageAsset& a, const Request& r,
                    const std::vector<std::pair<std::string, std::string>>& headers);

}  // namespace vorn::server
