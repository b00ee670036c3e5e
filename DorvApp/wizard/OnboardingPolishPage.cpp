/*
 * Builds the polish page and keeps its switch in step with the stored configuration. A click goes
 * to the model first; if the model holds the change back as pending, a dialog asks for consent,
 * and the answer either confirms the change or drops it. After each click and each configuration
 * change, refresh() sets the switch and the key line again from the model, so the page keeps no
 * state of its own.
 */
#include "wizard/OnboardingPolishPage.h"

#include <QCheckBox>
#include <QComboBox>
#include <QEvent>
#include <QFrame>
#include <QHBoxLayout>
#include <QHideEvent>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPainter>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QStandardPaths>
#include <QVBoxLayout>
#include <algorithm>
#include <cmath>

#include "MeterBar.h"
#include "Permissions.h"
#include "dictation/HotkeyText.h"
#include "platform/qt/Symbols.h"
#include "wizard/OnboardingProbe.h"
#include "wizard/PageParts.h"

namespace dorv {

using namespace wizard;

platform::Alert polishConsentAlert() {
  return {QStringLiteral("这段文字会离开本机"),
          QStringLiteral("开启后每段文字会发到你配置的服务端\n\n"
                         "语音和模型仍然只在本机；只有原文和整理后的文字会经过网络（比如 DeepSeek）。可以随时关掉。"),
          {QStringLiteral("我明白，开启润色"), QStringLiteral("取消")}};
}

OnboardingPolishPage::OnboardingPolishPage(AppModel& model, platform::Alerts* alerts, QWidget* parent)
    : QWidget(parent), model_(model), alerts_(alerts) {
  auto* page = new QVBoxLayout(this);
  page->setContentsMargins(0, 0, 0, 0);
  page->setSpacing(12);
  toggle_ = new QCheckBox(QStringLiteral("开启润色"));
  page->addWidget(toggle_);
  keyState_ = secondaryLabel(*this, QString(), 11, true);
  page->addWidget(keyState_);
  page->addWidget(secondaryLabel(
      *this,
      QStringLiteral("润色会把识别到的文字发到你配置的服务（默认 DeepSeek）。在意隐私就别开——不开也能正常听写。"), 11,
      true));
  page->addWidget(secondaryLabel(
      *this, QStringLiteral("服务地址 / Key / 力度档位都在「设置 → 润色」里改，随时可以关掉。"), 11, true));
  // The switch shows only what the core stored: a change the model did not
  // save (consent refused, a refused patch) springs back.
  connect(toggle_, &QCheckBox::clicked, this, [this](bool on) {
    model_.setPolishEnabled(on);
    // Only a switch-on can be pending; switching off goes through without a question.
    if (on && model_.pendingPolishEnabled()) askConsent();
    // Qt has already flipped the box by now, so it is set again here even if no configuration
    // change was announced.
    refresh();
  });
  connect(&model_, &AppModel::configChanged, this, &OnboardingPolishPage::refresh);
  refresh();
}

QString OnboardingPolishPage::keyStateText() const { return keyState_->text(); }

void OnboardingPolishPage::askConsent() {
  // 0 is the first button in polishConsentAlert(), so reordering the buttons there would turn a
  // cancel into consent. Without an alerts object the answer counts as a refusal.
  if (alerts_ && alerts_->run(polishConsentAlert()) == 0) {
    model_.confirmPolishConsent();
    return;
  }
  model_.setPendingPolishEnabled(false);
  model_.refreshConfig();
}

void OnboardingPolishPage::refresh() {
  const DorvConfig& config = model_.config();
  // setChecked does not emit clicked, so this cannot start another save or another question.
  toggle_->setChecked(config.polish_enabled);
  // On without a key: polish does nothing yet, and the page says so.
  const bool idle = config.polish_enabled && !config.polish_has_key;
  if (config.polish_has_key) {
    keyState_->setText(QStringLiteral("已保存 API Key，开启即可用。"));
  } else if (idle) {
    keyState_->setText(QStringLiteral("已开启，但还没填 API Key：填好并保存之前，润色不会生效（照常出原文）。"));
  } else {
    keyState_->setText(QStringLiteral("还没填 API Key：到「设置 → 润色」里填服务地址和 Key 之后才生效。"));
  }
  setTextColor(keyState_, idle ? kOrange : secondary(*this));
}

}  // namespace dorv
