#include "dictation/MediaPause.h"

#include <QStringList>
#include <optional>

#include "Log.h"

namespace dorv {
namespace {

const QString kMprisPrefix = QStringLiteral("org.mpris.MediaPlayer2.");

// A refused or unanswered call is logged with the player, the call and the
// bus's error, and counts as no answer.
std::optional<QString> answered(const platform::PlayerReply& reply, const QString& player, const char* call) {
  if (reply.error) {
    systemLog(QStringLiteral("[dorv] 播放器 %1 的 D-Bus 调用 %2 失败：%3")
                  .arg(MediaPause::playerName(player), QLatin1String(call), *reply.error));
    return std::nullopt;
  }
  return reply.value;
}

QString joinedNames(const std::vector<MediaPause::Target>& targets) {
  QStringList names;
  for (const auto& t : targets) names.push_back(t.app);
  return names.join(QStringLiteral("、"));
}

}  // namespace

QString MediaPause::playerName(const QString& busName) {
  return busName.startsWith(kMprisPrefix) ? busName.mid(kMprisPrefix.size()) : busName;
}

void MediaPause::pause() {
  if (pausing()) {
    // Dictating again before the last round settled: the music stays off.
    resumeWhenSettled_ = false;
    return;
  }
  if (!paused_.empty()) return;
  pending_ = 1;
  resumeWhenSettled_ = false;
  players_.players(this, [this](const QStringList& players) { askEach(players); });
}

// Every player is asked at once, so a hung one delays the round by one
// time-out at most, not one per player.
void MediaPause::askEach(const QStringList& players) {
  round_ = players;
  pausedInRound_.assign(static_cast<size_t>(players.size()), false);
  pending_ += static_cast<int>(players.size());
  for (qsizetype i = 0; i < players.size(); ++i) {
    const QString player = players[i];
    players_.playbackStatus(player, this, [this, i, player](const platform::PlayerReply& status) {
      const QString state = answered(status, player, "PlaybackStatus").value_or(QString()).trimmed().toLower();
      if (!state.contains(QLatin1String("playing"))) return settle();
      // A player too slow to answer in time may pause all the same: it is
      // started again with the others (Play leaves a playing player as it is).
      players_.pause(player, this, [this, i, player](const platform::PlayerReply& reply) {
        if (answered(reply, player, "Pause") || reply.unanswered) pausedInRound_[static_cast<size_t>(i)] = true;
        settle();
      });
    });
  }
  settle();
}

void MediaPause::settle() {
  if (--pending_ > 0) return;
  for (qsizetype i = 0; i < round_.size(); ++i) {
    if (pausedInRound_[static_cast<size_t>(i)]) paused_.push_back({playerName(round_[i]), round_[i]});
  }
  round_.clear();
  pausedInRound_.clear();
  if (!paused_.empty()) systemLog(QStringLiteral("[dorv] 已暂停：") + joinedNames(paused_));
  if (std::exchange(resumeWhenSettled_, false)) resume();
}

void MediaPause::resume() {
  if (pausing()) {
    resumeWhenSettled_ = true;
    return;
  }
  if (paused_.empty()) return;
  const std::vector<Target> targets = std::exchange(paused_, {});
  for (const Target& t : targets) {
    players_.play(t.player, this,
                  [player = t.player](const platform::PlayerReply& reply) { answered(reply, player, "Play"); });
  }
  systemLog(QStringLiteral("[dorv] 已恢复：") + joinedNames(targets));
}

}  // namespace dorv
