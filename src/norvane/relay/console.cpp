#include "norvane/relay/console.h"

#include <cstdio>
#include <mutex>
#include <string>

#include "norvane/text/text.h"

namespace norvane::relay {
namespace {

std::mutex& sink_mutex() {
  static std::mutex mutex;
  return mutex;
}

std::function<void(std::string_view)>& sink() {
  static std::function<void(std::string_view)> current;
  return current;
}

}  // namespace

void console_line(std::string_view message) {
  // Parts of a message come from the relay (a refusal reason, a session id):
  // its control characters are shown, not obeyed.
  std::string line = "[connector] ";
  line.append(text::escape_controls(message));
  std::lock_guard lock(sink_mutex());
  if (sink()) {
    sink()(line);
    return;
  }
  line.push_back('\n');
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

void set_console_sink(std::function<void(std::string_view)> new_sink) {
  std::lock_guard lock(sink_mutex());
  sink() = std::move(new_sink);
}

}  // namespace norvane::relay
