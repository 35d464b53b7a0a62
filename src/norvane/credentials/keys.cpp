/*
 * Derives a per-identity key file name and creates or reuses a key pair under ~/.ssh/norvane.
 * identity_of reads cluster, user and host from a payload. credential_namespace turns them into a
 * readable slug plus a truncated SHA-256 digest. ensure_local_ssh_key places the pair at
 * id_{type}_{namespace} and runs ssh-keygen only when a file is missing. get_public_key_local
 * chains these steps and adds the trimmed public key text.
 */
#include "norvane/credentials/keys.h"

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <system_error>
#include <vector>

#include <openssl/evp.h>

#include "norvane/json/convert.h"
#include "norvane/process/files.h"
#include "norvane/process/runner.h"
#include "norvane/process/user.h"
#include "norvane/text/unicode.h"

namespace norvane::credentials {
namespace {

namespace fs = std::filesystem;

// The maximum number of slug characters, and the number of hex digest characters kept in a
// namespace.
constexpr std::size_t SLUG_LENGTH = 24;
constexpr std::size_t DIGEST_LENGTH = 12;

// Hashes with OpenSSL's one-shot EVP_Digest and writes each byte as two lowercase hex characters,
// high nibble first, so SHA-256 yields 64 characters.
std::string sha256_hex(std::string_view data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_Digest(data.data(), data.size(), digest, &length, EVP_sha256(), nullptr) != 1) {
    throw std::runtime_error("cannot compute a SHA-256 digest");
  }
  static constexpr char HEX[] = "0123456789abcdef";
  std::string hex;
  for (unsigned int i = 0; i < length; ++i) {
    hex += HEX[digest[i] >> 4];
    hex += HEX[digest[i] & 0x0F];
  }
  return hex;
}

// Runs of anything but a-z and 0-9 become one "-"; dashes at the ends go; the
// first 24 characters stay (cut after the trim, so a slug may end in "-").
std::string slug_of(std::string_view lowered) {
  std::string slug;
  for (char c : lowered) {
    // Only ASCII a-z and 0-9 survive. Upper-case letters and every byte of a multi-byte character
    // act as separators, which is why callers pass lowered text.
    const bool keep = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
    if (keep) {
      slug += c;
    } else if (slug.empty() || slug.back() != '-') {
      slug += '-';
    }
  }
  const auto first = slug.find_first_not_of('-');
  // When nothing is kept, as with "+++" or text with no ASCII letter or digit, the slug falls back
  // to "resource".
  if (first == std::string::npos) return "resource";
  slug = slug.substr(first, slug.find_last_not_of('-') - first + 1);
  return slug.substr(0, SLUG_LENGTH);
}

// An absent field gets the fallback, but a present null gives empty text, so a null cluster_name
// does not become halde. Any other non-text value throws.
std::string identity_text(const json::Json& payload, std::string_view field, std::string_view fallback) {
  const json::Json* value = json::find_member(payload, field);
  if (value == nullptr) return std::string(fallback);
  if (value->is_null()) return {};
  if (!value->is_string()) throw json::PayloadError("payload field " + std::string(field) + " is not a string");
  return value->get<std::string>();
}

// Returns the bytes unchanged; a failed open or a hard read error throws system_error carrying
// errno and the path.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::system_error(errno, std::generic_category(), "cannot read " + path.string());
  std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) throw std::system_error(errno, std::generic_category(), "cannot read " + path.string());
  return content;
}

}  // namespace

