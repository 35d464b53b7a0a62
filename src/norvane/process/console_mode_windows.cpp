#include "norvane/process/console_mode.h"

#include <windows.h>
// After windows.h, which it needs.
#include <shellapi.h>

#include "norvane/process/windows_text.h"

namespace norvane::process {

void use_utf8_console() noexcept { ::SetConsoleOutputCP(CP_UTF8); }

std::vector<std::string> utf8_arguments(int argc, char** argv) {
  int count = 0;
  LPWSTR* wide = ::CommandLineToArgvW(::GetCommandLineW(), &count);
  if (wide == nullptr) return {argv, argv + argc};
  std::vector<std::string> arguments;
  arguments.reserve(static_cast<std::size_t>(count));
  for (int i = 0; i < count; ++i) arguments.push_back(windows::narrow(wide[i]));
  ::LocalFree(wide);
  return arguments;
}

}  // namespace norvane::process
