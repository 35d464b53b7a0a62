#include "norvane/relay/console.h"

#include <cstdio>
#include <string>

namespace norvane::relay {

void console_line(std::string_view message) {
  std::string line = "[connector] ";
  line.append(message);
  line.push_back('\n');
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

}  // namespace norvane::relay
