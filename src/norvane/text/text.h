#pragma once
// Small text helpers shared by every subsystem.
#include <string>
#include <string_view>

namespace norvane::text {

/// Removes leading and trailing blanks, tabs and line breaks.
std::string trim_blanks(std::string_view text);

}  // namespace norvane::text
