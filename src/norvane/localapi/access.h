#pragma once
// Who may talk to the local API: the cross-origin policy for browsers, and the
// checks that keep other web pages from reaching the API through the browser
// (a foreign Origin, a rebound host name, a cross-site "simple" POST).
#include <string>
#include <string_view>
#include <vector>

namespace norvane::localapi {

/// The origins granted cross-origin access: the relay's own https origin and
/// the two local development origins. The relay host under plain http is not
/// among them: whoever can alter a plain-http page on the user's path could
/// otherwise drive the API from it.
class OriginPolicy {
 public:
  /// `relay_base_url` is an https origin such as "https://relay.example".
  explicit OriginPolicy(std::string_view relay_base_url);

  bool allows(std::string_view origin) const;
  const std::vector<std::string>& origins() const { return origins_; }

 private:
  std::vector<std::string> origins_;
};

/// True when a Host header names a loopback address (127.0.0.0/8, ::1) or
/// "localhost", with or without a port.
bool is_loopback_host_header(std::string_view host);

/// True when a Content-Type header is application/json, parameters allowed.
bool is_json_content_type(std::string_view content_type);

/// True when `host` (an address or "localhost") is a loopback address to serve on.
bool is_loopback_listen_host(std::string_view host);

}  // namespace norvane::localapi
