/*
 * Drives NorvaneConnectorTray end to end against a local development relay, with HOME pointed at a
 * temporary directory so that the connector's log can be read back and checked. Each test builds
 * the tray over the fixture's controller and queues its user actions through `whenever`. That
 * helper's timer fires from inside `run`'s event loop or from a modal dialog's loop, and `run`
 * blocks until something calls quit. The assertions then look at the menu, the status window, the
 * icon's image and hover text, the notices posted, and the order of lifecycle events in the log.
 */
#include "norvane/desktop/tray/tray_app.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QClipboard>
#include <QKeyEvent>
#include <QLayout>
#include <QInputDialog>
#include <QPushButton>
#include <QTimer>

#include <chrono>
#include <thread>
#include <fstream>
#include <functional>
#include <regex>

#include "devrelay/relay_server.h"
#include "norvane/desktop/tray/status_window.h"
#include "support/scoped_env.h"

namespace norvane::desktop::tray {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using controller::ConnectorController;
using controller::ConnectorState;
using testing::ScopedEnv;
using testing::TempDir;

constexpr const char* CODE = "ABCDE-FGHJK";

// Runs `step` from the event loop every 20 ms until it returns true (or a
// generous ceiling passes); works inside modal dialogs too.
void whenever(std::function<bool()> step) {
  auto* timer = new QTimer;
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  QObject::connect(timer, &QTimer::timeout, [timer, step = std::move(step), deadline] {
    // The timer is released with deleteLater rather than delete because this code is still running
    // inside the timer's own timeout handler. It keeps firing from whichever event loop is running
    // until `step` succeeds or the 30 s deadline passes.
    if (step() || std::chrono::steady_clock::now() > deadline) timer->deleteLater();
  });
  timer->start(20);
}

// Members are built in declaration order. So `dir_` must come before the HOME that names it, and
// `relay_` before the controller and settings that read its base URL; reordering them would read
// members not yet built.
class TrayTest : public ::testing::Test {
 protected:
  // Only CODE is registered with the relay, so any other code, such as ZZZZZ-ZZZZZ below, is
  // refused.
  TrayTest() { relay_.add_pairing_code(CODE, "session-1", "secret-1"); }

  // The event names of the log's lifecycle lines; other lines as they are.
  std::vector<std::string> log_lines() const {
    // regex_match needs the whole line to match: "[lifecycle] ", then 19 characters of digits,
    // colons, spaces and hyphens, then a space, then a name of lowercase letters and hyphens. That
    // name is kept as group 1.
    static const std::regex lifecycle(R"(\[lifecycle\] [0-9: -]{19} ([a-z-]+))");
    // The log lives in the temporary HOME. When the file does not exist, the stream fails at once
    // and the result is empty.
    std::ifstream in(dir_.path() / "ostrel_connector.log");
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) {
      std::smatch match;
      lines.push_back(std::regex_match(line, match, lifecycle) ? match[1].str() : line);
    }
    return lines;
  }

  TempDir dir_;
  ScopedEnv home_{"HOME", dir_.path().string()};
  // The variable is unset by default so that `run` pairs from no inherited value; tests that want
  // a code shadow this with their own ScopedEnv.
  ScopedEnv code_{"NORVANE_PAIRING_CODE", std::nullopt};
  devrelay::RelayServer relay_{devrelay::RelayServer::Options{}};
  ConnectorController controller_{relay_.base_url(), [](std::string_view line) { log(line); }};
  AppSettings settings_{.relay = relay_.base_url(), .lock_file = {}, .raise_endpoint = {}};
};

TEST_F(TrayTest, MenuHasTheStatusLineAndTheActionsInOrder) {
  NorvaneConnectorTray tray(controller_, settings_);
  const QList<QAction*> actions = tray.menu()->actions();
  // There are seven entries: the disabled status line, a separator, the three actions, a
  // separator, and Quit.
  ASSERT_EQ(actions.size(), 7);
  EXPECT_EQ(actions[0]->text().toStdString(), "Status: not paired");
  EXPECT_FALSE(actions[0]->isEnabled());
  EXPECT_TRUE(actions[1]->isSeparator());
  EXPECT_EQ(actions[2]->text().toStdString(), "Pair with Norvane\u2026");
  EXPECT_EQ(actions[3]->text().toStdString(), "Open Setup Page");
  EXPECT_EQ(actions[4]->text().toStdString(), "Open Log File");
  EXPECT_TRUE(actions[5]->isSeparator());
  EXPECT_EQ(actions[6]->text().toStdString(), "Quit");
  for (int i : {2, 3, 4, 6}) EXPECT_TRUE(actions[i]->isEnabled()) << i;
  EXPECT_EQ(tray.icon().toolTip().toStdString(), "Norvane Connector\nStatus: not paired");
  EXPECT_EQ(tray.icon().contextMenu(), tray.menu());
  // The constructor shows nothing; only `run` shows a face.
  EXPECT_FALSE(tray.icon().isVisible());
  // Opening the menu computes the status line afresh.
  controller_.emit("websocket-thread-start");
  Q_EMIT tray.menu()->aboutToShow();
  EXPECT_EQ(actions[0]->text().toStdString(), "Status: reconnecting\u2026");
}

