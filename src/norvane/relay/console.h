#pragma once
// The connector's console lines: standard output, each line written whole and
// flushed at once, since the output is often a pipe into a file or a service log.
#include <string_view>

namespace norvane::relay {

/// Writes "[connector] {message}" and a line feed.
void console_line(std::string_view message);

}  // namespace norvane::relay
