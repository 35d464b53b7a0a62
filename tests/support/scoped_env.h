#pragma once
// Test helpers: a private temporary directory, environment changes that are
// undone at the end of a test, and the files a test reads and writes.
#include <filesystem>
#include <optional>
#include <string>

namespace norvane::testing {

/// A fresh directory under the system's temporary directory, removed with
/// everything in it on destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

/// Sets (or, with nullopt, removes) one environment variable and restores its
/// previous state on destruction.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, const std::optional<std::string>& value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> previous_;
};

/// The whole content of `file`, byte for byte; empty when it cannot be read.
std::string read_file(const std::filesystem::path& file);

/// Writes an executable script `name` into `dir` with the given body.
std::filesystem::path write_script(const std::filesystem::path& dir, const std::string& name, const std::string& body);

/// PATH with `dir` first, for the lifetime of the returned object.
ScopedEnv path_with_first(const std::filesystem::path& dir);

}  // namespace norvane::testing