TEST_F(TrayTest, FallbackIconIsABlueDiscWithAWhiteC) {
  const QImage image = NorvaneConnectorTray::fallback_image();
  ASSERT_EQ(image.size(), QSize(64, 64));
  EXPECT_TRUE(image.hasAlphaChannel());
  const QColor blue(13, 110, 253, 255);
  // The corners, the points two pixels in from the left and right edges, and (8, 8) all lie
  // outside the disc and must be fully transparent.
  for (const QPoint outside : {QPoint(0, 0), QPoint(63, 63), QPoint(2, 32), QPoint(61, 32), QPoint(8, 8)}) {
    EXPECT_EQ(image.pixelColor(outside).alpha(), 0) << outside.x() << "," << outside.y();
  }
  for (const QPoint inside : {QPoint(32, 10), QPoint(10, 32), QPoint(32, 54), QPoint(54, 32), QPoint(16, 16)}) {
    EXPECT_EQ(image.pixelColor(inside), blue) << inside.x() << "," << inside.y();
  }
  // The letter lies right of and below (24, 20), and nowhere else.
  int white_in_letter_box = 0;
  int white_elsewhere = 0;
  for (int y = 0; y < 64; ++y) {
    for (int x = 0; x < 64; ++x) {
      const QColor pixel = image.pixelColor(x, y);
      // Only near-white pixels count, so the anti-aliased edges of the letter land in neither
      // tally.
      if (pixel.red() < 200 || pixel.green() < 200 || pixel.blue() < 200) continue;
      (x >= 24 && y >= 20 && x < 48 && y < 48 ? white_in_letter_box : white_elsewhere) += 1;
    }
  }
  // There must be at least a few white pixels inside the 24 × 28 box that starts at (24, 20), and
  // none outside it.
  EXPECT_GT(white_in_letter_box, 5);
  EXPECT_EQ(white_elsewhere, 0);
  // No asset beside the test executable: the tray draws the fallback.
  EXPECT_EQ(NorvaneConnectorTray::tray_image(), image);
}

TEST_F(TrayTest, EnvironmentCodePairsAndTheStatusLineFollowsThenQuitFromTheMenu) {
  // The code is wrapped in a no-break space, a space and CRLF, so pairing must trim all of them
  // before the relay accepts it.
  ScopedEnv code("NORVANE_PAIRING_CODE", std::string("\u00A0 ") + CODE + "\r\n");
  NorvaneConnectorTray tray(controller_, settings_);
  QAction* status = tray.menu()->actions()[0];
  bool connected = false;
  // `connected` latches once seen, so the Quit trigger waits for both the controller and the
  // refreshed menu label.
  whenever([&] {
    connected = connected || controller_.status() == ConnectorState::CONNECTED;
    if (!connected || status->text().toStdString() != "Status: connected \u2713") return false;
    // The last action is Quit; triggering it ends `run`.
    tray.menu()->actions().back()->trigger();
    return true;
  });
  tray.run(Presence::TRAY_ICON);

  ASSERT_TRUE(connected);
  EXPECT_EQ(controller_.status(), ConnectorState::STOPPED);
  const auto lines = log_lines();
  ASSERT_FALSE(lines.empty());
  // Returns the index of the first line equal to `name`, or the number of lines when it is absent.
  const auto at = [&](const std::string& name) { return std::find(lines.begin(), lines.end(), name) - lines.begin(); };
  EXPECT_LT(at("worker-started"), at("websocket-connected"));
  EXPECT_LT(at("menu-loop-started"), at("app-shutdown"));
  EXPECT_LT(at("app-shutdown"), at("websocket-disconnected"));
  EXPECT_EQ(lines.back(), "worker-stopped");
  // Even a pairing that succeeded leaves no trace of the code in the log.
  for (const auto& line : lines) EXPECT_EQ(line.find(CODE), std::string::npos) << line;
}

