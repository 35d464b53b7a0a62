#include "norvane/desktop/tray/tray_app.h"

#include <QApplication>
#include <QClipboard>
#include <QDBusConnection>
#include <QDBusInterface>
#include <QFont>
#include <QInputDialog>
#include <QPainter>

#include <algorithm>
#include <array>
#include <atomic>

#include "norvane/desktop/app.h"
#include "norvane/desktop/tray/status_window.h"

namespace norvane::desktop::tray {
namespace {

QString qt_text(std::string_view text) { return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())); }

constexpr std::array STATUS_ICONS{StatusIcon::CONNECTED, StatusIcon::CONNECTING, StatusIcon::NOT_CONNECTED};
constexpr int NOTICE_MILLISECONDS = 10000;

// Set by request_quit from any thread; read on the GUI thread.
std::atomic<bool> quit_requested{false};
// The tray whose loop runs; touched on the GUI thread only.
NorvaneConnectorTray* running_tray = nullptr;

// A notice through the desktop's notification service, where the session has
// one (a desktop without a tray usually does); silently nothing otherwise.
void post_desktop_notification(const Notification& notice) {
  QDBusConnection bus = QDBusConnection::sessionBus();
  if (!bus.isConnected()) return;
  QDBusInterface service(QStringLiteral("org.freedesktop.Notifications"),
                         QStringLiteral("/org/freedesktop/Notifications"),
                         QStringLiteral("org.freedesktop.Notifications"), bus);
  if (!service.isValid()) return;
  service.asyncCall(QStringLiteral("Notify"), qt_text(notice.title), 0U, QString(), qt_text(notice.subtitle),
                    qt_text(notice.message), QStringList(), QVariantMap(), NOTICE_MILLISECONDS);
}

}  // namespace

NorvaneConnectorTray::NorvaneConnectorTray(controller::ConnectorController& controller, AppSettings settings)
    : controller_(controller), settings_(std::move(settings)), tray_available_([] {
        return QSystemTrayIcon::isSystemTrayAvailable();
      }) {
  build_menu();
  const QImage base = tray_image();
  for (const StatusIcon state : STATUS_ICONS) images_.push_back(badged_image(base, state));
  icon_.setObjectName(qt_text(TRAY_ID));
  icon_.setContextMenu(menu_.get());
  // A left click opens the same menu, as on desktops that show no context menu.
  connect(&icon_, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason reason) {
    if (reason == QSystemTrayIcon::Trigger) menu_->popup(QCursor::pos());
  });
  window_ = std::make_unique<StatusWindow>(
      controller_, [this](std::string_view action, const std::string& field_text) { on_window_action(action, field_text); });
  tick_timer_.setInterval(TICK_MILLISECONDS);
  connect(&tick_timer_, &QTimer::timeout, this, [this] { tick(); });
  tick();
}

