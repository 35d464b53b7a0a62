#pragma once
// One SSH key pair per cluster identity, kept under ~/.ssh/norvane.
#include <optional>
#include <string>

#include "norvane/json/wire.h"

namespace norvane::credentials {

/// Paths of one identity's key pair.
struct KeyPaths {
  std::string private_key;
  std::string public_key;
};

/// Creates the key directory (mode 0700, set on every call) and, when either
/// file is missing, the key pair; returns the two paths. Throws on failure.
KeyPaths ensure_local_ssh_key(const std::string& cluster_name = "halde", const std::string& key_type = "ed25519",
                              const std::string& hpc_user = "", const std::string& host = "");

/// Handler of "get-public-key".
json::Json get_public_key_local(const json::Json& payload);

namespace detail {
/// "unscoped", or "{slug}-{12 hex digits}" derived from the identity.
std::string credential_namespace(const std::optional<std::string>& cluster_name,
                                 const std::optional<std::string>& hpc_user = std::nullopt,
                                 const std::optional<std::string>& host = std::nullopt);
}  // namespace detail

}  // namespace norvane::credentials
