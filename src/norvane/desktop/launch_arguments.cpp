/*
 * Removes the arguments that macOS adds at launch from an argument vector, leaving index 0, the
 * program's name, untouched.
 */
#include "norvane/desktop/launch_arguments.h"

#include <cctype>
#include <string_view>

namespace norvane::desktop {
namespace {

// "-NSSomething" or "-AppleSomething": a user-defaults key, whose value follows.
bool is_defaults_key(std::string_view word) {
  // A prefix counts only when a capital letter follows it, so "-NS" alone and "-Applesauce" stay.
  for (const std::string_view prefix : {"-NS", "-Apple"}) {
    if (word.size() > prefix.size() && word.starts_with(prefix) &&
        std::isupper(static_cast<unsigned char>(word[prefix.size()]))) {
      return true;
    }
  }
  return false;
}

}  // namespace

std::vector<std::string> without_system_launch_arguments(std::vector<std::string> arguments) {
  std::vector<std::string> kept;
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    std::string& word = arguments[i];
    if (i > 0 && word.starts_with("-psn_")) continue;
    if (i > 0 && is_defaults_key(word)) {
      // The next word is dropped as the value even when it looks like an option; a key in the last
      // place has none.
      if (i + 1 < arguments.size()) ++i;  // its value
      continue;
    }
    kept.push_back(std::move(word));
  }
  return kept;
}

}  // namespace norvane::desktop
