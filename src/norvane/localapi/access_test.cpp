/*
 * Tests the access checks by their answers alone. It covers the exact origins an https relay URL
 * grants, the origins refused, and which Host, Content-Type and listen-host texts pass.
 */
#include "norvane/localapi/access.h"

#include <gtest/gtest.h>

namespace norvane::localapi {
namespace {

TEST(OriginPolicyTest, GrantsTheRelaysHttpsOriginAndTheDevelopmentOrigins) {
  const OriginPolicy policy("https://relay.norvane.example");
  EXPECT_EQ(policy.origins(), (std::vector<std::string>{"https://relay.norvane.example", "http://127.0.0.1:8080",
                                                         "http://localhost:8080"}));
  // Matching is on the whole text, so these are all refused: the relay host under http, another
  // port or scheme, a missing port, "null", a longer host name and a trailing path.
  for (const char* refused : {"http://relay.norvane.example", "http://127.0.0.1:8081", "https://127.0.0.1:8080",
                              "http://localhost", "null", "",
                              "https://relay.norvane.example.evil", "https://relay.norvane.example:443/",
                              "https://evil.example"}) {
    EXPECT_FALSE(policy.allows(refused)) << refused;
  }
  // A plain-http relay URL is refused when the policy is built.
  EXPECT_THROW(OriginPolicy("http://relay.norvane.example"), std::invalid_argument);
}

TEST(AccessTest, HostHeaderMustNameLoopback) {
  struct Case {
    const char* host;
    bool allowed;
  };
  // Any 127.x.y.z address passes, and so does localhost in any letter case. ::1 passes only in
  // brackets; an empty or non-digit port, a second colon or a bracketed IPv4 address fails.
  const Case cases[] = {
      {"127.0.0.1", true},     {"127.0.0.1:8765", true}, {"127.8.9.10:80", true},   {"localhost", true},
      {"LocalHost:8765", true}, {"[::1]", true},         {"[::1]:8765", true},      {"", false},
      {"evil.example", false}, {"evil.example:8765", false}, {"10.0.0.1:8765", false}, {"127.0.0.1:", false},
      {"127.0.0.1:80x", false}, {"localhost.evil.example", false}, {"[::1", false}, {"::1", false},
      {"[::ffff:10.0.0.1]:80", false}, {"127.0.0.1:8765:1", false}, {"[127.0.0.1]", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_loopback_host_header(c.host), c.allowed) << c.host;
}

TEST(AccessTest, JsonContentType) {
  EXPECT_TRUE(is_json_content_type("application/json"));
  EXPECT_TRUE(is_json_content_type("Application/JSON; charset=utf-8"));
  // "application/jsonp" fails because the media type must match whole. In the last case the json
  // text sits after the semicolon, so the type is still text/plain.
  for (const char* refused : {"", "text/plain", "application/x-www-form-urlencoded", "multipart/form-data",
                              "application/jsonp", "text/plain; application/json"}) {
    EXPECT_FALSE(is_json_content_type(refused)) << refused;
  }
}

TEST(AccessTest, ListenHostMustBeLoopback) {
  for (const char* host : {"127.0.0.1", "::1", "localhost", "127.0.0.2"}) EXPECT_TRUE(is_loopback_listen_host(host)) << host;
  for (const char* host : {"0.0.0.0", "::", "192.168.1.5", "example.com", ""}) {
    EXPECT_FALSE(is_loopback_listen_host(host)) << host;
  }
}

}  // namespace
}  // namespace norvane::localapi
