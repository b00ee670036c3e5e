// Music players on the session bus (MPRIS): which are there, whether each
// plays, pause and play. Every call returns at once; its answer comes later
// on the main thread, within a bounded time, unless `context` is gone by
// then (a fake may answer inside the call). Main thread only.
#pragma once

#include <QObject>
#include <QString>
#include <QStringList>
#include <functional>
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
  using Answer = std::function<void(const PlayerReply&)>;

  virtual ~MediaPlayers() = default;
  // Bus names of the players, "org.mpris.MediaPlayer2.<name>", sorted;
  // empty when the bus does not answer.
  virtual void players(QObject* context, std::function<void(const QStringList&)> done) = 0;
  // "Playing", "Paused" or "Stopped".
  virtual void playbackStatus(const QString& player, QObject* context, Answer done) = 0;
  virtual void pause(const QString& player, QObject* context, Answer done) = 0;
  virtual void play(const QString& player, QObject* context, Answer done) = 0;
};

}  // namespace dorv::platform
