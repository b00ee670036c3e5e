// The music players of the session bus through MPRIS: every name
// "org.mpris.MediaPlayer2.*", its PlaybackStatus, Pause and Play. Each call
// blocks for at most the time-out, so a hung player cannot hold the main
// thread for long. Without a session bus there are no players.
#pragma once

#include <QDBusConnection>
#include <QDBusMessage>

#include "platform/MediaPlayers.h"

namespace dorv::platform {

class MprisPlayers final : public MediaPlayers {
 public:
  explicit MprisPlayers(QDBusConnection bus = QDBusConnection::sessionBus(), int timeoutMs = 500);

  QStringList players() override;
  PlayerReply playbackStatus(const QString& player) override;
  PlayerReply pause(const QString& player) override;
  PlayerReply play(const QString& player) override;

 private:
  QDBusMessage call(const QDBusMessage& message);
  PlayerReply control(const QString& player, const QString& method);

  QDBusConnection bus_;
  int timeoutMs_;
};

}  // namespace dorv::platform
