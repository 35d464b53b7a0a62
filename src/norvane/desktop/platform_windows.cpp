/*
 * Windows side of the platform services. Appends and touches go through a handle opened for
 * appending, and programs and URLs are started through ShellExecuteW with their text widened. The
 * executable path comes from a retry loop with a growing buffer. The system name is fixed, and the
 * architecture comes from the native system information.
 */
#include "norvane/desktop/platform.h"

#include <string>

#include "norvane/process/windows_text.h"

#include <shellapi.h>

namespace norvane::desktop::platform {

using process::windows::UniqueHandle;
using process::windows::widen;

namespace {

// The file opened to append, created when missing, shared with readers (a
// viewer may hold the log open).
UniqueHandle open_to_append(const std::filesystem::path& file) {
  // OPEN_ALWAYS opens the file or creates it when missing; with FILE_APPEND_DATA alone, every
  // write lands at the end of the file.
  return UniqueHandle(::CreateFileW(file.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                    nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
}

}  // namespace

std::string_view line_break() { return "\r\n"; }

bool append_to_file(const std::filesystem::path& file, std::string_view bytes) {
  const UniqueHandle handle = open_to_append(file);
  if (!handle) return false;
  DWORD written = 0;
  // A partial write counts as failure, just as a failing WriteFile does.
  return ::WriteFile(handle.get(), bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr) &&
         written == bytes.size();
}

bool touch(const std::filesystem::path& file) {
  const UniqueHandle handle = open_to_append(file);
  if (!handle) return false;
  FILETIME now{};
  ::GetSystemTimeAsFileTime(&now);
  // Null creation and access times leave those unchanged; only the last-write time becomes now.
  return ::SetFileTime(handle.get(), nullptr, nullptr, &now) != 0;
}

std::string_view viewer() { return "notepad.exe"; }

bool start_detached(std::string_view program, std::string_view argument) {
  // ShellExecute finds the program the way the Run box does and does not wait.
  const auto result = reinterpret_cast<INT_PTR>(::ShellExecuteW(nullptr, L"open", widen(program).c_str(),
                                                                widen(argument).c_str(), nullptr, SW_SHOWNORMAL));
  // ShellExecuteW returns a value above 32 on success and an error code of 32 or less on failure.
  return result > 32;
}

bool open_url(std::string_view url) {
  // The URL itself is the file to open, so the shell's URL association picks the program; no
  // viewer is named.
  const auto result =
      reinterpret_cast<INT_PTR>(::ShellExecuteW(nullptr, L"open", widen(url).c_str(), nullptr, nullptr, SW_SHOWNORMAL));
  return result > 32;
}

std::filesystem::path executable_path() {
  std::wstring path(MAX_PATH, L'\0');
  for (;;) {
    // When the path does not fit, the result equals the buffer size, so only a size below it means
    // the whole path was read.
    const DWORD size = ::GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
    if (size == 0) return {};
    if (size < path.size()) {
      path.resize(size);
      return std::filesystem::path(path);
    }
    // For example, a 300-character path first returns 260 (MAX_PATH); the buffer grows to 520, and
    // the retry returns 300.
    path.resize(path.size() * 2);
  }
}

std::string system_name() { return "windows"; }

std::string machine_name() {
  SYSTEM_INFO info{};
  ::GetNativeSystemInfo(&info);
  // The native information describes the machine rather than the process, so a 32-bit build on a
  // 64-bit x86 machine still reports "x86_64".
  switch (info.wProcessorArchitecture) {
    case PROCESSOR_ARCHITECTURE_AMD64:
      return "x86_64";
    case PROCESSOR_ARCHITECTURE_ARM64:
      return "arm64";
    case PROCESSOR_ARCHITECTURE_INTEL:
      return "x86";
    default:
      return "unknown";
  }
}

}  // namespace norvane::desktop::platform
