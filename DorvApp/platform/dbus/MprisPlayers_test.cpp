// test-labels: desktop
#include "platform/dbus/MprisPlayers.h"

#include <gtest/gtest.h>
#include <QDBusAbstractAdaptor>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QElapsedTimer>
#include <QSemaphore>
#include <QThread>

#include <atomic>
#include <memory>
#include <mutex>

#include "Log.h"
#include "MediaPause.h"
#include "testing/QtTestSupport.h"

namespace dorv::platform {
namespace {

const QString kPath = QStringLiteral("/org/mpris/MediaPlayer2");

// A music player on the session bus. It answers on its own thread and its
// own connection, as another process would, so that the blocking calls of
// the main thread really go over the bus.
class FakePlayer : public QObject {
  Q_OBJECT
 public:
  FakePlayer(QString connection, QString status) : connection_(std::move(connection)), status_(std::move(status)) {}

  QString status() const {
    std::lock_guard<std::mutex> lock(m_);
    return status_;
  }
  void setStatus(const QString& s) {
    {
      std::lock_guard<std::mutex> lock(m_);
      if (s == status_) return;
      status_ = s;
    }
    QDBusMessage sig = QDBusMessage::createSignal(kPath, QStringLiteral("org.freedesktop.DBus.Properties"),
                                                  QStringLiteral("PropertiesChanged"));
    sig << QStringLiteral("org.mpris.MediaPlayer2.Player") << QVariantMap{{QStringLiteral("PlaybackStatus"), s}}
        << QStringList{};
    QDBusConnection(connection_).send(sig);
  }

  std::atomic<bool> hang{false};  // answers nothing until `release` is given
  QSemaphore release;
  std::atomic<int> pauses{0}, plays{0};

 private:
  QString connection_;
  mutable std::mutex m_;
  QString status_;
};

class RootAdaptor : public QDBusAbstractAdaptor {
  Q_OBJECT
  Q_CLASSINFO("D-Bus Interface", "org.mpris.MediaPlayer2")
  Q_PROPERTY(QString Identity READ identity)
 public:
  explicit RootAdaptor(QObject* p) : QDBusAbstractAdaptor(p) {}
  QString identity() const { return QStringLiteral("Dorv Test Player"); }
};

class PlayerAdaptor : public QDBusAbstractAdaptor {
  Q_OBJECT
  Q_CLASSINFO("D-Bus Interface", "org.mpris.MediaPlayer2.Player")
  Q_PROPERTY(QString PlaybackStatus READ playbackStatus)
 public:
  explicit PlayerAdaptor(FakePlayer* p) : QDBusAbstractAdaptor(p), p_(p) {}
  QString playbackStatus() const {
    if (p_->hang) p_->release.acquire();
    return p_->status();
  }
 public slots:
  void Play() {
    ++p_->plays;
    p_->setStatus(QStringLiteral("Playing"));
  }
  void Pause() {
    ++p_->pauses;
    p_->setStatus(QStringLiteral("Paused"));
  }

 private:
  FakePlayer* p_;
};

// One player: its thread, its connection and its bus name.
class PlayerHost {
 public:
  PlayerHost(const QString& name, const QString& status)
      : busName_(QStringLiteral("org.mpris.MediaPlayer2.") + name),
        connection_(QStringLiteral("dorv-test-") + name),
        player_(new FakePlayer(connection_, status)) {
    new RootAdaptor(player_);
    new PlayerAdaptor(player_);
    player_->moveToThread(&thread_);
    thread_.start();
    QDBusConnection bus = QDBusConnection::connectToBus(QDBusConnection::SessionBus, connection_);
    ok_ = bus.isConnected() && bus.registerObject(kPath, player_, QDBusConnection::ExportAdaptors) &&
          bus.registerService(busName_);
  }
  ~PlayerHost() {
    if (player_->hang.exchange(false)) player_->release.release(100);
    QDBusConnection bus(connection_);
    bus.unregisterService(busName_);
    bus.unregisterObject(kPath);
    // Deleted on its own thread, where its adaptors relay its signals.
    QMetaObject::invokeMethod(
        player_, [p = player_] { delete p; }, Qt::BlockingQueuedConnection);
    thread_.quit();
    thread_.wait();
    QDBusConnection::disconnectFromBus(connection_);
  }
  bool ok() const { return ok_; }
  const QString& busName() const { return busName_; }
  FakePlayer& player() { return *player_; }