TEST_F(TrayTest, PairingPromptPrefillsFromTheClipboardAndActsOnTheAnswer) {
  enum class Answer { CANCEL, ACCEPT };
  // Clipboard text shaped like a code is offered trimmed, with its case kept. A link and a 1 MiB
  // string are not offered, and accepting only whitespace counts as a cancel. Only the last case
  // pairs.
  const struct {
    std::string clipboard;
    std::string prefill;
    Answer answer;
    std::string typed;
    bool pairs;
  } cases[] = {
      {"abcde-fghjk\n", "abcde-fghjk", Answer::CANCEL, "", false},
      {"https://relay.example/connect/", "", Answer::ACCEPT, " \u00A0\n", false},
      {std::string(1 << 20, 'x'), "", Answer::CANCEL, "", false},
      {"", "", Answer::ACCEPT, std::string("  ") + CODE + " ", true},
  };
  NorvaneConnectorTray tray(controller_, settings_);
  std::size_t cancellations = 0;
  for (const auto& c : cases) {
    // The clipboard is set before the trigger, since the prompt reads it when it opens.
    QGuiApplication::clipboard()->setText(QString::fromStdString(c.clipboard));
    std::string seen_prefill;
    std::string seen_title;
    // This is queued before the trigger: the prompt is modal, so the answer must come from a timer
    // firing inside the prompt's own loop.
    whenever([&] {
      auto* dialog = qobject_cast<QInputDialog*>(QApplication::activeModalWidget());
      if (dialog == nullptr) return false;
      seen_prefill = dialog->textValue().toStdString();
      seen_title = dialog->windowTitle().toStdString();
      EXPECT_EQ(dialog->labelText().toStdString(), PAIRING_PROMPT);
      if (c.answer == Answer::CANCEL) {
        dialog->reject();
      } else {
        dialog->setTextValue(QString::fromStdString(c.typed));
        dialog->accept();
      }
      return true;
    });
    // The trigger returns only once the dialog has closed, so the prefill and title seen are
    // already recorded.
    tray.menu()->actions()[2]->trigger();
    EXPECT_EQ(seen_prefill, c.prefill) << c.clipboard.substr(0, 40);
    EXPECT_EQ(seen_title, "Norvane Connector");
    // Each non-pairing case adds one cancellation line, so after the first three cases the
    // expected count is 3.
    if (!c.pairs) ++cancellations;
    const auto lines = log_lines();
    EXPECT_EQ(std::count(lines.begin(), lines.end(), PAIRING_CANCELLED_LINE), static_cast<long>(cancellations));
  }
  // The accepted code has moved the controller out of IDLE.
  EXPECT_NE(controller_.status(), ConnectorState::IDLE);
  // A stop abandons a pairing request under way: let it reach the relay first.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // This polls in 10 ms steps for up to 10 s.
  while (relay_.pairing_requests().empty() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  controller_.stop();
  const auto lines = log_lines();
  // The first case alone fills the log's first three lines.
  const std::vector<std::string> first(lines.begin(), lines.begin() + 3);
  EXPECT_EQ(first, (std::vector<std::string>{"pairing-dialog-open", "pairing-dialog-cancelled",
                                             std::string(PAIRING_CANCELLED_LINE)}));
  // There is exactly one request, because the three other cases never reached the relay.
  ASSERT_EQ(relay_.pairing_requests().size(), 1U);
}

// A key press as the user makes it, to the widget with the focus.
void press(QWidget& widget, Qt::Key key) {
  // sendEvent delivers at once, so the field has acted on Return before `press` returns.
  QKeyEvent down(QEvent::KeyPress, key, Qt::NoModifier);
  QKeyEvent up(QEvent::KeyRelease, key, Qt::NoModifier);
  QApplication::sendEvent(&widget, &down);
  QApplication::sendEvent(&widget, &up);
}

std::vector<std::string> texts(const std::vector<QPushButton*>& buttons) {
  std::vector<std::string> out;
  for (const QPushButton* button : buttons) out.push_back(button->text().toStdString());
  return out;
}

TEST_F(TrayTest, WindowWithoutATrayPairsOnReturnKeepsRunningWhenClosedAndQuitsFromItself) {
  NorvaneConnectorTray tray(controller_, settings_);
  StatusWindow& window = tray.window();
  // This state machine advances one step per timer firing, which lets the event loop run between
  // steps (the connection, the close) before the next step checks.
  enum class Step { TYPE, CONNECTED, CLOSED, DONE } step = Step::TYPE;
  whenever([&] {
    switch (step) {
      case Step::TYPE:
        EXPECT_TRUE(window.isVisible());
        EXPECT_EQ(window.view(), window_view(ConnectorState::IDLE, WindowRole::STANDALONE));
        EXPECT_EQ(texts(window.menu_buttons()), (std::vector<std::string>{"Open Setup Page", "Open Log File", "Quit"}));
        // Return in a blank field does nothing; with a code it pairs.
        press(window.code_field(), Qt::Key_Return);
        // The controller is still IDLE right after the blank Return.
        EXPECT_EQ(controller_.status(), ConnectorState::IDLE);
        window.code_field().setText(QString(" ") + CODE + "\n");
        press(window.code_field(), Qt::Key_Return);
        // The field empties as soon as the code is taken.
        EXPECT_EQ(window.code_field().text(), "");
        step = Step::CONNECTED;
        return false;
      case Step::CONNECTED:
        if (window.view().mode != WindowMode::CONNECTED) return false;
        EXPECT_FALSE(window.code_field().isVisible());
        EXPECT_EQ(texts(window.buttons()), (std::vector<std::string>{"Open Norvane", "Hide Window"}));
        EXPECT_EQ(tray.notices(), (std::vector<Notification>{paired_notice()}));
        // Closing only hides the window; the next step checks that the controller is still
        // CONNECTED.
        window.close();
        step = Step::CLOSED;
        return false;
      case Step::CLOSED:
        // Closed, the connector runs on; a second launch brings the window back.
        EXPECT_FALSE(window.isVisible());
        EXPECT_EQ(controller_.status(), ConnectorState::CONNECTED);
        tray.raise();
        EXPECT_TRUE(window.isVisible());
        EXPECT_FALSE(window.isMinimized());
        // The last menu button is Quit, which ends `run`. Returning true stops this timer, so DONE
        // is never reached here.
        window.menu_buttons().back()->click();
        step = Step::DONE;
        return true;
      case Step::DONE:
        return true;
    }
    return true;
  });
  // WINDOW forces the window face, so the icon stays hidden throughout.
  tray.run(Presence::WINDOW);
  EXPECT_EQ(step, Step::DONE);
  EXPECT_FALSE(tray.icon().isVisible());
  EXPECT_EQ(controller_.status(), ConnectorState::STOPPED);
  const auto lines = log_lines();
  ASSERT_GE(lines.size(), 3U);
  EXPECT_EQ(lines[0], "menu-loop-started");
  // The window's own field logs the same dialog-open event as the menu's prompt.
  EXPECT_EQ(lines[1], "pairing-dialog-open");
  // The worker started exactly once, even though the window was closed and raised again.
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "worker-started"), 1);
  EXPECT_NE(std::find(lines.begin(), lines.end(), "app-shutdown"), lines.end());
  EXPECT_EQ(lines.back(), "worker-stopped");
}

