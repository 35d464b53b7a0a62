#pragma once
// The tunnel allow-list: which private services a tunnel may reach. The
// relay names a purpose and an endpoint; only this table turns them into a
// host and a port.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace norvane::relay {

/// Time allowed for dialling a private service.
inline constexpr int TUNNEL_CONNECT_TIMEOUT_SECONDS = 10;
/// Largest read from a private service, and so the largest data frame sent.
inline constexpr std::size_t TUNNEL_READ_CHUNK_SIZE = 65536;

/// Where an allow-listed service is reached.
struct TunnelTarget {
  std::string host;
  std::uint16_t port = 0;
  bool operator==(const TunnelTarget&) const = default;
};

/// (purpose, endpoint) → destination; an entry without a destination refuses
/// like a missing one.
using TunnelTargets = std::map<std::pair<std::string, std::string>, std::optional<TunnelTarget>>;

/// The allow-list built into the connector: the licence server's two ports on
/// the build's licence host (no destination while that host is empty).
extern const TunnelTargets SITE_TUNNEL_TARGETS;

/// The destination for `purpose`/`endpoint` after trimming blanks, tabs and
/// line breaks (case counts); nothing when the pair is refused. No other code
/// decides a tunnel destination.
std::optional<TunnelTarget> resolve_tunnel_target(std::string_view purpose, std::string_view endpoint,
                                                  const TunnelTargets& targets = SITE_TUNNEL_TARGETS);

/// What a connection's tunnels need: the allow-list and the dial limit.
struct TunnelSettings {
  TunnelTargets targets = SITE_TUNNEL_TARGETS;
  std::chrono::milliseconds connect_timeout{TUNNEL_CONNECT_TIMEOUT_SECONDS * 1000};
};

}  // namespace norvane::relay
