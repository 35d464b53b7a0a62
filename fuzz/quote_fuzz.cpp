// Shell quoting: a POSIX shell reads each quoted word back as exactly the
// word, and a command line is the quoted words joined by blanks. The words
// are the input split at NUL bytes.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_check.h"
#include "norvane/text/quote.h"

namespace {

using norvane::fuzz::check;

// How a POSIX shell reads one word made of unquoted characters and
// single-quoted and double-quoted parts (as shell_quote writes them); nothing
// when the text is not such a word.
std::optional<std::string> read_word(std::string_view quoted) {
  // Characters a shell may treat specially somewhere in a word when unquoted.
  constexpr std::string_view SPECIAL = " \t\n\r|&;<>()$`\\\"'*?[]#~{}!^";
  std::string word;
  std::size_t at = 0;
  while (at < quoted.size()) {
    const char c = quoted[at];
    if (c == '\'') {
      const auto end = quoted.find('\'', at + 1);
      if (end == std::string_view::npos) return std::nullopt;
      word.append(quoted.substr(at + 1, end - at - 1));
      at = end + 1;
    } else if (c == '"') {
      // Only "'" appears between double quotes in shell_quote's output.
      if (quoted.substr(at, 3) != "\"'\"") return std::nullopt;
      word += '\'';
      at += 3;
    } else {
      const auto byte = static_cast<unsigned char>(c);
      if (SPECIAL.find(c) != std::string_view::npos || byte < 0x20 || byte >= 0x7f) return std::nullopt;
      word += c;
      ++at;
    }
  }
  return word;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
  const std::string_view input = norvane::fuzz::as_text(data, size);
  std::vector<std::string> words;
  std::size_t start = 0;
  while (true) {
    const auto end = input.find('\0', start);
    words.emplace_back(input.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    if (end == std::string_view::npos) break;
    start = end + 1;
  }

  std::string joined;
  for (std::size_t i = 0; i < words.size(); ++i) {
    const std::string quoted = norvane::text::shell_quote(words[i]);
    check(!quoted.empty(), "a quoted word is never empty");
    check(read_word(quoted) == words[i], "the shell reads the word back");
    if (i > 0) joined += ' ';
    joined += quoted;
  }
  check(norvane::text::quote_command_line(words) == joined, "the line joins the quoted words");
  return 0;
}
