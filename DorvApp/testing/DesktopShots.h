// Shared by the desktop tests of the application: screenshots of the test
// desktop kept under the build tree's artifacts/, the tray icon found by its
// colour, and the visible windows of a class.
#pragma once

#include <QColor>
#include <QDir>
#include <QImage>
#include <QPoint>
#include <QString>
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>

#include "platform/qt/TrayIcons.h"
#include "testing/Child.h"

namespace dorv::testing {

inline std::string artifactPath(const std::string& name) {
  const QString dir = qEnvironmentVariable("DORV_TEST_BIN") + QStringLiteral("/artifacts");
  QDir().mkpath(dir);
  return (dir + QLatin1Char('/')).toStdString() + name;
}

inline QImage screenshot(const std::string& path) {
  Child shot({"/usr/bin/import", "-window", "root", path});
  if (shot.waitExit(std::chrono::seconds(30)) != 0) return {};
  return QImage(QString::fromStdString(path));
}

// Pixels of the tray icon's colour; their centre, or none below `enough`.
inline std::optional<QPoint> findIcon(const QImage& image, int enough = 30) {
  const QColor blue = platform::kDorvBlue;
  long sx = 0, sy = 0, n = 0;
  for (int y = 0; y < image.height(); ++y) {
    for (int x = 0; x < image.width(); ++x) {
      const QColor c = image.pixelColor(x, y);
      if (std::abs(c.red() - blue.red()) + std::abs(c.green() - blue.green()) + std::abs(c.blue() - blue.blue()) < 24) {
        sx += x;
        sy += y;
        ++n;
      }
    }
  }
  if (n < enough) return std::nullopt;
  return QPoint(static_cast<int>(sx / n), static_cast<int>(sy / n));
}

// Polls screenshots until the icon shows; keeps the last one as an artefact.
inline std::optional<QPoint> waitForTrayIcon(const std::string& artifact) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < end) {
    if (auto at = findIcon(screenshot(artifact))) return at;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return std::nullopt;
}

inline int visibleWindowsOf(const char* cls) {
  Child search({"/usr/bin/xdotool", "search", "--onlyvisible", "--class", cls});
  if (!search.waitExit(std::chrono::seconds(10))) return -1;
  return static_cast<int>(std::count(search.out().begin(), search.out().end(), '\n'));
}

}  // namespace dorv::testing
