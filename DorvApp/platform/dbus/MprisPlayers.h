// The music players of the session bus through MPRIS: every name
// "org.mpris.MediaPlayer2.*", its PlaybackStatus, Pause and Play. Every call
// is sent without waiting and its answer handled when it comes, after at
// most the time-out, so a hung player never holds the main thread. Without
// a session bus there are no players. The session bus is reached on first
// use, so a run that never pauses music never connects to it.
#pragma once

#include <QDBusConnection>
#include <QDBusMessage>
#include <QObject>
#include <optional>

#include "platform/MediaPlayers.h"

namespace dorv::platform {

class MprisPlayers final : public MediaPlayers {
 public:
  // No connection given: the session bus.
  explicit MprisPlayers(std::optional<QDBusConnection> bus = std::nullopt, int timeoutMs = 500);

  void players(QObject* context, std::function<void(const QStringList&)> done) override;
  void playbackStatus(const QString& player, QObject* context, Answer done) override;
  void pause(const QString& player, QObject* context, Answer done) override;
  void play(const QString& player, QObject* context, Answer done) override;

 private:
  // `done` gets the reply (or the error standing for it) on the main
  // thread, unless `context` is gone first.
  void send(const QDBusMessage& message, QObject* context, std::function<void(const QDBusMessage&)> done);
  void control(const QString& player, const QString& method, QObject* context, Answer done);

  std::optional<QDBusConnection> bus_;
  int timeoutMs_;
  // The context of calls made without one.
  QObject calls_;
};

}  // namespace dorv::platform
