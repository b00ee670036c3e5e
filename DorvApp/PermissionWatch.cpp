/*
 * Follows which grants are missing by asking for all of them in the background and comparing the
 * answer with the last one on the main thread. check() takes the baseline and starts the poll; a
 * poll turn goes through probe, missingIn and tick, which acts only on a changed set. prompt()
 * uses the same probe but leaves the baseline alone. The baseline is a list plus its key, and the
 * two must change together. The report is separate: it asks the grants directly on the calling
 * thread.
 */
#include "PermissionWatch.h"

#include <QDateTime>
#include <algorithm>
#include <iterator>

#include "Log.h"

namespace dorv {
namespace {

QString displayWords(const std::vector<Permission>& missing) {
  QStringList words;
  for (Permission p : missing) words.push_back(permissionDisplayName(p));
  return words.join(QStringLiteral("、"));
}

// The position in kAllPermissions is also the slot in Statuses. A value outside that list would
// give the list's size, one past the last slot.
size_t indexOf(Permission p) {
  return static_cast<size_t>(std::find(std::begin(platform::kAllPermissions), std::end(platform::kAllPermissions), p) -
                             std::begin(platform::kAllPermissions));
}

}  // namespace

QString permissionConsequence(Permission p) {
  switch (p) {
    case Permission::microphone:
      return QStringLiteral("收不到声音，按快捷键会提示「麦克风没有收到声音」");
    // On X11 pasting needs XTEST only; the accessibility switch lets Dorv
    // read the focused field.
    case Permission::accessibility:
      return QStringLiteral("照样能粘贴，但读不到输入框里的文字：「选区改写」用不了，上屏结果也没法核对");
    case Permission::inputMonitoring:
      return QStringLiteral("没法合成 Ctrl+V，文字只会存进历史等你自己复制；单键热键和 Esc 取消也收不到按键");
  }
  return {};
}

// Counts unknown as missing, unlike missingIn, and asks on the calling thread.
std::vector<Permission> missingPermissions(platform::AccessChecks& grants) {
  std::vector<Permission> out;
  for (Permission p : platform::kAllPermissions) {
    if (grants.status(p) != PermissionStatus::granted) out.push_back(p);
  }
  return out;
}

QString missingKey(const std::vector<Permission>& missing) {
  QStringList names;
  for (Permission p : missing) names.push_back(permissionName(p));
  // Sorting makes the key depend on the set alone: microphone and accessibility give
  // "accessibility,microphone" in either order. The key is also part of a stored record's name, so
  // another format would make known sets alert again.
  std::sort(names.begin(), names.end());
  return names.join(QLatin1Char(','));
}

platform::Alert missingPermissionsAlert(const std::vector<Permission>& missing) {
  QString text = QStringLiteral("这些开关由桌面管控，只有你能打开（一次授权后不会再问）：\n\n");
  int n = 0;
  for (Permission p : missing) {
    text += QString::number(++n) + QStringLiteral(". ") + permissionDisplayName(p) + QStringLiteral(" — ") +
            permissionConsequence(p) + QLatin1Char('\n');
  }
  text += QStringLiteral(
      "\n点「去授权」会打开桌面的辅助功能开关（AT-SPI），麦克风请在桌面的声音设置里选好输入设备。麦克风立刻生效；"
      "「辅助功能 / 输入监控」授权后如果没变化，用菜单里的「退出并重新打开」重启一次 Dorv。");
  // promptFor takes answer 0 as consent, so the asking button must stay first.
  return {QStringLiteral("Dorv 还需要 ") + QString::number(missing.size()) + QStringLiteral(" 项系统权限"),
          text,
          {QStringLiteral("去授权"), QStringLiteral("稍后")}};
}

PermissionWatch::PermissionWatch(Setup setup, QObject* parent) : QObject(parent), setup_(std::move(setup)) {
  if (!setup_.wallClock) setup_.wallClock = [] { return QDateTime::currentMSecsSinceEpoch() / 1000.0; };
}

bool PermissionWatch::polling() const { return timer_ && setup_.desktop->scheduler->isPending(timer_); }

void PermissionWatch::detail(const QString& text) {
  if (setup_.setDetail) setup_.setDetail(text);
}

QString PermissionWatch::reportText() {
  return writePermissionReport(*setup_.desktop, setup_.report, setup_.reportPath);
}

void PermissionWatch::writeReport() {
  QString text = reportText();
  // The pair goes first, so that a CRLF becomes one space and not two.
  text.replace(QLatin1String("\r\n"), QLatin1String(" "));
  text.replace(QLatin1Char('\n'), QLatin1Char(' '));
  text.replace(QLatin1Char('\r'), QLatin1Char(' '));
  stderrLog(QStringLiteral("权限报告：") + text);
}

void PermissionWatch::probe(std::function<void(const Statuses&)> then) {
  // Counted before the task is queued, so poll() sees the asking at once. It is a count and not a
  // flag because check() and prompt() may overlap with a running one.
  ++probing_;
  // The grants outlive the watch: the desktop waits for background work
  // before it lets them go.
  platform::AccessChecks* grants = setup_.desktop->accessChecks.get();
  // The outer part runs off the main thread and touches only `grants` and its own array; members
  // are used only in the returned task.
  setup_.desktop->scheduler->background(this, [this, grants, then = std::move(then)]() -> platform::Scheduler::Task {
    Statuses now{};
    for (size_t i = 0; i < now.size(); ++i) now[i] = grants->status(platform::kAllPermissions[i]);
    return [this, then, now] {
      --probing_;
      then(now);
    };
  });
}

// A grant that cannot be told now (its service too slow to answer on a busy
// machine) is no change: it stays as it was last seen, granted if never.
std::vector<Permission> PermissionWatch::missingIn(const Statuses& now) const {
  // With microphone last seen missing, the answers unknown, denied, granted give microphone and
  // accessibility.
  std::vector<Permission> out;
  for (size_t i = 0; i < now.size(); ++i) {
    const Permission p = platform::kAllPermissions[i];
    const PermissionStatus s = now[i];
    const bool missing = s == PermissionStatus::unknown
                             ? std::find(lastMissingList_.begin(), lastMissingList_.end(), p) != lastMissingList_.end()
                             : s != PermissionStatus::granted;
    if (missing) out.push_back(p);
  }
  return out;
}

void PermissionWatch::check() {
  platform::Scheduler& scheduler = *setup_.desktop->scheduler;
  if (timer_) scheduler.cancel(timer_);
  timer_ = scheduler.every(2.0, this, [this] { poll(); });
  probe([this](const Statuses& now) {
    // Emptied first because missingIn reads this list for unknown grants: a fresh baseline takes
    // them as granted instead of carrying over an older loss.
    lastMissingList_.clear();
    lastMissingList_ = missingIn(now);
    lastMissing_ = missingKey(lastMissingList_);
  });
}

void PermissionWatch::prompt(bool suppressed) {
  if (suppressed) return;
  probe([this](const Statuses& now) { promptFor(now); });
}

void PermissionWatch::promptFor(const Statuses& now) {
  const std::vector<Permission> missing = missingIn(now);
  if (missing.empty()) return;
  const QString key = promptKey(missingKey(missing));
  const double wall = setup_.wallClock();
  // 0 stands for a set never alerted. Without `records` it is 0 each time, so the alert is not
  // limited to once a day.
  const double last = setup_.records ? setup_.records->value(key, 0.0).toDouble() : 0.0;
  if (last <= 0 || wall - last >= 86400) {
    if (setup_.records) {
      // Stored and synced before the alert waits for its answer, so the day counts whatever is
      // chosen, even if the program ends while the alert is open.
      setup_.records->setValue(key, wall);
      setup_.records->sync();
    }
    platform::Alerts* alerts = setup_.desktop->alerts.get();
    if (alerts && alerts->run(missingPermissionsAlert(missing)) == 0) {
      requestAllPermissions(*setup_.desktop->accessChecks, true);
    }
    return;
  }
  // Built from the answers just received, so the main thread does not have to ask the grants
  // again.
  stderrLog(QStringLiteral("缺少权限（已提示过，24 小时内不再弹窗）：") +
            missingSummary([&now](Permission p) { return now[indexOf(p)]; }).value_or(QString()));
  detail(QStringLiteral("缺权限：") + displayWords(missing) + QStringLiteral("（菜单 → 权限状态）"));
}

void PermissionWatch::poll() {
  if (probing()) return;
  probe([this](const Statuses& now) { tick(missingIn(now)); });
}

void PermissionWatch::tick(const std::vector<Permission>& missing) {
  const QString key = missingKey(missing);
  if (key == lastMissing_) return;
  const QString previous = lastMissing_;
  // Both are stored before the callbacks run, so a callback that reads lastMissing() gets the new
  // set.
  lastMissing_ = key;
  lastMissingList_ = missing;
  if (!key.isEmpty()) {
    const QString words = displayWords(missing);
    stderrLog(QStringLiteral("权限变化：缺少 ") + words);
    detail(QStringLiteral("还缺权限：") + words + QStringLiteral("（菜单 → 权限状态可看详情）"));
    return;
  }
  stderrLog(QStringLiteral("权限已齐全：热键与上屏已重新挂载"));
  if (!previous.isEmpty()) detail(QStringLiteral("权限已生效：现在可以按住热键说话了"));
  if (setup_.onAllGranted) setup_.onAllGranted();
}

void PermissionWatch::showReport() {
  // The file keeps its JSON; people read lines.
  const QString text = permissionReportLines(reportText(), setup_.reportPath);
  platform::Alerts* alerts = setup_.desktop->alerts.get();
  if (!alerts) return;
  const int answer =
      alerts->run({QStringLiteral("权限状态"), text, {QStringLiteral("复制"), QStringLiteral("知道了")}});
  if (answer == 0) setup_.desktop->clipboard->setText(text, {}, [](bool) {});
}

}  // namespace dorv
