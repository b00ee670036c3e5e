/*
 * Turns logind's D-Bus signals into the sleep, wake, activated and resigned callbacks. The
 * constructor subscribes to the manager first, then resolves this process's session path with
 * blocking lookups and subscribes to that object's property changes. From then on signals enter
 * through the two slots: sleep and wake go straight to their callbacks, while Active values pass
 * through setActive, which compares them with the last one known.
 */
#include "platform/dbus/LogindSessionEvents.h"

#include <unistd.h>

#include <QDBusObjectPath>
#include <QDBusVariant>

namespace dorv::platform {
namespace {

const QString kService = QStringLiteral("org.freedesktop.login1");
const QString kManagerPath = QStringLiteral("/org/freedesktop/login1");
const QString kManager = QStringLiteral("org.freedesktop.login1.Manager");
const QString kSession = QStringLiteral("org.freedesktop.login1.Session");
const QString kProperties = QStringLiteral("org.freedesktop.DBus.Properties");
// Every call is bounded: a logind that hangs must not hold the launch up.
constexpr int kTimeoutMs = 500;

QDBusConnection connectionOrSystemBus(std::optional<QDBusConnection> bus) {
  return bus ? *bus : QDBusConnection::systemBus();
}

// A reply whose argument is not an object path converts to an empty path, so it ends as nullopt
// just like an error or a time-out.
std::optional<QString> objectPathReply(const QDBusMessage& reply) {
  if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty()) return std::nullopt;
  const QString path = reply.arguments().front().value<QDBusObjectPath>().path();
  if (path.isEmpty()) return std::nullopt;
  return path;
}

}  // namespace

LogindSessionEvents::LogindSessionEvents(std::optional<QDBusConnection> bus)
    : bus_(connectionOrSystemBus(std::move(bus))) {
  // Leaves listening_ false and sessionPath_ empty, and no lookup is tried.
  if (!bus_.isConnected()) return;
  listening_ = bus_.connect(kService, kManagerPath, kManager, QStringLiteral("PrepareForSleep"), this,
                            SLOT(prepareForSleep(bool)));

  // This process's session: the one the desktop session named, else the one
  // logind finds for the process.
  std::optional<QString> path;
  const QString id = qEnvironmentVariable("XDG_SESSION_ID");
  if (!id.isEmpty()) {
    QDBusMessage get = QDBusMessage::createMethodCall(kService, kManagerPath, kManager, QStringLiteral("GetSession"));
    get << id;
    path = objectPathReply(bus_.call(get, QDBus::Block, kTimeoutMs));
  }
  // Also reached when an id was set but GetSession failed. If both lookups run out of time, the
  // constructor waits about 2 × 500 = 1000 ms for them.
  if (!path) {
    QDBusMessage get =
        QDBusMessage::createMethodCall(kService, kManagerPath, kManager, QStringLiteral("GetSessionByPID"));
    get << static_cast<uint32_t>(::getpid());
    path = objectPathReply(bus_.call(get, QDBus::Block, kTimeoutMs));
  }
  // Sleep and wake still arrive without a session, since that subscription is already made.
  if (!path) return;
  sessionPath_ = *path;
  bus_.connect(kService, sessionPath_, kProperties, QStringLiteral("PropertiesChanged"), this,
               SLOT(sessionPropertiesChanged(QString, QVariantMap, QStringList)));
}

void LogindSessionEvents::prepareForSleep(bool start) {
  const auto& f = start ? onWillSleep : onDidWake;
  if (f) f();
}

void LogindSessionEvents::sessionPropertiesChanged(const QString& interface, const QVariantMap& changed,
                                                   const QStringList& invalidated) {
  if (interface != kSession) return;
  if (auto it = changed.find(QStringLiteral("Active")); it != changed.end()) {
    setActive(it->toBool());
  } else if (invalidated.contains(QStringLiteral("Active"))) {
    // An invalidated property is named without its value, so the value is fetched here. A failed
    // fetch leaves active_ as it was.
    QDBusMessage get = QDBusMessage::createMethodCall(kService, sessionPath_, kProperties, QStringLiteral("Get"));
    get << kSession << QStringLiteral("Active");
    const QDBusMessage reply = bus_.call(get, QDBus::Block, kTimeoutMs);
    if (reply.type() == QDBusMessage::ReplyMessage && !reply.arguments().isEmpty())
      setActive(reply.arguments().front().value<QDBusVariant>().variant().toBool());
  }
}

// Only a change counts: logind may repeat the property with the same value.
void LogindSessionEvents::setActive(bool active) {
  if (active_ == active) return;
  // The first value has nothing to be compared with: true is taken as the starting point and stays
  // silent, false is reported as a resign. So true, false, false, true gives one resign and one
  // activate.
  const bool first = !active_.has_value();
  active_ = active;
  if (first && active) return;
  const auto& f = active ? onSessionActivated : onSessionResigned;
  if (f) f();
}

}  // namespace dorv::platform
