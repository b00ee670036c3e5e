#include "MeterBar.h"

#include <gtest/gtest.h>

#include <QImage>

#include "testing/QtTestSupport.h"

namespace dorv {
namespace {

TEST(MeterBar, LevelAndPeakScaleBy1Point6AndStayInTheBar) {
  struct Case {
    double level;
    double width;  // of the level in a 200 wide bar
    double peakX;
  };
  const Case cases[] = {
      {0, 2, 0},           // silence still shows a sliver; the mark sits at the start
      {0.005, 2, 1.6},     // 1.6 wide level is raised to 2
      {0.3125, 100, 100},  // half of full scale
      {0.625, 200, 200},   // full
      {0.9, 200, 200},     // beyond full stays in the bar
      {-0.1, 2, 0},        // a negative level draws as silence
  };
  for (const Case& c : cases) {
    EXPECT_DOUBLE_EQ(meter::levelWidth(c.level, 200), c.width) << c.level;
    EXPECT_DOUBLE_EQ(meter::peakX(c.level, 200), c.peakX) << c.level;
  }
}

TEST(MeterBar, DrawsTheLevelGreenToRedOverItsOwnLength) {
  testing::ensureApp();
  MeterBar bar;
  bar.resize(200, 18);
  bar.setLevels(0.3125, 0);
  QImage image(bar.size(), QImage::Format_ARGB32);
  image.fill(Qt::white);
  bar.render(&image);
  const QColor start = image.pixelColor(4, 9);
  const QColor end = image.pixelColor(97, 9);
  const QColor past = image.pixelColor(150, 9);
  EXPECT_GT(start.green(), start.red()) << "green at the start";
  EXPECT_GT(end.red(), end.green()) << "red at the level's end";
  EXPECT_GT(past.lightness(), 200) << "only the faint track beyond the level";
}

}  // namespace
}  // namespace dorv
