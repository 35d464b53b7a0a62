/*
 * Exercises the raise channel from end to end on POSIX. It covers how the endpoint is derived,
 * requests answered only while a listener lives, refusal of directories that others may write to
 * and of paths too long for a socket. When run as root with setpriv, it also covers refusal of a
 * peer that runs as another user. Each test works in its own temporary directory.
 */
#include "norvane/desktop/raise_channel.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <fstream>

#include "norvane/process/runner.h"
#include "support/scoped_env.h"

namespace norvane::desktop {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::TempDir;

// Only the permission bits, including setuid, setgid and sticky, so that a socket's mode compares
// as 0600.
mode_t mode_of(const fs::path& path) {
  struct stat status {};
  EXPECT_EQ(::lstat(path.c_str(), &status), 0) << path;
  return status.st_mode & 07777;
}

TEST(RaiseChannel, EndpointLiesBesideTheLockFile) {
  EXPECT_EQ(raise_endpoint_beside("/home/u/.norvane/connector.lock"), fs::path("/home/u/.norvane/connector.sock"));
  EXPECT_EQ(raise_endpoint_beside(""), fs::path());
}

TEST(RaiseChannel, RequestReachesTheListenerUntilItEnds) {
  TempDir dir;
  const fs::path endpoint = dir.path() / "connector.sock";
  // Nothing listens yet; a stale file where the socket goes is no listener.
  EXPECT_FALSE(request_raise(endpoint));
  // A regular file at the socket path cannot be connected to, so the request fails; start must
  // unlink it before binding.
  std::ofstream(endpoint) << "stale";
  EXPECT_FALSE(request_raise(endpoint));

  std::atomic<int> raised{0};
  {
    RaiseListener listener(endpoint, [&] { ++raised; });
    ASSERT_TRUE(listener.start());
    // start narrows the socket to owner read and write.
    EXPECT_EQ(mode_of(endpoint), 0600U);
    // request_raise returns true only after the acknowledgement, which the listener sends after
    // the handler returns, so the count is already raised.
    EXPECT_TRUE(request_raise(endpoint));
    EXPECT_TRUE(request_raise(endpoint));
    // Acknowledged only once handed on.
    EXPECT_EQ(raised.load(), 2);
  }
  // Leaving the block runs the destructor, which stops the listening thread and unlinks the
  // socket.
  EXPECT_FALSE(fs::exists(endpoint));
  // With the socket gone, connecting fails and the handler count stays at 2.
  EXPECT_FALSE(request_raise(endpoint));
  EXPECT_EQ(raised.load(), 2);
}

TEST(RaiseChannel, RefusesAnEndpointThatOthersCouldReplace) {
  TempDir dir;
  const struct {
    const char* name;
    fs::perms perms;
    bool listens;
  } cases[] = {
      {"private", fs::perms::owner_all, true},
      {"readable by all", fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                              fs::perms::others_read | fs::perms::others_exec, true},
      {"group-writable", fs::perms::owner_all | fs::perms::group_all, false},
      {"world-writable", fs::perms::all, false},
  };
  // Read and search bits for the group and others are allowed; any group or other write bit makes
  // start refuse.
  for (const auto& c : cases) {
    const fs::path directory = dir.path() / c.name;
    fs::create_directory(directory);
    fs::permissions(directory, c.perms);
    RaiseListener listener(directory / "connector.sock", [] {});
    EXPECT_EQ(listener.start(), c.listens) << c.name;
    // A refused start returns before the socket is created, so no file appears in that directory.
    EXPECT_EQ(fs::exists(directory / "connector.sock"), c.listens) << c.name;
  }
  // A path longer than a socket address holds.
  const fs::path deep = dir.path() / std::string(120, 'd');
  // A directory name of 120 'd' characters makes the socket path too long for sun_path, so both
  // start and request_raise fail at the address check.
  fs::create_directory(deep);
  EXPECT_FALSE(RaiseListener(deep / "connector.sock", [] {}).start());
  EXPECT_FALSE(request_raise(deep / "connector.sock"));
}

TEST(RaiseChannel, AnotherUsersProcessIsNotHeard) {
  // Acting as nobody needs root and setpriv, so the test is skipped otherwise.
  if (::geteuid() != 0 || !fs::exists("/usr/bin/setpriv")) GTEST_SKIP() << "needs root and setpriv to act as nobody";
  TempDir dir;
  // Reachable by anyone, as if the file modes had failed: the peer check alone must refuse.
  fs::permissions(dir.path(), fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
  const fs::path endpoint = dir.path() / "connector.sock";
  std::atomic<int> raised{0};
  RaiseListener listener(endpoint, [&] { ++raised; });
  ASSERT_TRUE(listener.start());
  // Making the socket writable by everyone leaves the peer-user check as the only thing that can
  // refuse nobody.
  fs::permissions(endpoint, fs::perms::all);

  const auto as = [&](const std::string& account) {
    std::vector<std::string> argv;
    // For nobody, setpriv switches the user and group and clears supplementary groups; root runs
    // the command directly.
    if (account != "root") argv = {"/usr/bin/setpriv", "--reuid=" + account, "--regid=nogroup", "--clear-groups"};
    // socat sends "raise\n" and prints whatever the listener answers, giving it up to 3 seconds
    // after the input ends.
    for (const char* word : {"sh", "-c", "printf 'raise\\n' | socat -t 3 - UNIX-CONNECT:\"$0\""}) argv.emplace_back(word);
    argv.push_back(endpoint.string());
    return process::detail::run(argv, 30s).stdout_text;
  };
  // The listener closes another user's connection without replying, so socat prints nothing and
  // the handler never runs.
  EXPECT_EQ(as("nobody"), "");
  EXPECT_EQ(raised.load(), 0);
  // Root is the listener's own user here, so the same request is acknowledged and handled once.
  EXPECT_EQ(as("root"), "ok\n");
  EXPECT_EQ(raised.load(), 1);
}

}  // namespace
}  // namespace norvane::desktop
