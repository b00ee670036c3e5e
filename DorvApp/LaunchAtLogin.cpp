/*
 * Turns an empty error from the entry into true; a present one is logged and becomes false.
 */
#include "LaunchAtLogin.h"

#include "Log.h"

namespace dorv {

bool setAutostartEnabled(platform::AutostartEntry& item, bool enabled) {
  const std::optional<QString> error = item.setEnabled(enabled);
  if (!error) return true;
  systemLog(QStringLiteral("Dorv: 开机启动设置失败 ") + *error);
  return false;
}

}  // namespace dorv
