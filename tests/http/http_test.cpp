#include "http/http.hpp"

#include <gtest/gtest.h>

#include "support/httpserver.hpp"
#include "support/support.hpp"

namespace vorn::http {
namespace {

using namespace std::chrono_literals;
using testing::HttpReply;
using testing::HttpRequest;
using testing::HttpServer;
using testing::Routes;

bool contains(const std::string& s, std::string_view part) { return s.find(part) != std::string::npos; }

TEST(Http, GetAndPostReachTheServerAsSent) {
  HttpServer srv(Routes({{"/v", HttpReply(200, "{\"version\":\"1\"}")}, {"/p", HttpReply(429, "slow down")}}));
  Client c(5s);
  auto got = c.Get(srv.URL() + "/v");
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  EXPECT_EQ(got->Status, 200);
  EXPECT_EQ(got->Body, "{\"version\":\"1\"}");

  auto posted = c.Post(srv.URL() + "/p", "application/json", "{\"email\":\"a@b\"}");
  ASSERT_TRUE(posted.has_value()) << posted.error().Message();
  EXPECT_EQ(posted->Status, 429);
  EXPECT_EQ(posted->Body, "slow down");

  auto missing = c.Get(srv.URL() + "/nope");
  ASSERT_TRUE(missing.has_value());
  EXPECT_EQ(missing->Status, 404);

  auto reqs = srv.Requests();
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[0].method, "GET");
  EXPECT_EQ(reqs[0].body, "");
  EXPECT_EQ(reqs[1].method, "POST");
  EXPECT_EQ(reqs[1].contentType, "application/json");
  EXPECT_EQ(reqs[1].body, "{\"email\":\"a@b\"}");
  for (const auto& r : reqs) {
    // Nothing of our own rides along: no token, no agent string, no expectation handshake.
    EXPECT_FALSE(r.headers.contains("authorization"));
    EXPECT_FALSE(r.headers.contains("user-agent"));
    EXPECT_FALSE(r.headers.contains("expect"));
  }
}

TEST(Http, FailuresOfTheExchangeAreErrors) {
  HttpServer srv(Routes({{"/slow-head", HttpReply(200, "x").WithDelay(3s)},
                         {"/slow-body", HttpReply(200, "x").WithBodyDelay(3s)},
                         {"/short", HttpReply(200, "abc").Truncated()}}));
  Client c(1s);
  struct Case {
    const char* name;
    std::string url;
    const char* want;
  };
  const Case cases[] = {
      {"refused", "http://127.0.0.1:1/x", "GET \"http://127.0.0.1:1/x\": "},
      {"empty base url", "/version", "unsupported protocol scheme \"\""},
      {"other scheme", "file:///etc/passwd", "unsupported protocol scheme \"file\""},
      {"slow headers", srv.URL() + "/slow-head", "timed out"},
      {"slow body", srv.URL() + "/slow-body", "timed out"},
      {"truncated body", srv.URL() + "/short", "GET \""},
      {"password hidden", "http://u:secret@127.0.0.1:1/x", "u:xxxxx@127.0.0.1"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto start = std::chrono::steady_clock::now();
    auto got = c.Get(tc.url);
    ASSERT_FALSE(got.has_value());
    EXPECT_TRUE(contains(got.error().Message(), tc.want)) << got.error().Message();
    EXPECT_FALSE(contains(got.error().Message(), "secret"));
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2500ms);  // the limit covers the whole exchange
  }
}

TEST(Http, StreamReportsTheStatusThenTheBodyAndStopsOnOurError) {
  const std::string big(300000, 'z');
  HttpServer srv(Routes({{"/bin", HttpReply(200, big, "application/octet-stream")},
                         {"/redirect", HttpReply(302, "").WithHeader("Location", "/bin")},
                         {"/cut", HttpReply(200, "part").Truncated()}}));
  Client c(5s);
  {
    SCOPED_TRACE("whole body after a redirect");
    std::vector<int> statuses;
    std::string body;
    auto r = c.Stream(
        srv.URL() + "/redirect", [&](int st) -> base::Result<void> { statuses.push_back(st); return {}; },
        [&](std::string_view d) -> base::Result<void> { body.append(d); return {}; });
    ASSERT_TRUE(r.has_value()) << r.error().Message();
    EXPECT_EQ(statuses, std::vector<int>{200});
    EXPECT_EQ(body, big);
  }
  {
    SCOPED_TRACE("status without body");
    std::vector<int> statuses;
    auto r = c.Stream(
        srv.URL() + "/none", [&](int st) -> base::Result<void> { statuses.push_back(st); return {}; },
        [](std::string_view) -> base::Result<void> { return {}; });
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(statuses, std::vector<int>{404});
  }
  {
    SCOPED_TRACE("our own error aborts and comes back unchanged");
    const base::Error stop("stop here");
    std::size_t got = 0;
    auto r = c.Stream(
        srv.URL() + "/bin", [](int) -> base::Result<void> { return {}; },
        [&](std::string_view d) -> base::Result<void> {
          got += d.size();
          return base::Fail(stop);
        });
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().Is(stop));
    EXPECT_LT(got, big.size());
  }
  {
    SCOPED_TRACE("a body cut short fails after the headers");
    bool headers = false;
    auto r = c.Stream(
        srv.URL() + "/cut", [&](int) -> base::Result<void> { headers = true; return {}; },
        [](std::string_view) -> base::Result<void> { return {}; });
    EXPECT_TRUE(headers);
    ASSERT_FALSE(r.has_value());
  }
}

TEST(Http, MissingLibraryIsAClearError) {
  auto r = TryLoad("libcurl-not-here.so.4");
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().Message().starts_with("cannot load libcurl-not-here.so.4: ")) << r.error().Message();
  EXPECT_TRUE(TryLoad("libcurl.so.4").has_value());
}

}  // namespace
}  // namespace vorn::http
