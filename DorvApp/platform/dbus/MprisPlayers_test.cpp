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
#include <optional>

#include "Log.h"
#include "dictation/MediaPause.h"
#include "testing/FakeMprisPlayer.h"
#include "testing/QtTestSupport.h"

namespace dorv::platform {
namespace {

using testing::FakePlayer;
using testing::PlayerHost;

// The answers, waited for with the event loop running.
QStringList listed(MprisPlayers& mpris) {
  // Owns the callback: `out` is a local captured by reference, so an answer that came after this
  // function returned must find its context gone.
  QObject context;
  std::optional<QStringList> out;
  mpris.players(&context, [&](const QStringList& names) { out = names; });
  EXPECT_TRUE(testing::waitUntil([&] { return out.has_value(); }, 30000));
  return out.value_or(QStringList());
}

using Call = void (MprisPlayers::*)(const QString&, QObject*, MediaPlayers::Answer);

// Takes a member pointer so that one helper serves status, pause and play. If the wait runs out,
// the EXPECT has already failed the test and the caller gets a reply without an error.
PlayerReply answer(MprisPlayers& mpris, Call call, const QString& player) {
  QObject context;
  std::optional<PlayerReply> out;
  (mpris.*call)(player, &context, [&](const PlayerReply& r) { out = r; });
  // The answer has to come through the event loop, even where the failure is known at once, as
  // without a bus. A caller can then finish its own setup before its callback runs.
  EXPECT_FALSE(out.has_value()) << "answered inside the call";
  EXPECT_TRUE(testing::waitUntil([&] { return out.has_value(); }, 30000));
  return out.value_or(PlayerReply{});
}

class MprisPlayersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip here, like a failed ASSERT below, also keeps the test body from running.
    if (qEnvironmentVariableIsEmpty("DBUS_SESSION_BUS_ADDRESS"))
      GTEST_SKIP() << "needs a session bus: run inside scripts/with-desktop";
    testing::ensureApp();
    ASSERT_TRUE(QDBusConnection::sessionBus().isConnected());
  }
  // Ours only, should the bus carry other players.
  static QStringList testPlayers(MprisPlayers& mpris) {
    return listed(mpris).filter(QStringLiteral("org.mpris.MediaPlayer2.dorvtest_"));
  }
};

TEST_F(MprisPlayersTest, PausesThePlayingPlayerAndResumesOnlyIt) {
  PlayerHost a(QStringLiteral("dorvtest_a"), QStringLiteral("Playing"));
  // Registered before b, while the list expected below runs a, b, c: the order comes from the
  // names, not from the registration.
  PlayerHost c(QStringLiteral("dorvtest_c"), QStringLiteral("Stopped"));
  PlayerHost b(QStringLiteral("dorvtest_b"), QStringLiteral("Paused"));
  ASSERT_TRUE(a.ok() && b.ok() && c.ok());

  // Time enough for a loaded machine: every call here is answered.
  MprisPlayers mpris(QDBusConnection::sessionBus(), 20000);
  EXPECT_EQ(testPlayers(mpris), (QStringList{a.busName(), b.busName(), c.busName()}));
  EXPECT_EQ(answer(mpris, &MprisPlayers::playbackStatus, b.busName()).value, QStringLiteral("Paused"));

  std::vector<std::string> lines;
  // Collects the log for the comparison at the end; the sink refers to the local `lines`, so it is
  // taken out again before that check.
  setLogSinkForTests([&](std::string_view line) { lines.emplace_back(line); });
  MediaPause media(mpris);
  media.pause();
  // `pause()` only starts the work. The list of paused players is read once `pausing()` turns
  // false.
  ASSERT_TRUE(testing::waitUntil([&] { return !media.pausing(); }, 30000));
  EXPECT_EQ(a.player().status(), QStringLiteral("Paused"));
  // One entry, since b was paused already and c was stopped. Resuming may touch nothing but this
  // entry.
  ASSERT_EQ(media.paused().size(), 1u);
  EXPECT_EQ(media.paused()[0].app, QStringLiteral("dorvtest_a"));

  media.resume();
  EXPECT_TRUE(testing::waitUntil([&] { return a.player().plays == 1; }, 30000));
  // Leaves time for a stray call to b or c to arrive; without it the zero count below could pass
  // too early.
  testing::pump(100);
  setLogSinkForTests(nullptr);
  EXPECT_EQ(a.player().status(), QStringLiteral("Playing"));
  EXPECT_EQ(b.player().status(), QStringLiteral("Paused"));
  EXPECT_EQ(c.player().status(), QStringLiteral("Stopped"));
  // One pause and one play. The final status alone would not show a repeated call.
  EXPECT_EQ(a.player().pauses + a.player().plays, 2);
  EXPECT_EQ(b.player().pauses + b.player().plays + c.player().pauses + c.player().plays, 0);
  EXPECT_EQ(lines, (std::vector<std::string>{"[dorv] 已暂停：dorvtest_a\n", "[dorv] 已恢复：dorvtest_a\n"}));
}

