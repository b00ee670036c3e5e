// The first-run wizard's probe page: the test sentence read with the hot key
// or the round talk button, judged by the probe, and the quick choice of a
// push-to-talk key. Main thread only.
#pragma once

#include <QAbstractButton>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QWidget>
#include <functional>
#include <optional>
#include <span>
#include <vector>

#include "AppModel.h"
#include "dictation/KeyTap.h"
#include "platform/Desktop.h"

class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QProgressBar;
class QPushButton;
class QScrollArea;
class QVBoxLayout;

namespace dorv {

class MeterBar;
class OnboardingProbe;

// A round talk button that reports one down at the press and one up at the
// release: also when the pointer left the circle before the release, and
// when the button goes away (hidden, page left, destroyed) while held.
class HoldToTalkButton final : public QWidget {
 public:
  explicit HoldToTalkButton(QWidget* parent = nullptr);
  ~HoldToTalkButton() override;

  std::function<void()> onDown;
  std::function<void()> onUp;

  // The recording look follows the probe's phase, not the press.
  void setActive(bool active);
  bool active() const { return active_; }
  bool held() const { return held_; }
  // Ends a press that is still held (the page goes away).
  void release();

 protected:
  void paintEvent(QPaintEvent* e) override;
  void mousePressEvent(QMouseEvent* e) override;
  void mouseReleaseEvent(QMouseEvent* e) override;
  void hideEvent(QHideEvent* e) override;

 private:
  bool active_ = false;
  bool held_ = false;
};

class OnboardingProbePage final : public QWidget {
 public:
  // `newTap` answers which quick keys this desktop never reports.
  OnboardingProbePage(AppModel& model, OnboardingProbe& probe, std::function<void()> talkDown,
                      std::function<void()> talkUp, const KeyTap::NewTap& newTap = {}, QWidget* parent = nullptr);

  // The page goes away: a held talk button still sends its up.
  void left();

  // The quick choice of a push-to-talk key: registered first, then saved;
  // a key that cannot be registered is neither saved nor left without a
  // key (the page says why), and a refused save registers the stored key
  // again.
  void applyQuickHotkey(const QString& spec);

  HoldToTalkButton* talkButton() const { return talk_; }
  // One per quickHotkeyChoices row, in order; a key this desktop never
  // reports stays disabled with the reason as its tooltip.
  const std::vector<QPushButton*>& quickButtons() const { return quick_; }
  // Why the last quick choice did not take, or empty.
  QString hotkeyProblemText() const;
  QString hintText() const;       // "或按住 …"
  QString shownText() const;      // the result box's text, or empty
  QString statusText() const;     // the status line
  bool passedBadgeShown() const;  // "已成功识别"

 private:
  // The left column (the sentence, the talk button, the quick keys) and the
  // right one (the result box and the status line).
  QWidget* makeTalkColumn(std::function<void()> talkDown, std::function<void()> talkUp, const KeyTap::NewTap& newTap);
  QVBoxLayout* makeResultColumn();
  void refresh();

  AppModel& model_;
  OnboardingProbe& probe_;
  HoldToTalkButton* talk_ = nullptr;
  QLabel* hint_ = nullptr;
  std::vector<QPushButton*> quick_;
  std::vector<std::optional<QString>> unavailable_;  // per quick button
  QLabel* hotkeyProblem_ = nullptr;
  QWidget* passedBadge_ = nullptr;
  QLabel* result_ = nullptr;
  QLabel* placeholder_ = nullptr;
  QScrollArea* resultScroll_ = nullptr;
  QLabel* statusIcon_ = nullptr;
  QLabel* status_ = nullptr;
};

}  // namespace dorv
