/*
 * Gives the desktop front ends a log file in the home directory, system and compiler names for a
 * startup line, and ways to open the log or a URL without waiting, each of which swallows its own
 * failures. log_file is looked up again on every call, so log and open_log_file follow whatever
 * home directory is current. The asset lookup builds an ordered list of candidate directories from
 * the executable's path and, inside a bundle, its resource directory. It then returns the first
 * regular file of the given name found in them.
 */
#include "norvane/desktop/app.h"

#include <system_error>

#include "norvane/desktop/platform.h"
#include "norvane/process/user.h"

namespace norvane::desktop {
namespace {

// Trailing blanks, tabs and line breaks only: a line's leading blanks stay.
std::string_view without_trailing_blanks(std::string_view text) {
  // For example, "ab \t\r\n" gives "ab". A text of blanks only finds npos and gives an empty view,
  // so log still writes a lone line break for it.
  const auto end = text.find_last_not_of(" \t\r\n\v\f");
  return end == std::string_view::npos ? std::string_view{} : text.substr(0, end + 1);
}

}  // namespace

std::filesystem::path log_file() {
  // An empty path tells log and open_log_file that there is nowhere to write, so a home directory
  // lookup that throws never reaches their callers.
  try {
    return process::home_directory() / LOG_FILE_NAME;
  } catch (const std::exception&) {
    return {};
  }
}

std::string os_name() { return platform::system_name(); }

std::string arch() { return platform::machine_name(); }

std::string toolchain() {
// The two steps let the compiler's version macro expand before # turns it into text, and the
// adjacent literals then join, e.g. "gcc=" "12" "." "2" "." "0" gives "gcc=12.2.0".
#define NORVANE_STRINGIFY_(x) #x
#define NORVANE_STRINGIFY(x) NORVANE_STRINGIFY_(x)
#if defined(__clang__)
  return "clang=" NORVANE_STRINGIFY(__clang_major__) "." NORVANE_STRINGIFY(__clang_minor__) "." NORVANE_STRINGIFY(
      __clang_patchlevel__);
#elif defined(__GNUC__)
  return "gcc=" NORVANE_STRINGIFY(__GNUC__) "." NORVANE_STRINGIFY(__GNUC_MINOR__) "." NORVANE_STRINGIFY(
      __GNUC_PATCHLEVEL__);
#elif defined(_MSC_VER)
  return "msvc=" NORVANE_STRINGIFY(_MSC_FULL_VER);
#else
  return "c++=" NORVANE_STRINGIFY(__cplusplus);
#endif
#undef NORVANE_STRINGIFY
#undef NORVANE_STRINGIFY_
}

std::string startup_line() { return "[startup] OS=" + os_name() + ", ARCH=" + arch() + ", " + toolchain(); }

void log(std::string_view msg) noexcept {
  try {
    const auto file = log_file();
    if (file.empty()) return;
    std::error_code ignored;
    // The error is ignored here; if the directory cannot be made, the append fails below and the
    // catch drops the line.
    std::filesystem::create_directories(file.parent_path(), ignored);
    // The whole line and its break are built first so that a single append writes them together.
    std::string line(without_trailing_blanks(msg));
    line += platform::line_break();
    platform::append_to_file(file, line);
  } catch (...) {
    // The log never troubles its caller.
  }
}

void open_log_file() {
  try {
    const auto file = log_file();
    // touch makes an empty file when none exists; if it fails, no viewer is started on a path that
    // is not there.
    if (file.empty() || !platform::touch(file)) return;
    platform::start_detached(platform::viewer(), file.string());
  } catch (...) {
  }
}

void open_url(std::string_view url) {
  try {
    platform::open_url(url);
  } catch (...) {
  }
}

namespace detail {

std::vector<std::filesystem::path> asset_directories(const std::filesystem::path& executable,
                                                     const std::optional<std::filesystem::path>& resource_directory) {
  std::vector<std::filesystem::path> directories;
  // With an empty executable path only the resource directory's two entries are returned.
  if (!executable.empty()) directories.push_back(executable.parent_path() / "assets");
  if (resource_directory) {
    directories.push_back(*resource_directory / "assets");
    directories.push_back(*resource_directory / "ostrel_hpc_connector" / "assets");
  }
  // A package installs the executable into bin and its images into
  // share/norvane-connector/assets under the same prefix.
  if (!executable.empty()) {
    directories.push_back(executable.parent_path().parent_path() / "share" / "norvane-connector" / "assets");
  }
  return directories;
}

std::optional<std::filesystem::path> bundle_resource_directory(const std::filesystem::path& executable) {
  const auto macos = executable.parent_path();
  const auto contents = macos.parent_path();
  // Only a path of the form .../Contents/MacOS/<executable> counts as a bundle; e.g. ".../bin/app"
  // gives nothing.
  if (macos.filename() != "MacOS" || contents.filename() != "Contents") return std::nullopt;
  return contents / "Resources";
}

std::optional<std::filesystem::path> find_asset(std::string_view name,
                                                const std::vector<std::filesystem::path>& directories) {
  for (const auto& directory : directories) {
    const auto candidate = directory / name;
    std::error_code error;
    // The error_code overload makes an unreadable candidate count as absent instead of throwing,
    // and a directory of that name does not match.
    if (std::filesystem::is_regular_file(candidate, error)) return candidate;
  }
  return std::nullopt;
}

std::optional<std::filesystem::path> asset(std::string_view name) {
  const auto executable = platform::executable_path();
  return find_asset(name, asset_directories(executable, bundle_resource_directory(executable)));
}

}  // namespace detail

}  // namespace norvane::desktop
