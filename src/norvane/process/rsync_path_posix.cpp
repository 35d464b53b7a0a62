/*
 * On POSIX systems rsync reads native paths, so each path passes through unchanged.
 */
#include "norvane/process/rsync_path.h"

namespace norvane::process {

std::string rsync_local_path(const std::filesystem::path& path) { return path.string(); }

}  // namespace norvane::process
