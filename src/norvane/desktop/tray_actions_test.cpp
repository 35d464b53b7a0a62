/*
 * Exercises the tray actions against an in-process relay server and a temporary HOME: prefill
 * rules, the prompt, window and environment pairing paths, the quit order and the status poller.
 * Lifecycle events are captured in order through the controller's log sink, and the cancellation
 * line is read back from the log file under the temporary HOME. Asynchronous outcomes are awaited
 * with `eventually` rather than fixed sleeps.
 */
#include "norvane/desktop/tray_actions.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <mutex>
#include <thread>
#include <vector>

#include "devrelay/relay_server.h"
#include "norvane/controller/platform.h"
#include "support/scoped_env.h"

namespace norvane::desktop {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using controller::ConnectorController;
using controller::ConnectorState;
using testing::ScopedEnv;
using testing::TempDir;

constexpr std::string_view NBSP = "\u00A0";

// Polls every 10 ms until `limit`, then checks once more, so a condition that turns true at the
// deadline still counts.
bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds limit = 30s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (condition()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return condition();
}

// Lifecycle event names the controller logged, in order. Shared with the
// sink, so that a worker let go by `stop` may still log after the test.
struct Events {
  std::vector<std::string> names() const {
    std::lock_guard guard(mutex);
    return lines;
  }
  static controller::LogSink sink(const std::shared_ptr<Events>& events) {
    return [events](std::string_view line) {
      std::lock_guard guard(events->mutex);
      // Keeps the text after the last space; a line with no space gives npos, and npos + 1 wraps
      // to 0, which keeps the whole line.
      events->lines.emplace_back(line.substr(line.rfind(' ') + 1));
    };
  }
  mutable std::mutex mutex;
  std::vector<std::string> lines;
};

std::vector<std::string> file_lines(const fs::path& file) {
  std::ifstream in(file);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

TEST(PromptPrefill, OffersOnlyWhatLooksLikeACode) {
  const struct {
    std::optional<std::string> clipboard;
    std::string prefill;
  } cases[] = {
      {std::nullopt, ""},
      {"", ""},
      {"abcde-fghjk\n", "abcde-fghjk"},
      {std::string(NBSP) + "ABCDE-FGHJK " + std::string(NBSP), "ABCDE-FGHJK"},
      {"https://relay.example/connect/", ""},
      {"ABCDE-FGHJK and more", ""},
      {std::string(1 << 20, 'x'), ""},
  };
  // Only the two code-shaped cases prefill, trimmed of newline and non-breaking spaces with letter
  // case kept; a URL, a code with trailing words and a one-mebibyte string all give empty.
  for (const auto& c : cases) EXPECT_EQ(prompt_prefill(c.clipboard), c.prefill);
}

class TrayActionsTest : public ::testing::Test {
 protected:
  TempDir dir_;
  // HOME points at the temporary directory, so the log file that the cancel path writes is read
  // back from there; dir_ is declared first so that it exists before this runs.
  ScopedEnv home_{"HOME", dir_.path().string()};
  std::shared_ptr<Events> events_ = std::make_shared<Events>();
  devrelay::RelayServer relay_{devrelay::RelayServer::Options{}};
  // Declared after relay_ because it takes relay_'s base URL; members are destroyed in reverse
  // order, so the controller goes before the relay.
  ConnectorController controller_{relay_.base_url(), Events::sink(events_)};
};

TEST_F(TrayActionsTest, CancelledOrBlankPromptStartsNothing) {
  // A null answer, an answer of only white space including a non-breaking space, and a throwing
  // prompt must each behave as a cancellation.
  const std::vector<std::function<std::optional<std::string>()>> prompts{
      [] { return std::nullopt; },
      [] { return std::string(" \t\n") + std::string(NBSP); },
      []() -> std::optional<std::string> { throw std::runtime_error("no display"); },
  };
  for (const auto& prompt : prompts) EXPECT_EQ(pair_with_prompt(controller_, prompt), PairAttempt::NOTHING);
  EXPECT_EQ(controller_.status(), ConnectorState::IDLE);
  EXPECT_FALSE(controller_.is_running());
  std::vector<std::string> expected;
  // Each prompt adds exactly one open event and one cancelled event, and one log line is checked
  // below.
  for (std::size_t i = 0; i < prompts.size(); ++i) {
    expected.insert(expected.end(), {"pairing-dialog-open", "pairing-dialog-cancelled"});
  }
  EXPECT_EQ(events_->names(), expected);
  EXPECT_EQ(file_lines(dir_.path() / "ostrel_connector.log"),
            std::vector<std::string>(prompts.size(), std::string(PAIRING_CANCELLED_LINE)));
}

TEST_F(TrayActionsTest, PromptedCodeIsTrimmedAndPairs) {
  relay_.add_pairing_code("ABCDE-FGHJK", "session-1", "secret-1");
  // The non-breaking space and newline around the code are trimmed, and the relay request is then
  // checked to contain the bare quoted code.
  EXPECT_EQ(pair_with_prompt(controller_, [] { return std::string(NBSP) + " ABCDE-FGHJK\n"; }), PairAttempt::STARTED);
  ASSERT_TRUE(eventually([&] { return controller_.status() == ConnectorState::CONNECTED; }));
  ASSERT_EQ(relay_.pairing_requests().size(), 1U);
  EXPECT_NE(relay_.pairing_requests()[0].find("\"ABCDE-FGHJK\""), std::string::npos) << relay_.pairing_requests()[0];

  // While the worker runs, a second code changes nothing; the caller is told so.
  EXPECT_EQ(pair_with_prompt(controller_, [] { return std::string("ZZZZZ-ZZZZZ"); }), PairAttempt::ALREADY_RUNNING);
  EXPECT_EQ(controller_.status(), ConnectorState::CONNECTED);
  EXPECT_EQ(relay_.pairing_requests().size(), 1U);
  // The refused second attempt leaves no cancelled event after its open event.
  EXPECT_EQ(events_->names().back(), "pairing-dialog-open");
  controller_.stop();
  // No log file means the cancel line was never written on either attempt.
  EXPECT_FALSE(fs::exists(dir_.path() / "ostrel_connector.log"));
}

TEST_F(TrayActionsTest, WindowPairIgnoresABlankField) {
  EXPECT_EQ(pair_from_window(controller_, std::string(NBSP) + " \n"), PairAttempt::NOTHING);
  // A blank field emits no event at all, not even pairing-dialog-open.
  EXPECT_TRUE(events_->names().empty());
  EXPECT_EQ(controller_.status(), ConnectorState::IDLE);
  relay_.add_pairing_code("ABCDE-FGHJK", "session-3", "secret-3");
  EXPECT_EQ(pair_from_window(controller_, " ABCDE-FGHJK "), PairAttempt::STARTED);
  EXPECT_EQ(events_->names().front(), "pairing-dialog-open");
  EXPECT_TRUE(eventually([&] { return controller_.status() == ConnectorState::CONNECTED; }));
  controller_.stop();
}

TEST_F(TrayActionsTest, EnvironmentCodeStartsTheWorkerOnlyWhenNotBlank) {
  // Empty, whitespace and non-breaking-space values, and then an unset variable, all leave the
  // controller idle.
  for (const std::string& blank : {std::string(), std::string("  \n"), std::string(NBSP) + "\r\n"}) {
    ScopedEnv code("NORVANE_PAIRING_CODE", blank);
    start_from_environment(controller_);
    EXPECT_EQ(controller_.status(), ConnectorState::IDLE);
  }
  {
    ScopedEnv unset("NORVANE_PAIRING_CODE", std::nullopt);
    start_from_environment(controller_);
    EXPECT_EQ(controller_.status(), ConnectorState::IDLE);
  }
  relay_.add_pairing_code("23456-789AB", "session-2", "secret-2");
  ScopedEnv code("NORVANE_PAIRING_CODE", std::string(NBSP) + "\n23456-789AB \r\n");
  // The leading non-breaking space and newline and the trailing CRLF are all removed.
  EXPECT_EQ(pairing_code_from_environment(), "23456-789AB");
  start_from_environment(controller_);
  EXPECT_TRUE(eventually([&] { return controller_.status() == ConnectorState::CONNECTED; }));
  controller_.stop();
}

TEST_F(TrayActionsTest, QuitStopsInOrderEvenWhenTheWorkerOutlivesTheWait) {
  // A relay that never answers keeps the worker in its pairing request.
  devrelay::RelayServer silent{{.address = "127.0.0.1", .port = 0, .tls = {}, .auto_auth = true, .never_answer = true}};
  auto events = std::make_shared<Events>();
  ConnectorController stuck{silent.base_url(), Events::sink(events)};
  // With a relay that never answers, the worker stays inside its pairing request, so
  // controller.stop has to wait for it.
  stuck.start("ABCDE-FGHJK");
  ASSERT_TRUE(eventually([&] { return silent.accepted_connections() > 0; }));

  relay::StopFlag poll_stop;
  std::vector<std::string> order;
  quit_tray(stuck, poll_stop, [&] {
    // Records whether poll_stop was already set when the loop was told to stop, which checks the
    // order kept by quit_tray.
    order.push_back(poll_stop.is_set() ? "loop stopped after poll stop" : "loop stopped first");
  });
  EXPECT_EQ(order, std::vector<std::string>{"loop stopped after poll stop"});
  const auto names = events->names();
  ASSERT_GE(names.size(), 2U);
  // worker-stopped must come last, after app-shutdown, even though the worker was blocked.
  EXPECT_EQ(names.back(), "worker-stopped");
  EXPECT_NE(std::find(names.begin(), names.end(), "app-shutdown"), names.end());
  EXPECT_LT(std::find(names.begin(), names.end(), "app-shutdown") - names.begin(),
            static_cast<long>(names.size()) - 1);
  EXPECT_EQ(stuck.status(), ConnectorState::STOPPED);
}

TEST(StatusPoller, ReportsTheFirstLabelAndThenOnlyChanges) {
  std::mutex mutex;
  std::string label = "Status: not paired";
  std::vector<std::string> rebuilds;
  std::string thread_name;
  std::atomic<int> reads = 0;
  relay::StopFlag stop;
  {
    StatusPoller poller(
        [&] {
          ++reads;
          std::lock_guard guard(mutex);
          return label;
        },
        [&](const std::string& seen) {
          std::lock_guard guard(mutex);
          rebuilds.push_back(seen);
          thread_name = controller::current_thread_name();
          // Throwing on the second rebuild checks that the poller survives a failing handler and
          // still reports the third change.
          if (rebuilds.size() == 2) throw std::runtime_error("rebuild refused");
        },
        stop, 10ms);
    poller.start();
    const auto rebuilt = [&](std::size_t count) {
      return eventually([&] {
        std::lock_guard guard(mutex);
        return rebuilds.size() >= count;
      });
    };
    ASSERT_TRUE(rebuilt(1));
    const int seen_reads = reads;
    // More than five further reads of an unchanged label, with only one rebuild recorded, show
    // that a repeated label is not reported.
    ASSERT_TRUE(eventually([&] { return reads > seen_reads + 5; }));
    {
      std::lock_guard guard(mutex);
      EXPECT_EQ(rebuilds.size(), 1U);
      label = "Status: connected \u2713";
    }
    ASSERT_TRUE(rebuilt(2));
    {
      std::lock_guard guard(mutex);
      label = "Status: stopped";
    }
    ASSERT_TRUE(rebuilt(3));
    // Set before the poller leaves scope; its destructor then joins, so rebuilds and thread_name
    // are settled when they are checked below.
    stop.set();
  }
  EXPECT_EQ(rebuilds, (std::vector<std::string>{"Status: not paired", "Status: connected \u2713", "Status: stopped"}));
  // Linux keeps the first 15 bytes of a thread's name; Windows the whole name.
  const std::string full(POLL_THREAD_NAME);
  EXPECT_TRUE(thread_name == full || thread_name == full.substr(0, 15)) << thread_name;
}

}  // namespace
}  // namespace norvane::desktop
