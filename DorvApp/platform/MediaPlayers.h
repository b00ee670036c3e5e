// Music players on the session bus (MPRIS): which are there, whether each
// plays, pause and play. Every call is bounded in time. Main thread only.
#pragma once

#include <QString>
#include <QStringList>
#include <optional>

namespace dorv::platform {

// One player's answer: the value (the status; empty for pause and play), or
// the bus's error text when the player did not answer or refused. A call
// that got no answer in time may still be carried out.
struct PlayerReply {
  QString value;
  std::optional<QString> error;
  bool unanswered = false;
};

class MediaPlayers {
 public:
  virtual ~MediaPlayers() = default;
  // Bus names of the players, "org.mpris.MediaPlayer2.<name>", sorted.
  virtual QStringList players() = 0;
  // "Playing", "Paused" or "Stopped".
  virtual PlayerReply playbackStatus(const QString& player) = 0;
  virtual PlayerReply pause(const QString& player) = 0;
  virtual PlayerReply play(const QString& player) = 0;
};

}  // namespace dorv::platform
