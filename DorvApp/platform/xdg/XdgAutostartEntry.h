// The login item of an XDG desktop: the autostart entry
// $XDG_CONFIG_HOME/autostart/dorv.desktop (~/.config when the variable is
// unset), written atomically or removed. The session starts every entry in
// that directory that is not hidden. Main thread only.
#pragma once

#include "platform/AutostartEntry.h"

namespace dorv::platform {

class XdgAutostartEntry final : public AutostartEntry {
 public:
  // `program` is what the entry starts; empty: this executable.
  explicit XdgAutostartEntry(QString program = {});

  bool isEnabled() override;
  // The error names the file and the system's reason.
  std::optional<QString> setEnabled(bool on) override;

  // Where the entry lives, looked up anew on each call.
  static QString entryPath();
  // The entry's text for `program`.
  static QByteArray entryText(const QString& program);

 private:
  QString program_;
};

}  // namespace dorv::platform
