// The three grants by their names and status words, the one-line summary of
// what is missing, and the permission report written for --perm-report and
// the status menu. The grants, the focused control, the key tap and key
// posting are asked through the desktop layer. Main thread only.
#pragma once

#include <QJsonObject>
#include <QObject>
#include <QString>
#include <functional>
#include <optional>

#include "platform/Desktop.h"

namespace dorv {

using platform::Permission;
using platform::PermissionStatus;

QString permissionName(Permission p);         // "microphone", "accessibility", "inputMonitoring"
QString permissionDisplayName(Permission p);  // "麦克风", "辅助功能", "输入监控"
QString statusWord(PermissionStatus s);       // "已授权", "被拒绝", "还没请求", "未知"
// The grant of that name; none for any other text.
std::optional<Permission> permissionNamed(const QString& name);

// Asks for every grant the desktop can ask for; with `openSettings`, then
// opens the settings of each grant still missing, in order.
void requestAllPermissions(platform::AccessChecks& grants, bool openSettings);
// After a microphone request: `refresh` runs on the main thread right
// after the caller returns, unless `owner` is gone by then.
void onMainAfterRequest(platform::Scheduler& scheduler, QObject* owner, std::function<void()> refresh);

// "缺少权限：..." naming every grant that is not granted, or none.
std::optional<QString> missingSummary(platform::AccessChecks& grants);
// The same from statuses already known.
std::optional<QString> missingSummary(const std::function<PermissionStatus(Permission)>& status);

struct ReportContext {
  QString version;  // the application's version text
  QString path;     // the executable
};

QJsonObject permissionReport(platform::Desktop& desktop, const ReportContext& context);

// Writes the report to `path` and returns the file's text as read back
// through the same descriptor. The file is created owner-only and never
// followed through a link; a file of another user is neither written nor
// read: "{}" then, and whenever nothing could be read.
QString writePermissionReport(platform::Desktop& desktop, const ReportContext& context, const QString& path);

// The report's JSON text as lines to read ("麦克风：已授权", ...), ending
// with where the whole file is; a text that is no report says so.
QString permissionReportLines(const QString& json, const QString& path);

inline constexpr const char* kPermissionReportPath = "/tmp/dorv-perm.json";

}  // namespace dorv
