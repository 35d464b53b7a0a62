#include "norvane/desktop/tray/tray_app.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QClipboard>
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
    if (step() || std::chrono::steady_clock::now() > deadline) timer->deleteLater();
  });
  timer->start(20);
}

class TrayTest : public ::testing::Test {
 protected:
  TrayTest() { relay_.add_pairing_code(CODE, "session-1", "secret-1"); }

  // The event names of the log's lifecycle lines; other lines as they are.
  std::vector<std::string> log_lines() const {
    static const std::regex lifecycle(R"(\[lifecycle\] [0-9: -]{19} ([a-z-]+))");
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
  ScopedEnv code_{"NORVANE_PAIRING_CODE", std::nullopt};
  devrelay::RelayServer relay_{devrelay::RelayServer::Options{}};
  ConnectorController controller_{relay_.base_url(), [](std::string_view line) { log(line); }};
  AppSettings settings_{.relay = relay_.base_url(), .lock_file = {}, .raise_endpoint = {}};
};

TEST_F(TrayTest, MenuHasTheStatusLineAndTheActionsInOrder) {
  NorvaneConnectorTray tray(controller_, settings_);
  const QList<QAction*> actions = tray.menu()->actions();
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
  EXPECT_EQ(tray.icon().toolTip().toStdString(), "Norvane Connector");
  EXPECT_EQ(tray.icon().contextMenu(), tray.menu());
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
      if (pixel.red() < 200 || pixel.green() < 200 || pixel.blue() < 200) continue;
      (x >= 24 && y >= 20 && x < 48 && y < 48 ? white_in_letter_box : white_elsewhere) += 1;
    }
  }
  EXPECT_GT(white_in_letter_box, 5);
  EXPECT_EQ(white_elsewhere, 0);
  // No asset beside the test executable: the tray draws the fallback.
  EXPECT_EQ(NorvaneConnectorTray::tray_image(), image);
}

TEST_F(TrayTest, EnvironmentCodePairsAndTheStatusLineFollowsThenQuitFromTheMenu) {
  ScopedEnv code("NORVANE_PAIRING_CODE", std::string("\u00A0 ") + CODE + "\r\n");
  NorvaneConnectorTray tray(controller_, settings_);
  QAction* status = tray.menu()->actions()[0];
  std::optional<std::chrono::steady_clock::time_point> connected_at;
  std::chrono::milliseconds status_delay{};
  whenever([&] {
    const auto now = std::chrono::steady_clock::now();
    if (!connected_at && controller_.status() == ConnectorState::CONNECTED) connected_at = now;
    if (!connected_at || status->text().toStdString() != "Status: connected \u2713") return false;
    status_delay = std::chrono::duration_cast<std::chrono::milliseconds>(now - *connected_at);
    tray.menu()->actions().back()->trigger();
    return true;
  });
  tray.run(Presence::TRAY_ICON);

  ASSERT_TRUE(connected_at);
  // One poll period, with room for a loaded machine.
  EXPECT_LT(status_delay, 5s) << status_delay.count();
  EXPECT_EQ(controller_.status(), ConnectorState::STOPPED);
  const auto lines = log_lines();
  ASSERT_FALSE(lines.empty());
  const auto at = [&](const std::string& name) { return std::find(lines.begin(), lines.end(), name) - lines.begin(); };
  EXPECT_LT(at("worker-started"), at("websocket-connected"));
  EXPECT_LT(at("menu-loop-started"), at("app-shutdown"));
  EXPECT_LT(at("app-shutdown"), at("websocket-disconnected"));
  EXPECT_EQ(lines.back(), "worker-stopped");
  for (const auto& line : lines) EXPECT_EQ(line.find(CODE), std::string::npos) << line;
}

TEST_F(TrayTest, PairingPromptPrefillsFromTheClipboardAndActsOnTheAnswer) {
  enum class Answer { CANCEL, ACCEPT };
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
    QGuiApplication::clipboard()->setText(QString::fromStdString(c.clipboard));
    std::string seen_prefill;
    std::string seen_title;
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
    tray.menu()->actions()[2]->trigger();
    EXPECT_EQ(seen_prefill, c.prefill) << c.clipboard.substr(0, 40);
    EXPECT_EQ(seen_title, "Norvane Connector");
    if (!c.pairs) ++cancellations;
    const auto lines = log_lines();
    EXPECT_EQ(std::count(lines.begin(), lines.end(), PAIRING_CANCELLED_LINE), static_cast<long>(cancellations));
  }
  EXPECT_NE(controller_.status(), ConnectorState::IDLE);
  // A stop abandons a pairing request under way: let it reach the relay first.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (relay_.pairing_requests().empty() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  controller_.stop();
  const auto lines = log_lines();
  const std::vector<std::string> first(lines.begin(), lines.begin() + 3);
  EXPECT_EQ(first, (std::vector<std::string>{"pairing-dialog-open", "pairing-dialog-cancelled",
                                             std::string(PAIRING_CANCELLED_LINE)}));
  ASSERT_EQ(relay_.pairing_requests().size(), 1U);
}

TEST_F(TrayTest, WindowWithoutATrayPairsAndClosingItQuits) {
  NorvaneConnectorTray tray(controller_, settings_);
  StatusWindow& window = tray.window();
  bool typed = false;
  whenever([&] {
    if (!typed) {
      EXPECT_TRUE(window.isVisible());
      EXPECT_EQ(window.view(), window_view(ConnectorState::IDLE));
      EXPECT_TRUE(window.code_field().isVisible());
      EXPECT_EQ(window.code_field().placeholderText().toStdString(), "pairing code");
      // A blank field does nothing.
      window.buttons().front()->click();
      EXPECT_EQ(controller_.status(), ConnectorState::IDLE);
      window.code_field().setText(QString(" ") + CODE + "\n");
      EXPECT_EQ(window.buttons().size(), 1U);
      window.buttons().front()->click();
      typed = true;
      return false;
    }
    if (window.view().mode != WindowMode::CONNECTED) return false;
    EXPECT_FALSE(window.code_field().isVisible());
    std::vector<std::string> labels;
    for (QPushButton* button : window.buttons()) labels.push_back(button->text().toStdString());
    EXPECT_EQ(labels, (std::vector<std::string>{"Open Norvane", "Hide Window"}));
    window.close();
    return true;
  });
  tray.run(Presence::WINDOW);
  EXPECT_FALSE(tray.icon().isVisible());
  EXPECT_EQ(controller_.status(), ConnectorState::STOPPED);
  const auto lines = log_lines();
  ASSERT_GE(lines.size(), 3U);
  EXPECT_EQ(lines[0], "menu-loop-started");
  EXPECT_EQ(lines[1], "pairing-dialog-open");
  EXPECT_NE(std::find(lines.begin(), lines.end(), "app-shutdown"), lines.end());
  EXPECT_EQ(lines.back(), "worker-stopped");
}

}  // namespace
}  // namespace norvane::desktop::tray

int main(int argc, char** argv) {
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication application(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
