#include "norvane/desktop/single_instance.h"

#include <windows.h>

#include <string>
#include <system_error>

namespace norvane::desktop {
namespace {

// Every instance locks this one byte; it lies past any process id written to
// the file, so the id can be rewritten while the lock is held.
constexpr DWORD LOCKED_BYTE_OFFSET = 0x7FFFFFFF;

}  // namespace

bool SingleInstance::acquire() {
  std::error_code ignored;
  if (!path_.empty()) std::filesystem::create_directories(path_.parent_path(), ignored);
  HANDLE file = path_.empty() ? INVALID_HANDLE_VALUE
                              : ::CreateFileW(path_.c_str(), GENERIC_READ | GENERIC_WRITE,
                                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                              OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    acquired_ = true;
    return true;
  }
  OVERLAPPED at{};
  at.Offset = LOCKED_BYTE_OFFSET;
  if (!::LockFileEx(file, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &at)) {
    ::CloseHandle(file);
    return false;
  }
  handle_ = reinterpret_cast<std::intptr_t>(file);
  acquired_ = true;
  LARGE_INTEGER start{};
  if (::SetFilePointerEx(file, start, nullptr, FILE_BEGIN) && ::SetEndOfFile(file)) {
    const std::string pid = std::to_string(::GetCurrentProcessId());
    DWORD written = 0;
    ::WriteFile(file, pid.data(), static_cast<DWORD>(pid.size()), &written, nullptr);
    ::FlushFileBuffers(file);
  }
  return true;
}

void SingleInstance::release() noexcept {
  if (!handle_) return;
  // Closing the handle drops the byte lock.
  ::CloseHandle(reinterpret_cast<HANDLE>(*handle_));
  handle_.reset();
  acquired_ = false;
}

}  // namespace norvane::desktop
