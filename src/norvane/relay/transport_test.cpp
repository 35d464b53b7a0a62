#include "norvane/relay/transport.h"

#include <fstream>

#include <gtest/gtest.h>

#include "norvane/process/environment.h"
#include "norvane/relay/errors.h"
#include "support/fake_relay.h"
#include "support/scoped_env.h"

namespace norvane::relay {
namespace {

using testing::ScopedEnv;
using testing::TempDir;

/// Every proxy variable cleared, then the given ones set.
struct ProxyEnvironment {
  ScopedEnv vars[6] = {{"https_proxy", std::nullopt}, {"HTTPS_PROXY", std::nullopt}, {"http_proxy", std::nullopt},
                       {"HTTP_PROXY", std::nullopt},  {"no_proxy", std::nullopt},    {"NO_PROXY", std::nullopt}};
  std::vector<std::unique_ptr<ScopedEnv>> set;
  explicit ProxyEnvironment(std::initializer_list<std::pair<const char*, const char*>> values) {
    for (const auto& [name, value] : values) set.push_back(std::make_unique<ScopedEnv>(name, value));
  }
};

// Whether the system takes environment variable names regardless of case.
bool names_fold_case() {
  ScopedEnv probe("norvane_case_probe", "set");
  return process::environment_variable("NORVANE_CASE_PROBE").has_value();
}

TEST(NoProxy, MatchesHostsSuffixesAndStar) {
  struct Case {
    const char* list;
    const char* host;
    bool matches;
  };
  const Case cases[] = {
      {"", "relay.example.org", false},
      {"*", "relay.example.org", true},
      {"example.org", "relay.example.org", true},
      {".example.org", "relay.example.org", true},
      {"*.example.org", "relay.example.org", true},
      {"example.org", "example.org", true},
      {"ample.org", "relay.example.org", false},
      {"other.org, EXAMPLE.org", "Relay.Example.Org", true},
      {"relay.example.org", "example.org", false},
      {"10.0.0.1,[fd00::1]", "fd00::1", true},
      {"10.0.0.1", "10.0.0.10", false},
      {" , ,", "relay.example.org", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(no_proxy_matches(c.list, c.host), c.matches) << "'" << c.list << "' vs " << c.host;
  }
}

TEST(ProxyFor, ChoosesTheVariableBySchemeLowerCaseFirst) {
  const Endpoint tls = parse_endpoint("wss://relay.example.org/connector/ws");
  const Endpoint plain = parse_endpoint("http://relay.example.org/connector/pair");
  {
    ProxyEnvironment env{{"https_proxy", "http://lower:3128"}, {"HTTPS_PROXY", "http://upper:3128"},
                         {"HTTP_PROXY", "plain-proxy:8080"}};
    // Where names differ only in case they are one variable (Windows), the
    // value set last is the only one.
    EXPECT_EQ(proxy_for(tls)->host, names_fold_case() ? "upper" : "lower");
    EXPECT_EQ(proxy_for(tls)->variable, "https_proxy");
    EXPECT_EQ(proxy_for(plain)->host, "plain-proxy");
    EXPECT_EQ(proxy_for(plain)->port, "8080");
  }
  {
    ProxyEnvironment env{{"https_proxy", ""}, {"HTTPS_PROXY", "http://upper"}};
    EXPECT_EQ(proxy_for(tls)->host, "upper");
    EXPECT_EQ(proxy_for(tls)->port, "1080");
    EXPECT_FALSE(proxy_for(plain));
  }
  {
    ProxyEnvironment env{};
    EXPECT_FALSE(proxy_for(tls));
  }
}

TEST(ProxyFor, LoopbackAndNoProxyHostsGoDirect) {
  ProxyEnvironment env{{"https_proxy", "http://proxy:3128"}, {"http_proxy", "http://proxy:3128"},
                       {"NO_PROXY", ".campus.example"}};
  for (const char* url : {"https://127.0.0.1:8443/", "wss://localhost/x", "http://[::1]:80/", "https://127.1.2.3/",
                          "wss://relay.campus.example/"}) {
    EXPECT_FALSE(proxy_for(parse_endpoint(url))) << url;
  }
  EXPECT_TRUE(proxy_for(parse_endpoint("wss://relay.example.org/")));
  ScopedEnv lower("no_proxy", "relay.example.org");  // the lower-case list wins
  EXPECT_FALSE(proxy_for(parse_endpoint("wss://relay.example.org/")));
  EXPECT_TRUE(proxy_for(parse_endpoint("wss://relay.campus.example/")));
}

TEST(ProxyFor, CredentialsAreDecodedAndNeverShown) {
  ProxyEnvironment env{{"https_proxy", "http://j%40doe:s3cr%3At@[fd00::5]:3128/"}};
  const auto proxy = proxy_for(parse_endpoint("wss://relay.example.org/"));
  ASSERT_TRUE(proxy);
  EXPECT_EQ(proxy->user, "j@doe");
  EXPECT_EQ(proxy->password, "s3cr:t");
  EXPECT_EQ(proxy->host, "fd00::5");
  EXPECT_EQ(proxy->shown(), "http://j@doe@[fd00::5]:3128");
}

TEST(ProxyFor, UnusableProxyUrlsFailWithoutEchoingThem) {
  for (const char* value : {"socks5://user:hunter2@proxy:1080", "https://user:hunter2@proxy:443", "http://user:hunter2@"}) {
    ProxyEnvironment env{{"https_proxy", value}};
    try {
      proxy_for(parse_endpoint("wss://relay.example.org/"));
      ADD_FAILURE() << value;
    } catch (const ConnectionFailure& e) {
      EXPECT_EQ(e.kind(), "InvalidProxy");
      EXPECT_EQ(std::string(e.what()).find("hunter2"), std::string::npos) << e.what();
    }
  }
}

TEST(CaFile, UnreadableOrEmptyFilesAreRefusedWithTheirPath) {
  TempDir dir;
  const auto certificates = testing::TestCertificates::make(dir.path(), "DNS:localhost");
  const auto garbage = (dir.path() / "garbage.pem").string();
  std::ofstream(garbage) << "-----BEGIN CERTIFICATE-----\nnot base64 at all\n-----END CERTIFICATE-----\n";
  const auto missing = (dir.path() / "missing.pem").string();
  for (const auto& path : {garbage, missing, dir.path().string()}) {
    try {
      use_ca_file(path);
      ADD_FAILURE() << path;
    } catch (const std::runtime_error& e) {
      EXPECT_NE(std::string(e.what()).find(path), std::string::npos) << e.what();
    }
  }
  EXPECT_FALSE(ca_file_in_use());
  use_ca_file(certificates.ca_file);
  EXPECT_EQ(ca_file_in_use(), certificates.ca_file);
  use_ca_file(std::nullopt);
  EXPECT_FALSE(ca_file_in_use());
}

}  // namespace
}  // namespace norvane::relay
