// Sleep, wake and session switches from logind on the system bus: the
// manager's PrepareForSleep(true/false) and the Active property of this
// process's session. Without a system bus, or without logind on it, nothing
// ever arrives (as on a build machine). Main thread only.
#pragma once

#include <QDBusConnection>
#include <QDBusMessage>
#include <QObject>
#include <QString>
#include <QVariantMap>
#include <optional>

#include "platform/SessionEvents.h"

namespace dorv::platform {

class LogindSessionEvents final : public QObject, public SessionEvents {
  Q_OBJECT

 public:
  // No connection given: the system bus (DBUS_SYSTEM_BUS_ADDRESS, else the
  // standard socket).
  explicit LogindSessionEvents(std::optional<QDBusConnection> bus = std::nullopt);

  // Subscribed to the manager's signal (the session may still be unknown).
  bool listening() const { return listening_; }
  // The object path of this process's session, empty when logind named none.
  const QString& sessionPath() const { return sessionPath_; }

 private slots:
  void prepareForSleep(bool start);
  void sessionPropertiesChanged(const QString& interface, const QVariantMap& changed, const QStringList& invalidated);

 private:
  void setActive(bool active);

  QDBusConnection bus_;
  bool listening_ = false;
  QString sessionPath_;
  std::optional<bool> active_;
};

}  // namespace dorv::platform
