#pragma once
// The text encoding of the command line: the arguments the connector is
// started with and the console it prints to.
#include <string>
#include <vector>

namespace norvane::process {

/// Makes the console show the UTF-8 that the connector writes (the relay's
/// text and file names are not in any one legacy code page). Windows consoles
/// take the output code page; POSIX terminals follow the locale and need
/// nothing. Call it once, early in `main`.
void use_utf8_console() noexcept;

/// The program's arguments, its name first, as UTF-8: `argv` itself on POSIX
/// systems; on Windows the process's UTF-16 command line split by the
/// system's rules, as `argv` there is in the ANSI code page and loses what
/// that cannot show (a file name in Greek on a Western system).
[[nodiscard]] std::vector<std::string> utf8_arguments(int argc, char** argv);

}  // namespace norvane::process
