/*
 * Builds the onboarding pages and the hold-to-talk button as child widgets of the given parent.
 * The constructors initialise members from what they are handed, the text getters return empty
 * strings, and the page actions and event handlers have empty bodies. The one state changed after
 * construction is the button's active flag.
 */
#include "OnboardingPages.h"

#include <QMouseEvent>
#include <QPainter>

namespace dorv {

OnboardingModelPage::OnboardingModelPage(AppModel& model, QWidget* parent) : QWidget(parent), model_(model) {}

void OnboardingModelPage::setMirrorDraft(const QString&) {}

QString OnboardingModelPage::mirrorDraft() const { return {}; }

OnboardingMicPage::OnboardingMicPage(AppModel& model, platform::Desktop& desktop, QWidget* parent)
    : QWidget(parent), model_(model), desktop_(desktop) {}

void OnboardingMicPage::entered() {}
void OnboardingMicPage::left() {}
void OnboardingMicPage::tick() {}
void OnboardingMicPage::openSoundSettings() {}
void OnboardingMicPage::requestMicrophone() {}

HoldToTalkButton::HoldToTalkButton(QWidget* parent) : QWidget(parent) {}
HoldToTalkButton::~HoldToTalkButton() = default;
void HoldToTalkButton::setActive(bool active) { active_ = active; }
void HoldToTalkButton::release() {}
void HoldToTalkButton::paintEvent(QPaintEvent*) {}
// With an empty override the press stays accepted and does not travel on to the parent, as it
// would with QWidget's own handler, which ignores it.
void HoldToTalkButton::mousePressEvent(QMouseEvent*) {}
void HoldToTalkButton::mouseReleaseEvent(QMouseEvent*) {}
void HoldToTalkButton::hideEvent(QHideEvent*) {}

OnboardingProbePage::OnboardingProbePage(AppModel& model, OnboardingProbe& probe, std::function<void()>,
                                         std::function<void()>, QWidget* parent)
    : QWidget(parent), model_(model), probe_(probe) {}

void OnboardingProbePage::left() {}
void OnboardingProbePage::applyQuickHotkey(const QString&) {}
QString OnboardingProbePage::hintText() const { return {}; }
QString OnboardingProbePage::shownText() const { return {}; }
QString OnboardingProbePage::statusText() const { return {}; }
bool OnboardingProbePage::passedBadgeShown() const { return false; }

// An empty span: a loop over it runs zero times, but front() or index 0 must not be used.
std::span<const InsertModeChoice> insertModeChoices() { return {}; }

OnboardingOutputPage::OnboardingOutputPage(AppModel& model, QWidget* parent) : QWidget(parent), model_(model) {}
void OnboardingOutputPage::chooseInsertMode(const QString&) {}

OnboardingPolishPage::OnboardingPolishPage(AppModel& model, QWidget* parent) : QWidget(parent), model_(model) {}
QString OnboardingPolishPage::keyStateText() const { return {}; }

}  // namespace dorv
