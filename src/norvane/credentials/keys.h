#pragma once
// One SSH key pair per cluster identity, kept under ~/.ssh/norvane.
#include <filesystem>
#include <optional>
#include <string>

#include "norvane/json/wire.h"

namespace norvane::credentials {

/// Paths of one identity's key pair.
struct KeyPaths {
  std::string private_key;
  std::string public_key;
};

/// The identity a command payload names.
struct Identity {
  std::string cluster_name;
  std::string user;
  std::string host;
};

/// `cluster_name` (default "halde"), `user` and `host` (default empty) of a
/// payload; a null value counts as empty. Throws json::PayloadError for a
/// value that is neither text nor null: no key can be named after it.
Identity identity_of(const json::Json& payload);

/// The directory of every key pair: ~/.ssh/norvane.
std::filesystem::path key_directory();

/// Creates the key directory (mode 0700, set on every call) and, when either
/// file is missing, the key pair with ssh-keygen (modes 0600 and 0644); returns
/// the two paths. Blocks while the generator runs. Throws on failure.
KeyPaths ensure_local_ssh_key(const std::string& cluster_name = "halde", const std::string& key_type = "ed25519",
                              const std::string& hpc_user = "", const std::string& host = "");

/// The key pair of a payload's identity (see identity_of), created when needed.
KeyPaths ensure_identity_key(const json::Json& payload);

/// Handler of "get-public-key": the identity's key paths, public key text and
/// the four "[ssh] " messages. Throws when the key cannot be made or read.
json::Json get_public_key_local(const json::Json& payload);

namespace detail {
/// "unscoped", or "{slug}-{12 hex digits}" derived from the identity.
std::string credential_namespace(const std::optional<std::string>& cluster_name,
                                 const std::optional<std::string>& hpc_user = std::nullopt,
                                 const std::optional<std::string>& host = std::nullopt);
}  // namespace detail

}  // namespace norvane::credentials