TEST_F(TrayTest, RefusedCodeInTheWindowIsToldThereAndLeavesTheField) {
  NorvaneConnectorTray tray(controller_, settings_);
  StatusWindow& window = tray.window();
  bool typed = false;
  whenever([&] {
    if (!typed) {
      window.code_field().setText("ZZZZZ-ZZZZZ");
      // The first window button is the one that submits the code.
      window.buttons().front()->click();
      typed = true;
      return false;
    }
    if (tray.notices().empty()) return false;
    EXPECT_EQ(tray.notices(), (std::vector<Notification>{refused_notice()}));
    // A refused code leaves the controller DISCONNECTED and the window back on its code field.
    EXPECT_EQ(window.view(), window_view(ConnectorState::DISCONNECTED, WindowRole::STANDALONE));
    EXPECT_TRUE(window.code_field().isVisible());
    EXPECT_EQ(window.code_field().text(), "");
    EXPECT_TRUE(window.notice().isVisible());
    EXPECT_NE(window.notice().text().toStdString().find("Copy a fresh pairing code"), std::string::npos);
    tray.quit();
    return true;
  });
  tray.run(Presence::WINDOW);
  EXPECT_TRUE(typed);
}

TEST_F(TrayTest, EveryViewFitsItsWindowAtItsNaturalSize) {
  NorvaneConnectorTray tray(controller_, settings_);
  StatusWindow& window = tray.window();
  // The window is started directly, without `run`, so only the controller events below change its
  // view.
  window.start();
  const struct {
    const char* event;
    WindowMode mode;
  } steps[] = {
      {"app-start", WindowMode::ONBOARDING},           {"pairing-request-start", WindowMode::WORKING},
      {"websocket-connected", WindowMode::CONNECTED},  {"websocket-disconnected", WindowMode::WORKING},
      {"worker-error", WindowMode::ONBOARDING},
  };
  for (const auto& step : steps) {
    controller_.emit(step.event);
    window.refresh();
    // Each state is measured twice, the second time with a notice shown, because the notice's
    // label must also fit in the height.
    for (int notice = 0; notice < 2; ++notice) {
      SCOPED_TRACE(std::string(step.event) + (notice ? " with a notice" : ""));
      if (notice) window.show_notice(refused_notice());
      // Processing events lets the layout settle before sizes are read.
      QApplication::processEvents();
      EXPECT_EQ(window.view().mode, step.mode);
      EXPECT_EQ(window.width(), StatusWindow::WIDTH);
      // Every text has the height its wrapped lines need, and every button its width.
      for (const QLabel* label : window.labels()) {
        if (!label->isVisible()) continue;
        // A wrapped label must be at least as tall as its text needs at the label's current width.
        EXPECT_GE(label->height(), label->heightForWidth(label->width())) << label->text().toStdString();
        EXPECT_LE(label->geometry().bottom(), window.height()) << label->text().toStdString();
      }
      auto all = window.buttons();
      for (QPushButton* button : window.menu_buttons()) all.push_back(button);
      for (const QPushButton* button : all) {
        EXPECT_GE(button->width(), button->minimumSizeHint().width()) << button->text().toStdString();
        // The button's lower right corner, mapped into window coordinates, must not pass the
        // window's bottom.
        EXPECT_LE(button->mapTo(&window, QPoint(button->width(), button->height())).y(), window.height());
      }
      // No gap either: the window is as high as its content asks.
      EXPECT_EQ(window.height(), window.layout()->totalHeightForWidth(window.width()));
    }
  }
}

