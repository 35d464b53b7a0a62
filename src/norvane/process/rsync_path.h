#pragma once
// Local paths as the rsync on PATH reads them. On Windows that rsync is a
// Cygwin or MSYS2 (Git for Windows) program: it takes "C:\dir" for the
// directory "\dir" on a remote host "C", so a local path is given in the
// program's own form, "/cygdrive/c/dir" for Cygwin and "/c/dir" for MSYS2.
#include <filesystem>
#include <string>
#include <string_view>

namespace norvane::process {

/// `path` as the rsync found on PATH reads a local path: unchanged on POSIX
/// systems; on Windows in the form of its runtime (told apart by the runtime
/// library beside rsync.exe; Cygwin's when neither is found).
[[nodiscard]] std::string rsync_local_path(const std::filesystem::path& path);

/// A Windows path in a POSIX runtime's form: a drive path "C:\a\b" becomes
/// `drive_prefix` + "c/a/b" ("/cygdrive/" or "/"), a UNC path "\\host\share\a"
/// becomes "//host/share/a", and any other path only has its backslashes
/// turned into slashes.
[[nodiscard]] std::string posix_runtime_path(std::string_view windows_path, std::string_view drive_prefix);

}  // namespace norvane::process
