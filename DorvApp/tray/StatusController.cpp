/*
 * Builds the tray icon's menu and keeps its state lines, icon and tooltip in step with what the
 * application reports. Clicks go the other way: an action calls a slot here, and the slot runs the
 * matching callback from Commands, so this class knows nothing of how a command is done. The state
 * lines are created with the controller and can be updated at once, but the menu exists and the
 * icon is shown only after buildMenu(). Phase changes, errors and the hot key hint write to the
 * same icon, tooltip or detail line, where the last write wins.
 */
#include "tray/StatusController.h"

#include <QAction>
#include <QKeyEvent>
#include <QKeySequence>
#include <QMenu>
#include <QVariant>

#include "platform/qt/TrayIcons.h"

namespace dorv {
namespace {

constexpr double kErrorIconSeconds = 3.0;
// Counted in code points without the ellipsis: 28 characters are shown whole, 29 become the first
// 28 and "…".
constexpr qsizetype kRecentChars = 28;

// The strings are UTF-8. itemImage goes on the state line in the menu, buttonImage on the tray
// icon.
struct PhaseRow {
  Phase phase;
  const char* title;
  const char* itemImage;
  const char* buttonImage;
};

// Idle has to stay the last row, because phaseRow() falls back to the last one.
constexpr PhaseRow kPhases[] = {
    {Phase::Starting, "准备中…", "circle.dotted", "waveform.circle.fill"},
    {Phase::Listening, "在听…（松开结束）", "waveform.circle.fill", "waveform.circle.fill"},
    {Phase::Processing, "识别中…", "ellipsis.circle", "ellipsis.circle.fill"},
    {Phase::Inserting, "上屏中…", "arrow.up.circle", "arrow.up.circle.fill"},
    {Phase::Idle, "就绪", "circle", "waveform"},
};

// A phase without a row is shown as 就绪. The reference points into the constant table and stays
// valid.
const PhaseRow& phaseRow(Phase phase) {
  for (const PhaseRow& row : kPhases) {
    if (phase == row.phase) return row;
  }
  return kPhases[std::size(kPhases) - 1];
}

// Qt gives the shortcuts of a context menu's actions no context to act in,
// and while a menu is open it holds the keyboard: the open menu runs its
// items' shortcuts itself, closing first as a menu does when an item is
// chosen.
class TrayMenu final : public QMenu {
 protected:
  void keyPressEvent(QKeyEvent* event) override {
    if (isVisible()) {
      // The combination carries the modifiers, and ExactMatch compares them too: Ctrl+R retries
      // the failed recognition, while Ctrl+Shift+R relaunches.
      const QKeySequence pressed(event->keyCombination());
      for (QAction* item : actions()) {
        // Disabled and hidden items are passed over, so a shortcut cannot run what a click could
        // not.
        if (item->isEnabled() && item->isVisible() && !item->shortcut().isEmpty() &&
            item->shortcut().matches(pressed) == QKeySequence::ExactMatch) {
          event->accept();
          // The menu is closed before the command runs, so a dialog or window the command opens
          // does not meet a menu that still holds the keyboard. Returning after trigger() keeps
          // the key from QMenu and from a second item.
          hide();
          item->trigger();
          return;
        }
      }
    }
    QMenu::keyPressEvent(event);
  }
};

void setImage(QAction* item, const QString& name) { item->setIcon(platform::menuItemIcon(name)); }

QString hintToolTip(const QString& spec) {
  return QStringLiteral("Dorv 语音输入（") + spec + QStringLiteral(" 按住说话）");
}

}  // namespace

// The five state actions are children of the controller, not of the menu, so their texts can be
// set before buildMenu(). The scheduler is kept by reference and has to outlive this object.
StatusController::StatusController(std::unique_ptr<platform::TrayIcon> item, platform::Scheduler& scheduler,
                                   Core* bridge, QString hint, Commands cmds, std::function<void()> quit)
    : statusItem(std::move(item)),
      stateItem(new QAction(QStringLiteral("就绪"), this)),
      detailItem(new QAction(QString(), this)),
      recentItem(new QAction(QString(), this)),
      latencyItem(new QAction(QString(), this)),
      failedSegmentsItem(new QAction(QStringLiteral("重识别失败的段"), this)),
      core(bridge),
      commands(std::move(cmds)),
      hotkeyHint(std::move(hint)),
      scheduler_(scheduler),
      quit_(std::move(quit)) {}

StatusController::~StatusController() = default;

void StatusController::buildMenu() {
  // A second call does nothing; otherwise the state lines and commands would be set up again.
  if (menu_) return;
  // If the icon cannot be set, the letter D keeps the tray entry recognisable.
  if (!statusItem->setIcon(QStringLiteral("waveform"), QStringLiteral("Dorv")))
    statusItem->setTitle(QStringLiteral("D"));
  statusItem->setToolTip(hintToolTip(hotkeyHint));

  // The state lines are disabled because they inform and have no command. The recent text and the
  // latency stay hidden until there is something to show.
  stateItem->setEnabled(false);
  setImage(stateItem, QStringLiteral("circle"));
  detailItem->setEnabled(false);
  setImage(detailItem, QStringLiteral("info.circle"));
  recentItem->setEnabled(false);
  recentItem->setVisible(false);
  latencyItem->setEnabled(false);
  latencyItem->setVisible(false);
  // Hidden but left enabled: once there are failed segments it opens a submenu.
  failedSegmentsItem->setVisible(false);

  menu_ = std::make_unique<TrayMenu>();
  // addAction() with an existing action does not take ownership. The order here, separators
  // included, fixes the positions by which callers can find items in actions().
  for (QAction* item : {stateItem, detailItem, recentItem, latencyItem, failedSegmentsItem}) menu_->addAction(item);

  // Ctrl shortcuts, which act while the menu is open.
  const auto command = [this](const char* title, QKeySequence key, void (StatusController::*action)()) {
    // This action belongs to the menu, unlike the state lines above.
    QAction* item = menu_->addAction(QString::fromUtf8(title));
    if (!key.isEmpty()) {
      item->setShortcut(key);
      // Without this, a context menu may leave the key out of the item's text, depending on the
      // platform's style.
      item->setShortcutVisibleInContextMenu(true);
    }
    connect(item, &QAction::triggered, this, action);
    return item;
  };
  menu_->addSeparator();
  command("设置…", QKeySequence(Qt::CTRL | Qt::Key_Comma), &StatusController::openSettings);
  command("显示主窗", QKeySequence(Qt::CTRL | Qt::Key_0), &StatusController::showMain);
  command("统计与历史…", QKeySequence(Qt::CTRL | Qt::Key_H), &StatusController::openHistory);
  menu_->addSeparator();
  command("复制上次结果", QKeySequence(Qt::CTRL | Qt::Key_C), &StatusController::copyLast);
  command("重试上次失败的识别", QKeySequence(Qt::CTRL | Qt::Key_R), &StatusController::retryFailed);
  command("选区改写…", QKeySequence(Qt::CTRL | Qt::Key_E), &StatusController::selectionCommand);
  command("取消当前录音", QKeySequence(Qt::CTRL | Qt::Key_Period), &StatusController::cancelRecording);
  menu_->addSeparator();
  command("自测：上屏一段文字", QKeySequence(Qt::CTRL | Qt::Key_T), &StatusController::selfTest);
  command("测试：录 3 秒并识别", QKeySequence(Qt::CTRL | Qt::Key_M), &StatusController::micTest);
  command("权限状态…", QKeySequence(), &StatusController::permReport);
  command("重新授权（清掉旧副本的授权）…", QKeySequence(), &StatusController::resetPermissions);
  command("退出并重新打开（授权后没生效时用）", QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_R),
          &StatusController::relaunchApp);
  menu_->addSeparator();
  QAction* quit = menu_->addAction(QStringLiteral("退出 Dorv"));
  quit->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_Q));
  quit->setShortcutVisibleInContextMenu(true);
  // Quitting has its own callback, given to the constructor beside Commands, and an empty one is
  // ignored.
  connect(quit, &QAction::triggered, this, [this] {
    if (quit_) quit_();
  });

  // The tray icon gets a plain pointer; menu_ remains the owner. By now the menu is complete.
  statusItem->setMenu(menu_.get());
  statusItem->show();
}

