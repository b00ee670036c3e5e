/*
 * Plays a music player on the session bus whose status tests can set and watch. PlayerHost opens
 * the connection and exports a FakePlayer living on the host's thread; the adaptors answer bus
 * calls there, while tests call the same object directly, so a mutex guards the status. Each real
 * change is also sent out as a PropertiesChanged signal.
 */
#include "testing/FakeMprisPlayer.h"

#include <QDBusConnection>
#include <QDBusMessage>

namespace dorv::testing {
namespace {

const QString kPath = QStringLiteral("/org/mpris/MediaPlayer2");

}  // namespace

QString FakePlayer::status() const {
  std::lock_guard<std::mutex> lock(m_);
  return status_;
}

void FakePlayer::setStatus(const QString& s) {
  {
    std::lock_guard<std::mutex> lock(m_);
    if (s == status_) return;
    status_ = s;
  }
  QDBusMessage sig = QDBusMessage::createSignal(kPath, QStringLiteral("org.freedesktop.DBus.Properties"),
                                                QStringLiteral("PropertiesChanged"));
  sig << QStringLiteral("org.mpris.MediaPlayer2.Player") << QVariantMap{{QStringLiteral("PlaybackStatus"), s}}
      << QStringList{};
  QDBusConnection(connection_).send(sig);
}

PlayerHost::PlayerHost(const QString& name, const QString& status)
    : busName_(QStringLiteral("org.mpris.MediaPlayer2.") + name),
      connection_(QStringLiteral("dorv-test-") + name),
      player_(new FakePlayer(connection_, status)) {
  // Both adaptors are children of the player, so they move to the thread with it and are deleted
  // with it.
  new RootAdaptor(player_);
  new PlayerAdaptor(player_);
  player_->moveToThread(&thread_);
  thread_.start();
  QDBusConnection bus = QDBusConnection::connectToBus(QDBusConnection::SessionBus, connection_);
  ok_ = bus.isConnected() && bus.registerObject(kPath, player_, QDBusConnection::ExportAdaptors) &&
        bus.registerService(busName_);
}

PlayerHost::~PlayerHost() {
  // A status read blocked in acquire() would hold up the player's thread, and the blocking delete
  // below would then never return.
  if (player_->hang.exchange(false)) player_->release.release(100);
  QDBusConnection bus(connection_);
  bus.unregisterService(busName_);
  bus.unregisterObject(kPath);
  // Deleted on its own thread, where its adaptors relay its signals.
  QMetaObject::invokeMethod(
      player_, [p = player_] { delete p; }, Qt::BlockingQueuedConnection);
  thread_.quit();
  thread_.wait();
  QDBusConnection::disconnectFromBus(connection_);
}

}  // namespace dorv::testing
