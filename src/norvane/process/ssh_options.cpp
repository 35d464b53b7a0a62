#include "norvane/process/ssh_options.h"

#include "norvane/json/convert.h"

namespace norvane::process {
namespace {

bool is_ascii_alphanumeric(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

bool only(std::string_view text, std::string_view punctuation) {
  for (char c : text) {
    if (!is_ascii_alphanumeric(c) && punctuation.find(c) == std::string_view::npos) return false;
  }
  return true;
}

}  // namespace

void check_ssh_destination(std::string_view user, std::string_view host) {
  // ssh splits "{user}@{host}" at the last "@", so the host may hold none;
  // a leading "-" or characters outside these sets could be read as an option,
  // change the destination, or reach a shell through ssh's %r and %h tokens.
  if (host.empty() || host.front() == '-' || !only(host, "._:-")) {
    throw json::PayloadError("payload field host is not a valid host name");
  }
  if (user.empty() || user.front() == '-' || !only(user, "._-@")) {
    throw json::PayloadError("payload field user is not a valid user name");
  }
}

}  // namespace norvane::process
