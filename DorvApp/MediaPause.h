// Pauses the music that plays while the user dictates and starts it again
// afterwards. Only the players this object paused (or asked to pause without
// an answer in time) are started again, so music the user had stopped stays
// stopped. The delegate owns one for the
// whole run and decides from the dictation phase when to call it.
// Main thread only; each call blocks for as long as the players take to
// answer (every answer is bounded by the player layer).
#pragma once

#include <QString>
#include <vector>

#include "platform/MediaPlayers.h"

namespace dorv {

class MediaPause {
 public:
  struct Target {
    QString app;     // the name in the log lines
    QString player;  // the bus name that gets Play
  };

  explicit MediaPause(platform::MediaPlayers& players) : players_(players) {}

  // Pauses every player that is playing and records it; nothing while
  // something is recorded.
  void pause();
  // Starts every recorded player again and forgets them all, whatever the
  // players answer; nothing while nothing is recorded.
  void resume();
  const std::vector<Target>& paused() const { return paused_; }

  // "org.mpris.MediaPlayer2.spotify" → "spotify".
  static QString playerName(const QString& busName);

 private:
  platform::MediaPlayers& players_;
  std::vector<Target> paused_;
};

}  // namespace dorv
