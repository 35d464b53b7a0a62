#include "support/scoped_env.h"

#include "norvane/process/environment.h"
#include "norvane/process/windows_text.h"

namespace norvane::testing {
namespace {

using process::windows::widen;

// Both the process environment (GetEnvironmentVariableW) and the C
// runtime's copy (getenv): _wputenv_s sets the two; an empty value removes
// the variable.
void set(const std::string& name, const std::optional<std::string>& value) {
  ::_wputenv_s(widen(name).c_str(), value ? widen(*value).c_str() : L"");
}

}  // namespace

ScopedEnv::ScopedEnv(std::string name, const std::optional<std::string>& value) : name_(std::move(name)) {
  previous_ = process::environment_variable(name_.c_str());
  set(name_, value);
}

ScopedEnv::~ScopedEnv() { set(name_, previous_); }

ScopedEnv path_with_first(const std::filesystem::path& dir) {
  return ScopedEnv("PATH", dir.string() + ";" + process::environment_variable("PATH").value_or(""));
}

}  // namespace norvane::testing
