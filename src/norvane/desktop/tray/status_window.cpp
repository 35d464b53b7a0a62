#include "norvane/desktop/tray/status_window.h"

#include <QApplication>
#include <QClipboard>
#include <QCloseEvent>
#include <QHBoxLayout>
#include <QVBoxLayout>

#include <algorithm>

#include "norvane/desktop/pairing_code.h"

namespace norvane::desktop::tray {
namespace {

QString qt_text(std::string_view text) { return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())); }

constexpr int REFRESH_MILLISECONDS = 1000;

QLabel* wrapped_label(QWidget* parent, double scale, bool bold) {
  auto* label = new QLabel(parent);
  label->setWordWrap(true);
  label->setTextFormat(Qt::PlainText);
  QFont font = label->font();
  font.setBold(bold);
  font.setPointSizeF(font.pointSizeF() * scale);
  label->setFont(font);
  return label;
}

QWidget* row(QWidget* parent) {
  auto* widget = new QWidget(parent);
  auto* layout = new QHBoxLayout(widget);
  layout->setContentsMargins(0, 0, 0, 0);
  return widget;
}

}  // namespace

StatusWindow::StatusWindow(controller::ConnectorController& controller, ActionHandler on_action)
    : controller_(controller), on_action_(std::move(on_action)) {
  auto* layout = new QVBoxLayout(this);
  headline_ = wrapped_label(this, 1.3, true);
  body_ = wrapped_label(this, 1.0, false);
  notice_ = wrapped_label(this, 1.0, true);
  notice_->hide();
  layout->addWidget(headline_);
  layout->addWidget(body_);
  layout->addWidget(notice_);

  field_row_ = row(this);
  code_ = new QLineEdit(field_row_);
  // Return in the field presses the view's first button ("Pair"), as a
  // click does; a plain window has no default button.
  connect(code_, &QLineEdit::returnPressed, this, [this] {
    if (!view_.buttons.empty()) act(view_.buttons.front().action);
  });
  auto* paste = new QPushButton(QStringLiteral("Paste"), field_row_);
  paste->setToolTip(QStringLiteral("Paste the pairing code from the clipboard"));
  // "Paste" puts the clipboard's text in the field, whatever it holds: the
  // user asked for it.
  connect(paste, &QPushButton::clicked, this, [this] {
    code_->setText(QString::fromStdString(normalize_pairing_code(QGuiApplication::clipboard()->text().toStdString())));
    code_->setFocus();
  });
  field_row_->layout()->addWidget(code_);
  field_row_->layout()->addWidget(paste);
  layout->addWidget(field_row_);

  button_row_ = row(this);
  layout->addWidget(button_row_);

  footnote_ = wrapped_label(this, 0.85, false);
  layout->addWidget(footnote_);
  menu_row_ = row(this);
  layout->addWidget(menu_row_);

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
  hide();
}

void StatusWindow::bring_back() {
  refresh();
  if (!timer_.isActive()) timer_.start();
  setWindowState((windowState() & ~Qt::WindowMinimized) | Qt::WindowActive);
  show();
  raise();
  activateWindow();
}

void StatusWindow::refresh() {
  WindowView view = window_view(controller_.status(), WindowRole::STANDALONE);
  if (drawn_ && *drawn_ == view) return;
  render(view);
  drawn_ = std::move(view);
}

std::vector<QPushButton*> StatusWindow::fill_row(QWidget* target, const std::vector<WindowButton>& entries, bool flat) {
  auto* layout = static_cast<QHBoxLayout*>(target->layout());
  while (QLayoutItem* item = layout->takeAt(0)) {
    if (QWidget* widget = item->widget()) widget->deleteLater();
    delete item;
  }
  // The view's buttons stand right, the menu's actions left, as in a dialog.
  if (!flat) layout->addStretch();
  std::vector<QPushButton*> made;
  for (const WindowButton& entry : entries) {
    auto* button = new QPushButton(qt_text(entry.label), target);
    button->setFlat(flat);
    connect(button, &QPushButton::clicked, this, [this, action = entry.action] { act(action); });
    layout->addWidget(button);
    // At once, not when the loop gets to it: the window's height is measured next.
    button->setVisible(true);
    made.push_back(button);
  }
  if (flat) layout->addStretch();
  return made;
}

void StatusWindow::render(const WindowView& view) {
  view_ = view;
  // A notice belongs to the view it came with.
  notice_->clear();
  notice_->setVisible(false);
  setWindowTitle(qt_text(view.title));
  headline_->setText(qt_text(view.headline));
  body_->setText(qt_text(view.body));
  field_row_->setVisible(view.show_code_field);
  code_->setPlaceholderText(qt_text(view.field_placeholder));
  // A view without the field starts the next one empty.
  if (!view.show_code_field) code_->clear();
  buttons_ = fill_row(button_row_, view.buttons, false);
  menu_buttons_ = fill_row(menu_row_, view.menu_actions, true);
  menu_row_->setVisible(!view.menu_actions.empty());
  footnote_->setText(qt_text(view.footnote));
  footnote_->setVisible(!view.footnote.empty());
  fit_to_content();
}

void StatusWindow::fit_to_content() {
  // The labels wrap at the fixed width; the height is what they then need,
  // so no view is clipped and none leaves a gap.
  // Measured with the style's fonts, which a window not yet shown lacks.
  ensurePolished();
  layout()->invalidate();
  layout()->activate();
  const int height = layout()->hasHeightForWidth() ? layout()->totalHeightForWidth(WIDTH)
                                                   : layout()->totalSizeHint().height();
  setFixedSize(WIDTH, std::max(height, layout()->totalMinimumSize().height()));
}

void StatusWindow::act(std::string_view action) {
  if (on_action_) on_action_(action, view_.show_code_field ? code_->text().toStdString() : std::string{});
}

void StatusWindow::clear_field() { code_->clear(); }

void StatusWindow::show_notice(const Notification& notice) {
  notice_->setText(qt_text(notice.subtitle + ": " + notice.message));
  notice_->setVisible(true);
  fit_to_content();
}

void StatusWindow::closeEvent(QCloseEvent* event) {
  // Closing hides the window; the connector keeps running, and a second
  // launch (or "Quit" in the window) is how the user gets it back or ends it.
  event->accept();
  timer_.stop();
}

}  // namespace norvane::desktop::tray
