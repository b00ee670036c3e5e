#include "platform/dbus/MprisPlayers.h"

#include <QDBusError>
#include <QDBusVariant>

namespace dorv::platform {
namespace {

const QString kPrefix = QStringLiteral("org.mpris.MediaPlayer2.");
const QString kPath = QStringLiteral("/org/mpris/MediaPlayer2");
const QString kPlayer = QStringLiteral("org.mpris.MediaPlayer2.Player");

std::optional<QString> errorOf(const QDBusMessage& reply) {
  if (reply.type() == QDBusMessage::ReplyMessage) return std::nullopt;
  if (reply.type() == QDBusMessage::ErrorMessage)
    return reply.errorName() + QStringLiteral(": ") + reply.errorMessage();
  return QStringLiteral("no reply");
}

// The time ran out, or no reply came at all: the player may still act.
bool unanswered(const QDBusMessage& reply) {
  if (reply.type() == QDBusMessage::ReplyMessage) return false;
  if (reply.type() != QDBusMessage::ErrorMessage) return true;
  const QDBusError::ErrorType type = QDBusError(reply).type();
  return type == QDBusError::NoReply || type == QDBusError::Timeout || type == QDBusError::TimedOut;
}

}  // namespace

MprisPlayers::MprisPlayers(std::optional<QDBusConnection> bus, int timeoutMs)
    : bus_(std::move(bus)), timeoutMs_(timeoutMs) {}

QDBusMessage MprisPlayers::call(const QDBusMessage& message) {
  if (!bus_) bus_ = QDBusConnection::sessionBus();
  if (!bus_->isConnected()) return message.createErrorReply(QDBusError::Disconnected, QStringLiteral("no session bus"));
  return bus_->call(message, QDBus::Block, timeoutMs_);
}

QStringList MprisPlayers::players() {
  const QDBusMessage reply = call(
      QDBusMessage::createMethodCall(QStringLiteral("org.freedesktop.DBus"), QStringLiteral("/org/freedesktop/DBus"),
                                     QStringLiteral("org.freedesktop.DBus"), QStringLiteral("ListNames")));
  QStringList out;
  if (errorOf(reply)) return out;
  for (const QString& name : reply.arguments().value(0).toStringList())
    if (name.startsWith(kPrefix) && name.size() > kPrefix.size()) out.push_back(name);
  out.sort();
  return out;
}

PlayerReply MprisPlayers::playbackStatus(const QString& player) {
  QDBusMessage get = QDBusMessage::createMethodCall(player, kPath, QStringLiteral("org.freedesktop.DBus.Properties"),
                                                    QStringLiteral("Get"));
  get << kPlayer << QStringLiteral("PlaybackStatus");
  const QDBusMessage reply = call(get);
  if (auto error = errorOf(reply)) return {{}, error, unanswered(reply)};
  return {reply.arguments().value(0).value<QDBusVariant>().variant().toString(), std::nullopt};
}

PlayerReply MprisPlayers::control(const QString& player, const QString& method) {
  const QDBusMessage reply = call(QDBusMessage::createMethodCall(player, kPath, kPlayer, method));
  return {{}, errorOf(reply), unanswered(reply)};
}

PlayerReply MprisPlayers::pause(const QString& player) { return control(player, QStringLiteral("Pause")); }

PlayerReply MprisPlayers::play(const QString& player) { return control(player, QStringLiteral("Play")); }

}  // namespace dorv::platform
