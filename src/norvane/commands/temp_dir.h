#pragma once
// A private temporary directory that lives as long as its owner.
#include <filesystem>

namespace norvane::commands {

/// A new directory under the system's temporary directory, mode 0700,
/// removed with everything in it (read-only subdirectories included) when the
/// owner is destroyed. Throws std::system_error when it cannot be created.
class PrivateTempDir {
 public:
  PrivateTempDir();
  ~PrivateTempDir();
  PrivateTempDir(const PrivateTempDir&) = delete;
  PrivateTempDir& operator=(const PrivateTempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

/// Removes `dir` and everything in it, first giving the owner write and
/// search permission on every subdirectory that lacks it. Never throws.
void remove_tree(const std::filesystem::path& dir) noexcept;

}  // namespace norvane::commands
