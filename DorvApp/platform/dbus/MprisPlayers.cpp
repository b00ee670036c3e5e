/*
 * Queries and controls media players with asynchronous D-Bus calls. Each public operation builds a
 * message and passes it to send, which picks the context, opens the bus if needed and later hands
 * over a reply or an error message standing for one. The operation then turns that message into
 * its own result. Callbacks run from the event loop, after the call that took them has returned,
 * so a running loop is required.
 */
#include "platform/dbus/MprisPlayers.h"

#include <QDBusError>
#include <QDBusPendingCallWatcher>
#include <QDBusVariant>
#include <QMetaObject>

namespace dorv::platform {
namespace {

const QString kPrefix = QStringLiteral("org.mpris.MediaPlayer2.");
const QString kPath = QStringLiteral("/org/mpris/MediaPlayer2");
const QString kPlayer = QStringLiteral("org.mpris.MediaPlayer2.Player");

// No value means success, which lets control pass the result on unchanged.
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
  // Other errors, such as an unknown method or the Disconnected reply made in send, are definite
  // answers and give false: the player will not act later on.
  const QDBusError::ErrorType type = QDBusError(reply).type();
  return type == QDBusError::NoReply || type == QDBusError::Timeout || type == QDBusError::TimedOut;
}

}  // namespace

MprisPlayers::MprisPlayers(std::optional<QDBusConnection> bus, int timeoutMs)
    : bus_(std::move(bus)), timeoutMs_(timeoutMs) {}

void MprisPlayers::send(const QDBusMessage& message, QObject* context, std::function<void(const QDBusMessage&)> done) {
  // Calls without a context are tied to this object, so destroying it drops their pending answers.
  if (!context) context = &calls_;
  if (!bus_) bus_ = QDBusConnection::sessionBus();
  if (!bus_->isConnected()) {
    // Answered from the loop like any other call, never inside it.
    QMetaObject::invokeMethod(
        context,
        [done = std::move(done),
         reply = message.createErrorReply(QDBusError::Disconnected, QStringLiteral("no session bus"))] { done(reply); },
        Qt::QueuedConnection);
    return;
  }
  // The watcher belongs to the context: gone with it, it answers no one.
  auto* watcher = new QDBusPendingCallWatcher(bus_->asyncCall(message, timeoutMs_), context);
  // The context is the receiver as well as the watcher's parent. Connecting after the call is sent
  // loses nothing, because finished is emitted from the event loop.
  QObject::connect(watcher, &QDBusPendingCallWatcher::finished, context, [watcher, done = std::move(done)] {
    // Deferred because this runs inside the watcher's own signal and the next line still reads
    // from it.
    watcher->deleteLater();
    done(watcher->reply());
  });
}

void MprisPlayers::players(QObject* context, std::function<void(const QStringList&)> done) {
  send(QDBusMessage::createMethodCall(QStringLiteral("org.freedesktop.DBus"), QStringLiteral("/org/freedesktop/DBus"),
                                      QStringLiteral("org.freedesktop.DBus"), QStringLiteral("ListNames")),
       context, [done = std::move(done)](const QDBusMessage& reply) {
         QStringList out;
         // An error leaves the list empty, so the caller cannot tell a failed query from a bus
         // without players.
         if (!errorOf(reply)) {
           // The size check drops a name that is only the prefix: that has 23 characters, while
           // "org.mpris.MediaPlayer2.abc" has 26 and is kept. A reply without arguments gives an
           // empty list.
           for (const QString& name : reply.arguments().value(0).toStringList())
             if (name.startsWith(kPrefix) && name.size() > kPrefix.size()) out.push_back(name);
           // Gives a stable order, whatever order the bus lists the names in.
           out.sort();
         }
         done(out);
       });
}

void MprisPlayers::playbackStatus(const QString& player, QObject* context, Answer done) {
  QDBusMessage get = QDBusMessage::createMethodCall(player, kPath, QStringLiteral("org.freedesktop.DBus.Properties"),
                                                    QStringLiteral("Get"));
  get << kPlayer << QStringLiteral("PlaybackStatus");
  send(get, context, [done = std::move(done)](const QDBusMessage& reply) {
    if (auto error = errorOf(reply)) return done({{}, error, unanswered(reply)});
    // Get wraps the property in a D-Bus variant, so it is unwrapped before the text is read. A
    // reply of another shape yields an empty string with no error.
    done({reply.arguments().value(0).value<QDBusVariant>().variant().toString(), std::nullopt});
  });
}

void MprisPlayers::control(const QString& player, const QString& method, QObject* context, Answer done) {
  send(QDBusMessage::createMethodCall(player, kPath, kPlayer, method), context,
       [done = std::move(done)](const QDBusMessage& reply) {
         // The text stays empty because these methods return nothing; success shows as no error
         // and unanswered false.
         done({{}, errorOf(reply), unanswered(reply)});
       });
}

void MprisPlayers::pause(const QString& player, QObject* context, Answer done) {
  control(player, QStringLiteral("Pause"), context, std::move(done));
}

void MprisPlayers::play(const QString& player, QObject* context, Answer done) {
  control(player, QStringLiteral("Play"), context, std::move(done));
}

}  // namespace dorv::platform
