#include "norvane/process/environment.h"

#include "norvane/process/windows_text.h"

namespace norvane::process {

std::optional<std::string> environment_variable(const char* name) {
  const std::wstring wide_name = windows::widen(name);
  ::SetLastError(ERROR_SUCCESS);
  const DWORD size = ::GetEnvironmentVariableW(wide_name.c_str(), nullptr, 0);
  if (size == 0) {
    if (::GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
    return std::string();
  }
  std::wstring value(size, L'\0');
  const DWORD written = ::GetEnvironmentVariableW(wide_name.c_str(), value.data(), size);
  value.resize(written < size ? written : 0);
  return windows::narrow(value);
}

}  // namespace norvane::process
