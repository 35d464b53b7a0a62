/*
 * Quotes argument lists in two ways. shell_quote and quote_command_line turn each argument into a
 * POSIX shell word and join the words with blanks. windows_command_line builds one line that the
 * Windows C runtime splits back into the same arguments. The two paths share no state, and is_safe
 * decides when a shell word may be left bare.
 */
#include "norvane/text/quote.h"

namespace norvane::text {
namespace {

bool is_safe(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  constexpr std::string_view SAFE_PUNCTUATION = "_@%+=:,./-";
  return SAFE_PUNCTUATION.find(c) != std::string_view::npos;
}

}  // namespace

std::string shell_quote(std::string_view word) {
  // An empty word must become '' or the shell would drop the argument entirely.
  if (word.empty()) return "''";
  bool safe = true;
  // Any one unsafe byte, including a byte of 0x80 or above, sends the whole word to the quoted
  // path.
  for (char c : word) safe = safe && is_safe(c);
  if (safe) return std::string(word);

  std::string quoted = "'";
  for (char c : word) {
    if (c == '\'') {
      // A single quote cannot appear inside single quotes, so the quoted run is closed, a
      // double-quoted ' is added and the run is reopened: it's becomes 'it'"'"'s'.
      quoted += "'\"'\"'";
    } else {
      quoted += c;
    }
  }
  quoted += '\'';
  return quoted;
}

std::string quote_command_line(const std::vector<std::string>& argv) {
  std::string line;
  bool first = true;
  for (const auto& word : argv) {
    if (!first) line += ' ';
    line += shell_quote(word);
    first = false;
  }
  return line;
}

std::string windows_command_line(const std::vector<std::string>& argv) {
  std::string line;
  for (const std::string& argument : argv) {
    if (!line.empty()) line += ' ';
    // Empty arguments need quotes too, or the C runtime would see no argument at all; backslashes
    // alone do not force quoting.
    if (!argument.empty() && argument.find_first_of(" \t\n\v\"") == std::string::npos) {
      line += argument;
      continue;
    }
    line += '"';
    // Backslashes are counted rather than copied, because how many get written depends on what
    // follows them.
    std::size_t backslashes = 0;
    for (const char c : argument) {
      if (c == '\\') {
        ++backslashes;
        continue;
      }
      // Backslashes are literal unless a quote follows them.
      if (c == '"') {
        // Example: a\"b has one backslash before the quote, so 1*2+1 = 3 backslashes and then the
        // quote are written, giving a\\\"b.
        line.append(backslashes * 2 + 1, '\\');
      } else {
        line.append(backslashes, '\\');
      }
      backslashes = 0;
      line += c;
    }
    line.append(backslashes * 2, '\\');
    line += '"';
  }
  return line;
}

}  // namespace norvane::text
