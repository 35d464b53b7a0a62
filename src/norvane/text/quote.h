#pragma once
// Quoting for a POSIX shell, used to describe an argument list in a record.
#include <string>
#include <string_view>
#include <vector>

namespace norvane::text {

/// One word for a POSIX shell: '' for empty text, the text itself when it holds
/// only ASCII letters, digits and _@%+=:,./-, else single-quoted with each '
/// written as '"'"'.
std::string shell_quote(std::string_view word);

/// Every element through shell_quote, joined with single blanks.
std::string quote_command_line(const std::vector<std::string>& argv);

}  // namespace norvane::text