// Replaces a phase tooltip if one is showing; the next setPhase() replaces the hint in turn.
void StatusController::setHotkeyHint(const QString& spec) {
  hotkeyHint = spec;
  statusItem->setToolTip(hintToolTip(spec));
}

// One table row feeds the state line, the icon and the tooltip. Processing, for example, gives
// 识别中… in the menu and "Dorv：识别中…" as the tooltip.
void StatusController::setPhase(Phase phase) {
  const PhaseRow& row = phaseRow(phase);
  const QString title = QString::fromUtf8(row.title);
  stateItem->setText(title);
  setImage(stateItem, QString::fromUtf8(row.itemImage));
  statusItem->setIcon(QString::fromUtf8(row.buttonImage), title);
  statusItem->setToolTip(QStringLiteral("Dorv：") + title);
  // Going idle clears the detail line, an error text included. A message meant to remain has to be
  // set after this call.
  if (phase == Phase::Idle) detailItem->setText(QString());
}

// Text that is empty or only whitespace hides the line. The old text stays on the hidden action
// until the next call with content.
void StatusController::setRecentText(const QString& text) {
  QString shown = text.trimmed();
  if (shown.isEmpty()) {
    recentItem->setVisible(false);
    return;
  }
  // Characters, not UTF-16 units: a character outside the BMP is one.
  const QList<uint> chars = shown.toUcs4();
  // With 30 characters the first 28 are kept. Cutting the QString itself by units could split a
  // surrogate pair and leave half a character at the end.
  if (chars.size() > kRecentChars) {
    shown = QString::fromUcs4(reinterpret_cast<const char32_t*>(chars.constData()), kRecentChars) + QStringLiteral("…");
  }
  recentItem->setText(QStringLiteral("最近：") + shown);
  setImage(recentItem, QStringLiteral("text.quote"));
  recentItem->setVisible(true);
}

