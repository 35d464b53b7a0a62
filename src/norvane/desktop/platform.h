#pragma once
// The operating-system services of the desktop application: whole-line
// appends, starting a viewer without waiting, the executable's own path and
// the system's names for itself.
#include <filesystem>
#include <string>
#include <string_view>

namespace norvane::desktop::platform {

/// The platform's line break ("\n"; "\r\n" on Windows).
[[nodiscard]] std::string_view line_break();

/// Appends `bytes` to `file` in one write, creating the file when missing.
/// False on any failure.
bool append_to_file(const std::filesystem::path& file, std::string_view bytes);

/// Creates `file` empty when missing, else sets its modification time to now.
/// False on any failure.
bool touch(const std::filesystem::path& file);

/// The program that shows a file or URL: "xdg-open"; "open" on macOS,
/// "notepad.exe" on Windows.
[[nodiscard]] std::string_view viewer();

/// Starts `program` with the one argument `argument`, without a shell, and does
/// not wait for it (the child is reaped in the background). False when it
/// could not be started.
bool start_detached(std::string_view program, std::string_view argument);

/// Opens `url` in the default browser without waiting: the viewer with the
/// URL on POSIX systems, the shell's URL association on Windows. False when
/// nothing could be started.
bool open_url(std::string_view url);

/// The running executable's path with links resolved; empty when unknown.
[[nodiscard]] std::filesystem::path executable_path();

/// The operating system's name in lower case ("linux", "darwin").
[[nodiscard]] std::string system_name();

/// The processor architecture's name in lower case ("x86_64", "arm64").
[[nodiscard]] std::string machine_name();

}  // namespace norvane::desktop::platform
