#pragma once
// The web addresses the desktop application opens, derived from the relay base
// URL (an https origin).
#include <string>
#include <string_view>

namespace norvane::desktop {

/// `relay` without a trailing "/".
[[nodiscard]] std::string relay_origin(std::string_view relay);
/// The web platform's Connector Setup page: the origin followed by "/connect/".
[[nodiscard]] std::string setup_url(std::string_view relay);
/// The web platform itself: the origin followed by "/".
[[nodiscard]] std::string norvane_url(std::string_view relay);

}  // namespace norvane::desktop
