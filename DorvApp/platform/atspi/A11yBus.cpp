// GLib first: Qt's "signals" keyword would break its headers.
#include <gio/gio.h>

#include "platform/atspi/A11yBus.h"

#include <QFileInfo>
#include <QString>
#include <mutex>

namespace dorv::platform::atspi {
namespace {

GDBusConnection* sessionBus() {
  // The permission watch asks from a background thread.
  static std::mutex m;
  // Held over both the test and the connecting, so two threads cannot set the pointer at once.
  const std::lock_guard<std::mutex> lock(m);
  static GDBusConnection* bus = nullptr;
  if (bus) return bus;
  // Asked before GLib, which might otherwise try to launch a bus. Neither failure path is
  // remembered, so a later call tries again.
  if (!sessionBusConfigured()) return nullptr;
  GError* error = nullptr;
  bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (!bus) {
    g_clear_error(&error);
    return nullptr;
  }
  // The session ending is no reason for Dorv to exit from inside GLib.
  g_dbus_connection_set_exit_on_close(bus, FALSE);
  return bus;
}

// One call to org.a11y.Bus; the reply (to unref) or null.
GVariant* call(const char* interface, const char* method, GVariant* args, const GVariantType* reply,
               GDBusCallFlags flags, int timeoutMs, bool* timedOut = nullptr) {
  GDBusConnection* bus = sessionBus();
  if (!bus) {
    // The send would have consumed the floating arguments; without a bus they are sunk and
    // released here instead.
    if (args) g_variant_unref(g_variant_ref_sink(args));
    return nullptr;
  }
  GError* error = nullptr;
  GVariant* r = g_dbus_connection_call_sync(bus, "org.a11y.Bus", "/org/a11y/bus", interface, method, args, reply, flags,
                                            timeoutMs, nullptr, &error);
  // Has to read the error before it is cleared below. A reply, or any other error, sets the flag
  // to false.
  if (timedOut) *timedOut = !r && g_error_matches(error, G_IO_ERROR, G_IO_ERROR_TIMED_OUT);
  g_clear_error(&error);
  return r;
}

}  // namespace

bool sessionBusConfigured() {
  if (!qEnvironmentVariableIsEmpty("DBUS_SESSION_BUS_ADDRESS")) return true;
  const QString runtime = qEnvironmentVariable("XDG_RUNTIME_DIR");
  // An empty runtime directory is ruled out first, or the path tested would be "/bus" at the root.
  return !runtime.isEmpty() && QFileInfo(runtime + QStringLiteral("/bus")).exists();
}

std::optional<bool> accessibilityEnabled(bool* timedOut) {
  GVariant* r = call("org.freedesktop.DBus.Properties", "Get", g_variant_new("(ss)", "org.a11y.Status", "IsEnabled"),
                     G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NO_AUTO_START, kCallTimeoutMs, timedOut);
  if (!r) return std::nullopt;
  GVariant* value = nullptr;
  g_variant_get(r, "(v)", &value);
  std::optional<bool> on;
  // A value of another type leaves the result empty, as if nobody had answered, though timedOut is
  // then false.
  if (value && g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN)) on = g_variant_get_boolean(value);
  if (value) g_variant_unref(value);
  g_variant_unref(r);
  return on;
}

bool setAccessibilityEnabled(bool on) {
  // Unlike the reads, this call may start the service, so it waits four times as long: 4 * 500 =
  // 2000 ms.
  GVariant* r = call("org.freedesktop.DBus.Properties", "Set",
                     g_variant_new("(ssv)", "org.a11y.Status", "IsEnabled", g_variant_new_boolean(on ? TRUE : FALSE)),
                     nullptr, G_DBUS_CALL_FLAGS_NONE, 4 * kCallTimeoutMs);
  if (!r) return false;
  g_variant_unref(r);
  return true;
}

bool accessibilityBusAnswers() {
  GVariant* r = call("org.a11y.Bus", "GetAddress", nullptr, G_VARIANT_TYPE("(s)"), G_DBUS_CALL_FLAGS_NO_AUTO_START,
                     kCallTimeoutMs);
  if (!r) return false;
  const gchar* address = nullptr;
  // The "&s" format borrows the string from the reply, so it is tested before the reply is
  // released and never freed itself.
  g_variant_get(r, "(&s)", &address);
  const bool ok = address && *address;
  g_variant_unref(r);
  return ok;
}

}  // namespace dorv::platform::atspi
