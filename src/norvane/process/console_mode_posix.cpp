#include "norvane/process/console_mode.h"

namespace norvane::process {

void use_utf8_console() noexcept {}

}  // namespace norvane::process
