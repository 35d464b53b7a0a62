/*
 * Defines the TempDir lifetime and two file helpers for tests. A private directory is made on
 * construction and removed recursively on destruction. Files are read whole in binary mode, and
 * small shell scripts are written and marked runnable.
 */
#include "support/scoped_env.h"

#include <fstream>
#include <sstream>

#include "norvane/process/files.h"

namespace norvane::testing {

TempDir::TempDir()
    : path_(process::make_private_directory(std::filesystem::temp_directory_path(), "norvane-test-")) {}

TempDir::~TempDir() {
  std::error_code ignored;
  // Errors are swallowed through the error_code overload, so the destructor never throws.
  std::filesystem::remove_all(path_, ignored);
}

std::string read_file(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::stringstream content;
  content << in.rdbuf();
  return content.str();
}

std::filesystem::path write_script(const std::filesystem::path& dir, const std::string& name, const std::string& body) {
  const auto path = dir / name;
  std::ofstream(path) << "#!/bin/sh\n" << body;
  // Owner may read, write and run the script, group may read and run it, and others get nothing.
  std::filesystem::permissions(path, std::filesystem::perms::owner_all | std::filesystem::perms::group_read |
                                         std::filesystem::perms::group_exec);
  return path;
}

}  // namespace norvane::testing
