/*
 * Tests for `run_application` and `RaiseRequests` that run the whole application entry with
 * scripted front ends, with HOME pointed at a temporary directory so that the default lock file,
 * the raise endpoint and the log all land there. Each test reads the log back through `summary`,
 * which reduces lifecycle lines to their event names, and compares the sequence of events. The
 * cases cover a normal launch holding the guard, a blocked second launch, a second launch raising
 * a running first one over the raise channel, the pending-request rule, a quit from the tray, a
 * throwing front end and a HOME that cannot be written.
 */
#include "norvane/desktop/application.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <sys/stat.h>

#include <fstream>
#include <future>
#include <regex>
#include <thread>
#include <sstream>
#include <vector>

#include "norvane/desktop/single_instance.h"
#include "norvane/desktop/tray_actions.h"
#include "support/scoped_env.h"

namespace norvane::desktop {
namespace {

namespace fs = std::filesystem;
using testing::ScopedEnv;
using testing::TempDir;
using testing::read_file;

// A file that cannot be opened gives an empty vector, since the first getline already fails; lines
// come back without their newline.
std::vector<std::string> read_lines(const fs::path& file) {
  std::ifstream in(file);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The event names of the lifecycle lines, other lines as they are.
std::vector<std::string> summary(const std::vector<std::string>& lines) {
  // `regex_match` needs the whole line to match, so a lifecycle line with anything after the event
  // name stays whole; capture group 1 is the lowercase, hyphenated event name.
  static const std::regex lifecycle(R"(\[lifecycle\] \d{4}-\d\d-\d\d \d\d:\d\d:\d\d ([a-z-]+))");
  std::vector<std::string> out;
  for (const auto& line : lines) {
    std::smatch match;
    out.push_back(std::regex_match(line, match, lifecycle) ? match[1].str() : line);
  }
  return out;
}

class ApplicationTest : public ::testing::Test {
 protected:
  // Each call rereads the file, so it can be used both while the front end runs and after
  // `run_application` returns.
  std::vector<std::string> log_summary() { return summary(read_lines(home_ / "ostrel_connector.log")); }

  TempDir dir_;
  fs::path home_ = dir_.path() / "home";
  // Members initialise in declaration order: `dir_` exists before `home_` is computed from it, and
  // HOME is set only after both.
  ScopedEnv home_env_{"HOME", home_.string()};
  // Nothing in these tests may reach a real relay.
  AppSettings settings_{.relay = "http://127.0.0.1:9", .lock_file = {}, .raise_endpoint = {}};
};

// Inside the front end, the lock holds this process's id and a second guard on the same file
// fails; after return, shutdown has appended "worker-stopped" and "app-shutdown" and the file can
// be taken again.
TEST_F(ApplicationTest, LaunchHoldsTheGuardWhileTheFrontEndRuns) {
  const fs::path lock = home_ / ".norvane" / "connector.lock";
  bool ran = false;
  FrontEnd front_end{.run =
                         [&](controller::ConnectorController& controller, const AppSettings& settings, RaiseRequests&) {
                           ran = true;
                           EXPECT_EQ(settings.relay, "http://127.0.0.1:9");
                           EXPECT_EQ(read_file(lock), std::to_string(::getpid()));
                           EXPECT_FALSE(SingleInstance(lock).acquire());
                           EXPECT_EQ(controller.status_label(), "Status: not paired");
                           EXPECT_EQ(log_summary(), (std::vector<std::string>{startup_line(), "app-start"}));
                         },
                     .show_already_running = {}};
  run_application(front_end, settings_);
  EXPECT_TRUE(ran);
  EXPECT_EQ(log_summary(), (std::vector<std::string>{startup_line(), "app-start", "worker-stopped", "app-shutdown"}));
  EXPECT_TRUE(SingleInstance(lock).acquire());
}

// The test's own guard on the default path holds the lock, so `run_application` takes the blocked
// path and must leave the file's content and the test's hold untouched.
TEST_F(ApplicationTest, SecondLaunchLogsTheBlockAndLeavesTheRunningInstanceAlone) {
  SingleInstance first;
  ASSERT_TRUE(first.acquire());
  const std::string first_content = read_file(first.path());
  std::vector<std::string> alerts;
  FrontEnd front_end{.run = [](controller::ConnectorController&, const AppSettings&, RaiseRequests&) { FAIL() << "front end ran"; },
                     .show_already_running = [&](std::string_view message) {
                       alerts.emplace_back(message);
                       // Throwing here checks that a failing alert is swallowed and does not
                       // escape `run_application`.
                       throw std::runtime_error("no alert possible");
                     }};
  EXPECT_NO_THROW(run_application(front_end, settings_));
  EXPECT_EQ(log_summary(), (std::vector<std::string>{
                               startup_line(), "app-start", "single-instance-blocked",
                               "[menubar] Norvane Connector is already running (check the menu bar / system tray)."}));
  EXPECT_EQ(alerts, (std::vector<std::string>{std::string(ALREADY_RUNNING_MESSAGE)}));
  EXPECT_EQ(read_file(first.path()), first_content);
  EXPECT_TRUE(first.acquired());
}

// The first instance runs on its own thread until its raise handler fires; the second launch on
// this thread is blocked and asks it forward through the endpoint.
TEST_F(ApplicationTest, SecondLaunchBringsTheRunningInstanceForward) {
  const fs::path endpoint = home_ / ".norvane" / "connector.sock";
  std::promise<void> front_end_running;
  std::promise<void> raised;
  std::future<void> raised_seen = raised.get_future();
  std::thread first([&] {
    run_application({.run =
                         [&](controller::ConnectorController&, const AppSettings&, RaiseRequests& raise) {
                           raise.set_handler([&] { raised.set_value(); });
                           front_end_running.set_value();
                           // Runs until the second launch has asked it forward (with a ceiling).
                           EXPECT_EQ(raised_seen.wait_for(std::chrono::seconds(30)), std::future_status::ready);
                           // Clearing the handler makes any later request pending instead of
                           // calling `set_value` on the promise a second time, which would throw.
                           raise.set_handler({});
                         },
                     .show_already_running = {}},
                    settings_);
  });
  // Waiting here ensures the first instance holds the guard and listens before the second launch
  // starts.
  front_end_running.get_future().wait();
  // The lock's directory and the endpoint in it are the user's alone.
  struct stat status {};
  ASSERT_EQ(::stat(endpoint.parent_path().c_str(), &status), 0);
  // The mask keeps the permission bits only; 0700 is read, write and search for the owner alone.
  EXPECT_EQ(status.st_mode & 0777, 0700U);
  ASSERT_EQ(::stat(endpoint.c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 0777, 0600U);

  run_application({.run = [](controller::ConnectorController&, const AppSettings&,
                             RaiseRequests&) { FAIL() << "the second front end ran"; },
                   .show_already_running = {}},
                  settings_);
  first.join();
  // The second launch logs what it always did, and nothing more.
  EXPECT_EQ(log_summary(), (std::vector<std::string>{
                               startup_line(), "app-start", startup_line(), "app-start", "single-instance-blocked",
                               "[menubar] Norvane Connector is already running (check the menu bar / system tray).",
                               "worker-stopped", "app-shutdown"}));
  // After the first instance's shutdown, no endpoint is left behind.
  EXPECT_FALSE(fs::exists(endpoint));
}

// Trace: `deliver` with no handler sets the pending flag; the handler is then called once at once
// (1); a later `deliver` calls it directly (2); after clearing, a `deliver` is only kept, so the
// count stays 2.
TEST(RaiseRequests, ARequestBeforeTheHandlerIsKeptForIt) {
  RaiseRequests requests;
  int handled = 0;
  requests.deliver();
  requests.set_handler([&] { ++handled; });
  EXPECT_EQ(handled, 1);
  requests.deliver();
  EXPECT_EQ(handled, 2);
  requests.set_handler({});
  requests.deliver();
  EXPECT_EQ(handled, 2);
}

// The tray's quit runs its own shutdown steps ("app-shutdown", then "worker-stopped");
// `run_application` then stops the controller again and emits "app-shutdown" once more, as the
// expected log shows.
TEST_F(ApplicationTest, QuitFromTheTrayThenMainsShutdownSteps) {
  relay::StopFlag poll_stop;
  bool loop_stopped = false;
  FrontEnd front_end{.run =
                         [&](controller::ConnectorController& controller, const AppSettings&, RaiseRequests&) {
                           controller.emit("menu-loop-started");
                           quit_tray(controller, poll_stop, [&] {
                             EXPECT_TRUE(poll_stop.is_set());
                             EXPECT_EQ(controller.status(), controller::ConnectorState::STOPPED);
                             loop_stopped = true;
                           });
                         },
                     .show_already_running = {}};
  run_application(front_end, settings_);
  EXPECT_TRUE(loop_stopped);
  EXPECT_EQ(log_summary(), (std::vector<std::string>{startup_line(), "app-start", "menu-loop-started", "app-shutdown",
                                                     "worker-stopped", "worker-stopped", "app-shutdown"}));
}

TEST_F(ApplicationTest, FailingFrontEndStillShutsDown) {
  FrontEnd front_end{.run = [](controller::ConnectorController& controller, const AppSettings&, RaiseRequests&) {
                       controller.start("ABCDE-FGHJK");
                       throw std::runtime_error("toolkit failed");
                     },
                     .show_already_running = {}};
  EXPECT_THROW(run_application(front_end, settings_), std::runtime_error);
  const auto lines = log_summary();
  // At least the start-up line, "app-start", "worker-stopped" and "app-shutdown".
  ASSERT_GE(lines.size(), 4U);
  EXPECT_EQ(lines[lines.size() - 2], "worker-stopped");
  EXPECT_EQ(lines.back(), "app-shutdown");
  EXPECT_TRUE(SingleInstance().acquire());
  // The raw lines, not the summary, so the pairing code is sought in every line in full.
  for (const auto& line : read_lines(home_ / "ostrel_connector.log")) {
    EXPECT_EQ(line.find("ABCDE-FGHJK"), std::string::npos) << line;
  }
}

TEST_F(ApplicationTest, RunsWithoutAWritableHome) {
  // A regular file where a directory should be makes every directory under the new HOME impossible
  // to create.
  std::ofstream(dir_.path() / "file") << "x";
  ScopedEnv home("HOME", (dir_.path() / "file" / "home").string());
  bool ran = false;
  run_application({.run = [&](controller::ConnectorController&, const AppSettings&, RaiseRequests&) { ran = true; },
                   .show_already_running = {}},
                  settings_);
  EXPECT_TRUE(ran);
}

}  // namespace
}  // namespace norvane::desktop
