/*
 * Tests the Windows byte lock. Two guards in one process exclude each other until the first
 * releases, and a lock held by a separate helper process refuses acquire until that process is
 * terminated. LockHolder starts the helper with stdout and stderr on an anonymous pipe and waits
 * for its "locked" line before returning, so the refusal is checked against a lock already taken.
 */
#include "norvane/desktop/single_instance.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <fstream>
#include <sstream>
#include <string>

#include "support/scoped_env.h"

namespace norvane::desktop {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::read_file;

// The helper program holding the lock of `file` until it is ended.
class LockHolder {
 public:
  explicit LockHolder(const fs::path& file) {
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    HANDLE read_end = nullptr;
    HANDLE write_end = nullptr;
    // The pipe is created inheritable so the helper receives the write end; the read end is then
    // made non-inheritable so only the parent holds it.
    EXPECT_TRUE(::CreatePipe(&read_end, &write_end, &inherit, 0));
    ::SetHandleInformation(read_end, HANDLE_FLAG_INHERIT, 0);
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdOutput = write_end;
    startup.hStdError = write_end;
    std::wstring line = L"\"" + fs::path(RUNNER_HELPER).native() + L"\" lock \"" + file.native() + L"\" sleep 60000";
    EXPECT_TRUE(::CreateProcessW(nullptr, line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup, &process_));
    ::CloseHandle(write_end);
    // "locked" once it holds the lock.
    char buffer[16] = {};
    // The parent's write end is closed before this read, so the read ends if the helper exits
    // without writing.
    DWORD got = 0;
    EXPECT_TRUE(::ReadFile(read_end, buffer, sizeof buffer - 1, &got, nullptr));
    EXPECT_EQ(std::string(buffer, got), "locked\n");
    ::CloseHandle(read_end);
  }
  ~LockHolder() { end(); }
  LockHolder(const LockHolder&) = delete;
  LockHolder& operator=(const LockHolder&) = delete;

  // Ends the process without any release of its own.
  void end() {
    // A null process handle means the helper has already been ended, so the destructor after an
    // explicit end does nothing.
    if (process_.hProcess == nullptr) return;
    ::TerminateProcess(process_.hProcess, 1);
    ::WaitForSingleObject(process_.hProcess, INFINITE);
    ::CloseHandle(process_.hProcess);
    ::CloseHandle(process_.hThread);
    process_ = {};
  }

 private:
  PROCESS_INFORMATION process_{};
};

TEST(SingleInstanceWindows, TheByteLockRefusesASecondHolderUntilReleasedOrItsProcessEnds) {
  TempDir dir;
  const fs::path file = dir.path() / "connector.lock";
  SingleInstance first(file);
  SingleInstance second(file);
  ASSERT_TRUE(first.acquire());
  EXPECT_EQ(read_file(file), std::to_string(::GetCurrentProcessId()));
  EXPECT_FALSE(second.acquire());
  first.release();
  ASSERT_TRUE(second.acquire());
  second.release();

  LockHolder other(file);
  // Both guards have released by now, so the helper's byte lock is the only one held.
  EXPECT_FALSE(first.acquire());
  other.end();
  EXPECT_TRUE(first.acquire());
  EXPECT_EQ(read_file(file), std::to_string(::GetCurrentProcessId()));
}

}  // namespace
}  // namespace norvane::desktop
