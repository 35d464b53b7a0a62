#pragma once
// Quoting for a POSIX shell, used to describe an argument list in a record,
// and the command line that hands an argument list to a Windows program.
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

/// The command line that a Windows program's C runtime (CommandLineToArgvW
/// and the Microsoft C runtime alike) splits back into exactly `argv`: an
/// element is left as it is unless it is empty or holds a blank, tab, line
/// break or '"'; then it is put in double quotes, each '"' escaped with a
/// backslash and the backslashes before it or before the closing quote
/// doubled. Elements are joined with single blanks.
std::string windows_command_line(const std::vector<std::string>& argv);

}  // namespace norvane::text
