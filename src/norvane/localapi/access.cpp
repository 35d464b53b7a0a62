/*
 * Decides which browser origins and Host headers the local API accepts. OriginPolicy builds its
 * list once from the relay's https base URL and adds two fixed loopback origins on port 8080, and
 * allows requires an exact match. The free functions check a Host header, a Content-Type and a
 * listen host, treating localhost and any loopback address as local.
 */
#include "norvane/localapi/access.h"

#include <algorithm>
#include <cctype>
#include <optional>
#include <stdexcept>

#include <boost/asio/ip/address.hpp>
#include <boost/url/parse.hpp>

namespace norvane::localapi {
namespace {

std::string lower(std::string_view text) {
  std::string result(text);
  for (char& c : result) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return result;
}

bool is_loopback_address(std::string_view text) {
  boost::system::error_code error;
  // The overload with an error code reports failure instead of throwing, so a name that is not an
  // address is simply not loopback.
  const auto address = boost::asio::ip::make_address(std::string(text), error);
  return !error && address.is_loopback();
}

bool all_digits(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

OriginPolicy::OriginPolicy(std::string_view relay_base_url) {
  auto url = boost::urls::parse_absolute_uri(relay_base_url);
  if (!url || url->scheme() != "https" || url->host().empty()) {
    throw std::invalid_argument("relay base URL is not an https origin: " + std::string(relay_base_url));
  }
  const auto host = url->encoded_host();
  std::string authority = lower(std::string_view(host.data(), host.size()));
  if (url->has_port()) authority += ":" + std::string(url->port().data(), url->port().size());
  origins_ = {"https://" + authority, "http://127.0.0.1:8080", "http://localhost:8080"};
}

bool OriginPolicy::allows(std::string_view origin) const {
  // The comparison is exact, so an origin differing in case, with a trailing slash or with its
  // default port written out is refused.
  return std::find(origins_.begin(), origins_.end(), origin) != origins_.end();
}

bool is_loopback_host_header(std::string_view host) {
  std::string_view name = host;
  std::optional<std::string_view> port;
  if (host.starts_with('[')) {
    const auto close = host.find(']');
    if (close == std::string_view::npos) return false;
    name = host.substr(1, close - 1);
    const auto rest = host.substr(close + 1);
    if (!rest.empty()) {
      if (!rest.starts_with(':')) return false;
      port = rest.substr(1);
    }
    if (name.find(':') == std::string_view::npos) return false;  // brackets hold IPv6 only
  } else {
    // Unbracketed, the first colon splits name from port. A bare "::1" therefore gets an empty
    // name and the port ":1", and is refused.
    const auto colon = host.find(':');
    if (colon != std::string_view::npos) {
      name = host.substr(0, colon);
      port = host.substr(colon + 1);
    }
  }
  // A port is 1 to 5 digits, and its value is not range-checked, so 99999 passes.
  if (port && (port->empty() || port->size() > 5 || !all_digits(*port))) return false;
  return lower(name) == "localhost" || is_loopback_address(name);
}

bool is_json_content_type(std::string_view content_type) {
  // Parameters after ';' are ignored, and the media type is compared case-insensitively after
  // trimming spaces and tabs. "Application/JSON; charset=utf-8" therefore qualifies.
  const auto media_type = content_type.substr(0, content_type.find(';'));
  const auto first = media_type.find_first_not_of(" \t");
  if (first == std::string_view::npos) return false;
  const auto last = media_type.find_last_not_of(" \t");
  return lower(media_type.substr(first, last - first + 1)) == "application/json";
}

bool is_loopback_listen_host(std::string_view host) { return lower(host) == "localhost" || is_loopback_address(host); }

}  // namespace norvane::localapi
