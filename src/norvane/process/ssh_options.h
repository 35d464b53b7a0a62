#pragma once
// What every ssh run of the connector shares: its batch options and the
// check of a "{user}@{host}" destination taken from a payload.
#include <array>
#include <string_view>

namespace norvane::process {

/// The port of an ssh run whose payload names none.
inline constexpr int DEFAULT_SSH_PORT = 22;

/// Options of every ssh run: never prompt, offer only the given key, accept
/// and record a new host key, refuse a changed one.
inline constexpr std::array<std::string_view, 6> SSH_BATCH_OPTIONS = {
    "-o", "BatchMode=yes", "-o", "IdentitiesOnly=yes", "-o", "StrictHostKeyChecking=accept-new",
};

/// Throws json::PayloadError unless "{user}@{host}" names exactly that user on
/// that host for ssh: both non-empty, neither starting with "-", the host made
/// of ASCII letters, digits and . _ : -, the user of those (no ':') and @.
void check_ssh_destination(std::string_view user, std::string_view host);

}  // namespace norvane::process
