#pragma once
// The connector's console lines: standard output, each line written whole and
// flushed at once, since the output is often a pipe into a file or a service log.
#include <functional>
#include <string_view>

namespace norvane::relay {

/// Writes "[connector] {message}" as one line, the message's control
/// characters escaped (text::escape_controls).
void console_line(std::string_view message);

/// Where console lines go: empty restores standard output. Lets an embedding
/// program (or a test) collect the lines instead.
void set_console_sink(std::function<void(std::string_view line)> sink);

}  // namespace norvane::relay
