// The music players of the session bus through MPRIS: every name
// "org.mpris.MediaPlayer2.*", its PlaybackStatus, Pause and Play. Each call
// blocks for at most the time-out, so a hung player cannot hold the main
// thread for long. Without a session bus there are no players. The session
// bus is reached on first use, so a run that never pauses music never
// connects to it.
#pragma once

#include <QDBusConnection>
#include <QDBusMessage>
#include <optional>

#include "platform/MediaPlayers.h"

namespace dorv::platform {

class MprisPlayers final : public MediaPlayers {
 public:
  // No connection given: the session bus.
  explicit MprisPlayers(std::optional<QDBusConnection> bus = std::nullopt, int timeoutMs = 500);

  QStringList players() override;
  PlayerReply playbackStatus(const QString& player) override;
  PlayerReply pause(const QString& player) override;
  PlayerReply play(const QString& player) override;

 private:
  QDBusMessage call(const QDBusMessage& message);
  PlayerReply control(const QString& player, const QString& method);

  std::optional<QDBusConnection> bus_;
  int timeoutMs_;
};

}  // namespace dorv::platform
