#include "norvane/controller/controller.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "devrelay/relay_server.h"
#include "norvane/controller/platform.h"

namespace norvane::controller {
namespace {

using namespace std::chrono_literals;

// A log sink's far end: keeps the lines from any thread, and can hold the
// thread that logs a chosen event until the test lets it go.
class Log {
 public:
  static LogSink sink(const std::shared_ptr<Log>& log) {
    return [log](std::string_view line) { log->append(line); };
  }

  void hold_at(std::string event) {
    std::lock_guard guard(mutex_);
    held_event_ = std::move(event);
  }
  void release() {
    {
      std::lock_guard guard(mutex_);
      held_event_.clear();
    }
    changed_.notify_all();
  }
  /// Waits until a thread is held; false after a generous ceiling.
  bool wait_held() {
    std::unique_lock guard(mutex_);
    return changed_.wait_for(guard, 30s, [this] { return holding_; });
  }
  std::vector<std::string> lines() const {
    std::lock_guard guard(mutex_);
    return lines_;
  }
  /// The event names of the lines, in order.
  std::vector<std::string> events() const {
    std::vector<std::string> names;
    for (const auto& line : lines()) names.push_back(line.substr(line.rfind(' ') + 1));
    return names;
  }
  /// The name of the thread that logged "worker-started".
  std::string worker_thread_name() const {
    std::lock_guard guard(mutex_);
    return worker_thread_name_;
  }

