#include "norvane/desktop/raise_channel.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <atomic>

#include "support/scoped_env.h"

namespace norvane::desktop {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// Wine does not refuse a second "first instance" of a named pipe, which
// Windows does.
bool running_under_wine() {
  return ::GetProcAddress(::GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr;
}

TEST(RaiseChannelWindows, RequestReachesTheOneListenerUntilItEnds) {
  TempDir dir;
  const fs::path endpoint = dir.path() / "connector.sock";
  EXPECT_FALSE(request_raise(endpoint));

  std::atomic<int> raised{0};
  {
    RaiseListener listener(endpoint, [&] { ++raised; });
    ASSERT_TRUE(listener.start());
    // Only one listener per endpoint: a second could stand in for the first.
    if (!running_under_wine()) {
      RaiseListener impostor(endpoint, [] {});
      EXPECT_FALSE(impostor.start());
    }
    EXPECT_TRUE(request_raise(endpoint));
    EXPECT_TRUE(request_raise(endpoint));
    // Acknowledged only once handed on.
    EXPECT_EQ(raised.load(), 2);
  }
  EXPECT_FALSE(request_raise(endpoint));
  EXPECT_EQ(raised.load(), 2);
}

}  // namespace
}  // namespace norvane::desktop
