#include "dictation/MediaPause.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "Log.h"
#include "platform/fake/Fakes.h"
#include "testing/QtTestSupport.h"

namespace dorv {
namespace {

const QString kA = QStringLiteral("org.mpris.MediaPlayer2.a");
const QString kB = QStringLiteral("org.mpris.MediaPlayer2.b");
const QString kC = QStringLiteral("org.mpris.MediaPlayer2.c");
const QString kD = QStringLiteral("org.mpris.MediaPlayer2.d");

class MediaPauseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setLogSinkForTests([this](std::string_view line) { lines.emplace_back(line); });
  }
  void TearDown() override { setLogSinkForTests(nullptr); }

  std::vector<QString> pausedNames() const {
    std::vector<QString> out;
    for (const auto& t : media.paused()) out.push_back(t.app);
    return out;
  }

  platform::FakeMediaPlayers players;
  MediaPause media{players};
  std::vector<std::string> lines;
};

TEST_F(MediaPauseTest, PausesOnlyPlayingPlayersAndResumesExactlyThose) {
  players.statusByPlayer = {{kA, "Playing"}, {kB, "Paused"}, {kC, "Stopped"}, {kD, " PLAYING\n"}};
  media.pause();
  EXPECT_EQ(players.log, (std::vector<QString>{"status " + kA, "pause " + kA, "status " + kB, "status " + kC,
                                               "status " + kD, "pause " + kD}));
  EXPECT_EQ(pausedNames(), (std::vector<QString>{"a", "d"}));
  EXPECT_EQ(lines, (std::vector<std::string>{"[dorv] 已暂停：a、d\n"}));

  // While something is recorded a second pause asks no player at all, not
  // even one that started playing in the meantime.
  players.log.clear();
  players.statusByPlayer[kB] = "Playing";
  media.pause();
  EXPECT_TRUE(players.log.empty());

  // The user stopped d by hand; it is ours, so it starts again. b was never
  // ours and c stays stopped.
  players.statusByPlayer[kB] = "Paused";
  players.statusByPlayer[kD] = "Stopped";
  lines.clear();
  media.resume();
  EXPECT_EQ(players.log, (std::vector<QString>{"play " + kA, "play " + kD}));
  EXPECT_EQ(players.statusByPlayer[kA], "Playing");
  EXPECT_EQ(players.statusByPlayer[kB], "Paused");
  EXPECT_EQ(players.statusByPlayer[kC], "Stopped");
  EXPECT_EQ(players.statusByPlayer[kD], "Playing");
  EXPECT_TRUE(media.paused().empty());
  EXPECT_EQ(lines, (std::vector<std::string>{"[dorv] 已恢复：a、d\n"}));

  players.log.clear();
  lines.clear();
  media.resume();
  EXPECT_TRUE(players.log.empty());
  EXPECT_TRUE(lines.empty());
}

TEST_F(MediaPauseTest, NothingPlayingRecordsNothingAndTheNextPauseLooksAgain) {
  players.statusByPlayer = {{kA, "Paused"}, {kB, "Stopped"}};
  media.pause();
  EXPECT_TRUE(media.paused().empty());
  EXPECT_TRUE(lines.empty());
  media.resume();
  EXPECT_EQ(players.log, (std::vector<QString>{"status " + kA, "status " + kB}));

  players.statusByPlayer[kB] = "Playing";
  media.pause();
  EXPECT_EQ(pausedNames(), (std::vector<QString>{"b"}));
  EXPECT_EQ(players.statusByPlayer[kB], "Paused");
}

TEST_F(MediaPauseTest, FailedCallsAreLoggedAndNeverStopTheRest) {
  // a does not answer: counts as not playing. b refuses the pause: not ours.
  players.statusByPlayer = {{kA, "Playing"}, {kB, "Playing"}, {kC, "Playing"}, {kD, "Playing"}};
  players.unresponsive = {kA};
  players.refusing = {kB};
  media.pause();
  EXPECT_EQ(pausedNames(), (std::vector<QString>{"c", "d"}));
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "[dorv] 播放器 a 的 D-Bus 调用 PlaybackStatus 失败：org.freedesktop.DBus.Error.NoReply: " +
                           kA.toStdString() + "\n",
                       "[dorv] 播放器 b 的 D-Bus 调用 Pause 失败：org.freedesktop.DBus.Error.Failed: pause refused\n",
                       "[dorv] 已暂停：c、d\n"}));

  // c went away meanwhile: its failure is logged, d still plays again and
  // the list is cleared all the same.
  players.unresponsive = {kC};
  players.log.clear();
  lines.clear();
  media.resume();
  EXPECT_EQ(players.log, (std::vector<QString>{"play " + kC, "play " + kD}));
  EXPECT_EQ(players.statusByPlayer[kD], "Playing");
  EXPECT_TRUE(media.paused().empty());
  EXPECT_EQ(lines,
            (std::vector<std::string>{"[dorv] 播放器 c 的 D-Bus 调用 Play 失败：org.freedesktop.DBus.Error.NoReply: " +
                                          kC.toStdString() + "\n",
                                      "[dorv] 已恢复：c、d\n"}));
}

