/*
 * Windows forms of the platform helpers: thread names go through the thread description functions,
 * looked up in kernel32 at run time, and timestamps come from localtime_s and strftime. Where the
 * lookup fails, naming does nothing and reading returns empty.
 */
#include "norvane/controller/platform.h"

#include <cstddef>

#include "norvane/process/windows_text.h"

namespace norvane::controller {
namespace {

// SetThreadDescription and GetThreadDescription came with Windows 10 1607:
// looked up at run time, so that an older system only misses the names.
using SetDescription = HRESULT(WINAPI*)(HANDLE, PCWSTR);
using GetDescription = HRESULT(WINAPI*)(HANDLE, PWSTR*);

// Null when kernel32 is not loaded or lacks the export; the cast through void* turns the FARPROC
// into the typed pointer.
template <typename Function>
Function kernel_function(const char* name) {
  HMODULE kernel = ::GetModuleHandleW(L"kernel32.dll");
  return kernel == nullptr ? nullptr : reinterpret_cast<Function>(reinterpret_cast<void*>(::GetProcAddress(kernel, name)));
}

}  // namespace

void set_current_thread_name(std::string_view name) {
  if (const auto set = kernel_function<SetDescription>("SetThreadDescription")) {
    set(::GetCurrentThread(), process::windows::widen(name).c_str());
  }
}

std::string current_thread_name() {
  const auto get = kernel_function<GetDescription>("GetThreadDescription");
  PWSTR name = nullptr;
  if (get == nullptr || FAILED(get(::GetCurrentThread(), &name))) return {};
  std::string text = process::windows::narrow(name);
  ::LocalFree(name);
  return text;
}

std::string local_timestamp(std::time_t when) {
  std::tm local{};
  // localtime_s returns nonzero on failure; the zero text keeps the usual 19-character form.
  if (::localtime_s(&local, &when) != 0) return "0000-00-00 00:00:00";
  char text[32];
  const std::size_t size = std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local);
  return std::string(text, size);
}

}  // namespace norvane::controller
