/*
 * Checks the allow-list lookup against a small table, and the built-in list against the build's
 * licence host.
 */
#include "norvane/relay/tunnel_targets.h"

#include <gtest/gtest.h>

#include "norvane/build_config.h"

namespace norvane::relay {
namespace {

TEST(TunnelTargets, LooksUpTheTrimmedPairExactly) {
  const TunnelTargets targets = {
      {{"matlab-license", "primary"}, TunnelTarget{"licence.test", 1711}},
      {{"matlab-license", "vendor"}, TunnelTarget{"licence.test", 17110}},
      {{"matlab-license", "spare"}, std::nullopt},
  };
  struct Case {
    const char* purpose;
    const char* endpoint;
    std::optional<TunnelTarget> expected;
  };
  // Padded names still match, while changed case, a vertical tab, empty names and an entry stored
  // without a destination all give nothing.
  const Case cases[] = {
      {"matlab-license", "primary", TunnelTarget{"licence.test", 1711}},
      {" \tmatlab-license ", "primary\r\n", TunnelTarget{"licence.test", 1711}},
      {"matlab-license", "vendor", TunnelTarget{"licence.test", 17110}},
      {"MATLAB-license", "primary", std::nullopt},
      {"matlab-license", "Primary", std::nullopt},
      {"matlab-license", "spare", std::nullopt},
      {"matlab-license", "", std::nullopt},
      {"", "", std::nullopt},
      {"matlab-license\v", "primary", std::nullopt},  // only blanks, tabs and line breaks are trimmed
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.purpose) + "/" + c.endpoint);
    EXPECT_EQ(resolve_tunnel_target(c.purpose, c.endpoint, targets), c.expected);
  }
}

TEST(TunnelTargets, BuiltInListNamesTheLicenceHostsTwoPorts) {
  ASSERT_EQ(SITE_TUNNEL_TARGETS.size(), 2u);
  const std::string host = LICENSE_HOST;
  // The ports are plain ints here, hence the cast to the target's 16-bit port below.
  for (const auto& [endpoint, port] : {std::pair{"primary", 1711}, std::pair{"vendor", 17110}}) {
    SCOPED_TRACE(endpoint);
    ASSERT_TRUE(SITE_TUNNEL_TARGETS.contains({"matlab-license", endpoint}));
    // No table is passed, so the lookup goes through SITE_TUNNEL_TARGETS.
    const auto target = resolve_tunnel_target("matlab-license", endpoint);
    // With no licence host in the build the entries exist but resolve to nothing, so the expected
    // value depends on the build.
    if (host.empty()) {
      EXPECT_EQ(target, std::nullopt);
    } else {
      EXPECT_EQ(target, (TunnelTarget{host, static_cast<std::uint16_t>(port)}));
    }
  }
}

}  // namespace
}  // namespace norvane::relay
