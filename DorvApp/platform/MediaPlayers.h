// Music players on the session bus (MPRIS, the stand-in for scripting the
// players): which are there, whether each plays, pause and play. Every call
// is bounded in time. Main thread only.
#pragma once

#include <QString>
#include <QStringList>

namespace dorv::platform {

class MediaPlayers {
 public:
  virtual ~MediaPlayers() = default;
  // Bus names of the players, "org.mpris.MediaPlayer2.<name>".
  virtual QStringList players() = 0;
  // "Playing", "Paused", "Stopped", or "" when the player does not answer.
  virtual QString playbackStatus(const QString& player) = 0;
  virtual bool pause(const QString& player) = 0;
  virtual bool play(const QString& player) = 0;
};

}  // namespace dorv::platform
