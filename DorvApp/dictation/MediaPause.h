// Pauses the music that plays while the user dictates and starts it again
// afterwards. Only the players this object paused (or asked to pause without
// an answer in time) are started again, so music the user had stopped stays
// stopped. The delegate owns one for the whole run and decides from the
// dictation phase when to call it.
// Main thread only. No call waits for a player: the players are asked all
// at once and their answers handled as they come (each bounded by the
// player layer); answers that come after this object is gone are dropped.
#pragma once

#include <QObject>
#include <QString>
#include <vector>

#include "platform/MediaPlayers.h"

namespace dorv {

class MediaPause final : public QObject {
 public:
  struct Target {
    QString app;     // the name in the log lines
    QString player;  // the bus name that gets Play
  };

  explicit MediaPause(platform::MediaPlayers& players) : players_(players) {}

  // Asks every player whether it plays and pauses those that do, recording
  // each once its Pause is answered (or went unanswered); nothing while
  // something is recorded or a round of asking is under way, except that a
  // resume asked for meanwhile is called off.
  void pause();
  // Starts every recorded player again and forgets them all, whatever the
  // players answer; nothing while nothing is recorded. Asked while a round
  // of pausing is under way, it happens when the round ends, so a player
  // paused late plays again all the same.
  void resume();
  const std::vector<Target>& paused() const { return paused_; }
  // A round of pausing waits for answers.
  bool pausing() const { return pending_ > 0; }

  // "org.mpris.MediaPlayer2.spotify" → "spotify".
  static QString playerName(const QString& busName);

 private:
  void askEach(const QStringList& players);
  void settle();

  platform::MediaPlayers& players_;
  std::vector<Target> paused_;
  // The round under way: its players in order, which of them paused, and
  // the answers still awaited.
  QStringList round_;
  std::vector<bool> pausedInRound_;
  int pending_ = 0;
  bool resumeWhenSettled_ = false;
};

}  // namespace dorv
