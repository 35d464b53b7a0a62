#pragma once
// The process environment, read as UTF-8 text.
#include <optional>
#include <string>

namespace norvane::process {

/// The variable's value as UTF-8 (on Windows read as UTF-16, not through the
/// ANSI code page); nothing when it is not set.
std::optional<std::string> environment_variable(const char* name);

}  // namespace norvane::process
