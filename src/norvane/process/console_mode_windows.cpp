#include "norvane/process/console_mode.h"

#include <windows.h>

namespace norvane::process {

void use_utf8_console() noexcept { ::SetConsoleOutputCP(CP_UTF8); }

}  // namespace norvane::process
