// The input level bar of the wizard's microphone page and the settings'
// audio tab: a faint track, a level that runs green to red and a thin peak
// mark, for the linear levels of the core's meter events (0 silence, 1 full
// scale). Levels are drawn 1.6 times larger, so 0.625 fills the bar. The
// bar measures whatever size it is given. Main thread only.
#pragma once

#include <QWidget>

namespace dorv {

namespace meter {

// The level's width in a bar `width` wide: never below 2, so silence
// still shows a sliver.
double levelWidth(double rms, double width);
// Where the peak mark's leading edge lies: from 0 to `width`.
double peakX(double peak, double width);

}  // namespace meter

class MeterBar final : public QWidget {
 public:
  explicit MeterBar(QWidget* parent = nullptr);

  void setLevels(double rms, double peak);
  double rms() const { return rms_; }
  double peak() const { return peak_; }

  QSize sizeHint() const override { return {200, 18}; }

 protected:
  void paintEvent(QPaintEvent* e) override;

 private:
  double rms_ = 0;
  double peak_ = 0;
};

}  // namespace dorv