TEST_F(MprisPlayersTest, GoneAndHungPlayersGiveErrorsInBoundedTime) {
  // The short limit keeps the hung player's case quick; the 5000 ms checked below lies well under
  // the 25 s that Qt D-Bus waits by default.
  MprisPlayers mpris(QDBusConnection::sessionBus(), 300);
  const QString gone = QStringLiteral("org.mpris.MediaPlayer2.dorvtest_gone");
  for (Call call : {&MprisPlayers::playbackStatus, &MprisPlayers::pause, &MprisPlayers::play}) {
    const PlayerReply r = answer(mpris, call, gone);
    ASSERT_TRUE(r.error.has_value());
    // The bus itself answers for a name without an owner, so this is a real error reply and
    // `unanswered` stays false. The error text is the D-Bus error name, a colon and a space, then
    // the message.
    EXPECT_TRUE(r.error->startsWith(QStringLiteral("org.freedesktop.DBus.Error.ServiceUnknown: ")))
        << r.error->toStdString();
    EXPECT_FALSE(r.unanswered);
  }

  PlayerHost hung(QStringLiteral("dorvtest_hung"), QStringLiteral("Playing"));
  ASSERT_TRUE(hung.ok());
  hung.player().hang = true;
  QElapsedTimer clock;
  clock.start();
  const PlayerReply r = answer(mpris, &MprisPlayers::playbackStatus, hung.busName());
  EXPECT_LT(clock.elapsed(), 5000);
  ASSERT_TRUE(r.error.has_value());
  EXPECT_TRUE(r.error->startsWith(QStringLiteral("org.freedesktop.DBus.Error.NoReply: "))) << r.error->toStdString();
  // Set because the time ran out: unlike an error reply, this does not tell whether the player
  // received the call.
  EXPECT_TRUE(r.unanswered);
}

// The caller gone before a hung player answers: nobody is called back.
TEST_F(MprisPlayersTest, AnAnswerAfterTheCallerWentIsDropped) {
  PlayerHost hung(QStringLiteral("dorvtest_hung2"), QStringLiteral("Playing"));
  ASSERT_TRUE(hung.ok());
  hung.player().hang = true;
  MprisPlayers mpris(QDBusConnection::sessionBus(), 300);
  int answers = 0;
  {
    // Destroyed at the end of this block, while the call is still waiting for its reply.
    QObject context;
    mpris.playbackStatus(hung.busName(), &context, [&](const PlayerReply&) { ++answers; });
  }
  QObject kept;
  bool keptAnswered = false;
  // Sent after the first call with the same time limit, so once this one has ended the first one's
  // time is up too. That gives a point at which zero answers means dropped rather than not yet
  // due.
  mpris.playbackStatus(hung.busName(), &kept, [&](const PlayerReply&) { keptAnswered = true; });
  EXPECT_TRUE(testing::waitUntil([&] { return keptAnswered; }, 30000));
  EXPECT_EQ(answers, 0);
}

TEST(MprisPlayersNoBus, WithoutASessionBusThereAreNoPlayers) {
  testing::ensureApp();
  // No connection was made under this name, so Qt returns a disconnected one. Listing must still
  // call back, with an empty list, and a control call must report an error.
  MprisPlayers mpris(QDBusConnection(QStringLiteral("dorv-test-never-connected")));
  EXPECT_TRUE(listed(mpris).isEmpty());
  EXPECT_TRUE(answer(mpris, &MprisPlayers::pause, QStringLiteral("org.mpris.MediaPlayer2.x")).error.has_value());
}

}  // namespace
}  // namespace dorv::platform