// A slow player pauses after the call gave up waiting for its answer: it is
// ours all the same and plays again afterwards, or the music would stay
// off for good.
TEST_F(MediaPauseTest, APlayerThatPausesTooLateToAnswerPlaysAgain) {
  players.statusByPlayer = {{kA, "Playing"}, {kB, "Playing"}};
  players.late = {kA};
  players.refusing = {kB};
  media.pause();
  EXPECT_EQ(players.statusByPlayer[kA], "Paused");
  EXPECT_EQ(pausedNames(), (std::vector<QString>{"a"}));
  EXPECT_EQ(lines.back(), "[dorv] 已暂停：a\n");

  players.late.clear();
  players.log.clear();
  media.resume();
  EXPECT_EQ(players.log, (std::vector<QString>{"play " + kA}));
  EXPECT_EQ(players.statusByPlayer[kA], "Playing");
  EXPECT_EQ(players.statusByPlayer[kB], "Playing");
}

}  // namespace
}  // namespace dorv

namespace dorv {
namespace {

// The players' answers come after the calls, as from a busy bus.
class MediaPauseLateTest : public MediaPauseTest {
 protected:
  void SetUp() override {
    MediaPauseTest::SetUp();
    players.holding = true;
  }
};

// The dictation ended before the players answered: the pause still lands
// on the player that was playing, and it plays again as soon as it did.
TEST_F(MediaPauseLateTest, AResumeAskedBeforeTheAnswersCameStartsAgainWhatTheyPaused) {
  players.statusByPlayer = {{kA, "Playing"}, {kB, "Paused"}};
  media.pause();
  EXPECT_TRUE(media.pausing());
  EXPECT_TRUE(players.log.empty()) << "nothing to ask before the bus named the players";
  media.resume();
  EXPECT_TRUE(players.log.empty());

  EXPECT_GT(players.answerHeld(), 0);
  EXPECT_FALSE(media.pausing());
  EXPECT_EQ(players.log, (std::vector<QString>{"status " + kA, "status " + kB, "pause " + kA, "play " + kA}));
  EXPECT_EQ(players.statusByPlayer[kA], "Playing");
  EXPECT_EQ(players.statusByPlayer[kB], "Paused");
  EXPECT_TRUE(media.paused().empty());
  EXPECT_EQ(lines, (std::vector<std::string>{"[dorv] 已暂停：a\n", "[dorv] 已恢复：a\n"}));
}

// Talking again before the answers came calls the resume off; a second
// pause while the round runs asks nobody again.
TEST_F(MediaPauseLateTest, APauseAgainWhileTheRoundRunsKeepsTheMusicOff) {
  players.statusByPlayer = {{kA, "Playing"}, {kB, "Playing"}};
  media.pause();
  media.resume();
  media.pause();
  EXPECT_EQ(players.held(), 1u) << "one listing of the players";
  players.answerHeld();
  EXPECT_EQ(players.statusByPlayer[kA], "Paused");
  EXPECT_EQ(players.statusByPlayer[kB], "Paused");
  EXPECT_EQ(pausedNames(), (std::vector<QString>{"a", "b"}));

  media.resume();
  players.answerHeld();
  EXPECT_EQ(players.statusByPlayer[kA], "Playing");
  EXPECT_EQ(players.statusByPlayer[kB], "Playing");
}

// Answers that come after the owner went reach nobody.
TEST(MediaPauseGone, AnswersAfterTheOwnerWentAreDropped) {
  platform::FakeMediaPlayers players;
  players.holding = true;
  players.statusByPlayer = {{kA, "Playing"}};
  auto media = std::make_unique<MediaPause>(players);
  media->pause();
  media.reset();
  EXPECT_EQ(players.answerHeld(), 0);
  EXPECT_EQ(players.statusByPlayer[kA], "Playing");
}

}  // namespace
}  // namespace dorv
