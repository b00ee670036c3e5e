// The tray icon and its menu, the application's only permanent face: a state
// line that follows the dictation phase, a detail line the whole shell writes
// its short notices to, the last recognised text, the last latency, a submenu
// that retries failed segments, and the commands a user needs without a
// window. The commands are the delegate's, handed in as closures. Menu
// shortcuts act while the menu is open. Main thread only.
#pragma once

#include <QObject>
#include <QString>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "CoreEvent.h"
#include "platform/Scheduler.h"
#include "platform/TrayIcon.h"

class QAction;
class QMenu;

namespace dorv {

class Core;

class StatusController final : public QObject {
 public:
  // The delegate's operations behind the menu items; each may be empty.
  struct Commands {
    std::function<void()> onSelfTest;
    std::function<void()> onCancel;
    std::function<void()> onCopyLast;
    std::function<void()> onMicTest;
    std::function<void()> onSettings;
    std::function<void()> onHistory;
    std::function<void()> onShowMain;
    std::function<void()> onRetryFailed;
    std::function<void()> onSelectionCommand;
    std::function<void()> onRelaunch;
    std::function<void()> onPermReport;
    std::function<void()> onResetPermissions;
  };

  // Makes the five items with their initial titles; buildMenu() puts the
  // menu together. `quit` is the application's normal terminate request.
  StatusController(std::unique_ptr<platform::TrayIcon> statusItem, platform::Scheduler& scheduler, Core* core,
                   QString hotkeyHint, Commands commands, std::function<void()> quit);
  ~StatusController() override;
  StatusController(const StatusController&) = delete;
  StatusController& operator=(const StatusController&) = delete;

  // Builds the icon and the menu; once.
  void buildMenu();

  // The spec of every push-to-talk registration attempt, shown in the
  // tooltip.
  void setHotkeyHint(const QString& spec);
  // For every state event.
  void setPhase(Phase phase);
  // For every result: the text (empty in privacy mode hides the item) and
  // the latency in milliseconds (0 or less hides the item).
  void setRecentText(const QString& text);
  void setLatency(double ms);
  // For every failed_segments event: the indexes and the retry of one.
  void setFailedSegments(const std::vector<int64_t>& indexes, std::function<void(int64_t)> retry);
  // "⚠︎ " + message on the detail line, and the error icon.
  void showError(const QString& message);
  // The error symbol on the icon for 3 seconds.
  void showErrorIcon(const QString& symbol, const QString& description);

  // The detail line, which the rest of the shell also writes; only the idle
  // phase clears it.
  void setDetail(const QString& text);
  QString detail() const;

  // The menu's actions, each calling its command.
  void openSettings();
  void showMain();
  void openHistory();
  void copyLast();
  void retryFailed();
  void selectionCommand();
  void cancelRecording();
  void selfTest();
  void micTest();
  void permReport();
  void resetPermissions();
  void relaunchApp();
  // A failed-segment entry: its index goes to the retry handler.
  void retrySegmentClicked(QAction* item);

  QMenu* menu() const { return menu_.get(); }

  // Fields, in the order the menu uses them.
  std::unique_ptr<platform::TrayIcon> statusItem;
  QAction* stateItem = nullptr;
  QAction* detailItem = nullptr;
  QAction* recentItem = nullptr;
  QAction* latencyItem = nullptr;
  QAction* failedSegmentsItem = nullptr;
  std::function<void(int64_t)> retrySegmentHandler;
  Core* core = nullptr;  // not owned
  const Commands commands;
  QString hotkeyHint;

 private:
  platform::Scheduler& scheduler_;
  std::function<void()> quit_;
  std::unique_ptr<QMenu> menu_;
  std::unique_ptr<QMenu> failedSegmentsMenu_;
};

}  // namespace dorv
