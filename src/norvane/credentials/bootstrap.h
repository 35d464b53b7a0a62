#pragma once
// The "bootstrap-passwordless-ssh" command: given the account's password once,
// install the identity's public key on the cluster account and prove that key
// login works.
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "norvane/credentials/password_login.h"
#include "norvane/json/wire.h"

namespace norvane::credentials {

/// The `reason` of every bootstrap record.
inline constexpr std::string_view BOOTSTRAP_OK = "ok";
inline constexpr std::string_view BOOTSTRAP_SSH_LIBRARY_MISSING = "ssh_library_missing";
inline constexpr std::string_view BOOTSTRAP_PASSWORD_AUTH_FAILED = "password_auth_failed";
inline constexpr std::string_view BOOTSTRAP_CONNECT_FAILED = "connect_failed";
inline constexpr std::string_view BOOTSTRAP_INSTALL_FAILED = "install_failed";
inline constexpr std::string_view BOOTSTRAP_VERIFY_FAILED = "verify_failed";

/// Handler of "bootstrap-passwordless-ssh": `host`, `user`, `password` (all
/// required; null counts as empty), `port` (default 22) and `cluster_name`
/// (default "halde"). The whole procedure runs on the blocking pool. Only an
/// unconvertible port throws (json::PayloadError); every other outcome is a
/// record with `reason`, a field that is not text an unforeseen failure.
/// Await it directly: `payload` is read before the first suspension only.
boost::asio::awaitable<json::Json> bootstrap_passwordless_ssh_local(const json::Json& payload);

namespace detail {

/// The blocking procedure: key pair, password login with a known-hosts check
/// against ~/.ssh/known_hosts, the installation script, then a key login check
/// with ssh. Returns one record; throws only for failures it does not foresee.
json::Json bootstrap_passwordless_ssh_sync(const std::string& host, const std::string& user, int port, Secret password,
                                           const std::string& cluster_name, const LoginLimits& limits = {});

/// The five-line script that appends `public_key_text` to the account's
/// authorized keys unless a line equal to it is already there.
std::string installation_script(std::string_view public_key_text);

}  // namespace detail
}  // namespace norvane::credentials
