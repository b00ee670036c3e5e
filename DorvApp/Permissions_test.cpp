/*
 * Checks the grant names, the summary, the requests and the report against a fake desktop whose
 * grants, focused element, key tap and key posting are set by hand in each test. The file tests
 * write into a temporary directory and then look at the result with ordinary file calls, so
 * content, mode and link handling are seen on a real file system. One case needs root and skips
 * without it. The last test pins the JSON printer to an exact text, in the same layout the written
 * report is expected to have.
 */
#include "Permissions.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QFile>
#include <QJsonArray>
#include <QTemporaryDir>

#include "JsonText.h"
#include "platform/fake/Fakes.h"
#include "testing/QtTestSupport.h"

namespace dorv {
namespace {

using platform::FakeDesktop;

TEST(MissingSummary, NamesTheMissingGrantsInOrder) {
  FakeDesktop d;
  EXPECT_EQ(missingSummary(*d.accessChecks), std::nullopt);
  d.accessChecks->statuses[Permission::microphone] = PermissionStatus::notDetermined;
  d.accessChecks->statuses[Permission::inputMonitoring] = PermissionStatus::denied;
  EXPECT_EQ(missingSummary(*d.accessChecks),
            QStringLiteral("缺少权限：麦克风、输入监控。设置 → 诊断 里有逐项说明和跳转按钮"));
  // Set last but named in the middle: the summary keeps a fixed grant order, whatever the order of
  // changes. An unknown status counts as missing, just like notDetermined and denied.
  d.accessChecks->statuses[Permission::accessibility] = PermissionStatus::unknown;
  EXPECT_EQ(missingSummary(*d.accessChecks),
            QStringLiteral("缺少权限：麦克风、辅助功能、输入监控。设置 → 诊断 里有逐项说明和跳转按钮"));
}

TEST(Permission, NamesRequestsAndTheRefreshAfterARequest) {
  EXPECT_EQ(permissionNamed("microphone"), Permission::microphone);
  EXPECT_EQ(permissionNamed("inputMonitoring"), Permission::inputMonitoring);
  // Names match exactly, so other case, another spelling and the empty text give none.
  for (const char* other : {"", "Microphone", "input_monitoring", "camera"}) {
    EXPECT_EQ(permissionNamed(other), std::nullopt) << other;
  }

  FakeDesktop d;
  requestAllPermissions(*d.accessChecks, true);
  EXPECT_EQ(d.accessChecks->requests, 1);
  EXPECT_TRUE(d.accessChecks->panesOpened.empty()) << "nothing missing, nothing opened";
  d.accessChecks->statuses[Permission::inputMonitoring] = PermissionStatus::denied;
  d.accessChecks->statuses[Permission::microphone] = PermissionStatus::notDetermined;
  requestAllPermissions(*d.accessChecks, false);
  EXPECT_TRUE(d.accessChecks->panesOpened.empty());
  // The keyboard grant was changed before the microphone, yet the microphone's pane must open
  // first. Accessibility is still granted and gets no pane.
  requestAllPermissions(*d.accessChecks, true);
  EXPECT_EQ(d.accessChecks->panesOpened,
            (std::vector<Permission>{Permission::microphone, Permission::inputMonitoring}));

  QObject owner;
  int refreshed = 0;
  onMainAfterRequest(*d.scheduler, &owner, [&] { ++refreshed; });
  EXPECT_EQ(refreshed, 0) << "not inside the caller";
  // Advancing by 0 is enough, so the refresh is queued without a delay.
  d.scheduler->advance(0);
  EXPECT_EQ(refreshed, 1);
}

TEST(PermissionReport, ReportsWhatTheDesktopCanTell) {
  FakeDesktop d;
  const ReportContext context{QStringLiteral("1.14.0"), QStringLiteral("/opt/dorv/dorv")};
  QJsonObject r = permissionReport(d.desktop, context);
  // keys() returns the names sorted, so the expected list has to stay alphabetical.
  EXPECT_EQ(r.keys(), (QStringList{"ax_probe", "bundle_id", "can_post_events", "event_tap",
                                   "launched_by_launchservices", "missing", "path", "permissions", "pid", "version"}));
  EXPECT_EQ(r["ax_probe"].toString(), "读不到焦点控件（没授权 / 前台 App 是终端或自绘控件）");
  EXPECT_EQ(r["event_tap"].toString(), "ok");
  EXPECT_TRUE(r["can_post_events"].toBool());
  EXPECT_EQ(r["missing"].toString(), "");
  EXPECT_EQ(r["path"].toString(), "/opt/dorv/dorv");
  EXPECT_EQ(r["pid"].toInteger(), QCoreApplication::applicationPid());
  EXPECT_EQ(r["permissions"].toObject()["inputMonitoring"].toString(), "已授权");

  d.accessibility->focused = std::make_shared<platform::FakeAccessibleElement>();
  d.accessibility->focused->roleText = QStringLiteral("entry");
  // Makes the fake refuse the tap. The report is expected to show its own wording, not this
  // reason.
  d.keyboard.refuseWith = QStringLiteral("no");
  d.keySynth->posting = false;
  d.accessChecks->statuses[Permission::microphone] = PermissionStatus::notDetermined;
  r = permissionReport(d.desktop, context);
  EXPECT_EQ(r["ax_probe"].toString(), "ok:entry");
  EXPECT_EQ(r["event_tap"].toString(), "装不上（需要 X 显示和 XInput2 扩展；单键热键、Esc 取消都靠它）");
  EXPECT_FALSE(r["can_post_events"].toBool());
  EXPECT_EQ(r["permissions"].toObject()["microphone"].toString(), "还没请求");
  EXPECT_EQ(d.keyboard.runningTaps(), 0);  // the probe tap is gone again

  // A focused element without a role is a third outcome, apart from having no element and from
  // "ok:" with a role.
  d.accessibility->focused->roleText.reset();
  EXPECT_EQ(permissionReport(d.desktop, context)["ax_probe"].toString(), "读到焦点控件但取不到它的角色（err=0）");
}

TEST(PermissionReport, WrittenFileIsReadBack) {
  FakeDesktop d;
  QTemporaryDir dir;
  const QString path = dir.filePath(QStringLiteral("perm.json"));
  // A longer file of ours from before is replaced and narrowed.
  {
    QFile old(path);
    ASSERT_TRUE(old.open(QIODevice::WriteOnly));
    // Were the old content not cut off, leftover x characters would follow the closing brace and
    // fail the endsWith check.
    old.write(QByteArray(5000, 'x'));
    // A creation mode has no effect on a file that already exists, so the 0600 expected below
    // needs an explicit change of mode.
    old.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ReadOther);
  }
  const QString text = writePermissionReport(d.desktop, {QStringLiteral("1.14.0"), QStringLiteral("/x")}, path);
  EXPECT_TRUE(text.startsWith(QStringLiteral("{\n  \"ax_probe\" : ")));
  EXPECT_TRUE(text.endsWith(QStringLiteral("\n}")));
  EXPECT_TRUE(text.contains(QStringLiteral("\n  \"path\" : \"\\/x\",\n")));
  QFile f(path);
  ASSERT_TRUE(f.open(QIODevice::ReadOnly));
  EXPECT_EQ(QString::fromUtf8(f.readAll()), text);
  struct stat st {};
  ASSERT_EQ(::stat(QFile::encodeName(path).constData(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  EXPECT_EQ(writePermissionReport(d.desktop, {}, dir.filePath(QStringLiteral("no/such/dir.json"))), "{}");

  // Never written through a link in the report's place.
  const QString target = dir.filePath(QStringLiteral("target"));
  const QString link = dir.filePath(QStringLiteral("link.json"));
  // The target does not exist yet. Opening through the link with creation allowed would bring it
  // into being, which the last check would notice.
  ASSERT_TRUE(QFile::link(target, link));
  EXPECT_EQ(writePermissionReport(d.desktop, {}, link), "{}");
  EXPECT_FALSE(QFile::exists(target));
}

// Someone else's file in the report's place is neither changed nor shown.
TEST(PermissionReport, AnotherUsersFileIsLeftAlone) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a file to another user";
  FakeDesktop d;
  QTemporaryDir dir;
  const QString path = dir.filePath(QStringLiteral("perm.json"));
  {
    QFile other(path);
    ASSERT_TRUE(other.open(QIODevice::WriteOnly));
    other.write("别人的文件");
  }
  // Root can open the file whoever owns it, so the refusal has to come from a check of the owner,
  // not from a failed open.
  ASSERT_EQ(::chown(QFile::encodeName(path).constData(), 65534, 65534), 0);
  EXPECT_EQ(writePermissionReport(d.desktop, {}, path), "{}");
  QFile f(path);
  ASSERT_TRUE(f.open(QIODevice::ReadOnly));
  EXPECT_EQ(QString::fromUtf8(f.readAll()), "别人的文件");
}

TEST(JsonText, SortedIndentedAndSlashEscaped) {
  QJsonObject o{{"b", 2},
                {"a", "x/y \"q\" 中\n"},
                {"n", QJsonObject{{"z", true}, {"k", QJsonValue::Null}}},
                {"l", QJsonArray{1.5, false}},
                {"e", QJsonObject{}}};
  // Keys come out sorted at both levels while the array keeps its order. An empty object still has
  // a blank line between its braces, and 中 is written as it is, not as an escape.
  EXPECT_EQ(prettySortedJson(o),
            "{\n"
            "  \"a\" : \"x\\/y \\\"q\\\" 中\\n\",\n"
            "  \"b\" : 2,\n"
            "  \"e\" : {\n\n  },\n"
            "  \"l\" : [\n    1.5,\n    false\n  ],\n"
            "  \"n\" : {\n    \"k\" : null,\n    \"z\" : true\n  }\n"
            "}");
}

}  // namespace
}  // namespace dorv
