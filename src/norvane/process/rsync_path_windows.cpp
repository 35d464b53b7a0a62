/*
 * Chooses the drive prefix from the runtime library found beside the rsync on PATH, then narrows
 * the native path and converts it.
 */
#include "norvane/process/rsync_path.h"

#include <system_error>

#include "norvane/process/runner.h"
#include "norvane/process/windows_text.h"

namespace norvane::process {

std::string rsync_local_path(const std::filesystem::path& path) {
  std::string_view drive_prefix = "/cygdrive/";
  if (const auto rsync = find_program("rsync")) {
    std::error_code error;
    // An error while checking counts as absent, which keeps the Cygwin prefix.
    if (std::filesystem::exists(rsync->parent_path() / "msys-2.0.dll", error)) drive_prefix = "/";
  }
  return posix_runtime_path(windows::narrow(path.native()), drive_prefix);
}

}  // namespace norvane::process
