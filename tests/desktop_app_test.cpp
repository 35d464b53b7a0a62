// The desktop application run as a real process on Qt's offscreen platform
// against the fake relay.
#include <signal.h>

#include <cstring>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "support/fake_relay.h"
#include "support/scoped_env.h"
#include "support/spawned.h"

namespace norvane::testing {
namespace {

TEST(DesktopApp, StopSignalTakesTheQuitPathAndEndsTheRunningCommand) {
  for (int number : {SIGTERM, SIGHUP}) {
    SCOPED_TRACE(strsignal(number));
    RelayServer relay({});
    relay.add_pairing_code("ABCDE-12345", "s1", "secret-1");
    TempDir home;
    ScopedEnv home_variable("HOME", home.path().string());
    ScopedEnv platform("QT_QPA_PLATFORM", "offscreen");
    ScopedEnv code("NORVANE_PAIRING_CODE", "ABCDE-12345");
    // Qt keeps some allocations to the end of the process on purpose.
    ScopedEnv leaks("ASAN_OPTIONS", "detect_leaks=0");
    Spawned app({std::string(NORVANE_BINARY_DIR) + "/apps/norvane-connector-desktop", "--relay", relay.base_url()});
    auto peer = accept_control(relay);
    ASSERT_NE(peer, nullptr);
    const auto pids = home.path() / "pids";
    peer->send_text(long_shell_command(pids).dump());
    ASSERT_EQ(wait_for_pids(pids, 2).size(), 2u);

    app.signal(number);
    EXPECT_EQ(peer->wait_closed(PATIENCE), 1001);
    EXPECT_EQ(app.wait_exit(), 0);
    EXPECT_TRUE(processes_end(wait_for_pids(pids, 2)));
    const std::string log = read_file(home.path() / "ostrel_connector.log");
    EXPECT_NE(log.find("app-shutdown"), std::string::npos) << log;
  }
}

}  // namespace
}  // namespace norvane::testing
