/*
 * Builds the settings window, tells its sections when they come into and go out of view, and moves
 * the keyboard between it and the user's window. A show refreshes the model and then tells the
 * current section; a tab switch, a hide or the controller's end tells that section it is hidden.
 * The member seen_ carries the section between those two calls. A close request runs through
 * closeEvent and onClose to the controller, which hides the window and keeps it for the next
 * opening.
 */
#include "settings/SettingsWindow.h"

#include <QApplication>
#include <QCloseEvent>
#include <QHBoxLayout>
#include <QPainter>
#include <QPainterPath>
#include <QShowEvent>
#include <QVBoxLayout>

#include "Log.h"
#include "WidgetLook.h"
#include "platform/qt/Symbols.h"

namespace dorv {

ToastLabel::ToastLabel(AppModel& model, QWidget* parent) : QLabel(parent), model_(model) {
  // Plain text keeps a message such as "<b>" on screen as typed instead of as markup.
  setTextFormat(Qt::PlainText);
  setFont(look::sized(settings::kCalloutPx));
  setContentsMargins(12, 6, 12, 6);
  setAlignment(Qt::AlignCenter);
  QPalette p = palette();
  p.setColor(QPalette::WindowText, look::kToastText);
  setPalette(p);
  connect(&model_, &AppModel::toastChanged, this, [this] { redraw(); });
  // The model may hold a toast already, and the signal reports only later changes.
  redraw();
}

void ToastLabel::redraw() {
  const std::optional<QString>& text = model_.toast();
  setText(text.value_or(QString()));
  setVisible(text.has_value());
}

void ToastLabel::paintEvent(QPaintEvent* event) {
  {
    // The inner scope ends this painter before QLabel opens its own: a widget takes only one
    // active painter at a time. The capsule comes first so that the text lies on top of it.
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const QRectF r = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
    QPainterPath capsule;
    capsule.addRoundedRect(r, r.height() / 2, r.height() / 2);
    p.fillPath(capsule, look::kToastFill);
  }
  QLabel::paintEvent(event);
}

SettingsWindow::SettingsWindow(const SettingsContext& context, SettingsTab tab) : model_(*context.model) {
  setWindowTitle(QStringLiteral("Dorv 设置"));
  setMinimumSize(settings::kMinWidth, settings::kMinHeight);
  resize(settings::kWidth, settings::kHeight);

  auto* root = new QVBoxLayout(this);
  root->setContentsMargins(0, 0, 0, 0);
  root->setSpacing(0);
  auto* padded = new QVBoxLayout;
  padded->setContentsMargins(12, 12, 12, 12);
  tabs_ = new QTabWidget;
  tabs_->setDocumentMode(false);
  const QColor symbolColour = palette().color(QPalette::WindowText);
  // Pages are added in the order of kSettingsTabs, which is the order of the enum, so a tab's enum
  // value is also its index in tabs_ and in sections_. The lookups below rely on this. addTab
  // hands each page to the tab widget; sections_ only points at them.
  for (SettingsTab t : kSettingsTabs) {
    SettingsSection* page = makeSettingsPage(t, context);
    page->setObjectName(settingsTabTitle(t));
    sections_.push_back(page);
    tabs_->addTab(page, platform::symbolIcon(settingsTabSymbol(t), symbolColour), settingsTabTitle(t));
  }
  // Selected before currentChanged is connected, so no section is told it is shown while the
  // window is being made.
  tabs_->setCurrentIndex(static_cast<int>(tab));
  padded->addWidget(tabs_);
  root->addLayout(padded, 1);

  // The row goes with its toast: without one the tabs have the whole height.
  auto* toastRow = new QWidget;
  auto* toastLayout = new QHBoxLayout(toastRow);
  toastLayout->setContentsMargins(0, 0, 0, 10);
  toast_ = new ToastLabel(model_);
  toastLayout->addStretch(1);
  toastLayout->addWidget(toast_);
  toastLayout->addStretch(1);
  root->addWidget(toastRow);
  const auto followToast = [this, toastRow] { toastRow->setVisible(model_.toast().has_value()); };
  followToast();
  // The row is the context object, so the connection ends with it and the lambda never touches a
  // deleted row.
  connect(&model_, &AppModel::toastChanged, toastRow, followToast);

  connect(tabs_, &QTabWidget::currentChanged, this, [this](int index) { tabChanged(index); });
}

SettingsTab SettingsWindow::currentTab() const { return kSettingsTabs[static_cast<size_t>(tabs_->currentIndex())]; }

SettingsSection* SettingsWindow::section(SettingsTab tab) const { return sections_[static_cast<size_t>(tab)]; }

SettingsSection* SettingsWindow::currentSection() const { return section(currentTab()); }

void SettingsWindow::leaveCurrentSection() {
  if (!seen_) return;
  SettingsSection* left = seen_;
  // Cleared before the call, so a nested or repeated leave finds nothing and each shown() gets at
  // most one hidden().
  seen_ = nullptr;
  left->hidden();
}

void SettingsWindow::tabChanged(int index) {
  (void)index;
  // In a hidden window a switch only moves the index; showEvent tells the section later.
  if (!isVisible()) return;
  leaveCurrentSection();
  seen_ = currentSection();
  seen_->shown();
}

void SettingsWindow::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  // Spontaneous events come from the window system, for example on restoring a minimised window;
  // the section was not told it left, so it is not told again that it is shown.
  if (event->spontaneous()) return;
  // Refreshed first, so the section starts from current values in shown().
  model_.refreshAll();
  leaveCurrentSection();
  seen_ = currentSection();
  seen_->shown();
  systemLog(QStringLiteral("[dorv] settings shown tab=") + settingsTabTitle(currentTab()));
}

