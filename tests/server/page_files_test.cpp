// The page as served to a phone: codings chosen by Accept-Encoding, content-hashed names kept for good,
// the index revalidated by its ETag; checked on the built page and against vorn-server over a socket.

#include "server/page_files.hpp"

#include <arpa/inet.h>
#include <brotli/decode.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <gtest/gtest.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/base64.hpp"
#include "server/fixture.hpp"

namespace vorn::server {
namespace {

using namespace std::chrono_literals;

// Unpacks a whole gzip stream in one call. 31 is 15 for the largest window plus 16 for the gzip
// wrapper, so a bare deflate or zlib stream is refused. Any failure gives the text "(not gzip)",
// which then differs from the expected bytes.
std::string gunzip(std::string_view in) {
  z_stream z{};
  inflateInit2(&z, 31);
  // One fixed buffer instead of a loop: 1,000 bytes in leave room for 21,024 out. A file that
  // packs better than about 20 to 1 could run out of room and would also be reported as "(not
  // gzip)".
  std::string out(in.size() * 20 + 1024, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  z.avail_in = static_cast<uInt>(in.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  // Z_FINISH asks for everything at once, so any result but Z_STREAM_END means that the stream was
  // cut short, broken or too big for the buffer.
  int rc = inflate(&z, Z_FINISH);
  out.resize(z.total_out);
  inflateEnd(&z);
  return rc == Z_STREAM_END ? out : "(not gzip)";
}

std::string unbrotli(std::string_view in) {
  std::string out(in.size() * 20 + 1024, '\0');
  // n goes in as the room in the buffer and comes back as the number of bytes written, to which
  // out is then cut.
  std::size_t n = out.size();
  if (BrotliDecoderDecompress(in.size(), reinterpret_cast<const std::uint8_t*>(in.data()), &n,
                              reinterpret_cast<std::uint8_t*>(out.data())) != BROTLI_DECODER_RESULT_SUCCESS)
    return "(not brotli)";
  out.resize(n);
  return out;
}

// Writes the first `bytes` bytes of the digest as two lower-case hex digits each: 8 gives 16
// characters, the default 32 all 64. The digest holds 32 bytes, so `bytes` must not be more.
std::string sha256Hex(std::string_view s, std::size_t bytes = 32) {
  unsigned char d[32];
  unsigned n = 0;
  EVP_Digest(s.data(), s.size(), d, &n, EVP_sha256(), nullptr);
  std::string out;
  for (std::size_t i = 0; i < bytes; ++i) out += fmt::format("{:02x}", d[i]);
  return out;
}

TEST(PageFiles, ChoosesTheBestCodingTheRequestAccepts) {
  struct Case {
    const char* accept;
    bool gz, br;
    Coding want;
  };
  // gz and br say which packed forms exist; the second and third rows differ in br alone and fall
  // from Brotli to Gzip. A weight of 0 refuses a coding, in any spelling such as 0.000, and a
  // coding's own entry goes before the star: "br;q=0, *" leaves Gzip. An empty header gets the
  // plain bytes.
  const Case cases[] = {
      {"", true, true, Coding::Identity},
      {"gzip, deflate, br", true, true, Coding::Brotli},
      {"gzip, deflate, br", true, false, Coding::Gzip},
      {"gzip", true, true, Coding::Gzip},
      {"GZIP;q=0.5", true, true, Coding::Gzip},
      {"br;q=0, gzip", true, true, Coding::Gzip},
      {"br;q=0.000, gzip;q=0", true, true, Coding::Identity},
      {"br ; q=0.1", true, true, Coding::Brotli},
      {"*", true, true, Coding::Brotli},
      {"*;q=0, identity", true, true, Coding::Identity},
      {"br;q=0, *", true, true, Coding::Gzip},
      {"identity", true, true, Coding::Identity},
      {"deflate, compress", true, true, Coding::Identity},
      {"x-gzip", true, true, Coding::Gzip},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.accept);
    EXPECT_EQ(ChooseCoding(c.accept, c.gz, c.br), c.want);
  }
}

TEST(PageFiles, IfNoneMatchNamesTheTagInItsList) {
  struct Case {
    const char* value;
    bool want;
  };
  // The comparison is the weak one, so W/"abc" matches "abc". The quotes belong to the tag: a bare
  // abc doesn't match, nor does the longer "abcd". Spaces around the list's entries don't matter,
  // and the star matches any tag.
  const Case cases[] = {
      {"\"abc\"", true},    {"W/\"abc\"", true}, {"\"x\", \"abc\"", true},
      {"*", true},          {"\"abcd\"", false}, {"abc", false},
      {"\"ab\"c\"", false}, {"", false},         {" \"x\" ,W/\"abc\" ", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(ETagMatches(c.value, "\"abc\""), c.want);
  }
}

TEST(PageFiles, HashedNamesCarryTheirBytesAndTheIndexNamesOnlyThose) {
  auto files = StaticFiles();
  if (files.empty()) GTEST_SKIP() << "built without the page (VORN_PAGE=OFF)";
  auto page = PageFiles::Build(files);
  // Counted so that the test can't pass by hashing nothing: the loop would be content with a list
  // that holds no script or style.
  std::size_t hashed = 0;
  for (const auto& f : files) {
    // The index is left out because Build writes into it the hashed names and the start script, so
    // its bytes are not those of the source file. It is checked after the loop.
    if (f.Path == "/index.html") continue;
    SCOPED_TRACE(std::string(f.Path));
    // Every coding of every file gives back the file's bytes.
    EXPECT_TRUE(gunzip(f.Gzip) == f.Body);
    EXPECT_TRUE(unbrotli(f.Brotli) == f.Body);
    auto name = page->HashedPath(f.Path);
    // Scripts and styles get a name with their hash, apart from the service worker, which browsers
    // look up again under the same URL to find a new build.
    bool wantsHash = (f.Path.ends_with(".js") || f.Path.ends_with(".mjs") || f.Path.ends_with(".css")) &&
                     f.Path != "/sw.js";
    if (!wantsHash) {
      // HashedPath hands back the path itself for a file without a hash, so a caller can use it
      // for any file of the page.
      EXPECT_EQ(name, f.Path);
      continue;
    }
    ++hashed;
    // Eight bytes of the digest make 16 hex digits between two dots, so /app.js becomes /app.<16
    // digits>.js. A changed file gets a new name, and that is what allows the old one to be cached
    // for good.
    EXPECT_NE(name.find("." + sha256Hex(f.Body, 8) + "."), std::string::npos) << name;
    const auto* a = page->Find(name);
    ASSERT_TRUE(a);
    EXPECT_TRUE(a->Immutable);
    EXPECT_TRUE(a->Identity == f.Body);
    EXPECT_EQ(a->ContentType, f.ContentType);
    const auto* plain = page->Find(f.Path);
    ASSERT_TRUE(plain);
    // The plain name still finds the file but must not be immutable, since its bytes change with
    // the next build.
    EXPECT_FALSE(plain->Immutable);
  }
  EXPECT_GT(hashed, 3u);

  const auto* index = page->Find("/");
  ASSERT_TRUE(index);
  EXPECT_EQ(page->Find("/index.html")->ETag, index->ETag);
  std::string html(index->Identity);
  EXPECT_TRUE(gunzip(index->Gzip) == html);
  // Scripts and styles are named by hash only. The page's script is one bundle: no module of it is
  // fetched apart, so there is no import map and no preload of modules. The script that starts the
  // link is written into the index, ahead of the styles (which would hold it back), and the policy
  // allows exactly it.
  for (const char* plain : {"src=\"app.js\"", "href=\"style.css\"", "href=\"vendor/xterm/xterm.css\"",
                            "importmap", "modulepreload", "boot."})
    EXPECT_EQ(html.find(plain), std::string::npos) << plain;
  EXPECT_NE(html.find("src=\"" + page->HashedPath("/app.js") + "\""), std::string::npos);
  EXPECT_NE(html.find("href=\"" + page->HashedPath("/style.css") + "\""), std::string::npos);
  const std::string boot(page->Find("/boot.js")->Identity);
  // Looks for the exact bytes of boot.js between the tags. A browser hashes the text inside the
  // element, so even an added line break would stop the script from matching the policy's hash.
  const auto inline_ = html.find("<script>" + boot + "</script>");
  ASSERT_NE(inline_, std::string::npos);
  EXPECT_LT(inline_, html.find("<link rel=\"stylesheet\""));
  unsigned char d[32];
  unsigned n = 0;
  EVP_Digest(boot.data(), boot.size(), d, &n, EVP_sha256(), nullptr);
  // A policy's hash source is the base64 of the raw 32-byte digest, not of its hex form, so
  // sha256Hex is of no use here.
  EXPECT_EQ(page->ScriptSource(), "'sha256-" + base::EncodeBase64(base::ByteView(d, 32)) + "'");
  const std::string app(page->Find("/app.js")->Identity);
  // Searched without and with the space, as a minified and an unminified bundle would write the
  // import.
  EXPECT_EQ(app.find("from\"./"), std::string::npos) << "the bundle imports nothing";
  EXPECT_EQ(app.find("from \"./"), std::string::npos) << "the bundle imports nothing";
  // The service worker keeps the name it is registered by.
  if (page->Find("/sw.js")) {
    EXPECT_EQ(page->HashedPath("/sw.js"), "/sw.js");
  }
  EXPECT_EQ(html.find("<meta name=\"vorn-config\""), std::string::npos) << "no settings given";

  // The settings ride in the index, escaped for an attribute, in its head.
  const std::string config = R"({"server":"https://x.test/?a=1&b=\"<2>"})";
  std::string withConfig(PageFiles::Build(files, config)->Find("/")->Identity);
  const std::string meta =
      "<meta name=\"vorn-config\" content=\"{&quot;server&quot;:&quot;https://x.test/?a=1&amp;b=\\&quot;&lt;2&gt;&quot;}\">";
  auto at = withConfig.find(meta);
  ASSERT_NE(at, std::string::npos) << withConfig.substr(0, 300);
  // The settings have to stand before the first script: the inline one runs as soon as it is
  // parsed and would not find an element that comes after it.
  EXPECT_LT(at, withConfig.find("<script"));
}

// One request on a fresh connection: status line and headers (names lower-cased), and the body.
struct Reply {
  // Stays 0 when the answer ends before the blank line that closes the headers.
  int Status = 0;
  std::map<std::string, std::string> Headers;
  std::string Body;
};

// Sends one request and reads until the server closes, which "Connection: close" asks for; that
// close marks the body's end. The body is kept as it came, still packed, so tests can check the
// coding. Entries of headers are whole lines without their line end.
Reply get(const std::string& url, const std::string& path, const std::vector<std::string>& headers,
          const char* method = "GET") {
  int port = std::stoi(url.substr(url.rfind(':') + 1));
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  std::string req = fmt::format("{} {} HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n", method, path);
  for (const auto& h : headers) req += h + "\r\n";
  req += "\r\n";
  EXPECT_EQ(::write(fd, req.data(), req.size()), static_cast<ssize_t>(req.size()));
  timeval tv{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  std::string raw;
  char buf[65536];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) raw.append(buf, static_cast<std::size_t>(n));
  ::close(fd);
  Reply r;
  auto end = raw.find("\r\n\r\n");
  if (end == std::string::npos) return r;
  // "HTTP/1.1 " is 9 characters, so the three after it are the status.
  r.Status = std::stoi(raw.substr(9, 3));
  r.Body = raw.substr(end + 4);
  // Starts after the status line. The last header's line end is where the blank line's search
  // matched, so at becomes end + 2 after it and the loop stops.
  for (auto at = raw.find("\r\n") + 2; at < end;) {
    auto eol = raw.find("\r\n", at);
    auto line = raw.substr(at, eol - at);
    auto colon = line.find(':');
    std::string k = line.substr(0, colon);
    for (auto& c : k) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    r.Headers[k] = line.substr(line.find_first_not_of(' ', colon + 1));
    at = eol + 2;
  }
  return r;
}

TEST(PageFiles, ServerSendsCodingsCachesHashedNamesAndRevalidatesTheIndex) {
  auto files = StaticFiles();
  if (files.empty()) GTEST_SKIP() << "built without the page (VORN_PAGE=OFF)";
  // Built in the test from its own copy of the files, without settings. The hashed names and
  // bodies below match the server's just as long as both were built from the same page.
  auto page = PageFiles::Build(files);
  testing::ServerProc srv;
  const auto app = page->HashedPath("/app.js");
  const auto* appFile = page->Find("/app.js");

  struct Case {
    const char* name;
    std::string path;
    const char* accept;
    const char* coding;
    const char* cache;
  };
  // An empty coding stands for an answer without Content-Encoding. The index comes as gzip even to
  // a client that takes br. The cache rule follows the name asked for: /app.js under its plain
  // name is no-cache, under its hashed name it is kept for a year.
  const Case cases[] = {
      {"hashed, brotli", app, "gzip, deflate, br", "br", "public, max-age=31536000, immutable"},
      {"hashed, gzip", app, "gzip", "gzip", "public, max-age=31536000, immutable"},
      {"hashed, as it is", app, "", "", "public, max-age=31536000, immutable"},
      {"plain name", "/app.js", "br", "br", "no-cache"},
      {"index, gzip only", "/", "gzip, deflate, br", "gzip", "no-cache"},
      {"style", page->HashedPath("/style.css"), "br", "br", "public, max-age=31536000, immutable"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = get(srv.URL(), c.path, {std::string("Accept-Encoding: ") + c.accept});
    ASSERT_EQ(r.Status, 200);
    EXPECT_EQ(r.Headers["cache-control"], c.cache);
    // Expected on the unpacked answer too: a shared cache that stored it without Vary could hand
    // it to clients asking for another coding, or the other way round.
    EXPECT_EQ(r.Headers["vary"], "Accept-Encoding");
    // Looking up an absent header in the map gives an empty string, which is what the row without
    // a coding expects.
    EXPECT_EQ(r.Headers["content-encoding"], c.coding);
    EXPECT_EQ(r.Headers["content-type"],
              c.path == "/" ? "text/html; charset=utf-8" : page->Find(c.path)->ContentType);
    // The semicolon closes the directive, so another source added after the hash would fail here.
    EXPECT_NE(r.Headers["content-security-policy"].find("script-src 'self' " + page->ScriptSource() + ";"),
              std::string::npos);
    std::string body = std::string(c.coding) == "br"     ? unbrotli(r.Body)
                       : std::string(c.coding) == "gzip" ? gunzip(r.Body)
                                                         : r.Body;
    // The server's index carries its own settings (its push key among them); the rest is the same.
    if (c.path == "/") {
      auto at = body.find("\n<meta name=\"vorn-config\"");
      ASSERT_NE(at, std::string::npos);
      // Cuts from the line break before the element through its closing bracket. A > inside the
      // settings is written as &gt;, so the first one found is the element's own end.
      body.erase(at, body.find('>', at) + 1 - at);
    }
    EXPECT_TRUE(body == page->Find(c.path)->Identity);
  }
  EXPECT_TRUE(page->Find(app)->Identity == appFile->Identity);

  // A browser that holds the index asks again with its tag and gets no body; a stale tag gets the page.
  auto first = get(srv.URL(), "/", {});
  auto tag = first.Headers["etag"];
  ASSERT_FALSE(tag.empty());
  auto again = get(srv.URL(), "/", {"If-None-Match: " + tag, "Accept-Encoding: gzip"});
  EXPECT_EQ(again.Status, 304);
  EXPECT_EQ(again.Body, "");
  EXPECT_EQ(again.Headers["etag"], tag);
  // A 304 has no body, so it must not name a coding although the request accepts gzip. count is
  // used because operator[] would add the header to the map.
  EXPECT_EQ(again.Headers.count("content-encoding"), 0u);
  // One matching tag anywhere in the list is enough, and the W/ prefix doesn't stop the match.
  // This path shares its tag with "/".
  EXPECT_EQ(get(srv.URL(), "/index.html", {"If-None-Match: \"stale\", W/" + tag}).Status, 304);
  auto stale = get(srv.URL(), "/", {"If-None-Match: \"stale\""});
  EXPECT_EQ(stale.Status, 200);
  EXPECT_EQ(stale.Body, first.Body);
  auto head = get(srv.URL(), app, {"Accept-Encoding: br"}, "HEAD");
  EXPECT_EQ(head.Status, 200);
  EXPECT_EQ(head.Body, "");
  // HEAD has to announce the length that GET would send with the same headers: the size of the
  // brotli form, not of the plain file.
  EXPECT_EQ(head.Headers["content-length"], std::to_string(page->Find(app)->Brotli.size()));
  // The name has the right shape but the wrong hash. Answering it with the current script would
  // let a cache keep the wrong bytes under that name for good.
  EXPECT_EQ(get(srv.URL(), "/app.0000000000000000.js", {}).Status, 404);
}

}  // namespace
}  // namespace vorn::server
