/*
 * Derives the raise socket's path from the lock file's path: "/a/b/connector.lock" gives
 * "/a/b/connector.sock", and an empty lock path gives an empty endpoint.
 */
#include "norvane/desktop/raise_channel.h"

namespace norvane::desktop {

std::filesystem::path raise_endpoint_beside(const std::filesystem::path& lock_file) {
  if (lock_file.empty()) return {};
  return lock_file.parent_path() / "connector.sock";
}

}  // namespace norvane::desktop