namespace detail {

// Example: "Cluster A" and " u123 " become "cluster a" and "u123", which are joined as "cluster
// a|u123"; the slug of the first part is cluster-a, and the tests expect cluster-a-caff7f1fce16.
// Parts keep the order cluster, user, host, so the slug comes from the first non-empty one.
std::string credential_namespace(const std::optional<std::string>& cluster_name,
                                 const std::optional<std::string>& hpc_user, const std::optional<std::string>& host) {
  std::vector<std::string> parts;
  for (const auto* input : {&cluster_name, &hpc_user, &host}) {
    // Absent, empty and white-space-only inputs are all dropped, so an empty user hashes the same
    // as an absent one.
    if (!*input) continue;
    std::string part = text::trim_white_space(**input);
    if (!part.empty()) parts.push_back(text::to_lower(part));
  }
  if (parts.empty()) return "unscoped";

  std::string joined;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) joined += '|';
    joined += parts[i];
  }
  // A 25-character slug such as abcdefghijklmnopqrstuvw-x is cut to 24 characters ending in a
  // dash, which produces the double dash before the digest.
  return slug_of(parts.front()) + "-" + sha256_hex(joined).substr(0, DIGEST_LENGTH);
}

}  // namespace detail

// User and host default to empty, and credential_namespace drops empty parts.
Identity identity_of(const json::Json& payload) {
  return Identity{identity_text(payload, "cluster_name", "halde"), identity_text(payload, "user", ""),
                  identity_text(payload, "host", "")};
}

fs::path key_directory() { return process::home_directory() / ".ssh" / "norvane"; }

KeyPaths ensure_local_ssh_key(const std::string& cluster_name, const std::string& key_type,
                              const std::string& hpc_user, const std::string& host) {
  const std::string key_namespace = detail::credential_namespace(cluster_name, hpc_user, host);

  const fs::path key_dir = key_directory();
  // Runs on every call, before the early return, so the directory mode is reset even when the pair
  // already exists.
  process::ensure_private_directory(key_dir);

  const fs::path private_key = key_dir / ("id_" + key_type + "_" + key_namespace);
  const fs::path public_key = private_key.string() + ".pub";
  // Reuse requires both files; existing files keep whatever modes they have.
  if (fs::exists(private_key) && fs::exists(public_key)) return {private_key.string(), public_key.string()};

  // Standard input is /dev/null: when the private file alone exists the
  // generator asks whether to overwrite it, and that question (its text goes to
  // the discarded output) must be answered by end of file, i.e. refused,
  // instead of waiting for input that nobody is asked for.
  const auto outcome = process::detail::run({"ssh-keygen", "-t", key_type, "-f", private_key.string(), "-N", "", "-C",
                                             "norvane-" + key_namespace + "-" + process::login_name()},
                                            std::nullopt, process::StdinMode::Null);
  // A refused overwrite or any other generator failure ends here; per the tests, a missing
  // ssh-keygen instead surfaces as a system_error from the run.
  if (outcome.returncode != 0) {
    throw std::runtime_error("ssh-keygen could not create the key pair (exit status " +
                             std::to_string(outcome.returncode) + ")");
  }
  // Modes are set only on a freshly generated pair.
  process::set_access(private_key, process::Access::OwnerOnly);
  process::set_access(public_key, process::Access::OthersRead);
  return {private_key.string(), public_key.string()};
}

KeyPaths ensure_identity_key(const json::Json& payload) {
  const Identity identity = identity_of(payload);
  return ensure_local_ssh_key(identity.cluster_name, "ed25519", identity.user, identity.host);
}

// Throws instead of answering with ok false when the key cannot be made or read.
json::Json get_public_key_local(const json::Json& payload) {
  const KeyPaths paths = ensure_identity_key(payload);
  json::Json result;
  result["ok"] = true;
  result["private_key"] = paths.private_key;
  result["public_key"] = paths.public_key;
  // Trims surrounding white space, including the trailing newline of the file.
  result["public_key_text"] = text::trim_white_space(read_file(paths.public_key));
  result["messages"] = json::Json::array({
      "[ssh] Connector SSH key ready.",
      "[ssh] private key: " + paths.private_key,
      "[ssh] public key : " + paths.public_key,
      "[ssh] If automatic bootstrap fails, copy the public key text into your cluster SSH key portal.",
  });
  return result;
}

}  // namespace norvane::credentials
