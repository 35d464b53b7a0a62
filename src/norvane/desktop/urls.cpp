/*
 * Builds the setup page and platform addresses from the relay base by stripping trailing slashes
 * and appending a path.
 */
#include "norvane/desktop/urls.h"

namespace norvane::desktop {

std::string relay_origin(std::string_view relay) {
  while (relay.ends_with('/')) relay.remove_suffix(1);
  return std::string(relay);
}

std::string setup_url(std::string_view relay) { return relay_origin(relay) + "/connect/"; }

std::string norvane_url(std::string_view relay) { return relay_origin(relay) + "/"; }

}  // namespace norvane::desktop
