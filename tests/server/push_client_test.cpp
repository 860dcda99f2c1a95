// Which push endpoints the service takes, and what it makes of them; the POST itself is in push_test.

#include "server/push_client.hpp"

#include <gtest/gtest.h>

namespace vorn::server {
namespace {

// Each row gives an address and the parts it must split into. Host is bare and lower-case, while
// Origin is rebuilt from the parts, with IPv6 brackets put back and port 443 left out.
TEST(PushEndpoint, TakenEndpointsAndTheirParts) {
  struct Case {
    const char* url;
    bool loopbackSetting;
    const char* host;
    const char* port;
    // Path and query exactly as written, so %20 stays encoded; "/" when the address has no path.
    const char* target;
    const char* origin;
    bool tls;
  };
  const Case cases[] = {
      {"https://fcm.googleapis.com/fcm/send/abc:def", false, "fcm.googleapis.com", "443", "/fcm/send/abc:def",
       "https://fcm.googleapis.com", true},
      {"HTTPS://Push.Example.COM:8443/a/b?c=d%20e", false, "push.example.com", "8443", "/a/b?c=d%20e",
       "https://push.example.com:8443", true},
      {"https://push.example.com:443", false, "push.example.com", "443", "/", "https://push.example.com", true},
      {"https://[2606:4700::1111]/p", false, "2606:4700::1111", "443", "/p", "https://[2606:4700::1111]", true},
      // A name that begins like an address is a name.
      {"https://10.1.2.3.nip.io/x", false, "10.1.2.3.nip.io", "443", "/x", "https://10.1.2.3.nip.io", true},
      {"http://127.0.0.1:9/p", true, "127.0.0.1", "9", "/p", "http://127.0.0.1:9", false},
      {"https://127.0.0.1:9/p", true, "127.0.0.1", "9", "/p", "https://127.0.0.1:9", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto ep = ParseEndpoint(c.url, c.loopbackSetting);
    // The parts are read through ep below, so a refused address has to end the test here.
    ASSERT_TRUE(ep) << ep.error().Message();
    EXPECT_EQ(ep->Host, c.host);
    EXPECT_EQ(ep->Port, c.port);
    EXPECT_EQ(ep->Target, c.target);
    EXPECT_EQ(ep->Origin, c.origin);
    EXPECT_EQ(ep->TLS, c.tls);
    // The setting doubles as the expected flag, which works because the rows that turn it on all
    // use 127.0.0.1. A public host with the setting on would need its own column.
    EXPECT_EQ(ep->Loopback, c.loopbackSetting);
  }
  std::string longest = "https://push.example.com/";
  // The prefix is 25 characters, so the padding brings the address to exactly MaxEndpointLength.
  // That length is accepted and one character more is refused.
  longest += std::string(MaxEndpointLength - longest.size(), 'a');
  EXPECT_TRUE(ParseEndpoint(longest, false));
  EXPECT_FALSE(ParseEndpoint(longest + "a", false));
}

TEST(PushEndpoint, RefusedEndpoints) {
  struct Case {
    const char* url;
    bool loopbackSetting;
  };
  const Case cases[] = {
      {"http://push.example.com/p", false},  // not https
      {"http://push.example.com/p", true},
      {"http://127.0.0.1:9/p", false},
      {"https://127.0.0.1:9/p", false},
      {"http://127.0.0.2:9/p", true},  // the setting means 127.0.0.1 alone
      {"http://[::1]:9/p", true},
      {"ftp://push.example.com/p", false},
      {"https://user:pw@push.example.com/p", false},
      {"https://@push.example.com/p", false},
      {"https://push.example.com/p#f", false},
      {"https:///p", false},
      {"https:push.example.com/p", false},
      {"/p", false},
      {"", false},
      {"https://push.example.com:0/p", false},
      {"https://push.example.com:65536/p", false},
      {"https://push%2fexample.com/p", false},
      {"https://push.example.com /p", false},
      {"https://10.1.2.3/p", false},
      {"https://192.168.1.1/p", false},
      {"https://169.254.169.254/latest/meta-data", false},
      {"https://100.64.0.1/p", false},
      {"https://0.0.0.0/p", false},
      {"https://[::1]/p", false},
      {"https://[fe80::1]/p", false},
      {"https://[fd00::1]/p", false},
      {"https://[::ffff:10.0.0.1]/p", false},
      {"https://[::ffff:127.0.0.1]/p", true},
      {"https://[v1.x]/p", false},
  };
  for (const auto& c : cases) {
    auto ep = ParseEndpoint(c.url, c.loopbackSetting);
    ASSERT_FALSE(ep) << c.url;
    // The kind of error matters as well as the refusal: callers can tell a bad endpoint from other
    // failures by ErrBadEndpoint.
    EXPECT_TRUE(ep.error().Is(ErrBadEndpoint)) << c.url;
  }
}

}  // namespace
}  // namespace vorn::server
