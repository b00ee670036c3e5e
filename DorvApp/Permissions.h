// The three grants by their names and status words, the one-line summary of
// what is missing, and the permission report written for --perm-report and
// the status menu. The grants, the focused control, the key tap and key
// posting are asked through the desktop layer. Main thread only.
#pragma once

#include <QJsonObject>
#include <QString>
#include <optional>

#include "platform/Desktop.h"

namespace dorv {

using platform::Permission;
using platform::PermissionStatus;

QString permissionName(Permission p);         // "microphone", "accessibility", "inputMonitoring"
QString permissionDisplayName(Permission p);  // "麦克风", "辅助功能", "输入监控"
QString statusWord(PermissionStatus s);       // "已授权", "被拒绝", "还没请求", "未知"

// "缺少权限：..." naming every grant that is not granted, or none.
std::optional<QString> missingSummary(platform::PrivacyGrants& grants);

struct ReportContext {
  QString version;  // the application's version text
  QString path;     // the executable
};

QJsonObject permissionReport(platform::Desktop& desktop, const ReportContext& context);

// Writes the report to `path` and returns the file's text as read back,
// "{}" when it cannot be read.
QString writePermissionReport(platform::Desktop& desktop, const ReportContext& context, const QString& path);

inline constexpr const char* kPermissionReportPath = "/tmp/dorv-perm.json";

}  // namespace dorv
