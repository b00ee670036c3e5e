// The watch over the three grants after launch: the report file and its log
// line, the launch check and the 2 s poll that notices when the set of
// missing grants changes, the once-a-day alert per missing set (remembered
// in the user's settings), and the report on demand ("权限状态…"). When
// the last missing grant arrives, `onAllGranted` lets the delegate register
// the hot key again. Main thread only; the grants are asked on a background
// thread of the scheduler (their services may take a while to answer) and
// what they said comes back to the main thread.
#pragma once

#include <QObject>
#include <QSettings>
#include <QString>
#include <QStringList>
#include <array>
#include <functional>
#include <memory>
#include <vector>

#include "Permissions.h"
#include "platform/Desktop.h"

namespace dorv {

// The grants not granted, in the order microphone, accessibility, input
// monitoring.
std::vector<Permission> missingPermissions(platform::AccessChecks& grants);
// Their names sorted and joined with ","; empty when nothing is missing.
QString missingKey(const std::vector<Permission>& missing);
// What goes wrong while the grant is missing, one line.
QString permissionConsequence(Permission p);
// The alert that asks for the missing grants.
platform::Alert missingPermissionsAlert(const std::vector<Permission>& missing);

class PermissionWatch final : public QObject {
 public:
  struct Setup {
    platform::Desktop* desktop = nullptr;
    ReportContext report;
    QString reportPath = QString::fromUtf8(kPermissionReportPath);
    // Where the prompt records live across launches.
    std::shared_ptr<QSettings> records;
    // Seconds since 1970 (UTC).
    std::function<double()> wallClock;
    // The status menu's detail line.
    std::function<void(const QString&)> setDetail;
    // Everything is granted now, after something was missing.
    std::function<void()> onAllGranted;
  };

  explicit PermissionWatch(Setup setup, QObject* parent = nullptr);

  // Writes the report file and logs its text as one line.
  void writeReport();
  // Records what is missing now, once the grants answered, and (re)starts
  // the 2 s poll.
  void check();
  // Alerts about the missing grants unless this set was alerted within a
  // day; `suppressed` (the hot-key self-test, --no-permission-prompt)
  // neither alerts nor records.
  void prompt(bool suppressed);
  // One turn of the poll: asks the grants, then compares; nothing while the
  // grants are still being asked.
  void poll();
  // "权限状态…": the report in an alert with "复制".
  void showReport();

  const QString& lastMissing() const { return lastMissing_; }
  // Tests keep the report out of /tmp.
  void setReportPath(const QString& path) { setup_.reportPath = path; }
  bool polling() const;
  // The grants are being asked.
  bool probing() const { return probing_ > 0; }

  static QString promptKey(const QString& missingKey) { return QStringLiteral("prompted:") + missingKey; }

 private:
  QString reportText();
  void detail(const QString& text);
  using Statuses = std::array<PermissionStatus, std::size(platform::kAllPermissions)>;
  // Asks every grant off the main thread; `then` gets the answers on the
  // main thread unless the watch is gone by then.
  void probe(std::function<void(const Statuses&)> then);
  std::vector<Permission> missingIn(const Statuses& now) const;
  void promptFor(const Statuses& now);
  void tick(const std::vector<Permission>& missing);

  Setup setup_;
  QString lastMissing_;
  std::vector<Permission> lastMissingList_;
  platform::Scheduler::TimerId timer_ = 0;
  int probing_ = 0;
};

}  // namespace dorv