 private:
  void append(std::string_view line) {
    std::unique_lock guard(mutex_);
    lines_.emplace_back(line);
    if (line.ends_with(" worker-started")) worker_thread_name_ = current_thread_name();
    if (!held_event_.empty() && line.ends_with(" " + held_event_)) {
      holding_ = true;
      changed_.notify_all();
      changed_.wait(guard, [this] { return held_event_.empty(); });
      holding_ = false;
    }
  }

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> lines_;
  std::string held_event_;
  bool holding_ = false;
  std::string worker_thread_name_;
};

// Waits for `ready` with a generous ceiling; a hang shows up as a failure.
template <typename Ready>
bool eventually(Ready ready) {
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (!ready()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

const std::regex LIFECYCLE_LINE(R"(^\[lifecycle\] \d{4}-\d\d-\d\d \d\d:\d\d:\d\d [a-z]+(-[a-z]+)*$)");

class ControllerTest : public ::testing::Test {
 protected:
  std::shared_ptr<Log> log_ = std::make_shared<Log>();
  ConnectorController controller_{DEFAULT_RELAY, Log::sink(log_)};
};

TEST(ConnectorStateTest, NamesAndLabelsPerState) {
  struct Case {
    ConnectorState state;
    std::string_view name;
    std::string_view label;  // non-ASCII characters spelled as their UTF-8 bytes
  };
  const Case cases[] = {
      {ConnectorState::IDLE, "idle", "Status: not paired"},
      {ConnectorState::WAITING, "waiting", "Status: waiting to pair"},
      {ConnectorState::PAIRING, "pairing", "Status: pairing\xE2\x80\xA6"},
      {ConnectorState::CONNECTED, "connected", "Status: connected \xE2\x9C\x93"},
      {ConnectorState::RECONNECTING, "reconnecting", "Status: reconnecting\xE2\x80\xA6"},
      {ConnectorState::DISCONNECTED, "disconnected", "Status: disconnected"},
      {ConnectorState::STOPPED, "stopped", "Status: stopped"},
      {ConnectorState::ERROR, "error", "Status: error \xE2\x80\x94 re-pair"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(to_string(c.state), c.name);
    EXPECT_EQ(state_label(c.state), c.label) << c.name;
  }
  EXPECT_EQ(state_label(static_cast<ConnectorState>(99)), "Status: not paired");
}

TEST_F(ControllerTest, NewControllerIsIdleAndNotRunning) {
  EXPECT_EQ(controller_.status(), ConnectorState::IDLE);
  EXPECT_EQ(controller_.status_label(), "Status: not paired");
  EXPECT_FALSE(controller_.is_running());
  EXPECT_TRUE(log_->lines().empty());
}

TEST_F(ControllerTest, EmitDropsNamesOutsideTheSet) {
  for (std::string_view name : {"tunnel-open-start", "", "WEBSOCKET-CONNECTED", "websocket-connected ",
                                "ABCDE-FGHIJ", "websocket-connected\n[lifecycle] x"}) {
    controller_.emit(name);
  }
  EXPECT_TRUE(log_->lines().empty());
  EXPECT_EQ(controller_.status(), ConnectorState::IDLE);
}

TEST_F(ControllerTest, EachEventLogsOneLineAndSetsItsState) {
  // From IDLE, an event without a state of its own leaves IDLE.
  const std::pair<std::string_view, ConnectorState> cases[] = {
      {"app-start", ConnectorState::IDLE},
      {"pairing-request-complete", ConnectorState::IDLE},
      {"ssh-command-start", ConnectorState::IDLE},
      {"worker-stopped", ConnectorState::IDLE},
      {"pairing-request-start", ConnectorState::PAIRING},
      {"websocket-thread-start", ConnectorState::RECONNECTING},
      {"websocket-connected", ConnectorState::CONNECTED},
      {"websocket-disconnected", ConnectorState::RECONNECTING},
      {"worker-error", ConnectorState::ERROR},
  };
  for (const auto& [event, state] : cases) {
    auto log = std::make_shared<Log>();
    ConnectorController controller(DEFAULT_RELAY, Log::sink(log));
    controller.emit(event);
    const auto lines = log->lines();
    ASSERT_EQ(lines.size(), 1U) << event;
    EXPECT_TRUE(std::regex_match(lines[0], LIFECYCLE_LINE)) << lines[0];
    EXPECT_TRUE(lines[0].ends_with(std::string(" ") + std::string(event))) << lines[0];
    EXPECT_EQ(controller.status(), state) << event;
  }
  EXPECT_EQ(LIFECYCLE_EVENTS.size(), 16U);
  for (auto event : LIFECYCLE_EVENTS) EXPECT_TRUE(is_lifecycle_event(event)) << event;
}

TEST_F(ControllerTest, ConnectedLineHasTheLocalTimestampForm) {
  controller_.emit("websocket-connected");
  const auto lines = log_->lines();
  ASSERT_EQ(lines.size(), 1U);
  EXPECT_TRUE(std::regex_match(
      lines[0], std::regex(R"(^\[lifecycle\] \d{4}-\d\d-\d\d \d\d:\d\d:\d\d websocket-connected$)")))
      << lines[0];
  EXPECT_EQ(controller_.status_label(), "Status: connected \xE2\x9C\x93");
}

TEST_F(ControllerTest, StartWithoutCodeWaitsThenEndsDisconnected) {
  log_->hold_at("worker-started");
  ASSERT_TRUE(controller_.start(""));
  ASSERT_TRUE(log_->wait_held());
  EXPECT_EQ(controller_.status(), ConnectorState::WAITING);
  EXPECT_TRUE(controller_.is_running());

  // A second start while the worker lives changes nothing.
  EXPECT_FALSE(controller_.start("ABCDE-FGHIJ"));
  EXPECT_EQ(controller_.status(), ConnectorState::WAITING);

  log_->release();
  ASSERT_TRUE(eventually([&] { return !controller_.is_running(); }));
  EXPECT_EQ(controller_.status(), ConnectorState::DISCONNECTED);
  EXPECT_EQ(controller_.status_label(), "Status: disconnected");
  EXPECT_EQ(log_->events(), std::vector<std::string>{"worker-started"});
  // The worker thread carries the worker's name, or as much of it as the system keeps.
  const auto name = log_->worker_thread_name();
  EXPECT_FALSE(name.empty());
  EXPECT_TRUE(std::string_view(WORKER_THREAD_NAME).starts_with(name)) << name;
}

TEST_F(ControllerTest, StartAfterStopClearsTheStopFlag) {
  controller_.stop();
  ASSERT_TRUE(controller_.start(""));
  ASSERT_TRUE(eventually([&] { return !controller_.is_running(); }));
  // With the flag still set, the worker's last step would have left WAITING.
  EXPECT_EQ(controller_.status(), ConnectorState::DISCONNECTED);
  ASSERT_TRUE(controller_.start(""));  // after the worker ended by itself
  ASSERT_TRUE(eventually([&] { return !controller_.is_running(); }));
  EXPECT_EQ(log_->events(), (std::vector<std::string>{"worker-stopped", "worker-started", "worker-started"}));
}

TEST_F(ControllerTest, StopWithoutWorkerSetsStoppedEveryTime) {
  controller_.stop();
  EXPECT_EQ(controller_.status(), ConnectorState::STOPPED);
  EXPECT_EQ(controller_.status_label(), "Status: stopped");
  controller_.stop();
  EXPECT_EQ(controller_.status(), ConnectorState::STOPPED);
  EXPECT_EQ(log_->events(), (std::vector<std::string>{"worker-stopped", "worker-stopped"}));
}

TEST_F(ControllerTest, StopKeepsErrorAndStartClearsIt) {
  controller_.emit("worker-error");
  controller_.stop();
  EXPECT_EQ(controller_.status(), ConnectorState::ERROR);
  EXPECT_EQ(controller_.status_label(), "Status: error \xE2\x80\x94 re-pair");
  EXPECT_EQ(log_->events(), (std::vector<std::string>{"worker-error", "worker-stopped"}));

  ASSERT_TRUE(controller_.start(""));
  ASSERT_TRUE(eventually([&] { return !controller_.is_running(); }));
  EXPECT_EQ(controller_.status(), ConnectorState::DISCONNECTED);
}

TEST_F(ControllerTest, WorkerLetGoByStopBlocksStartUntilItEnds) {
  log_->hold_at("worker-started");
  ASSERT_TRUE(controller_.start(""));
  ASSERT_TRUE(log_->wait_held());

  controller_.stop(0s);  // the held worker cannot end in time: it is let go
  EXPECT_EQ(controller_.status(), ConnectorState::STOPPED);
  EXPECT_FALSE(controller_.is_running());
  EXPECT_FALSE(controller_.start(""));  // one worker at most, even a let-go one

  log_->release();
  // Once the let-go worker has ended, a start succeeds; its last step saw the
  // stop flag set and left STOPPED alone.
  ASSERT_TRUE(eventually([&] { return controller_.start(""); }));
  ASSERT_TRUE(eventually([&] { return !controller_.is_running(); }));
  EXPECT_EQ(controller_.status(), ConnectorState::DISCONNECTED);
  EXPECT_EQ(log_->events(),
            (std::vector<std::string>{"worker-started", "worker-stopped", "worker-started"}));
}

TEST(ControllerLifetimeTest, WorkerLetGoOutlivesItsController) {
  auto log = std::make_shared<Log>();
  std::weak_ptr<Log> watch = log;
  log->hold_at("worker-started");
  {
    ConnectorController controller(DEFAULT_RELAY, Log::sink(log));
    ASSERT_TRUE(controller.start(""));
    ASSERT_TRUE(log->wait_held());
    controller.stop(0s);
  }
  log->release();
  log.reset();
  // The worker finishes its session and its last step after the controller is
  // gone, then drops the shared state and with it the sink.
  ASSERT_TRUE(eventually([&] { return watch.expired(); }));
}

// The controller running the real session runner against a relay on loopback.
class ControllerSessionTest : public ::testing::Test {
 protected:
  static constexpr const char* CODE = "KQ7PX-M2D9R";
  static constexpr const char* SECRET = "secret-b81f0c";

  void SetUp() override { relay_.add_pairing_code(CODE, "session-1", SECRET); }

  /// Starts with the valid code and waits until the control socket is authenticated.
  std::shared_ptr<devrelay::Peer> start_connected() {
    EXPECT_TRUE(controller_.start(CODE));
    auto peer = relay_.next_control(30s);
    EXPECT_TRUE(peer);
    EXPECT_TRUE(eventually([&] { return controller_.status() == ConnectorState::CONNECTED; }));
    return peer;
  }

  /// Every line is a lifecycle line and none carries what passed through the worker.
  void expect_clean_log() {
    for (const auto& line : log_->lines()) {
      EXPECT_TRUE(std::regex_match(line, LIFECYCLE_LINE)) << line;
      for (std::string_view secret : {std::string_view(CODE), std::string_view(SECRET), std::string_view("PAYLOAD-MARK")}) {
        EXPECT_EQ(line.find(secret), std::string::npos) << line;
      }
    }
  }

  devrelay::RelayServer relay_{devrelay::RelayServer::Options{}};
  std::shared_ptr<Log> log_ = std::make_shared<Log>();
  ConnectorController controller_{relay_.base_url(), Log::sink(log_)};
};

TEST_F(ControllerSessionTest, TypicalSessionLogsOnlyLifecycleLines) {
  auto peer = start_connected();
  ASSERT_TRUE(peer);
  EXPECT_EQ(controller_.status_label(), "Status: connected \xE2\x9C\x93");
  EXPECT_EQ(log_->events(), (std::vector<std::string>{"worker-started", "pairing-request-start",
                                                     "pairing-request-complete", "websocket-thread-start",
                                                     "websocket-connected"}));
  ASSERT_EQ(relay_.pairing_requests().size(), 1U);
  EXPECT_NE(relay_.pairing_requests()[0].find(CODE), std::string::npos);

  // A payload passes through the worker and is answered.
  peer->send_text(R"({"command_id": "c1", "command_type": "no-such-kind", "payload": {"note": "PAYLOAD-MARK"}})");
  const auto reply = peer->receive(30s);
  ASSERT_TRUE(reply);
  EXPECT_NE(reply->data.find("Unsupported command_type"), std::string::npos) << reply->data;

  // The relay ends the socket: the runner pauses before connecting again.
  peer->close(1000);
  ASSERT_TRUE(eventually([&] { return controller_.status() == ConnectorState::RECONNECTING; }));
  EXPECT_EQ(controller_.status_label(), "Status: reconnecting\xE2\x80\xA6");
  controller_.stop();
  EXPECT_EQ(controller_.status(), ConnectorState::STOPPED);
  const auto events = log_->events();
  ASSERT_GE(events.size(), 7U);
  EXPECT_EQ(events[5], "websocket-disconnected");
  EXPECT_EQ(events.back(), "worker-stopped");
  expect_clean_log();
}

TEST_F(ControllerSessionTest, StopDuringSessionClosesTheSocketAsGoingAway) {
  auto peer = start_connected();
  ASSERT_TRUE(peer);
  controller_.stop();
  EXPECT_EQ(controller_.status(), ConnectorState::STOPPED);
  EXPECT_FALSE(controller_.is_running());
  const auto code = peer->wait_closed(30s);
  ASSERT_TRUE(code);
  EXPECT_TRUE(*code == 1001 || *code == 1000) << *code;
  const auto events = log_->events();
  ASSERT_GE(events.size(), 2U);
  EXPECT_EQ(events[events.size() - 2], "websocket-disconnected");
  EXPECT_EQ(events.back(), "worker-stopped");
  expect_clean_log();
}

TEST_F(ControllerSessionTest, EventsOfAWorkerLetGoLeaveTheStateStopped) {
  auto peer = start_connected();
  ASSERT_TRUE(peer);
  // The worker's teardown is held in its last event until stop has let it go.
  log_->hold_at("websocket-disconnected");
  controller_.stop(500ms);
  ASSERT_TRUE(log_->wait_held());
  EXPECT_EQ(controller_.status(), ConnectorState::STOPPED);
  log_->release();  // the event goes on to its state change at once, and the worker ends
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(controller_.status(), ConnectorState::STOPPED);
  // A controller's own events still count.
  controller_.emit("websocket-connected");
  EXPECT_EQ(controller_.status(), ConnectorState::CONNECTED);
}

TEST_F(ControllerSessionTest, RefusedPairingCodeEndsDisconnected) {
  ASSERT_TRUE(controller_.start("ZZZZZ-00000"));
  ASSERT_TRUE(eventually([&] { return !controller_.is_running(); }));
  EXPECT_EQ(controller_.status(), ConnectorState::DISCONNECTED);
  EXPECT_EQ(log_->events(),
            (std::vector<std::string>{"worker-started", "pairing-request-start", "pairing-request-complete"}));
}

TEST_F(ControllerSessionTest, FailureEscapingTheRunnerBecomesOneWorkerError) {
  // A pairing answer that is JSON but not an object makes the runner raise.
  relay_.set_pairing_handler([](const std::string&) { return devrelay::PairingAnswer{200, "[1, 2]"}; });
  ASSERT_TRUE(controller_.start(CODE));
  ASSERT_TRUE(eventually([&] { return !controller_.is_running(); }));
  EXPECT_EQ(controller_.status(), ConnectorState::ERROR);
  EXPECT_EQ(log_->events(), (std::vector<std::string>{"worker-started", "pairing-request-start",
                                                     "pairing-request-complete", "worker-error"}));
  controller_.stop();
  EXPECT_EQ(controller_.status(), ConnectorState::ERROR);
  expect_clean_log();
}

}  // namespace
}  // namespace norvane::controller
