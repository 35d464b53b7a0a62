#include "norvane/process/user.h"

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

namespace norvane::process {
namespace {

std::string non_empty_env(const char* name) {
  const char* value = std::getenv(name);
  return value == nullptr ? std::string() : std::string(value);
}

// The account database entry of the process's real user, or an exception.
template <class Field>
std::string account_field(Field field, const char* what) {
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
  passwd entry{};
  passwd* found = nullptr;
  int error = 0;
  while ((error = getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found)) == ERANGE) {
    buffer.resize(buffer.size() * 2);
  }
  if (error != 0) throw std::system_error(error, std::generic_category(), std::string("cannot look up the ") + what);
  if (found == nullptr) {
    throw std::runtime_error(std::string("cannot look up the ") + what + ": no account entry for uid " +
                             std::to_string(getuid()));
  }
  return field(entry);
}

}  // namespace

std::filesystem::path home_directory() {
  if (auto home = non_empty_env("HOME"); !home.empty()) return home;
  auto home = account_field([](const passwd& entry) { return std::string(entry.pw_dir); }, "home directory");
  if (home.empty()) throw std::runtime_error("cannot look up the home directory: the account entry has none");
  return home;
}

std::string login_name() {
  for (const char* name : {"LOGNAME", "USER", "LNAME", "USERNAME"}) {
    if (auto value = non_empty_env(name); !value.empty()) return value;
  }
  return account_field([](const passwd& entry) { return std::string(entry.pw_name); }, "login name");
}

}  // namespace norvane::process
