#include "Permissions.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include <QCoreApplication>
#include <QFile>
#include <QStringList>

#include "JsonText.h"

namespace dorv {

QString permissionName(Permission p) {
  switch (p) {
    case Permission::microphone:
      return QStringLiteral("microphone");
    case Permission::accessibility:
      return QStringLiteral("accessibility");
    case Permission::inputMonitoring:
      return QStringLiteral("inputMonitoring");
  }
  return {};
}

QString permissionDisplayName(Permission p) {
  switch (p) {
    case Permission::microphone:
      return QStringLiteral("麦克风");
    case Permission::accessibility:
      return QStringLiteral("辅助功能");
    case Permission::inputMonitoring:
      return QStringLiteral("输入监控");
  }
  return {};
}

QString statusWord(PermissionStatus s) {
  switch (s) {
    case PermissionStatus::granted:
      return QStringLiteral("已授权");
    case PermissionStatus::denied:
      return QStringLiteral("被拒绝");
    case PermissionStatus::notDetermined:
      return QStringLiteral("还没请求");
    case PermissionStatus::unknown:
      return QStringLiteral("未知");
  }
  return {};
}

std::optional<QString> missingSummary(platform::PrivacyGrants& grants) {
  QStringList missing;
  for (Permission p : platform::kAllPermissions) {
    if (grants.status(p) != PermissionStatus::granted) missing.push_back(permissionDisplayName(p));
  }
  if (missing.isEmpty()) return std::nullopt;
  return QStringLiteral("缺少权限：") + missing.join(QStringLiteral("、")) +
         QStringLiteral("。设置 → 诊断 里有逐项说明和跳转按钮");
}

QJsonObject permissionReport(platform::Desktop& desktop, const ReportContext& context) {
  QJsonObject report;
  report[QStringLiteral("path")] = context.path;
  report[QStringLiteral("bundle_id")] = QString();  // no bundle on this desktop
  report[QStringLiteral("version")] = context.version;
  report[QStringLiteral("pid")] = static_cast<qint64>(QCoreApplication::applicationPid());
  // Started by the desktop from its entry (a launcher or the session's
  // autostart) rather than from a shell: GLib's launchers say so this way.
  report[QStringLiteral("launched_by_launchservices")] = qEnvironmentVariableIsSet("GIO_LAUNCHED_DESKTOP_FILE");

  QJsonObject permissions;
  for (Permission p : platform::kAllPermissions) {
    permissions[permissionName(p)] = statusWord(desktop.privacyGrants->status(p));
  }
  report[QStringLiteral("permissions")] = permissions;
  report[QStringLiteral("missing")] = missingSummary(*desktop.privacyGrants).value_or(QString());

  QString probe = QStringLiteral("读不到焦点控件（没授权 / 前台 App 是终端或自绘控件）");
  if (std::shared_ptr<platform::AccessibleElement> focused = desktop.accessibility->focusedElement()) {
    const std::optional<QString> role = focused->role();
    probe = role ? QStringLiteral("ok:") + *role : QStringLiteral("读到焦点控件但取不到它的角色（err=0）");
  }
  report[QStringLiteral("ax_probe")] = probe;

  bool tapOk = false;
  if (std::unique_ptr<platform::EventTap> tap = desktop.newEventTap()) {
    tapOk = !tap->start([](const platform::KeyEvent&) {});
    tap->stop();
  }
  report[QStringLiteral("event_tap")] =
      tapOk ? QStringLiteral("ok") : QStringLiteral("装不上（需要 X 显示和 XInput2 扩展；单键热键、Esc 取消都靠它）");
  report[QStringLiteral("can_post_events")] = desktop.keySynth->canPost();
  return report;
}

QString writePermissionReport(platform::Desktop& desktop, const ReportContext& context, const QString& path) {
  const QByteArray text = prettySortedJson(permissionReport(desktop, context)).toUtf8();
  // A fixed name in a shared directory: never write through a link.
  const QByteArray native = QFile::encodeName(path);
  const int fd = ::open(native.constData(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd >= 0) {
    qsizetype done = 0;
    while (done < text.size()) {
      const ssize_t n = ::write(fd, text.constData() + done, static_cast<size_t>(text.size() - done));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      done += n;
    }
    ::close(fd);
  }
  QFile in(path);
  if (!in.open(QIODevice::ReadOnly)) return QStringLiteral("{}");
  return QString::fromUtf8(in.readAll());
}

}  // namespace dorv
