/*
 * Rewrites a Windows path into the form a POSIX runtime's rsync reads: backslashes become slashes,
 * and only a letter followed by a colon is rewritten, into the prefix plus that letter in lower
 * case.
 */
#include "norvane/process/rsync_path.h"

#include <algorithm>
#include <cctype>

namespace norvane::process {

std::string posix_runtime_path(std::string_view windows_path, std::string_view drive_prefix) {
  std::string path(windows_path);
  std::replace(path.begin(), path.end(), '\\', '/');
  const bool drive = path.size() >= 2 && path[1] == ':' && std::isalpha(static_cast<unsigned char>(path[0])) != 0;
  if (!drive) return path;
  std::string converted(drive_prefix);
  converted += static_cast<char>(std::tolower(static_cast<unsigned char>(path[0])));
  // "C:" alone and "C:/x" both name places under the drive's root.
  const std::string_view rest = std::string_view(path).substr(2);
  // For example "E:" with prefix "/" gives "/e", and "C:x" gets a slash added, giving "/c/x".
  if (!rest.empty() && rest.front() != '/') converted += '/';
  converted += rest;
  return converted;
}

}  // namespace norvane::process