TEST_F(TrayTest, TrayHostThatComesAndGoesSwitchesTheFaceAndNotTheWorker) {
  ScopedEnv code("NORVANE_PAIRING_CODE", CODE);
  NorvaneConnectorTray tray(controller_, settings_);
  bool host = false;
  // The probe is set before `run`, so AUTOMATIC asks it and, with no host, starts on the window.
  tray.set_tray_probe([&] { return host; });
  enum class Step { WINDOW, TRAY, WINDOW_AGAIN } step = Step::WINDOW;
  whenever([&] {
    // Faces are switched only once the worker is connected, so any restart or reconnect would show
    // in the counts at the end.
    if (controller_.status() != ConnectorState::CONNECTED) return false;
    switch (step) {
      case Step::WINDOW:
        EXPECT_EQ(tray.shown(), Presence::WINDOW);
        EXPECT_TRUE(tray.window().isVisible());
        EXPECT_FALSE(tray.icon().isVisible());
        host = true;  // a panel with a tray starts after the application
        // `tick` is called directly rather than waiting for the timer, so the switch can be
        // checked at once.
        tray.tick();
        EXPECT_EQ(tray.shown(), Presence::TRAY_ICON);
        EXPECT_TRUE(tray.icon().isVisible());
        EXPECT_FALSE(tray.window().isVisible());
        step = Step::TRAY;
        return false;
      case Step::TRAY:
        host = false;  // and ends
        tray.tick();
        EXPECT_EQ(tray.shown(), Presence::WINDOW);
        EXPECT_TRUE(tray.window().isVisible());
        EXPECT_FALSE(tray.icon().isVisible());
        step = Step::WINDOW_AGAIN;
        tray.quit();
        return true;
      case Step::WINDOW_AGAIN:
        return true;
    }
    return true;
  });
  tray.run();
  EXPECT_EQ(step, Step::WINDOW_AGAIN);
  const auto lines = log_lines();
  // One start and one connection mean that switching faces twice did not touch the worker.
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "worker-started"), 1);
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "websocket-connected"), 1);
}