void SettingsWindow::hideEvent(QHideEvent* event) {
  QWidget::hideEvent(event);
  if (event->spontaneous()) return;
  leaveCurrentSection();
}

void SettingsWindow::closeEvent(QCloseEvent* event) {
  // Closing hides: the window and its state stay for the next opening.
  event->ignore();
  if (onClose) {
    onClose();
  } else {
    hide();
  }
}

SettingsWindowController::SettingsWindowController(AppModel& model, platform::Desktop& desktop, SettingsTab tab)
    : model_(model), desktop_(desktop) {
  // The window has no parent, so the destructor deletes it.
  window_ = new SettingsWindow({&model, &desktop}, tab);
  window_->onClose = [this] { close(); };
  const std::vector<platform::ScreenInfo> screens = desktop_.workspace->screens();
  if (!screens.empty()) {
    const QRect frame = screens.front().frame;
    // Centres the starting size: on a 1920 × 1080 screen at the origin the centre is (959, 539),
    // less (380, 290) gives (579, 249).
    window_->move(frame.center() - QPoint(settings::kWidth / 2, settings::kHeight / 2));
  }
}

SettingsWindowController::~SettingsWindowController() {
  if (!window_) return;
  window_->leaveCurrentSection();
  // The callback captures this controller, so it goes before the window does.
  window_->onClose = nullptr;
  delete window_.data();
}

bool SettingsWindowController::isOwnWindow(quint64 id) const {
  for (QWidget* w : QApplication::topLevelWidgets()) {
    // internalWinId() only reads the handle and is zero when there is none; winId() would create a
    // native window for every widget asked.
    if (w->internalWinId() && static_cast<quint64>(w->internalWinId()) == id) return true;
  }
  return false;
}

void SettingsWindowController::open() {
  if (!window_) return;
  // Shown already: the show below brings no showEvent and so no refresh.
  if (window_->isVisible()) model_.refreshAll();
  const std::optional<quint64> active = desktop_.workspace->activeWindow();
  // Read before the window shows and takes the focus. When one of Dorv's own windows is active,
  // the window remembered earlier stays.
  if (active && !isOwnWindow(*active)) returnTo_ = active;
  window_->showNormal();
  window_->raise();
  window_->activateWindow();
}

void SettingsWindowController::close() {
  // hide() can set off further events; closing_ makes a nested close return at once.
  if (!window_ || closing_) return;
  closing_ = true;
  // The window had the keyboard: it goes back to the window the user came
  // from, which not every window manager does by itself. A window the user
  // went to meanwhile keeps it.
  platform::Workspace& workspace = *desktop_.workspace;
  // Asked before hiding, since the active window may change once this one is gone. No active
  // window counts as having had the keyboard.
  const std::optional<quint64> now = workspace.activeWindow();
  const bool hadTheKeyboard = !now || (window_->internalWinId() && *now == quint64(window_->internalWinId()));
  window_->hide();
  if (returnTo_ && hadTheKeyboard) workspace.activateWindow(*returnTo_);
  // Forgotten even when unused, so a later close cannot activate a window from an earlier visit.
  returnTo_.reset();
  closing_ = false;
}

}  // namespace dorv
