#pragma once
// Small text helpers shared by every subsystem.
#include <string>
#include <string_view>

namespace norvane::text {

/// Removes leading and trailing blanks, tabs and line breaks.
std::string trim_blanks(std::string_view text);

/// Writes control characters (C0, DEL, and C1 as UTF-8) as visible escapes:
/// "\n", "\r", "\t", otherwise "\x" and two hex digits of the code point.
/// Every other byte is kept, so outside text printed on a terminal or into a
/// log can neither send terminal sequences nor start a line of its own.
std::string escape_controls(std::string_view text);

}  // namespace norvane::text
