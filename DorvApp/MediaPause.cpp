#include "MediaPause.h"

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
  if (!paused_.empty()) return;
  for (const QString& player : players_.players()) {
    const QString state =
        answered(players_.playbackStatus(player), player, "PlaybackStatus").value_or(QString()).trimmed().toLower();
    if (!state.contains(QLatin1String("playing"))) continue;
    // A player too slow to answer in time may pause all the same: it is
    // started again with the others (Play leaves a playing player as it is).
    const platform::PlayerReply reply = players_.pause(player);
    if (answered(reply, player, "Pause") || reply.unanswered) paused_.push_back({playerName(player), player});
  }
  if (!paused_.empty()) systemLog(QStringLiteral("[dorv] 已暂停：") + joinedNames(paused_));
}

void MediaPause::resume() {
  if (paused_.empty()) return;
  for (const Target& t : paused_) answered(players_.play(t.player), t.player, "Play");
  systemLog(QStringLiteral("[dorv] 已恢复：") + joinedNames(paused_));
  paused_.clear();
}

}  // namespace dorv
