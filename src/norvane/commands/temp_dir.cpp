/*
 * Gives PrivateTempDir a new private directory under the system temporary directory and removes it
 * on destruction with remove_tree. remove_tree retries a failed removal once, after granting the
 * owner read, write and search permission on every real directory in the tree.
 */
#include "norvane/commands/temp_dir.h"

#include <string>

#include "norvane/process/files.h"

namespace norvane::commands {

namespace fs = std::filesystem;

PrivateTempDir::PrivateTempDir()
    : path_(process::make_private_directory(fs::temp_directory_path(), "norvane-")) {}

PrivateTempDir::~PrivateTempDir() { remove_tree(path_); }

void remove_tree(const fs::path& dir) noexcept {
  std::error_code ec;
  // remove_all returns (uintmax_t)-1 on error; a missing directory counts as success.
  if (fs::remove_all(dir, ec) != static_cast<std::uintmax_t>(-1) && !ec) return;
  // A download may bring directories without write permission: open them up
  // (never following links) and try again.
  constexpr auto NEEDED = fs::perms::owner_write | fs::perms::owner_exec | fs::perms::owner_read;
  fs::permissions(dir, NEEDED, fs::perm_options::add, ec);
  for (auto it = fs::recursive_directory_iterator(dir, fs::directory_options::skip_permission_denied, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    std::error_code entry_ec;
    // Directories reached through links are skipped, so nothing outside the tree gets its
    // permissions changed.
    if (it->is_directory(entry_ec) && !it->is_symlink(entry_ec)) {
      fs::permissions(it->path(), NEEDED, fs::perm_options::add, entry_ec);
    }
  }
  // The outcome is ignored; failures stay silent.
  fs::remove_all(dir, ec);
}

}  // namespace norvane::commands
