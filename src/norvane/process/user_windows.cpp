#include "norvane/process/user.h"

#include <stdexcept>
#include <string>

#include "norvane/process/environment.h"
#include "norvane/process/windows_text.h"

namespace norvane::process {

std::filesystem::path home_directory() {
  // HOME first, as everywhere, so that tests and users can move it; then the
  // profile directory, where a Windows user's .ssh lives.
  for (const char* name : {"HOME", "USERPROFILE"}) {
    if (const std::string home = environment_variable(name).value_or(""); !home.empty()) {
      return std::filesystem::path(windows::widen(home));
    }
  }
  throw std::runtime_error("cannot look up the home directory: neither HOME nor USERPROFILE is set");
}

std::string login_name() {
  for (const char* name : {"LOGNAME", "USER", "LNAME", "USERNAME"}) {
    if (std::string value = environment_variable(name).value_or(""); !value.empty()) return value;
  }
  wchar_t name[256 + 1];
  DWORD size = sizeof name / sizeof name[0];
  if (!::GetUserNameW(name, &size) || size <= 1) windows::throw_last_error("cannot look up the login name");
  return windows::narrow(std::wstring_view(name, size - 1));
}

}  // namespace norvane::process