TEST_F(TrayTest, IconImageAndHoverTextFollowTheState) {
  NorvaneConnectorTray tray(controller_, settings_);
  const QImage& connected = tray.status_image(StatusIcon::CONNECTED);
  const QImage& connecting = tray.status_image(StatusIcon::CONNECTING);
  const QImage& not_connected = tray.status_image(StatusIcon::NOT_CONNECTED);
  // There are three distinct images, one per state.
  EXPECT_NE(connected, connecting);
  EXPECT_NE(connected, not_connected);
  EXPECT_NE(connecting, not_connected);
  // The badge sits in the lower right in the state's colour; the branding is greyed when not connected.
  const QColor green(25, 135, 84);
  // The pixel at (49, 49) lies in the badge at the lower right.
  EXPECT_EQ(connected.pixelColor(49, 49), green);
  const QColor centre = not_connected.pixelColor(20, 20);
  // Equal red, green and blue at (20, 20) mean the branding there is grey.
  EXPECT_TRUE(centre.red() == centre.green() && centre.green() == centre.blue()) << centre.name().toStdString();

  const struct {
    const char* event;
    StatusIcon icon;
    const char* hover;
  } steps[] = {
      {"app-start", StatusIcon::NOT_CONNECTED, "Norvane Connector\nStatus: not paired"},
      {"pairing-request-start", StatusIcon::CONNECTING, "Norvane Connector\nStatus: pairing\xE2\x80\xA6"},
      {"websocket-connected", StatusIcon::CONNECTED, "Norvane Connector\nStatus: connected \xE2\x9C\x93"},
      {"websocket-disconnected", StatusIcon::CONNECTING, "Norvane Connector\nStatus: reconnecting\xE2\x80\xA6"},
      {"worker-error", StatusIcon::NOT_CONNECTED, "Norvane Connector\nStatus: error \xE2\x80\x94 re-pair"},
  };
  for (const auto& step : steps) {
    controller_.emit(step.event);
    // `tick` is what carries the controller's state onto the icon and its hover text.
    tray.tick();
    EXPECT_EQ(tray.icon_state(), step.icon) << step.event;
    EXPECT_EQ(tray.icon().toolTip().toStdString(), step.hover);
    // The badge's colour in the icon's own image.
    EXPECT_EQ(tray.icon().icon().pixmap(64, 64).toImage().pixelColor(49, 49),
              tray.status_image(step.icon).pixelColor(49, 49))
        << step.event;
  }
}

TEST_F(TrayTest, PairingFromTheMenuTellsItsOutcomeAndARunningWorker) {
  NorvaneConnectorTray tray(controller_, settings_);
  // Notices accumulate, so each row lists every notice expected after its attempt, and an attempt
  // is done once the list has reached that length.
  const struct {
    std::string typed;
    std::vector<Notification> told;
  } attempts[] = {
      {"ZZZZZ-ZZZZZ", {refused_notice()}},
      {CODE, {refused_notice(), paired_notice()}},
      // A fresh code while the worker runs: said at once, and nothing else changes.
      {"YYYYY-YYYYY", {refused_notice(), paired_notice(), already_running_notice()}},
  };
  std::size_t next = 0;
  bool prompted = false;
  whenever([&] {
    if (next == std::size(attempts)) {
      tray.quit();
      return true;
    }
    const auto& attempt = attempts[next];
    // The answering timer is queued before the trigger because the prompt blocks in its own modal
    // loop. `prompted` keeps the next firings from opening a second prompt.
    if (!prompted) {
      whenever([&] {
        auto* dialog = qobject_cast<QInputDialog*>(QApplication::activeModalWidget());
        if (dialog == nullptr) return false;
        dialog->setTextValue(QString::fromStdString(attempt.typed));
        dialog->accept();
        return true;
      });
      prompted = true;
      tray.menu()->actions()[2]->trigger();
      return false;
    }
    // This waits until this attempt's notice has been posted.
    if (tray.notices().size() < attempt.told.size()) return false;
    EXPECT_EQ(tray.notices(), attempt.told) << attempt.typed;
    prompted = false;
    ++next;
    return false;
  });
  tray.run(Presence::TRAY_ICON);
  EXPECT_EQ(next, std::size(attempts));
  // There are two requests, because the third code never reached the relay.
  EXPECT_EQ(relay_.pairing_requests().size(), 2U);
  // A second launch finds the tray icon as the face: it is told where to look.
  tray.raise();
  EXPECT_EQ(tray.notices().back(), running_in_tray_notice());
}

}  // namespace
}  // namespace norvane::desktop::tray

int main(int argc, char** argv) {
  // The offscreen platform is used unless one was already chosen, so the tests run without a
  // display.
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  // The QApplication must exist before any test builds a tray, because the constructor requires
  // one.
  QApplication application(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
