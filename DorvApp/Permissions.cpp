/*
 * Names the grants, asks for them and reports their state. permissionReport() collects the values
 * from the desktop, writePermissionReport() stores them as JSON in a file and returns what it
 * reads back, and permissionReportLines() parses that text into lines for people. Writer and
 * reader meet only in the JSON keys, so a key changed on one side must change on the other; for
 * the grants both take the key from permissionName().
 */
#include "Permissions.h"

#include <unistd.h>

#include <cerrno>

#include <QCoreApplication>
#include <QFile>
#include <QJsonDocument>
#include <QStringList>

#include "JsonText.h"
#include "SharedTmpFile.h"

namespace dorv {

// These words are used as keys in the report and in the watch's stored prompt records, so they
// must stay stable; text for people comes from permissionDisplayName().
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

// The report stores these words themselves, and permissionReportLines() prints them unchanged.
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

// Matches the exact permissionName() spelling, case included; a display name gives nullopt.
std::optional<Permission> permissionNamed(const QString& name) {
  for (Permission p : platform::kAllPermissions) {
    if (permissionName(p) == name) return p;
  }
  return std::nullopt;
}

void requestAllPermissions(platform::AccessChecks& grants, bool openSettings) {
  grants.requestAll();
  if (!openSettings) return;
  for (Permission p : platform::kAllPermissions) {
    // Read after requestAll(), so a grant that is already given by then opens no pane.
    if (grants.status(p) != PermissionStatus::granted) grants.openSettingsPane(p);
  }
}

void onMainAfterRequest(platform::Scheduler& scheduler, QObject* owner, std::function<void()> refresh) {
  scheduler.after(0, owner, std::move(refresh));
}

std::optional<QString> missingSummary(platform::AccessChecks& grants) {
  return missingSummary([&grants](Permission p) { return grants.status(p); });
}

// Unknown counts as missing here. The result is nullopt, not an empty string, when every grant is
// given; callers with answers at hand pass them in through `status` and avoid asking the services.
std::optional<QString> missingSummary(const std::function<PermissionStatus(Permission)>& status) {
  QStringList missing;
  for (Permission p : platform::kAllPermissions) {
    if (status(p) != PermissionStatus::granted) missing.push_back(permissionDisplayName(p));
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
    permissions[permissionName(p)] = statusWord(desktop.accessChecks->status(p));
  }
  // The object is stored by value, so it has to be complete before this line.
  report[QStringLiteral("permissions")] = permissions;
  // Present even when empty; permissionReportLines() then leaves its line out.
  report[QStringLiteral("missing")] = missingSummary(*desktop.accessChecks).value_or(QString());

  // Three outcomes: this text when no element has the focus or it cannot be read, "ok:" and the
  // role when both are known, and a third text for an element without a role.
  QString probe = QStringLiteral("读不到焦点控件（没授权 / 前台 App 是终端或自绘控件）");
  if (std::shared_ptr<platform::AccessibleElement> focused = desktop.accessibility->focusedElement().element) {
    const std::optional<QString> role = focused->role();
    probe = role ? QStringLiteral("ok:") + *role : QStringLiteral("读到焦点控件但取不到它的角色（err=0）");
  }
  report[QStringLiteral("ax_probe")] = probe;

  bool tapOk = false;
  if (std::unique_ptr<platform::KeyWatch> tap = desktop.newKeyWatch()) {
    // What start() returns is true on failure, hence the negation. The keys are ignored: the watch
    // is started only to learn whether it can be, and stopped at once so that none stays behind.
    tapOk = !tap->start([](const platform::KeyEvent&) {});
    tap->stop();
  }
  report[QStringLiteral("event_tap")] =
      tapOk ? QStringLiteral("ok") : QStringLiteral("装不上（需要 X 显示和 XInput2 扩展；单键热键、Esc 取消都靠它）");
  report[QStringLiteral("can_post_events")] = desktop.keySynth->canPost();
  return report;
}

QString permissionReportLines(const QString& json, const QString& path) {
  // Text that does not parse gives an empty object, so broken JSON and "{}" both end in the
  // failure line below.
  const QJsonObject report = QJsonDocument::fromJson(json.toUtf8()).object();
  QStringList lines;
  if (report.isEmpty()) {
    lines << QStringLiteral("没能写出或读回权限报告（") + path + QStringLiteral("）");
    return lines.join(QLatin1Char('\n'));
  }
  const QJsonObject grants = report.value(QLatin1String("permissions")).toObject();
  for (Permission p : platform::kAllPermissions) {
    lines << permissionDisplayName(p) + QStringLiteral("：") + grants.value(permissionName(p)).toString();
  }
  // Goes through QVariant because the pid is a number: QJsonValue's own toString() would return an
  // empty string for it.
  const auto text = [&](const char* key) { return report.value(QLatin1String(key)).toVariant().toString(); };
  const auto yesNo = [&](const char* key) {
    return report.value(QLatin1String(key)).toBool() ? QStringLiteral("是") : QStringLiteral("否");
  };
  if (!text("missing").isEmpty()) lines << text("missing");
  lines << QString();
  lines << QStringLiteral("焦点控件：") + text("ax_probe");
  lines << QStringLiteral("键盘监听：") + text("event_tap");
  lines << QStringLiteral("能合成按键：") + yesNo("can_post_events");
  lines << QStringLiteral("由桌面启动：") + yesNo("launched_by_launchservices");
  lines << QStringLiteral("程序：") + text("path");
  lines << QStringLiteral("版本：") + text("version") + QStringLiteral("（进程 ") + text("pid") + QStringLiteral("）");
  lines << QString();
  lines << QStringLiteral("完整报告：") + path;
  return lines.join(QLatin1Char('\n'));
}

namespace {

bool writeAll(int fd, const QByteArray& bytes) {
  qsizetype done = 0;
  while (done < bytes.size()) {
    // One write may take only part. If 4096 of 5000 bytes went out, the next call starts at offset
    // 4096 with 904 left.
    const ssize_t n = ::write(fd, bytes.constData() + done, static_cast<size_t>(bytes.size() - done));
    if (n < 0 && errno == EINTR) continue;
    // 0 counts as failure too; going on without progress could loop forever.
    if (n <= 0) return false;
    done += n;
  }
  return true;
}

QByteArray readAll(int fd) {
  QByteArray out;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    // End of file and a read error both stop here, and what was read so far is returned.
    if (n <= 0) break;
    out.append(buf, n);
  }
  return out;
}

}  // namespace

QString writePermissionReport(platform::Desktop& desktop, const ReportContext& context, const QString& path) {
  const QByteArray text = prettySortedJson(permissionReport(desktop, context)).toUtf8();
  const int fd = openSharedTmpFile(path, SharedTmpOpen::truncate);
  // "{}" stands for failure here and below, and permissionReportLines() turns it into its message,
  // so callers need no separate error path.
  if (fd < 0) return QStringLiteral("{}");
  writeAll(fd, text);
  QByteArray back;
  // Writing left the offset at the end of the file. Without the seek the read would find nothing
  // and a good report would pass for a failed one.
  if (::lseek(fd, 0, SEEK_SET) == 0) back = readAll(fd);
  ::close(fd);
  if (back.isEmpty()) return QStringLiteral("{}");
  return QString::fromUtf8(back);
}

}  // namespace dorv
