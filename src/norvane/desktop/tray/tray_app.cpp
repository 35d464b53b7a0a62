#include "norvane/desktop/tray/tray_app.h"

#include <QApplication>
#include <QClipboard>
#include <QFont>
#include <QInputDialog>
#include <QPainter>

#include <atomic>

#include "norvane/desktop/app.h"
#include "norvane/desktop/tray/status_window.h"

namespace norvane::desktop::tray {
namespace {

QString qt_text(std::string_view text) { return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())); }

// Set by request_quit from any thread; read on the GUI thread.
std::atomic<bool> quit_requested{false};
// The tray whose loop runs; touched on the GUI thread only.
NorvaneConnectorTray* running_tray = nullptr;

}  // namespace

NorvaneConnectorTray::NorvaneConnectorTray(controller::ConnectorController& controller, AppSettings settings)
    : controller_(controller), settings_(std::move(settings)) {
  build_menu();
  icon_.setObjectName(qt_text(TRAY_ID));
  icon_.setIcon(QIcon(QPixmap::fromImage(tray_image())));
  icon_.setToolTip(qt_text(APP_NAME));
  icon_.setContextMenu(menu_.get());
  // A left click opens the same menu, as on desktops that show no context menu.
  connect(&icon_, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason reason) {
    if (reason == QSystemTrayIcon::Trigger) menu_->popup(QCursor::pos());
  });
  window_ = std::make_unique<StatusWindow>(controller_, settings_, [this] { quit(); });
}

NorvaneConnectorTray::~NorvaneConnectorTray() {
  poll_stop_.set();
  poller_.reset();
}

void NorvaneConnectorTray::build_menu() {
  menu_ = std::make_unique<QMenu>();
  status_ = menu_->addAction(qt_text(controller_.status_label()));
  status_->setEnabled(false);
  menu_->addSeparator();
  connect(menu_->addAction(qt_text(MENU_PAIR)), &QAction::triggered, this, [this] { pair(); });
  connect(menu_->addAction(qt_text(MENU_OPEN_SETUP)), &QAction::triggered, this,
          [this] { open_url(setup_url(settings_.relay)); });
  connect(menu_->addAction(qt_text(MENU_OPEN_LOG)), &QAction::triggered, this, [] { open_log_file(); });
  menu_->addSeparator();
  connect(menu_->addAction(qt_text(MENU_QUIT)), &QAction::triggered, this, [this] { quit(); });
  // The status line is computed afresh whenever the menu opens.
  connect(menu_.get(), &QMenu::aboutToShow, this, [this] { rebuild_menu(); });
}

void NorvaneConnectorTray::rebuild_menu() { status_->setText(qt_text(controller_.status_label())); }

void NorvaneConnectorTray::run(Presence presence) {
  QApplication::setQuitOnLastWindowClosed(false);
  start_from_environment(controller_);
  poller_ = std::make_unique<StatusPoller>(
      [this] { return std::string(controller_.status_label()); },
      [this](const std::string&) {
        // Queued to the GUI thread, which owns the menu.
        QMetaObject::invokeMethod(this, [this] { rebuild_menu(); }, Qt::QueuedConnection);
      },
      poll_stop_);
  poller_->start();
  controller_.emit("menu-loop-started");
  if (presence == Presence::AUTOMATIC) {
    presence = QSystemTrayIcon::isSystemTrayAvailable() ? Presence::TRAY_ICON : Presence::WINDOW;
  }
  if (presence == Presence::TRAY_ICON) {
    icon_.show();
  } else {
    window_->start();
  }
  running_tray = this;
  if (quit_requested) quit();
  if (!quitting_) loop_.exec();
  running_tray = nullptr;
}

void NorvaneConnectorTray::pair() {
  pair_with_prompt(controller_, [this] { return prompt_pairing_code(); });
}

void NorvaneConnectorTray::quit() {
  if (quitting_) return;
  quitting_ = true;
  quit_tray(controller_, poll_stop_, [this] {
    icon_.hide();
    window_->stop();
    loop_.quit();
  });
}

std::optional<std::string> NorvaneConnectorTray::prompt_pairing_code() {
  std::optional<std::string> clipboard;
  if (const QClipboard* board = QGuiApplication::clipboard()) clipboard = board->text().toStdString();
  QInputDialog dialog;
  dialog.setWindowTitle(qt_text(APP_NAME));
  dialog.setLabelText(qt_text(PAIRING_PROMPT));
  dialog.setInputMode(QInputDialog::TextInput);
  dialog.setTextValue(QString::fromStdString(prompt_prefill(clipboard)));
  dialog.setWindowModality(Qt::ApplicationModal);
  if (dialog.exec() != QDialog::Accepted) return std::nullopt;
  return dialog.textValue().toStdString();
}

QImage NorvaneConnectorTray::tray_image() {
  if (const auto path = detail::asset(TRAY_ICON_ASSET)) {
    QImage image(QString::fromStdString(path->string()));
    if (!image.isNull()) return image;
  }
  return fallback_image();
}

QImage NorvaneConnectorTray::fallback_image() {
  QImage image(64, 64, QImage::Format_RGBA8888);
  image.fill(Qt::transparent);
  QPainter painter(&image);
  painter.setRenderHint(QPainter::Antialiasing);
  painter.setPen(Qt::NoPen);
  painter.setBrush(QColor(13, 110, 253, 255));
  painter.drawEllipse(QRectF(QPointF(6, 6), QPointF(58, 58)));
  painter.setPen(Qt::white);
  // The letter's top-left corner at (24, 20): the font's ascent below it.
  const QFontMetrics metrics(painter.font());
  painter.drawText(QPointF(24, 20 + metrics.ascent()), QStringLiteral("C"));
  painter.end();
  return image;
}

void run_tray(controller::ConnectorController& controller, const AppSettings& settings) {
  static int argc = 1;
  static char name[] = "norvane-connector-desktop";
  static char* argv[] = {name, nullptr};
  std::unique_ptr<QApplication> application;
  if (QApplication::instance() == nullptr) application = std::make_unique<QApplication>(argc, argv);
  QApplication::setApplicationName(qt_text(APP_NAME));
  NorvaneConnectorTray tray(controller, settings);
  tray.run();
}

void request_quit() {
  quit_requested = true;
  // Queued to the GUI thread; a tray that is not running yet sees the flag
  // when it starts.
  if (QCoreApplication* application = QCoreApplication::instance()) {
    QMetaObject::invokeMethod(
        application, [] {
          if (running_tray != nullptr) running_tray->quit();
        },
        Qt::QueuedConnection);
  }
}

}  // namespace norvane::desktop::tray