void StatusController::setLatency(double ms) {
  // Zero, a negative value and NaN all fail this test and hide the line. A value of 812.4 is shown
  // as 812ms.
  if (ms > 0) {
    latencyItem->setText(QString::asprintf("上次：松手→出字 %.0fms", ms));
    latencyItem->setVisible(true);
  } else {
    latencyItem->setText(QStringLiteral("上次：—"));
    latencyItem->setVisible(false);
  }
}

// Replaces the whole list and the handler together; nothing is merged with an earlier call. An
// empty list hides the item and leaves it without a submenu.
void StatusController::setFailedSegments(const std::vector<int64_t>& indexes, std::function<void(int64_t)> retry) {
  failedSegmentsItem->setVisible(!indexes.empty());
  // Detaches the old submenu before it is handed over for deletion, so the item does not keep
  // pointing at it.
  failedSegmentsItem->setMenu(static_cast<QMenu*>(nullptr));
  // The old submenu may be the one whose entry is being handled.
  if (failedSegmentsMenu_) failedSegmentsMenu_.release()->deleteLater();
  if (!indexes.empty()) {
    // The menu has no parent, so this pointer is its sole owner until the next call releases it to
    // deleteLater().
    failedSegmentsMenu_ = std::make_unique<QMenu>();
    for (int64_t index : indexes) {
      QAction* entry = failedSegmentsMenu_->addAction(QStringLiteral("第 #") + QString::number(index) +
                                                      QStringLiteral(" 段（重跑这一段的音频）"));
      // The explicit qlonglong matters: on 64-bit Linux int64_t is long, which QVariant stores as
      // QMetaType::Long, and retrySegmentClicked() accepts Int and LongLong.
      entry->setData(QVariant::fromValue<qlonglong>(index));
      connect(entry, &QAction::triggered, this, [this, entry] { retrySegmentClicked(entry); });
    }
    failedSegmentsItem->setMenu(failedSegmentsMenu_.get());
  }
  // Entries look the handler up when clicked, so it may be set after they are built.
  retrySegmentHandler = std::move(retry);
}

// The message stays on the detail line after the icon has gone back, until another text or the
// idle phase replaces it.
void StatusController::showError(const QString& message) {
  detailItem->setText(QStringLiteral("⚠︎ ") + message);
  showErrorIcon(QStringLiteral("waveform.badge.exclamationmark"), QStringLiteral("Dorv 出错"));
}

// Changes the icon and its description for 3 seconds; the state line, the detail line and the
// tooltip are left as they are.
void StatusController::showErrorIcon(const QString& symbol, const QString& description) {
  statusItem->setIcon(symbol, description);
  // Earlier restores stay scheduled and the phase is not consulted.
  scheduler_.after(kErrorIconSeconds, this,
                   [this] { statusItem->setIcon(QStringLiteral("waveform"), QStringLiteral("Dorv")); });
}

void StatusController::setDetail(const QString& text) { detailItem->setText(text); }

QString StatusController::detail() const { return detailItem->text(); }

namespace {
// A command that was not supplied makes its menu item do nothing, where calling an empty
// std::function would throw.
void call(const std::function<void()>& f) {
  if (f) f();
}
}  // namespace

// These slots are members so that buildMenu() can connect them by pointer. The callback is read
// from commands at the click.
void StatusController::openSettings() { call(commands.onSettings); }
void StatusController::showMain() { call(commands.onShowMain); }
void StatusController::openHistory() { call(commands.onHistory); }
void StatusController::copyLast() { call(commands.onCopyLast); }
void StatusController::retryFailed() { call(commands.onRetryFailed); }
void StatusController::selectionCommand() { call(commands.onSelectionCommand); }
void StatusController::cancelRecording() { call(commands.onCancel); }
void StatusController::selfTest() { call(commands.onSelfTest); }
void StatusController::micTest() { call(commands.onMicTest); }
void StatusController::permReport() { call(commands.onPermReport); }
void StatusController::resetPermissions() { call(commands.onResetPermissions); }
void StatusController::relaunchApp() { call(commands.onRelaunch); }

void StatusController::retrySegmentClicked(QAction* item) {
  if (!item) return;
  // Only an integer counts; a text that reads as one does not.
  const QVariant data = item->data();
  // The type is checked before converting because toLongLong() gives 0 for an action without data,
  // which would pass for segment 0.
  switch (data.typeId()) {
    case QMetaType::Int:
    case QMetaType::LongLong:
      break;
    default:
      return;
  }
  if (retrySegmentHandler) retrySegmentHandler(data.toLongLong());
}

}  // namespace dorv
