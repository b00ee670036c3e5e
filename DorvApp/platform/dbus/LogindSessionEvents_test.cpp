// test-labels: desktop
#include "platform/dbus/LogindSessionEvents.h"

#include <gtest/gtest.h>
#include <QDBusAbstractAdaptor>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QThread>

#include <memory>

#include "testing/Child.h"
#include "testing/QtTestSupport.h"

namespace dorv::platform {
namespace {

using namespace std::chrono_literals;

// Returned by both lookups and used as the sender path in active(); the two must agree, or the
// property signals would not match the subscription.
const QString kSessionPath = QStringLiteral("/org/freedesktop/login1/session/_31");

// logind's manager as far as the session lookup goes; answers on its own
// thread, as the real one would from its own process.
class Manager : public QObject {
  Q_OBJECT
};

// Exported under the interface named in Q_CLASSINFO. Both slots ignore their argument, so the
// lookup succeeds whether or not the test's environment sets XDG_SESSION_ID.
class ManagerAdaptor : public QDBusAbstractAdaptor {
  Q_OBJECT
  Q_CLASSINFO("D-Bus Interface", "org.freedesktop.login1.Manager")
 public:
  explicit ManagerAdaptor(QObject* p) : QDBusAbstractAdaptor(p) {}
 public slots:
  QDBusObjectPath GetSession(const QString&) { return QDBusObjectPath(kSessionPath); }
  QDBusObjectPath GetSessionByPID(uint) { return QDBusObjectPath(kSessionPath); }
};

class SessionEventsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::ensureApp();
    bus_ = std::make_unique<testing::Child>(
        std::vector<std::string>{"/usr/bin/dbus-daemon", "--session", "--nofork", "--print-address=1"});
    // A skip here leaves manager_ null, and TearDown still runs, hence its check.
    if (!bus_->waitForStdout("\n", 10s)) GTEST_SKIP() << "no dbus-daemon here";
    address_ = QString::fromStdString(bus_->out().substr(0, bus_->out().find('\n')));
    logind_ = QDBusConnection::connectToBus(address_, QStringLiteral("fake-logind"));
    ASSERT_TRUE(logind_.isConnected());
    manager_ = new Manager;
    // Owned by manager_ as its child. It is created before moveToThread so that it moves along
    // with its parent.
    new ManagerAdaptor(manager_);
    manager_->moveToThread(&thread_);
    thread_.start();
    ASSERT_TRUE(
        logind_.registerObject(QStringLiteral("/org/freedesktop/login1"), manager_, QDBusConnection::ExportAdaptors));
    // The name is claimed last, so whoever finds the service also finds its object.
    ASSERT_TRUE(logind_.registerService(QStringLiteral("org.freedesktop.login1")));
  }
  void TearDown() override {
    if (manager_) {
      logind_.unregisterObject(QStringLiteral("/org/freedesktop/login1"));
      // The manager is deleted on the thread it lives on, and the blocking call makes sure that is
      // done before the thread's loop is told to quit.
      QMetaObject::invokeMethod(
          manager_, [m = manager_] { delete m; }, Qt::BlockingQueuedConnection);
      thread_.quit();
      thread_.wait();
    }
    // connectToBus returns an existing connection when the name is already in use, so a name left
    // behind would tie the next test to this test's bus.
    QDBusConnection::disconnectFromBus(QStringLiteral("fake-logind"));
    QDBusConnection::disconnectFromBus(QStringLiteral("impostor"));
  }

  void send(QDBusConnection& from, const QString& path, const QString& interface, const QString& name,
            const QVariantList& args) {
    QDBusMessage m = QDBusMessage::createSignal(path, interface, name);
    m.setArguments(args);
    ASSERT_TRUE(from.send(m));
  }
  void sleep(bool start, QDBusConnection* from = nullptr) {
    send(from ? *from : logind_, QStringLiteral("/org/freedesktop/login1"),
         QStringLiteral("org.freedesktop.login1.Manager"), QStringLiteral("PrepareForSleep"), {start});
  }
  // The value travels in the changed map and the invalidated list stays empty, so the slot takes
  // it directly and never asks with Get.
  void active(bool on, const QString& interface = QStringLiteral("org.freedesktop.login1.Session")) {
    send(logind_, kSessionPath, QStringLiteral("org.freedesktop.DBus.Properties"), QStringLiteral("PropertiesChanged"),
         {interface, QVariantMap{{QStringLiteral("Active"), on}}, QStringList{}});
  }
  // Lets the bus deliver what was sent.
  void settle() {
    testing::waitUntil([] { return false; }, 300);
  }

  std::unique_ptr<testing::Child> bus_;
  QString address_;
  // A name that was never connected gives a disconnected placeholder until SetUp assigns the real
  // connection.
  QDBusConnection logind_{QStringLiteral("none")};
  Manager* manager_ = nullptr;
  QThread thread_;
};

TEST_F(SessionEventsTest, SleepWakeAndTheSessionsActiveSwitchArrive) {
  LogindSessionEvents events(QDBusConnection::connectToBus(address_, QStringLiteral("dorv")));
  ASSERT_TRUE(events.listening());
  EXPECT_EQ(events.sessionPath(), kSessionPath);
  std::vector<std::string> seen;
  events.onWillSleep = [&] { seen.push_back("sleep"); };
  events.onDidWake = [&] { seen.push_back("wake"); };
  events.onSessionResigned = [&] { seen.push_back("resign"); };
  events.onSessionActivated = [&] { seen.push_back("activate"); };

  // The signals are only queued here; the callbacks run once settle() turns the event loop, so
  // `seen` must not be read before that.
  sleep(true);
  sleep(false);
  active(true);  // the first word only sets the starting point
  active(false);
  active(false);  // repeated: no change
  // Dropped for its interface name, so active_ stays false and the next line is the one that
  // counts as a change.
  active(true, QStringLiteral("org.freedesktop.login1.User"));
  active(true);
  settle();
  EXPECT_EQ(seen, (std::vector<std::string>{"sleep", "wake", "resign", "activate"}));

  // Only logind speaks for logind: the same signal from another client.
  QDBusConnection impostor = QDBusConnection::connectToBus(address_, QStringLiteral("impostor"));
  // Path, interface and member equal the real signal's; only the sender differs. The subscription
  // names the service, and QtDBus compares the sender with that name's owner, so the count stays
  // at 4.
  sleep(true, &impostor);
  settle();
  EXPECT_EQ(seen.size(), 4u);
  QDBusConnection::disconnectFromBus(QStringLiteral("dorv"));
}

TEST_F(SessionEventsTest, WithoutABusNothingListens) {
  // The constructor returns at its connection check, so no lookup blocks this test.
  LogindSessionEvents events(QDBusConnection(QStringLiteral("never-connected")));
  EXPECT_FALSE(events.listening());
  EXPECT_TRUE(events.sessionPath().isEmpty());
}

}  // namespace
}  // namespace dorv::platform

#include "LogindSessionEvents_test.moc"
