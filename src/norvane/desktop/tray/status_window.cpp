#include "norvane/desktop/tray/status_window.h"

#include <QApplication>
#include <QClipboard>
#include <QCloseEvent>
#include <QHBoxLayout>
#include <QVBoxLayout>

#include "norvane/desktop/app.h"
#include "norvane/desktop/pairing_code.h"
#include "norvane/desktop/tray_actions.h"

namespace norvane::desktop::tray {
namespace {

QString qt_text(std::string_view text) { return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())); }

constexpr int REFRESH_MILLISECONDS = 1000;

}  // namespace

StatusWindow::StatusWindow(controller::ConnectorController& controller, AppSettings settings,
                           std::function<void()> on_close)
    : controller_(controller), settings_(std::move(settings)), on_close_(std::move(on_close)) {
  auto* layout = new QVBoxLayout(this);
  headline_ = new QLabel(this);
  QFont bold = headline_->font();
  bold.setBold(true);
  bold.setPointSizeF(bold.pointSizeF() * 1.3);
  headline_->setFont(bold);
  body_ = new QLabel(this);
  body_->setWordWrap(true);
  layout->addWidget(headline_);
  layout->addWidget(body_);

  field_row_ = new QWidget(this);
  auto* field_layout = new QHBoxLayout(field_row_);
  field_layout->setContentsMargins(0, 0, 0, 0);
  code_ = new QLineEdit(field_row_);
  auto* paste = new QPushButton(QStringLiteral("Paste"), field_row_);
  // "Paste" puts the clipboard's text in the field, whatever it holds: the
  // user asked for it.
  connect(paste, &QPushButton::clicked, this,
          [this] { code_->setText(QString::fromStdString(normalize_pairing_code(QGuiApplication::clipboard()->text().toStdString()))); });
  field_layout->addWidget(code_);
  field_layout->addWidget(paste);
  layout->addWidget(field_row_);

  button_row_ = new QWidget(this);
  auto* button_layout = new QHBoxLayout(button_row_);
  button_layout->setContentsMargins(0, 0, 0, 0);
  button_layout->addStretch();
  layout->addWidget(button_row_);

  footnote_ = new QLabel(this);
  footnote_->setWordWrap(true);
  QFont small = footnote_->font();
  small.setPointSizeF(small.pointSizeF() * 0.85);
  footnote_->setFont(small);
  layout->addWidget(footnote_);

  setMinimumWidth(420);
  timer_.setInterval(REFRESH_MILLISECONDS);
  connect(&timer_, &QTimer::timeout, this, [this] { refresh(); });
  refresh();
}

void StatusWindow::start() {
  refresh();
  show();
  timer_.start();
}

void StatusWindow::stop() {
  timer_.stop();
  closing_by_program_ = true;
  hide();
}

void StatusWindow::refresh() {
  WindowView view = window_view(controller_.status());
  if (drawn_ && *drawn_ == view) return;
  render(view);
  drawn_ = std::move(view);
}

void StatusWindow::render(const WindowView& view) {
  view_ = view;
  setWindowTitle(qt_text(view.title));
  headline_->setText(qt_text(view.headline));
  body_->setText(qt_text(view.body));
  field_row_->setVisible(view.show_code_field);
  code_->setPlaceholderText(qt_text(view.field_placeholder));
  for (QPushButton* button : buttons_) button->deleteLater();
  buttons_.clear();
  auto* layout = static_cast<QHBoxLayout*>(button_row_->layout());
  for (const WindowButton& entry : view.buttons) {
    auto* button = new QPushButton(qt_text(entry.label), button_row_);
    connect(button, &QPushButton::clicked, this, [this, action = entry.action] { act(action); });
    layout->addWidget(button);
    buttons_.push_back(button);
  }
  if (!buttons_.empty()) buttons_.front()->setDefault(true);
  footnote_->setText(qt_text(view.footnote));
  footnote_->setVisible(!view.footnote.empty());
}

void StatusWindow::act(std::string_view action) {
  if (action == ACTION_PAIR) {
    pair_from_window(controller_, view_.show_code_field ? code_->text().toStdString() : std::string{});
    refresh();
  } else if (action == ACTION_OPEN_NORVANE) {
    open_url(norvane_url(settings_.relay));
  } else if (action == ACTION_HIDE) {
    // Without a tray a hidden window could never come back (a second launch
    // is refused), so it goes to the task bar instead.
    showMinimized();
  }
}

void StatusWindow::closeEvent(QCloseEvent* event) {
  event->accept();
  if (closing_by_program_) return;
  timer_.stop();
  if (on_close_) on_close_();
}

}  // namespace norvane::desktop::tray
