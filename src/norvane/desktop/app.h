#pragma once
// The desktop application's constants and the small services its front ends
// share: the log file, showing it, and finding a branding image.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "norvane/build_config.h"
#include "norvane/desktop/urls.h"

namespace norvane::desktop {

inline constexpr std::string_view APP_NAME = "Norvane Connector";
/// The built-in relay origin, without a trailing "/".
inline const std::string RELAY_URL = relay_origin(DEFAULT_RELAY);
/// The web platform's Connector Setup page.
inline const std::string SETUP_URL = setup_url(RELAY_URL);
/// The log file's name directly in the user's home directory.
inline constexpr std::string_view LOG_FILE_NAME = "ostrel_connector.log";
/// The tray icon's image among the asset directories.
inline constexpr std::string_view TRAY_ICON_ASSET = "norvane-connector-512.png";
/// What a second launch logs (after "[menubar] ") and shows on macOS.
inline constexpr std::string_view ALREADY_RUNNING_MESSAGE =
    "Norvane Connector is already running (check the menu bar / system tray).";

/// The log file: `LOG_FILE_NAME` in the user's home directory, looked up at
/// each call; empty when there is no home directory.
[[nodiscard]] std::filesystem::path log_file();

/// The operating system's name in lower case ("linux").
[[nodiscard]] std::string os_name();
/// The processor architecture's name in lower case ("x86_64").
[[nodiscard]] std::string arch();

/// The compiler that built the application as "name=version" ("gcc=12.2.0").
[[nodiscard]] std::string toolchain();

/// "[startup] OS={os}, ARCH={arch}, {toolchain}".
[[nodiscard]] std::string startup_line();

/// Appends `msg`, its trailing blanks and line breaks removed, and one line
/// break to the log file in one write. Never fails: any failure drops the line.
void log(std::string_view msg) noexcept;

/// Creates the log file when missing and starts the platform's viewer on it
/// without waiting. Failures are ignored.
void open_log_file();

/// Opens `url` in the default browser without waiting. Failures are ignored.
void open_url(std::string_view url);

namespace detail {

/// Where branding images are looked for, in order: "assets" beside the
/// executable, then, for a bundle with a resource directory, "assets" and
/// "ostrel_hpc_connector/assets" in it, then the installed package's data
/// directory "../share/norvane-connector/assets" from the executable's
/// directory (/usr/share/... for /usr/bin/norvane-connector-desktop).
[[nodiscard]] std::vector<std::filesystem::path> asset_directories(
    const std::filesystem::path& executable, const std::optional<std::filesystem::path>& resource_directory);

/// The resource directory of the bundle that `executable` runs from
/// (".../Contents/Resources" beside ".../Contents/MacOS"), or nothing.
[[nodiscard]] std::optional<std::filesystem::path> bundle_resource_directory(const std::filesystem::path& executable);

/// The first regular file `name` among `directories`, or nothing.
[[nodiscard]] std::optional<std::filesystem::path> find_asset(
    std::string_view name, const std::vector<std::filesystem::path>& directories);

/// The first regular file `name` among the running executable's asset
/// directories, or nothing.
[[nodiscard]] std::optional<std::filesystem::path> asset(std::string_view name);

}  // namespace detail

}  // namespace norvane::desktop
