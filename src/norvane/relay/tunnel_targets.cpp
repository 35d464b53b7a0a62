/*
 * Builds the connector's built-in tunnel allow-list from the build's licence host, and looks up a
 * trimmed purpose/endpoint pair in any allow-list, giving back the stored destination or nothing.
 */
#include "norvane/relay/tunnel_targets.h"

#include "norvane/build_config.h"
#include "norvane/text/text.h"

namespace norvane::relay {
namespace {

TunnelTargets site_targets() {
  const std::string host = LICENSE_HOST;
  auto on_license_host = [&](std::uint16_t port) -> std::optional<TunnelTarget> {
    // An empty licence host leaves both entries in the table but without a destination, so lookups
    // refuse them like missing pairs.
    if (host.empty()) return std::nullopt;
    return TunnelTarget{host, port};
  };
  return {
      {{"matlab-license", "primary"}, on_license_host(1711)},
      {{"matlab-license", "vendor"}, on_license_host(17110)},
  };
}

}  // namespace

const TunnelTargets SITE_TUNNEL_TARGETS = site_targets();

std::optional<TunnelTarget> resolve_tunnel_target(std::string_view purpose, std::string_view endpoint,
                                                  const TunnelTargets& targets) {
  auto found = targets.find({text::trim_blanks(purpose), text::trim_blanks(endpoint)});
  if (found == targets.end()) return std::nullopt;
  return found->second;
}

}  // namespace norvane::relay
