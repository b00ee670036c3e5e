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
#include "testing/FakeMprisPlayer.h"
#include "testing/QtTestSupport.h"

namespace dorv::platform {
namespace {

using testing::FakePlayer;
using testing::PlayerHost;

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

  // Time enough for a loaded machine: every call here is answered.
  MprisPlayers mpris(QDBusConnection::sessionBus(), 20000);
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
    EXPECT_FALSE(r.unanswered);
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
  EXPECT_TRUE(r.unanswered);
}

TEST(MprisPlayersNoBus, WithoutASessionBusThereAreNoPlayers) {
  MprisPlayers mpris(QDBusConnection(QStringLiteral("dorv-test-never-connected")));
  EXPECT_TRUE(mpris.players().isEmpty());
  EXPECT_TRUE(mpris.pause(QStringLiteral("org.mpris.MediaPlayer2.x")).error.has_value());
}

}  // namespace
}  // namespace dorv::platform
