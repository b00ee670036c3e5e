/*
 * Manages the wizard's window from the first show to its deletion and hands recognition events to
 * the probe. show() builds the window with callbacks that lead back to the controller; finishing
 * or cancelling runs leave(), stores onboarding_done and ends in close(). Partial texts, failures
 * and results count just while probe_ is active, so leave() also cuts off events that arrive late.
 */
#include "wizard/Onboarding.h"

#include <QGuiApplication>
#include <QScreen>
#include <QVBoxLayout>
#include <QWidget>
#include <algorithm>
#include <cstdio>
#include <map>

#include "dictation/TextUnits.h"
#include "wizard/OnboardingView.h"

namespace dorv {

class OnboardingController::Window final : public QWidget {
 public:
  Window(OnboardingController& owner, OnboardingView::Actions actions) {
    setWindowTitle(QStringLiteral("欢迎使用 Dorv"));
    // With CustomizeWindowHint Qt drops its default title bar buttons, so the title and the close
    // button are all that is asked for.
    setWindowFlags(Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowCloseButtonHint);
    setAttribute(Qt::WA_DeleteOnClose, false);
    auto* box = new QVBoxLayout(this);
    box->setContentsMargins(0, 0, 0, 0);
    // startStep is read here alone: a later change takes effect when the next window is built.
    view = new OnboardingView(owner.model_, owner.probe_, owner.desktop_, owner.startStep, std::move(actions), this);
    box->addWidget(view);
    setFixedSize(640, 480);
  }

  // The title bar's close (an accepted close event, not deleted on close)
  // only hides the window: neither finish nor cancel runs, a later show()
  // brings the same window back, and a quit is never refused. The view's
  // hide stops the probe and the meter.
  OnboardingView* view = nullptr;
};

OnboardingController::OnboardingController(AppModel& model, platform::Desktop& desktop, QObject* parent)
    : QObject(parent), model_(model), desktop_(desktop) {}

// The windows have no Qt parent, so they are deleted here. A window already removed by
// deleteLater() has left a null pointer, and deleting null does nothing.
OnboardingController::~OnboardingController() {
  delete window_.data();
  for (const QPointer<Window>& w : closing_) delete w.data();
}

QWidget* OnboardingController::window() const { return window_.data(); }

OnboardingView* OnboardingController::view() const { return window_ ? window_->view : nullptr; }

void OnboardingController::show() {
  if (!window_) {
    // Each closure holds the controller weakly.
    const QPointer<OnboardingController> weak(this);
    OnboardingView::Actions actions{
        .talkDown =
            [weak] {
              if (weak && weak->onTalkDown) weak->onTalkDown();
            },
        .talkUp =
            [weak] {
              if (weak && weak->onTalkUp) weak->onTalkUp();
            },
        .finish =
            [weak] {
              if (weak) weak->finishWizard();
            },
        .cancel =
            [weak] {
              if (weak) weak->cancelWizard();
            },
    };
    window_ = new Window(*this, std::move(actions));
    if (QScreen* screen = QGuiApplication::primaryScreen()) {
      // Done when the window is built, so a later show() keeps the place the user moved it to. In
      // an available area of 1920 x 1040 at the origin, the centre (959, 519) minus (319, 239)
      // puts the corner at (640, 280).
      window_->move(screen->availableGeometry().center() - window_->rect().center());
    }
  }
  window_->show();
  window_->raise();
  window_->activateWindow();
}

void OnboardingController::leave() {
  probe_.setActive(false);
  model_.stopMeter();
}

void OnboardingController::close() {
  leave();
  if (window_) {
    window_->hide();
    // Not at once: close() runs inside a click of the window's own button.
    window_->deleteLater();
    // Drops the entries whose window is gone, so the list does not grow with every reopening.
    std::erase_if(closing_, [](const QPointer<Window>& w) { return w.isNull(); });
    closing_.push_back(window_);
  }
  // Makes window() and view() return null at once and lets the next show() build a new window,
  // although the old one still awaits deletion.
  window_.clear();
}

void OnboardingController::finishWizard() {
  leave();
  model_.setConfig(QJsonObject{{QStringLiteral("onboarding_done"), true}}, false);
  // Runs before close(), while the window still exists. This call is the one difference from
  // cancelWizard(), which also stores onboarding_done.
  if (onFinish) onFinish();
  close();
}

void OnboardingController::cancelWizard() {
  leave();
  model_.setConfig(QJsonObject{{QStringLiteral("onboarding_done"), true}}, false);
  close();
}

void OnboardingController::probePartial(const QString& text) {
  if (probe_.active()) probe_.setPartial(text);
}

void OnboardingController::probeFailed(const QString& code, const QString& message) {
  if (!probe_.active()) return;
  QString text = message.isEmpty() ? QStringLiteral("识别失败（") + code + QStringLiteral("）") : message;
  // No engine installed: the way to one is this wizard's first page.
  const auto& models = model_.models();
  // An empty model list also counts as no engine, since none_of is true for an empty range.
  const bool noEngine = std::none_of(models.begin(), models.end(), [](const ModelInfo& m) {
    return m.installed && (m.id == QLatin1String("sense") || m.id == QLatin1String("qwen3"));
  });
  // Other codes keep their own text even without an engine. With code "asr_failed", an engine
  // installed and no message, the text is "识别失败（asr_failed）".
  if (code == QLatin1String("asr_failed") && noEngine) {
    text = QStringLiteral("还没有语音模型：回到第一步「选一个识别模型」下载一个，装好后再来试。");
  }
  probe_.fail(text);
  if (onProbeVerdict) onProbeVerdict(false, text);
}

// True means the probe has taken the text, and false that no probe was active. passed() is read
// after finish(), which hands over the text to be judged; a miss is still taken and reported, but
// not marked as done.
bool OnboardingController::takeProbeResult(const QString& text) {
  if (!probe_.active()) return false;
  probe_.finish(text);
  if (probe_.passed()) model_.markOnboardingProbeDone();
  if (onProbeVerdict) onProbeVerdict(probe_.passed(), text);
  return true;
}

}  // namespace dorv
