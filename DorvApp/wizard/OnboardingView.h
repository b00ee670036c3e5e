// The first-run wizard's frame: the greeting with a dot per page, the
// current page's title, subtitle and body in a scroll area, and the row of
// "稍后再说" / "上一步" / "下一步" (or "开始使用"). It decides the first
// page, moves between pages and switches the level meter and the probe so
// that the meter runs exactly while the microphone page shows and the probe
// is active exactly while the probe page shows. Main thread only.
#pragma once

#include <QByteArray>
#include <QString>
#include <QWidget>
#include <array>
#include <functional>
#include <optional>

#include "AppModel.h"
#include "platform/Desktop.h"

class QAbstractButton;
class QLabel;
class QPushButton;
class QScrollArea;
class QVBoxLayout;

namespace dorv {

class OnboardingProbe;
class OnboardingModelPage;
class OnboardingMicPage;
class OnboardingProbePage;
class OnboardingOutputPage;
class OnboardingPolishPage;

// The wizard's pages in order; the values are the page numbers of
// startStep, --onboarding-step and DORV_ONBOARDING_STEP.
enum class Step { model = 0, mic = 1, probe = 2, output = 3, polish = 4 };
inline constexpr int kStepCount = 5;

namespace onboarding {

// The page to open on: DORV_ONBOARDING_STEP (`env`, absent when unset) when
// it is a decimal number ("+" or "-" allowed) from 0 to 4, else `startStep`
// when it is one, else the model page.
Step firstStep(const std::optional<QByteArray>& env, int startStep);

struct PageTexts {
  const char* title;
  const char* subtitle;
};
PageTexts pageTexts(Step step);

}  // namespace onboarding

class OnboardingView final : public QWidget {
 public:
  struct Actions {
    std::function<void()> talkDown;
    std::function<void()> talkUp;
    std::function<void()> finish;  // the last page's "开始使用"
    std::function<void()> cancel;  // "稍后再说"
  };

  OnboardingView(AppModel& model, OnboardingProbe& probe, platform::Desktop& desktop, int startStep, Actions actions,
                 QWidget* parent = nullptr);
  ~OnboardingView() override;

  Step step() const { return step_; }
  // Shows a page; `initial` only for the first page shown, which leaves the
  // meter and the probe alone unless it is their page.
  void go(Step to, bool initial);
  void back();
  void next();

  QAbstractButton* cancelButton() const;
  QAbstractButton* backButton() const;
  QAbstractButton* nextButton() const;
  QString titleText() const;
  QString subtitleText() const;
  // How many page dots are filled (the pages up to the current one).
  int filledDots() const;

  OnboardingModelPage* modelPage() const { return modelPage_; }
  OnboardingMicPage* micPage() const { return micPage_; }
  OnboardingProbePage* probePage() const { return probePage_; }
  OnboardingOutputPage* outputPage() const { return outputPage_; }
  OnboardingPolishPage* polishPage() const { return polishPage_; }

 protected:
  void showEvent(QShowEvent* e) override;
  void hideEvent(QHideEvent* e) override;
  void keyPressEvent(QKeyEvent* e) override;

 private:
  class Dots;
  // The first-page rule, once, when the view first comes on screen.
  void appear();
  // The view went off screen: the probe and the meter stop.
  void leave();
  void updateNavigation();
  QWidget* body(Step step) const;

  AppModel& model_;
  OnboardingProbe& probe_;
  platform::Scheduler& scheduler_;
  const int startStep_;
  Actions actions_;
  Step step_ = Step::model;
  bool appeared_ = false;
  platform::Scheduler::TimerId tick_ = 0;

  Dots* dots_ = nullptr;
  QLabel* title_ = nullptr;
  QLabel* subtitle_ = nullptr;
  QScrollArea* scroll_ = nullptr;
  QVBoxLayout* bodyBox_ = nullptr;
  QPushButton* cancel_ = nullptr;
  QPushButton* back_ = nullptr;
  QPushButton* next_ = nullptr;

  OnboardingModelPage* modelPage_ = nullptr;
  OnboardingMicPage* micPage_ = nullptr;
  OnboardingProbePage* probePage_ = nullptr;
  OnboardingOutputPage* outputPage_ = nullptr;
  OnboardingPolishPage* polishPage_ = nullptr;
};

}  // namespace dorv
