/*
 * Tests NorvaneConnectorApp over a RecordingMenuBar, a real ConnectorController and a loopback
 * RelayServer. Each test builds the app, then drives it by firing the timer by hand, choosing menu
 * entries, typing into the recorded window or emitting controller events. It then checks the
 * recorded menu, window, prompts, notifications and journal names. The window and status entry
 * only follow a controller change after a fire_timer call. Worker effects are asynchronous, so
 * tests wait for them with eventually.
 */
#include "norvane/desktop/menubar_app.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "devrelay/relay_server.h"
#include "norvane/desktop/app.h"
#include "norvane/desktop/pairing_outcome.h"
#include "norvane/desktop/window_view.h"
#include "support/recording_menubar.h"
#include "support/scoped_env.h"

namespace norvane::desktop {
namespace {

using namespace std::chrono_literals;
using controller::ConnectorController;
using controller::ConnectorState;
using testing::Journal;
using testing::RecordingMenuBar;
using testing::RecordingWindow;
using testing::ScopedEnv;

// The one code SetUp registers with the relay; TearDown scans the journal for its first group.
constexpr const char* CODE = "KQ7PX-M2D9R";
// Headlines shown by the first control of the window's content view in the connecting and
// onboarding views.
constexpr const char* CONNECTING_HEADLINE = "Connecting\xE2\x80\xA6";
constexpr const char* ONBOARDING_HEADLINE = "Status: Not paired";

// Calls ready at least once, then every 5 ms; it returns false only when the 30 s deadline has
// passed and ready is still false. The predicate may act as well as test: the last test fires the
// timer on each poll.
template <typename Ready>
bool eventually(Ready ready) {
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (!ready()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// The application over the recording platform and a real controller, whose
// worker pairs with a relay on loopback.
class MenuBarAppTest : public ::testing::Test {
 protected:
  // Registering the code with a session and secret lets start(CODE) reach CONNECTED against the
  // loopback relay.
  void SetUp() override { relay_.add_pairing_code(CODE, "session-1", "secret-b81f0c"); }
  void TearDown() override {
    controller_.stop();
    // Nothing the user typed, pasted or had in the environment reaches the log.
    for (const auto& line : journal_.entries()) EXPECT_EQ(line.find("KQ7PX"), std::string::npos) << line;
  }

  // The app is built only here, so each test can set up the platform and environment first;
  // window_ is taken from the platform after construction because the constructor creates the
  // window.
  NorvaneConnectorApp& launch() {
    app_.emplace(controller_, platform_);
    window_ = platform_.window;
    return *app_;
  }
  /// Puts the controller's state where a worker's event would.
  void reach(std::string_view event) { controller_.emit(event); }
  // Reads the first control added to the content view; at() throws std::out_of_range if the view
  // is empty.
  std::string headline() { return window_->controls.at(window_->content_view.at(0)).text; }
  /// The events and platform calls from `from` on.
  std::vector<std::string> names_since(std::size_t from) {
    auto names = journal_.names();
    // Clamping from to the current size turns an index past the end into an empty result instead
    // of an invalid iterator.
    return {names.begin() + static_cast<std::ptrdiff_t>(std::min(from, names.size())), names.end()};
  }
  // Starts pairing with CODE, waits up to 30 s for the relay's next control connection, then polls
  // until the controller reports CONNECTED.
  void start_connected() {
    ASSERT_TRUE(controller_.start(CODE));
    ASSERT_TRUE(relay_.next_control(30s));
    ASSERT_TRUE(eventually([&] { return controller_.status() == ConnectorState::CONNECTED; }));
  }

  // Clears the variable for every test so an ambient code cannot start pairing at launch; tests
  // that need one set it in a nested ScopedEnv.
  ScopedEnv no_env_code_{"NORVANE_PAIRING_CODE", std::nullopt};
  devrelay::RelayServer relay_{devrelay::RelayServer::Options{}};
  Journal journal_;
  RecordingMenuBar platform_{journal_};
  // Declared after relay_ and journal_ because its constructor reads relay_.base_url() and the
  // journal's sink; members are built in declaration order.
  ConnectorController controller_{relay_.base_url(), journal_.sink()};
  // Declared last, so the app is destroyed before the controller and platform it was built over.
  std::optional<NorvaneConnectorApp> app_;
  RecordingWindow* window_ = nullptr;
};

TEST_F(MenuBarAppTest, LaunchBuildsMenuWindowAndTimer) {
  launch();
  EXPECT_EQ(platform_.app_name, "Norvane");
  std::vector<std::string> titles;
  for (const auto& e : platform_.menu) titles.push_back(e.title);
  EXPECT_EQ(titles, (std::vector<std::string>{"Status: not paired", "-", "Show Norvane Connector",
                                              "Pair with Norvane\xE2\x80\xA6", "Open Setup Page", "Open Log File",
                                              "-", "Quit"}));
  // The status entry has no callback, so it cannot be chosen.
  EXPECT_FALSE(platform_.menu[0].on_choose);
  EXPECT_TRUE(platform_.regular_policy);
  EXPECT_TRUE(platform_.delegate_has_reopen);

  // Without a main menu, one is made: the application menu, then the Edit menu.
  ASSERT_TRUE(platform_.main_menu);
  // The platform started without a main menu, so the app made one and filled it with two items.
  ASSERT_EQ(platform_.main_menu->size(), 2U);
  const auto& application = platform_.main_menu->at(0);
  EXPECT_EQ(application.title, "Norvane Connector");
  std::vector<std::string> entries;
  // Each entry is encoded as its title plus "|key" when a key equivalent is set; the empty title
  // is the separator.
  for (const auto& e : application.entries) entries.push_back(e.title + (e.key.empty() ? "" : "|" + e.key));
  EXPECT_EQ(entries, (std::vector<std::string>{"Show Norvane Connector", "Pair with Norvane\xE2\x80\xA6",
                                               "Open Setup Page", "Open Log File", "", "Quit Norvane Connector|q"}));
  const auto& edit = platform_.main_menu->at(1);
  EXPECT_EQ(edit.title, "Edit");
  std::vector<std::string> rows;
  for (const auto& r : edit.rows) {
    // Rows are encoded as "title|selector|key", with "|shift" for COMMAND_SHIFT; a separator row
    // gives "||".
    rows.push_back(std::string(r.title) + "|" + std::string(r.selector) + "|" + std::string(r.key) +
                   (r.modifiers == KeyModifiers::COMMAND_SHIFT ? "|shift" : ""));
  }
  EXPECT_EQ(rows, (std::vector<std::string>{"Undo|undo:|z", "Redo|redo:|z|shift", "||", "Cut|cut:|x", "Copy|copy:|c",
                                            "Paste|paste:|v", "Select All|selectAll:|a"}));

  // The window is on screen from launch with the onboarding view; then the timer starts; nothing is started.
  ASSERT_TRUE(window_);
  EXPECT_TRUE(window_->visible);
  EXPECT_EQ(headline(), ONBOARDING_HEADLINE);
  EXPECT_EQ(platform_.timer_interval, 1.0);
  // Only these three names are logged, so launch itself posts nothing and starts no pairing.
  EXPECT_EQ(journal_.names(), (std::vector<std::string>{"create-application", "window-front", "timer-started"}));
  EXPECT_EQ(controller_.status(), ConnectorState::IDLE);
}

TEST_F(MenuBarAppTest, EnvironmentCodeStartsTheConnectorTrimmed) {
  // The relay holds the pairing request until the test has looked at the window.
  struct Answer {
    std::promise<void> promise;
    ~Answer() { promise.set_value(); }
  } answer;
  relay_.set_pairing_handler([answered = answer.promise.get_future().share()](const std::string&) {
    answered.wait();
    return devrelay::PairingAnswer{404, R"({"detail":"unknown code"})"};
  });
  // Blanks on both sides; the request body must carry the bare code in quotes.
  ScopedEnv env("NORVANE_PAIRING_CODE", std::string(" \t") + CODE + " \n");
  launch();
  ASSERT_TRUE(eventually([&] { return relay_.pairing_requests().size() == 1; }));
  EXPECT_NE(relay_.pairing_requests()[0].find(std::string("\"") + CODE + "\""), std::string::npos);
  // The headline and status title change only on a tick.
  platform_.fire_timer();
  EXPECT_EQ(headline(), CONNECTING_HEADLINE);
  EXPECT_EQ(platform_.menu[0].title, "Status: pairing\xE2\x80\xA6");
  EXPECT_TRUE(platform_.notifications.empty());
}

TEST_F(MenuBarAppTest, BlankEnvironmentCodeStartsNothing) {
  // Whitespace-only value, including a multi-byte sequence, which the app must trim to nothing.
  ScopedEnv env("NORVANE_PAIRING_CODE", " \t\xC2\xA0\n");
  launch();
  platform_.fire_timer();
  EXPECT_EQ(controller_.status(), ConnectorState::IDLE);
  EXPECT_FALSE(controller_.is_running());
  EXPECT_EQ(headline(), ONBOARDING_HEADLINE);
  EXPECT_EQ(platform_.menu[0].title, "Status: not paired");
}

TEST_F(MenuBarAppTest, WindowPairStartsWithTheTrimmedCodeAndIgnoresABlankField) {
  launch();
  const auto before = journal_.names().size();
  // Both the empty and the whitespace-only field are ignored without any journal entry.
  for (const char* blank : {"", "  \n"}) {
    window_->type(blank);
    window_->press_return();
  }
  EXPECT_EQ(names_since(before), std::vector<std::string>{});
  EXPECT_FALSE(controller_.is_running());

  // Leading spaces and a trailing newline are trimmed before the code is sent.
  window_->type(std::string("  ") + CODE + "\n");
  window_->press_return();
  EXPECT_EQ(names_since(before).at(0), "pairing-dialog-open");
  EXPECT_TRUE(controller_.is_running());
  ASSERT_TRUE(eventually([&] { return relay_.pairing_requests().size() == 1; }));
  EXPECT_NE(relay_.pairing_requests()[0].find(std::string("\"") + CODE + "\""), std::string::npos);
  EXPECT_TRUE(platform_.notifications.empty());
}

TEST_F(MenuBarAppTest, PairWhileAWorkerRunsPostsAlreadyRunning) {
  launch();
  start_connected();
  const Notification already{"Norvane Connector", "Already running", "The connector is already paired/active."};

  // From the window: its onboarding view is on screen until the next tick.
  window_->type(CODE);
  // Taken after typing, so only the Return press and the prompt are compared.
  const auto before = journal_.names().size();
  window_->press_return();
  // From the prompt.
  platform_.next_prompt_answer = {true, CODE};
  platform_.choose("Pair with Norvane\xE2\x80\xA6");

  // Each attempt logs the dialog then a notification; the relay still saw one pairing request, so
  // no second worker was started.
  EXPECT_EQ(names_since(before), (std::vector<std::string>{"pairing-dialog-open", "notification: Already running",
                                                           "pairing-dialog-open", "notification: Already running"}));
  EXPECT_EQ(platform_.notifications, (std::vector<Notification>{already, already}));
  EXPECT_EQ(controller_.status(), ConnectorState::CONNECTED);
  EXPECT_EQ(relay_.pairing_requests().size(), 1U);
}

TEST_F(MenuBarAppTest, PromptOffersOnlyACodeShapedClipboardAndCancelsOnBlank) {
  launch();
  struct Case {
    std::string name;
    std::optional<std::string> clipboard;
    bool clipboard_fails;
    PromptAnswer answer;
    std::string expected_default;
  };
  // A lower-case code with blanks is offered trimmed but keeps its case; text that is not
  // code-shaped, an empty pasteboard and a failing read all give an empty default.
  const Case cases[] = {
      {"code, lower case, blanks", "\xC2\xA0kq7px-m2d9r\n", false, {false, "kq7px-m2d9r"}, "kq7px-m2d9r"},
      {"other text", "my password 123", false, {false, ""}, ""},
      {"nothing", std::nullopt, false, {true, "  "}, ""},
      {"unreadable", std::nullopt, true, {true, ""}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Pasteboard, failures and prompts are reset so each case sees only its own clipboard.
    platform_.pasteboard.clear();
    platform_.pasteboard_fails.clear();
    if (c.clipboard) platform_.copy(*c.clipboard);
    if (c.clipboard_fails) platform_.pasteboard_fails[PasteboardType::STRING] = true;
    platform_.prompts.clear();
    platform_.next_prompt_answer = c.answer;
    const auto before = journal_.names().size();
    platform_.choose("Pair with Norvane\xE2\x80\xA6");
    ASSERT_EQ(platform_.prompts.size(), 1U);
    EXPECT_EQ(platform_.prompts[0],
              (PromptRequest{"Norvane Connector", "Enter the pairing code from the Norvane Connector Setup page:", "Pair",
                             "Cancel", 240, 24, c.expected_default}));
    // Cancelled, or accepted with a blank field: both count as a cancellation.
    EXPECT_EQ(names_since(before), (std::vector<std::string>{"pairing-dialog-open", "pairing-dialog-cancelled"}));
  }
  EXPECT_FALSE(controller_.is_running());
  EXPECT_TRUE(relay_.pairing_requests().empty());

  // After all cancellations, an accepted code with surrounding blanks does start pairing.
  platform_.next_prompt_answer = {true, std::string(" ") + CODE + "\t"};
  platform_.choose("Pair with Norvane\xE2\x80\xA6");
  ASSERT_TRUE(eventually([&] { return relay_.pairing_requests().size() == 1; }));
  EXPECT_NE(relay_.pairing_requests()[0].find(std::string("\"") + CODE + "\""), std::string::npos);
}

TEST_F(MenuBarAppTest, WindowComesBackOnAStateChangeUntilTheUserHidesIt) {
  launch();
  // Closed (or minimised) while not connected: it stays so while the state
  // stays, and does not take the focus at every tick.
  window_->close();
  for (int i = 0; i < 3; ++i) platform_.fire_timer();
  EXPECT_FALSE(window_->visible);
  // The one activation is the launch's; later ticks while the state holds do not activate it
  // again.
  EXPECT_EQ(window_->activations, 1);
  // A new state brings it back, once.
  reach("pairing-request-start");
  platform_.fire_timer();
  EXPECT_TRUE(window_->visible);
  window_->close();
  platform_.fire_timer();
  EXPECT_FALSE(window_->visible);

  // Connected: refreshed every tick, never brought back by the timer.
  reach("websocket-connected");
  platform_.fire_timer();
  EXPECT_EQ(headline(), "\xE2\x9C\x93 Connected");
  EXPECT_FALSE(window_->visible);

  // "Hide Window" keeps it hidden, also once the state drops back.
  window_->visible = true;
  // In the connected view, BUTTON2 is the "Hide Window" button.
  window_->click(window_->button(TargetAction::BUTTON2));
  EXPECT_FALSE(window_->visible);
  for (const auto* event : {"websocket-disconnected", "worker-error"}) {
    reach(event);
    platform_.fire_timer();
    EXPECT_FALSE(window_->visible) << event;
  }
  // After a worker error the window shows the onboarding view again, though still hidden.
  EXPECT_EQ(headline(), ONBOARDING_HEADLINE);

  // The menu entry clears the user's choice.
  platform_.choose("Show Norvane Connector");
  EXPECT_TRUE(window_->visible);
  window_->close();
  reach("websocket-disconnected");
  platform_.fire_timer();
  EXPECT_TRUE(window_->visible);

  // So does a click on the Dock icon; the working view's only button is "Hide Window".
  platform_.fire_timer();
  window_->press_return();
  EXPECT_FALSE(window_->visible);
  reach("pairing-request-start");
  platform_.fire_timer();
  EXPECT_FALSE(window_->visible);
  // True because the app added a reopen handler to the delegate; the click also clears the user's
  // hide.
  EXPECT_TRUE(platform_.click_dock_icon());
  EXPECT_TRUE(window_->visible);
}

TEST_F(MenuBarAppTest, ReopenHandlerIsAddedOnlyWhereNeededAndSwallowsFailures) {
  {
    // Without a delegate no reopen method is added, so a Dock click is not handled.
    RecordingMenuBar no_delegate(journal_);
    no_delegate.delegate = false;
    NorvaneConnectorApp app(controller_, no_delegate);
    EXPECT_FALSE(no_delegate.click_dock_icon());
  }
  {
    RecordingMenuBar has_handler(journal_);
    // A delegate that already handles reopen keeps its own method; the app adds none.
    has_handler.delegate_has_reopen = true;
    NorvaneConnectorApp app(controller_, has_handler);
    EXPECT_FALSE(has_handler.reopen);
  }
  launch();
  // Bringing the window forward throws, but the click still reports handled, so the reopen handler
  // catches the failure.
  window_->fail_front = true;
  EXPECT_TRUE(platform_.click_dock_icon());
}

TEST_F(MenuBarAppTest, EditMenuIsAddedOnceAndRetriedByTheTick) {
  // An existing Edit menu is left alone.
  platform_.main_menu.emplace();
  platform_.main_menu->push_back({"Norvane", {}, {}});
  platform_.main_menu->push_back({"Edit", {}, {}});
  launch();
  platform_.fire_timer();
  platform_.fire_timer();
  EXPECT_EQ(platform_.main_menu->size(), 2U);
  // Destroys this app before a second one is built over the same controller.
  app_.reset();

  // A failure at launch ends that step only; the ticks install it once.
  RecordingMenuBar failing(journal_);
  // Makes the first two Edit menu attempts throw. The launch still sets the policy, the reopen
  // handler and the window, and leaves an empty main menu. Within four ticks the menu is built
  // exactly once.
  failing.edit_menu_failures = 2;
  NorvaneConnectorApp app(controller_, failing);
  EXPECT_TRUE(failing.regular_policy);
  EXPECT_TRUE(failing.reopen);
  ASSERT_TRUE(failing.window);
  EXPECT_TRUE(failing.window->visible);
  EXPECT_TRUE(failing.main_menu->empty());
  for (int i = 0; i < 4; ++i) failing.fire_timer();
  ASSERT_EQ(failing.main_menu->size(), 2U);
  EXPECT_EQ(failing.main_menu->at(0).title, "Norvane Connector");
  EXPECT_EQ(failing.main_menu->at(1).title, "Edit");
}

TEST_F(MenuBarAppTest, ActivationPolicyFailureSkipsTheRestOfThatStep) {
  // The failing policy call skips the reopen handler and the main menu, but the window is still
  // shown. The first tick builds the main menu; the reopen handler is never added.
  platform_.fail_activation_policy = true;
  launch();
  EXPECT_FALSE(platform_.reopen);
  EXPECT_FALSE(platform_.main_menu);
  ASSERT_TRUE(window_);
  EXPECT_TRUE(window_->visible);
  platform_.fire_timer();
  ASSERT_TRUE(platform_.main_menu);
  EXPECT_EQ(platform_.main_menu->size(), 2U);
  EXPECT_FALSE(platform_.click_dock_icon());
}

TEST_F(MenuBarAppTest, WithoutAWindowTheMenuAndNotificationsRemain) {
  platform_.windows_available = false;
  launch();
  // No window was built, yet the status entry still follows the state, and "Show" falls back to a
  // notification.
  EXPECT_FALSE(app_->window());
  reach("websocket-connected");
  platform_.fire_timer();
  EXPECT_EQ(platform_.menu[0].title, "Status: connected \xE2\x9C\x93");
  platform_.choose("Show Norvane Connector");
  EXPECT_EQ(platform_.notifications,
            (std::vector<Notification>{
                {"Norvane Connector", "Norvane Connector", "Use 'Pair with Norvane\xE2\x80\xA6' in the menu bar."}}));
}

TEST_F(MenuBarAppTest, PagesOpenInTheBrowser) {
  launch();
  // The setup page comes from the menu; in the connected view, Return opens NORVANE_URL.
  platform_.choose("Open Setup Page");
  reach("websocket-connected");
  platform_.fire_timer();
  window_->press_return();
  EXPECT_EQ(platform_.opened_urls, (std::vector<std::string>{SETUP_URL, NORVANE_URL}));
}

TEST_F(MenuBarAppTest, EveryQuitTakesTheQuitPathOnce) {
  enum class Way { MENU, APPLICATION_MENU, SYSTEM };
  for (const Way way : {Way::MENU, Way::APPLICATION_MENU, Way::SYSTEM}) {
    SCOPED_TRACE(static_cast<int>(way));
    // A pairing code is good for one pairing.
    const std::string code = "QUIT" + std::string(1, static_cast<char>('A' + static_cast<int>(way))) + "-22222";
    relay_.add_pairing_code(code, "session-" + code, "secret-b81f0c");
    Journal journal;
    RecordingMenuBar platform(journal);
    ConnectorController controller(relay_.base_url(), journal.sink());
    RaiseRequests raise;
    // Runs inside the event loop that run_gui enters, after the timer and menu loop are started.
    platform.during_run = [&] {
      ASSERT_TRUE(controller.start(code));
      ASSERT_TRUE(eventually([&] { return controller.status() == ConnectorState::CONNECTED; }));
      switch (way) {
        case Way::MENU:
          platform.choose("Quit");
          break;
        case Way::APPLICATION_MENU:
          platform.main_menu->at(0).entries.back().on_choose();
          break;
        case Way::SYSTEM:
          // The Dock's Quit or a logout: AppKit asks the delegate, then ends.
          platform.system_terminates();
          break;
      }
      // A later Quit from the menu finds the path taken.
      platform.choose("Quit");
    };
    run_gui(controller, platform, raise);
    const auto names = journal.names();
    // Index of the first occurrence of name in the journal.
    const auto at = [&](std::string_view name) { return std::find(names.begin(), names.end(), name) - names.begin(); };
    EXPECT_LT(at("timer-started"), at("menu-loop-started"));
    EXPECT_LT(at("menu-loop-started"), at("run"));
    EXPECT_LT(at("run"), at("app-shutdown"));
    EXPECT_LT(at("app-shutdown"), at("worker-stopped"));
    // Whichever way quits first, shutdown and the worker stop each happen once, and "quit" is the
    // last name logged.
    EXPECT_EQ(std::count(names.begin(), names.end(), "app-shutdown"), 1);
    EXPECT_EQ(std::count(names.begin(), names.end(), "worker-stopped"), 1);
    ASSERT_FALSE(names.empty());
    EXPECT_EQ(names.back(), "quit");
    EXPECT_FALSE(controller.is_running());
    EXPECT_EQ(controller.status(), ConnectorState::STOPPED);
  }
}

TEST_F(MenuBarAppTest, SecondLaunchBringsTheWindowBackOnTheMainThread) {
  RaiseRequests raise;
  platform_.during_run = [&] {
    window_ = platform_.window;
    reach("websocket-connected");
    platform_.fire_timer();
    window_->click(window_->button(TargetAction::BUTTON2));  // "Hide Window"
    ASSERT_FALSE(window_->visible);
    // Delivered on the listener's thread; acted on from the main loop.
    std::thread([&] { raise.deliver(); }).join();
    EXPECT_FALSE(window_->visible);
    EXPECT_EQ(platform_.run_main_queue(), 1U);
    EXPECT_TRUE(window_->visible);
    // The user's hide is cleared: a state change may show it again.
    window_->close();
    reach("websocket-disconnected");
    platform_.fire_timer();
    EXPECT_TRUE(window_->visible);
  };
  run_gui(controller_, platform_, raise);
  // After the loop no request reaches the application.
  raise.deliver();
  EXPECT_EQ(platform_.run_main_queue(), 0U);
}

TEST_F(MenuBarAppTest, PairingOutcomeIsToldOnceAndTheUsedCodeLeavesTheField) {
  launch();
  const struct {
    std::string code;
    Notification notice;
  } cases[] = {
      {"ZZZZZ-ZZZZZ", refused_notice()},
      {CODE, paired_notice()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    platform_.notifications.clear();
    window_->type(c.code);
    window_->press_return();
    // The field is cleared as soon as Return sends the code.
    EXPECT_EQ(window_->field().text, "");
    // Fires a tick on each poll, so the outcome reaches the platform once the worker reports it.
    ASSERT_TRUE(eventually([&] {
      platform_.fire_timer();
      return !platform_.notifications.empty();
    }));
    // Further ticks add no notice, so each outcome is posted once.
    for (int i = 0; i < 3; ++i) platform_.fire_timer();
    EXPECT_EQ(platform_.notifications, (std::vector<Notification>{c.notice}));
  }
}

}  // namespace
}  // namespace norvane::desktop
