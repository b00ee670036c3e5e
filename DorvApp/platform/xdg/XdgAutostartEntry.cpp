#include "platform/xdg/XdgAutostartEntry.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>
#include <QStandardPaths>

namespace dorv::platform {
namespace {

// The Exec key's quoting: an argument with a reserved character goes in
// double quotes with ", `, $ and \ escaped; % is doubled as a field code
// escape. The key's value is a string, so every backslash is doubled again.
QString execArgument(const QString& arg) {
  static const QString reserved = QStringLiteral(" \t\n\"'\\><~|&;$*?#()`");
  QString out;
  bool quote = arg.isEmpty();
  for (QChar c : arg) {
    if (reserved.contains(c)) quote = true;
    if (c == QLatin1Char('"') || c == QLatin1Char('`') || c == QLatin1Char('$') || c == QLatin1Char('\\'))
      out += QLatin1Char('\\');
    if (c == QLatin1Char('%')) out += QLatin1Char('%');
    out += c;
  }
  if (quote) out = QLatin1Char('"') + out + QLatin1Char('"');
  return out.replace(QLatin1Char('\\'), QStringLiteral("\\\\"));
}

QString failure(const QString& path, const QString& reason) { return path + QStringLiteral(": ") + reason; }

}  // namespace

XdgAutostartEntry::XdgAutostartEntry(QString program) : program_(std::move(program)) {}

QString XdgAutostartEntry::entryPath() {
  // Qt reads XDG_CONFIG_HOME and falls back to ~/.config as the XDG rules say.
  return QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation) +
         QStringLiteral("/autostart/dorv.desktop");
}

QByteArray XdgAutostartEntry::entryText(const QString& program) {
  return QStringLiteral(
             "[Desktop Entry]\n"
             "Type=Application\n"
             "Version=1.0\n"
             "Name=Dorv\n"
             "Exec=%1\n"
             "Terminal=false\n"
             "X-GNOME-Autostart-enabled=true\n")
      .arg(execArgument(program))
      .toUtf8();
}

bool XdgAutostartEntry::isEnabled() {
  QFile file(entryPath());
  if (!file.open(QIODevice::ReadOnly)) return false;
  // A session's own settings switch an entry off with one of these keys.
  for (const QByteArray& line : file.readAll().split('\n')) {
    const QByteArray l = line.trimmed();
    if (l == "Hidden=true" || l == "X-GNOME-Autostart-enabled=false") return false;
  }
  return true;
}

std::optional<QString> XdgAutostartEntry::setEnabled(bool on) {
  const QString path = entryPath();
  if (!on) {
    QFile file(path);
    if (!file.exists() || file.remove()) return std::nullopt;
    return failure(path, file.errorString());
  }
  const QString dir = QFileInfo(path).absolutePath();
  if (!QDir().mkpath(dir)) return failure(dir, QStringLiteral("cannot create the directory"));
  const QByteArray text = entryText(program_.isEmpty() ? QCoreApplication::applicationFilePath() : program_);
  QSaveFile file(path);
  if (!file.open(QIODevice::WriteOnly) || file.write(text) != text.size() || !file.commit())
    return failure(path, file.errorString());
  return std::nullopt;
}

}  // namespace dorv::platform