 private:
  QString busName_;
  QString connection_;
  QThread thread_;
  FakePlayer* player_;
  bool ok_ = false;
};

class MprisPlayersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (qEnvironmentVariableIsEmpty("DBUS_SESSION_BUS_ADDRESS"))
      GTEST_SKIP() << "needs a session bus: run inside scripts/with-desktop";
    testing::ensureApp();
    ASSERT_TRUE(QDBusConnection::sessionBus().isConnected());
  }
  // Ours only, should the bus carry other players.
  static QStringList testPlayers(MprisPlayers& mpris) {
    return mpris.players().filter(QStringLiteral("org.mpris.MediaPlayer2.dorvtest_"));
  }
};

TEST_F(MprisPlayersTest, PausesThePlayingPlayerAndResumesOnlyIt) {
  PlayerHost a(QStringLiteral("dorvtest_a"), QStringLiteral("Playing"));
  PlayerHost c(QStringLiteral("dorvtest_c"), QStringLiteral("Stopped"));
  PlayerHost b(QStringLiteral("dorvtest_b"), QStringLiteral("Paused"));
  ASSERT_TRUE(a.ok() && b.ok() && c.ok());

  MprisPlayers mpris;
  EXPECT_EQ(testPlayers(mpris), (QStringList{a.busName(), b.busName(), c.busName()}));
  EXPECT_EQ(mpris.playbackStatus(b.busName()).value, QStringLiteral("Paused"));

  std::vector<std::string> lines;
  setLogSinkForTests([&](std::string_view line) { lines.emplace_back(line); });
  MediaPause media(mpris);
  media.pause();
  EXPECT_EQ(a.player().status(), QStringLiteral("Paused"));
  ASSERT_EQ(media.paused().size(), 1u);
  EXPECT_EQ(media.paused()[0].app, QStringLiteral("dorvtest_a"));

  media.resume();
  setLogSinkForTests(nullptr);
  EXPECT_EQ(a.player().status(), QStringLiteral("Playing"));
  EXPECT_EQ(b.player().status(), QStringLiteral("Paused"));
  EXPECT_EQ(c.player().status(), QStringLiteral("Stopped"));
  EXPECT_EQ(a.player().pauses + a.player().plays, 2);
  EXPECT_EQ(b.player().pauses + b.player().plays + c.player().pauses + c.player().plays, 0);
  EXPECT_EQ(lines, (std::vector<std::string>{"[dorv] 已暂停：dorvtest_a\n", "[dorv] 已恢复：dorvtest_a\n"}));
}

TEST_F(MprisPlayersTest, GoneAndHungPlayersGiveErrorsInBoundedTime) {
  MprisPlayers mpris(QDBusConnection::sessionBus(), 300);
  const QString gone = QStringLiteral("org.mpris.MediaPlayer2.dorvtest_gone");
  for (const PlayerReply& r : {mpris.playbackStatus(gone), mpris.pause(gone), mpris.play(gone)}) {
    ASSERT_TRUE(r.error.has_value());
    EXPECT_TRUE(r.error->startsWith(QStringLiteral("org.freedesktop.DBus.Error.ServiceUnknown: ")))
        << r.error->toStdString();
  }

  PlayerHost hung(QStringLiteral("dorvtest_hung"), QStringLiteral("Playing"));
  ASSERT_TRUE(hung.ok());
  hung.player().hang = true;
  QElapsedTimer clock;
  clock.start();
  const PlayerReply r = mpris.playbackStatus(hung.busName());
  EXPECT_LT(clock.elapsed(), 5000);
  ASSERT_TRUE(r.error.has_value());
  EXPECT_TRUE(r.error->startsWith(QStringLiteral("org.freedesktop.DBus.Error.NoReply: "))) << r.error->toStdString();
}

TEST(MprisPlayersNoBus, WithoutASessionBusThereAreNoPlayers) {
  MprisPlayers mpris(QDBusConnection(QStringLiteral("dorv-test-never-connected")));
  EXPECT_TRUE(mpris.players().isEmpty());
  EXPECT_TRUE(mpris.pause(QStringLiteral("org.mpris.MediaPlayer2.x")).error.has_value());
}

}  // namespace
}  // namespace dorv::platform

#include "MprisPlayers_test.moc"
