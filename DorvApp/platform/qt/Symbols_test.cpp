// The drawn symbols: every name the shell uses is drawn, in the one colour
// it is given, inside its box, each unlike the others; an unknown name
// draws nothing.
#include "platform/qt/Symbols.h"

#include <gtest/gtest.h>

#include <QPainter>
#include <map>

#include "testing/QtTestSupport.h"

namespace dorv::platform {
namespace {

// The names the tray, the capsule, the mini window, the wizard and the
// settings window ask for, the polish profiles' icons among them.
const char* const kNames[] = {
    "waveform",
    "ellipsis",
    "arrow.up",
    "sparkles",
    "message",
    "envelope",
    "note.text",
    "circle",
    "circle.dotted",
    "ellipsis.circle",
    "arrow.up.circle",
    "info.circle",
    "text.quote",
    "xmark",
    "mic.fill",
    "stop.fill",
    "gearshape",
    "checkmark.circle.fill",
    "exclamationmark.triangle.fill",
    "largecircle.fill.circle",
    "keyboard",
    "cpu",
    "mic",
    "text.badge.checkmark",
    "wand.and.stars",
    "clock.arrow.circlepath",
    "stethoscope",
    "trash",
    "arrow.right",
    "building",
    "doc.on.doc",
    "headphones",
    "lock.shield",
    "magnifyingglass",
    "person.2",
    "person.crop.circle.badge.checkmark",
    "text.bubble",
    "xmark.circle.fill",
    "plus",
    "doc.text",
    "pencil.line",
    "quote.bubble",
    "character.book.closed",
    "bolt",
    "globe",
    "briefcase",
    "graduationcap",
    "heart.text.square",
};

int paintedPixels(const QImage& image) {
  int painted = 0;
  for (int y = 0; y < image.height(); ++y)
    for (int x = 0; x < image.width(); ++x) painted += qAlpha(image.pixel(x, y)) > 128;
  return painted;
}

TEST(Symbols, EveryNamedSymbolIsDrawnInOneColourAndUnlikeTheOthers) {
  testing::ensureApp();
  const QColor red(200, 0, 0);
  std::map<QByteArray, const char*> seen;  // image bytes → name
  for (const char* name : kNames) {
    SCOPED_TRACE(name);
    const QString n = QString::fromUtf8(name);
    EXPECT_TRUE(hasSymbol(n));
    const QImage image = symbolImage(n, 24, red).convertToFormat(QImage::Format_ARGB32);
    ASSERT_EQ(image.size(), QSize(24, 24));
    EXPECT_GT(paintedPixels(image), 20) << "too little of it is drawn to be seen";
    for (int y = 0; y < 24; ++y)
      for (int x = 0; x < 24; ++x) {
        const QRgb px = image.pixel(x, y);
        if (qAlpha(px) > 128) {
          ASSERT_TRUE(qGreen(px) < 40 && qBlue(px) < 40 && qRed(px) > 100) << x << "," << y;
        }
      }
    // Painted into a box in the middle of a larger canvas, nothing lands
    // outside the box.
    QImage canvas(48, 48, QImage::Format_ARGB32_Premultiplied);
    canvas.fill(Qt::transparent);
    {
      QPainter p(&canvas);
      p.setRenderHint(QPainter::Antialiasing);
      ASSERT_TRUE(paintSymbol(p, n, QRectF(12, 12, 24, 24), red));
    }
    for (int y = 0; y < 48; ++y)
      for (int x = 0; x < 48; ++x) {
        if (QRect(11, 11, 26, 26).contains(x, y)) continue;
        ASSERT_EQ(qAlpha(canvas.pixel(x, y)), 0) << "outside its box at " << x << "," << y;
      }
    EXPECT_FALSE(symbolIcon(n, red).isNull());
    const QByteArray bytes(reinterpret_cast<const char*>(image.constBits()), image.sizeInBytes());
    const auto [it, fresh] = seen.emplace(bytes, name);
    EXPECT_TRUE(fresh) << "drawn the same as " << it->second;
  }

  const QString unknown = QStringLiteral("no.such.symbol");
  EXPECT_FALSE(hasSymbol(unknown));
  EXPECT_TRUE(symbolImage(unknown, 16, red).isNull());
  EXPECT_TRUE(symbolIcon(unknown, red).isNull());
  QImage canvas(16, 16, QImage::Format_ARGB32_Premultiplied);
  canvas.fill(Qt::transparent);
  QPainter p(&canvas);
  EXPECT_FALSE(paintSymbol(p, unknown, QRectF(0, 0, 16, 16), red));
  p.end();
  EXPECT_EQ(paintedPixels(canvas), 0);
}

TEST(Symbols, FilledMarksKeepTheirCutOut) {
  testing::ensureApp();
  // The tick is cut out of its disc; the radio's dot fills the ring's
  // centre, which the plain ring leaves empty.
  const QImage check = symbolImage(QStringLiteral("checkmark.circle.fill"), 48, Qt::black);
  EXPECT_LT(qAlpha(check.pixel(21, 31)), 128);
  EXPECT_GT(qAlpha(check.pixel(24, 12)), 128);
  EXPECT_GT(qAlpha(symbolImage(QStringLiteral("largecircle.fill.circle"), 48, Qt::black).pixel(24, 24)), 128);
  EXPECT_LT(qAlpha(symbolImage(QStringLiteral("circle"), 48, Qt::black).pixel(24, 24)), 128);
}

}  // namespace
}  // namespace dorv::platform
