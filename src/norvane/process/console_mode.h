#pragma once
// The text encoding of the console the connector prints to.
namespace norvane::process {

/// Makes the console show the UTF-8 that the connector writes (the relay's
/// text and file names are not in any one legacy code page). Windows consoles
/// take the output code page; POSIX terminals follow the locale and need
/// nothing. Call it once, early in `main`.
void use_utf8_console() noexcept;

}  // namespace norvane::process