NorvaneConnectorTray::~NorvaneConnectorTray() {
  if (raise_) raise_->set_handler({});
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

const QImage& NorvaneConnectorTray::status_image(StatusIcon icon) const {
  return images_.at(static_cast<std::size_t>(std::find(STATUS_ICONS.begin(), STATUS_ICONS.end(), icon) -
                                             STATUS_ICONS.begin()));
}

void NorvaneConnectorTray::tick() {
  const auto state = controller_.status();
  if (shown_ != Presence::AUTOMATIC) {
    const Presence face = presence_now(chosen_, tray_available_());
    if (face != shown_) show_face(face);
  }
  const StatusIcon wanted = status_icon(state);
  if (icon_state_ != wanted) {
    icon_state_ = wanted;
    icon_.setIcon(QIcon(QPixmap::fromImage(status_image(wanted))));
  }
  icon_.setToolTip(qt_text(hover_text(state)));
  // The window draws the state first, so that a notice lands on its view.
  if (shown_ == Presence::WINDOW) window_->refresh();
  if (auto notice = outcome_.observe(state, controller_.is_running())) notify(*notice);
}

void NorvaneConnectorTray::show_face(Presence face) {
  // Only the face changes: the worker, the poller and the menu stay.
  shown_ = face;
  if (face == Presence::TRAY_ICON) {
    window_->stop();
    icon_.show();
  } else {
    icon_.hide();
    window_->start();
  }
}

void NorvaneConnectorTray::run(Presence presence, RaiseRequests* raise) {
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
  chosen_ = presence;
  show_face(presence_now(chosen_, tray_available_()));
  tick_timer_.start();
  if (raise != nullptr) {
    raise_ = raise;
    // Delivered on the raise channel's thread; acted on in the loop.
    raise_->set_handler([this] { QMetaObject::invokeMethod(this, [this] { this->raise(); }, Qt::QueuedConnection); });
  }
  running_tray = this;
  if (quit_requested) quit();
  if (!quitting_) loop_.exec();
  running_tray = nullptr;
  if (raise_) raise_->set_handler({});
  raise_ = nullptr;
}

void NorvaneConnectorTray::pair() {
  after_pairing(pair_with_prompt(controller_, [this] { return prompt_pairing_code(); }));
}

void NorvaneConnectorTray::on_window_action(std::string_view action, const std::string& field_text) {
  if (action == ACTION_PAIR) {
    const PairAttempt attempt = pair_from_window(controller_, field_text);
    // A code handed to a worker is used up, whatever the relay answers.
    if (attempt == PairAttempt::STARTED) window_->clear_field();
    window_->refresh();
    after_pairing(attempt);
  } else if (action == ACTION_OPEN_NORVANE) {
    open_url(norvane_url(settings_.relay));
  } else if (action == ACTION_OPEN_SETUP) {
    open_url(setup_url(settings_.relay));
  } else if (action == ACTION_OPEN_LOG) {
    open_log_file();
  } else if (action == ACTION_QUIT) {
    quit();
  } else if (action == ACTION_HIDE) {
    // To the task bar, where the user finds it again; closing hides it.
    window_->showMinimized();
  }
}

void NorvaneConnectorTray::after_pairing(PairAttempt attempt) {
  if (attempt == PairAttempt::STARTED) outcome_.expect();
  if (attempt == PairAttempt::ALREADY_RUNNING) notify(already_running_notice());
}

void NorvaneConnectorTray::raise() {
  const SecondLaunchResponse response = respond_to_second_launch(shown_);
  if (response.raise_window) window_->bring_back();
  if (response.notice) notify(*response.notice);
}

void NorvaneConnectorTray::notify(const Notification& notice) {
  notices_.push_back(notice);
  if (shown_ == Presence::TRAY_ICON) {
    // The tray's own balloon, or the desktop's notification service where Qt
    // finds one.
    icon_.showMessage(qt_text(notice.subtitle), qt_text(notice.message), QSystemTrayIcon::Information,
                      NOTICE_MILLISECONDS);
  } else {
    window_->show_notice(notice);
    post_desktop_notification(notice);
  }
}

void NorvaneConnectorTray::quit() {
  if (quitting_) return;
  quitting_ = true;
  quit_tray(controller_, poll_stop_, [this] {
    tick_timer_.stop();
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

QImage NorvaneConnectorTray::badged_image(const QImage& base, StatusIcon icon) {
  const StatusIconLook look = status_icon_look(icon);
  QImage image = base.scaled(64, 64, Qt::KeepAspectRatio, Qt::SmoothTransformation)
                     .convertToFormat(QImage::Format_RGBA8888);
  if (look.greyed) {
    for (int y = 0; y < image.height(); ++y) {
      for (int x = 0; x < image.width(); ++x) {
        const QColor pixel = image.pixelColor(x, y);
        const int grey = qGray(pixel.rgb());
        // Lighter than the plain grey value, so a greyed icon reads as off.
        const int light = grey + (255 - grey) / 3;
        image.setPixelColor(x, y, QColor(light, light, light, pixel.alpha()));
      }
    }
  }
  QPainter painter(&image);
  painter.setRenderHint(QPainter::Antialiasing);
  // A white ring around the badge keeps it apart from any branding colour.
  painter.setPen(QPen(Qt::white, 3));
  painter.setBrush(QColor(look.badge.red, look.badge.green, look.badge.blue));
  painter.drawEllipse(QRectF(36, 36, 26, 26));
  painter.end();
  return image;
}

}  // namespace norvane::desktop::tray

namespace norvane::desktop {

// The tray's own names, from its unnamed namespace above.
using tray::NorvaneConnectorTray;
using tray::qt_text;
using tray::quit_requested;
using tray::running_tray;

void run_tray(controller::ConnectorController& controller, const AppSettings& settings, RaiseRequests& raise) {
  static int argc = 1;
  static char name[] = "norvane-connector-desktop";
  static char* argv[] = {name, nullptr};
  std::unique_ptr<QApplication> application;
  if (QApplication::instance() == nullptr) application = std::make_unique<QApplication>(argc, argv);
  QApplication::setApplicationName(qt_text(APP_NAME));
  NorvaneConnectorTray tray(controller, settings);
  tray.run(Presence::AUTOMATIC, &raise);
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

}  // namespace norvane::desktop
