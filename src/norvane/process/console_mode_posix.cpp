#include "norvane/process/console_mode.h"

namespace norvane::process {

void use_utf8_console() noexcept {}

std::vector<std::string> utf8_arguments(int argc, char** argv) { return {argv, argv + argc}; }

}  // namespace norvane::process
