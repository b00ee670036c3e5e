#include "settings/PolishSection.h"

#include <QCheckBox>
#include <QComboBox>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMessageBox>
#include <QPushButton>
#include <QSignalBlocker>
#include <QSlider>
#include <QToolButton>
#include <QUrl>
#include <algorithm>
#include <cmath>

#include "WidgetLook.h"
#include "settings/ProfilesEditor.h"
#include "settings/SectionParts.h"

namespace dorv {

namespace polish {

const std::vector<ProviderPreset>& providerPresets() {
  // The core appends "/v1/chat/completions" to a base that does not end in
  // "/v1" and takes a full chat address as it is: GLM's API lives under
  // "/api/paas/v4", so its preset names the chat address itself (the core
  // finds the models beside it).
  static const std::vector<ProviderPreset> presets{
      {QStringLiteral("deepseek"), QStringLiteral("DeepSeek"), QStringLiteral("https://api.deepseek.com"),
       QStringLiteral("deepseek-chat")},
      {QStringLiteral("openai"), QStringLiteral("OpenAI"), QStringLiteral("https://api.openai.com/v1"),
       QStringLiteral("gpt-4o-mini")},
      {QStringLiteral("moonshot"), QStringLiteral("月之暗面 Kimi"), QStringLiteral("https://api.moonshot.cn/v1"),
       QStringLiteral("moonshot-v1-8k")},
      {QStringLiteral("zhipu"), QStringLiteral("智谱 GLM"),
       QStringLiteral("https://open.bigmodel.cn/api/paas/v4/chat/completions"), QStringLiteral("glm-4-flash")},
      {QStringLiteral("dashscope"), QStringLiteral("通义千问"),
       QStringLiteral("https://dashscope.aliyuncs.com/compatible-mode/v1"), QStringLiteral("qwen-plus")},
      {QStringLiteral("siliconflow"), QStringLiteral("硅基流动"), QStringLiteral("https://api.siliconflow.cn/v1"),
       QStringLiteral("Qwen/Qwen2.5-7B-Instruct")},
      {QStringLiteral("custom"), QStringLiteral("自定义"), QString(), QString()},
  };
  return presets;
}

const ProviderPreset* presetById(const QString& id) {
  for (const ProviderPreset& p : providerPresets()) {
    if (p.id == id) return &p;
  }
  return nullptr;
}

std::optional<QString> presetFor(const QString& endpoint) {
  const auto& presets = providerPresets();
  for (const ProviderPreset& p : presets) {
    if (p.id != QLatin1String("custom") && p.endpoint == endpoint) return p.id;
  }
  if (endpoint.isEmpty()) return std::nullopt;
  for (const ProviderPreset& p : presets) {
    if (p.id != QLatin1String("custom") && p.endpoint.startsWith(endpoint)) return p.id;
  }
  return std::nullopt;
}

QString hostOf(const QString& endpoint) { return QUrl(endpoint.trimmed()).host().toLower(); }

bool sendsInTheClear(const QString& endpoint) {
  const QUrl url(endpoint.trimmed());
  if (url.scheme().compare(QLatin1String("http"), Qt::CaseInsensitive) != 0) return false;
  const QString host = url.host().toLower();
  if (host.isEmpty() || host == QLatin1String("localhost") || host.endsWith(QLatin1String(".localhost"))) return false;
  // Loopback: 127.0.0.0/8 and ::1.
  const QStringList parts = host.split(u'.');
  bool numeric = parts.size() == 4;
  for (const QString& part : parts) {
    bool ok = false;
    const int n = part.toInt(&ok);
    numeric = numeric && ok && n >= 0 && n <= 255;
  }
  if (numeric && parts.front() == QLatin1String("127")) return false;
  return host != QLatin1String("::1") && host != QLatin1String("0:0:0:0:0:0:0:1");
}

}  // namespace polish

using namespace settings;

namespace {

constexpr int kTimeoutLow = 500, kTimeoutHigh = 10000, kTimeoutStep = 500;

QHBoxLayout* row(int spacing = 8) {
  auto* r = new QHBoxLayout;
  r->setSpacing(spacing);
  return r;
}

QLabel* rowLabel(const QString& text) {
  QLabel* l = label(text, kBody);
  l->setFixedWidth(64);
  return l;
}

QString secondsText(double ms) { return QString::asprintf("%.1fs", ms / 1000); }

}  // namespace

PolishSection::PolishSection(AppModel& model, platform::Clipboard& clipboard, QWidget* parent)
    : SettingsSection(parent), model_(model), clipboard_(clipboard) {
  QVBoxLayout* form = scrollingForm(*this);

  // 润色档
  QGroupBox* profilesGroup = formGroup(*form, QStringLiteral("润色档"));
  profiles_ = new ProfilesEditor(model_);
  groupLayout(*profilesGroup)->setContentsMargins(0, 0, 0, 0);
  groupLayout(*profilesGroup)->addWidget(profiles_);

  // 润色
  QGroupBox* switchGroup = formGroup(*form, QStringLiteral("润色"));
  QVBoxLayout* s = groupLayout(*switchGroup);
  enable_ = new QCheckBox(QStringLiteral("启用润色"));
  enable_->setFont(look::sized(kBody));
  connect(enable_, &QCheckBox::clicked, this, [this](bool on) { setPolishEnabled(on); });
  s->addWidget(enable_);
  missingKey_ = label(QStringLiteral("已开启，但还没填 API Key：填好并保存之前，润色不会生效（照常出原文）。"),
                      kCaption, QFont::Normal, true);
  setTextColor(missingKey_, kOrange);
  s->addWidget(missingKey_);
  s->addWidget(caption(*this, QStringLiteral("每段文字会先发到下面的服务端整理，失败就用原文。"), kCaption, true));

  // OpenAI 兼容接口
  QGroupBox* serviceGroup = formGroup(*form, QStringLiteral("OpenAI 兼容接口"));
  QVBoxLayout* v = groupLayout(*serviceGroup);
  {
    auto* r = row();
    r->addWidget(rowLabel(QStringLiteral("服务商")));
    preset_ = new QComboBox;
    preset_->setAccessibleName(QStringLiteral("服务商"));
    for (const polish::ProviderPreset& p : polish::providerPresets()) preset_->addItem(p.name, p.id);
    connect(preset_, &QComboBox::activated, this, [this](int index) {
      presetId_ = preset_->itemData(index).toString();
      applyPreset(presetId_);
    });
    r->addWidget(preset_);
    r->addStretch(1);
    v->addLayout(r);
  }
  presetNote_ = label(QString(), kCaption, QFont::Normal, true);
  setTextColor(presetNote_, kOrange);
  presetNote_->hide();
  v->addWidget(presetNote_);
  {
    auto* r = row();
    r->addWidget(rowLabel(QStringLiteral("服务地址")));
    endpoint_ = new QLineEdit;
    endpoint_->setAccessibleName(QStringLiteral("服务地址"));
    endpoint_->setPlaceholderText(polish::providerPresets().front().endpoint);
    endpoint_->setToolTip(QStringLiteral("填到 /v1 之前即可；选服务商会自动填好"));
    connect(endpoint_, &QLineEdit::returnPressed, this, &PolishSection::patchEndpoint);
    connect(endpoint_, &QLineEdit::textChanged, this, &PolishSection::redrawClearText);
    r->addWidget(endpoint_, 1);
    v->addLayout(r);
  }
  clearText_ = label(QString(), kCaption, QFont::Normal, true);
  setTextColor(clearText_, kOrange);
  v->addWidget(clearText_);
  {
    auto* r = row();
    r->addWidget(rowLabel(QStringLiteral("模型")));
    modelField_ = new QLineEdit;
    modelField_->setAccessibleName(QStringLiteral("模型"));
    modelField_->setPlaceholderText(QStringLiteral("deepseek-chat"));
    connect(modelField_, &QLineEdit::returnPressed, this, &PolishSection::patchModel);
    r->addWidget(modelField_, 1);
    modelMenu_ = new QToolButton;
    modelMenu_->setText(QStringLiteral("选"));
    modelMenu_->setAccessibleName(QStringLiteral("选"));
    modelMenu_->setPopupMode(QToolButton::InstantPopup);
    modelMenu_->setFixedWidth(50);
    modelMenu_->setMenu(new QMenu(modelMenu_));
    r->addWidget(modelMenu_);
    v->addLayout(r);
  }
  {
    auto* r = row();
    r->addWidget(rowLabel(QStringLiteral("API Key")));
    key_ = new QLineEdit;
    key_->setAccessibleName(QStringLiteral("API Key"));
    key_->setEchoMode(QLineEdit::Password);
    connect(key_, &QLineEdit::textChanged, this, &PolishSection::redrawKey);
    r->addWidget(key_, 1);
    paste_ = new QPushButton(QStringLiteral("粘贴"));
    paste_->setToolTip(QStringLiteral("从剪贴板读入 Key（有些输入法/安全设置会挡住 Ctrl+V，用这个更稳）"));
    connect(paste_, &QPushButton::clicked, this, &PolishSection::pasteKey);
    r->addWidget(paste_);
    v->addLayout(r);
  }
  pasteHint_ = caption(*this, QString(), kCaption, true);
  v->addWidget(pasteHint_);
  {
    auto* r = row();
    saveKey_ = new QPushButton(QStringLiteral("保存 Key"));
    connect(saveKey_, &QPushButton::clicked, this, &PolishSection::saveKey);
    r->addWidget(saveKey_);
    detect_ = new QPushButton(QStringLiteral("检测可用模型"));
    connect(detect_, &QPushButton::clicked, this, [this] { model_.detectPolishModels(); });
    r->addWidget(detect_);
    r->addStretch(1);
    test_ = new QPushButton(QStringLiteral("测试连接"));
    connect(test_, &QPushButton::clicked, this, [this] { model_.testPolish(); });
    r->addWidget(test_);
    v->addLayout(r);
  }
  modelsLine_ = label(QString(), kCaption, QFont::Normal, true);
  v->addWidget(modelsLine_);
  testResult_ = label(QString(), kCallout, QFont::Normal, true);
  testResult_->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
  v->addWidget(testResult_);

  // The time-out, in a group without a header.
  QGroupBox* timeoutGroup = formGroup(*form, QString());
  {
    auto* r = row();
    r->addWidget(label(QStringLiteral("超时"), kBody));
    r->addWidget(caption(*this, QStringLiteral("0.5s"), kCaption));
    timeout_ = new QSlider(Qt::Horizontal);
    timeout_->setAccessibleName(QStringLiteral("超时"));
    timeout_->setRange(0, (kTimeoutHigh - kTimeoutLow) / kTimeoutStep);
    timeout_->setSingleStep(1);
    timeout_->setPageStep(1);
    connect(timeout_, &QSlider::valueChanged, this, [this](int i) { patchTimeout(kTimeoutLow + i * kTimeoutStep); });
    r->addWidget(timeout_, 1);
    r->addWidget(caption(*this, QStringLiteral("10s"), kCaption));
    timeoutText_ = label(QString(), kBody);
    timeoutText_->setFont(monospaced(kBody));
    timeoutText_->setMinimumWidth(48);
    timeoutText_->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    r->addWidget(timeoutText_);
    groupLayout(*timeoutGroup)->addLayout(r);
  }
  form->addStretch(1);

  connect(&model_, &AppModel::configChanged, this, [this] {
    redrawSwitch();
    redrawKey();
  });
  connect(&model_, &AppModel::polishModelsChanged, this, &PolishSection::redrawModels);
  connect(&model_, &AppModel::polishModelsHintChanged, this, &PolishSection::redrawModels);
  connect(&model_, &AppModel::polishTestResultChanged, this, &PolishSection::redrawTestResult);
  connect(&model_, &AppModel::pendingPolishEnabledChanged, this, &PolishSection::redrawConsent);
  connect(&model_, &AppModel::pendingPolishLevelChanged, this, &PolishSection::redrawConsent);

  redrawSwitch();
  redrawKey();
  redrawModels();
  redrawTestResult();
  redrawClearText();
  redrawTimeout();
}

void PolishSection::shown() {
  seen_ = true;
  syncFromConfig();
  profiles_->loadProfiles();
  redrawConsent();
}

void PolishSection::hidden() {
  seen_ = false;
  // The window or the tab went: the dialog goes with it, as a refusal.
  if (consent_) consent_->reject();
}

// ---- The operations ----

void PolishSection::syncFromConfig() {
  const DorvConfig& c = model_.config();
  endpoint_->setText(c.polish_endpoint);
  modelField_->setText(c.polish_model);
  if (std::optional<QString> id = polish::presetFor(c.polish_endpoint)) presetId_ = *id;
  {
    const QSignalBlocker quiet(preset_);
    preset_->setCurrentIndex(std::max(0, preset_->findData(presetId_)));
  }
  timeoutMs_ = double(c.polish_timeout_ms);
  redrawTimeout();
  presetNote_->hide();
}

void PolishSection::applyPreset(const QString& id) {
  const polish::ProviderPreset* p = polish::presetById(id);
  if (!p || p->id == QLatin1String("custom")) return;
  // The stored key goes wherever the address points: say so when it now
  // points at another host.
  const DorvConfig& c = model_.config();
  const QString host = polish::hostOf(p->endpoint);
  const bool otherHost = c.polish_has_key && host != polish::hostOf(c.polish_endpoint);
  presetNote_->setText(QStringLiteral("已保存的 API Key 以后会发往 ") + host +
                       QStringLiteral("：它若不是这家服务商的 Key，请填好新的再点「保存 Key」"));
  presetNote_->setVisible(otherHost);
  endpoint_->setText(p->endpoint);
  modelField_->setText(p->model);
  patch(model_, QStringLiteral("polish_endpoint"), p->endpoint);
  patch(model_, QStringLiteral("polish_model"), p->model);
  model_.setPolishModelsHint(QString());
}

void PolishSection::patchEndpoint() { patch(model_, QStringLiteral("polish_endpoint"), endpoint_->text()); }

void PolishSection::patchModel() { patch(model_, QStringLiteral("polish_model"), modelField_->text()); }

void PolishSection::chooseModel(const QString& id) {
  modelField_->setText(id);
  patch(model_, QStringLiteral("polish_model"), id);
}

void PolishSection::pasteKey() {
  const std::optional<QString> text = clipboard_.text();
  if (!text || text->isEmpty()) {
    pasteHint_->setText(QStringLiteral("剪贴板里没有文字"));
  } else {
    const QString key = text->trimmed();
    key_->setText(key);
    pasteHint_->setText(QStringLiteral("已从剪贴板读入 %1 个字符，点「保存 Key」生效").arg(key.toUcs4().size()));
  }
  pasteHint_->setVisible(!pasteHint_->text().isEmpty());
}

void PolishSection::saveKey() {
  model_.savePolishApiKey(key_->text());
  key_->clear();
  pasteHint_->clear();
  pasteHint_->hide();
}

void PolishSection::patchTimeout(int ms) {
  timeoutMs_ = ms;
  timeoutText_->setText(secondsText(timeoutMs_));
  patch(model_, QStringLiteral("polish_timeout_ms"), ms);
}

void PolishSection::setPolishEnabled(bool on) {
  model_.setPolishEnabled(on);
  // The switch shows what is stored: a switch-on that waits for the
  // consent springs back.
  redrawSwitch();
}

void PolishSection::cancelConsent() {
  model_.setPendingPolishLevel(std::nullopt);
  model_.setPendingPolishEnabled(false);
  model_.refreshConfig();
}

// ---- The views ----

void PolishSection::redrawSwitch() {
  const DorvConfig& c = model_.config();
  {
    const QSignalBlocker quiet(enable_);
    enable_->setChecked(c.polish_enabled);
  }
  missingKey_->setVisible(c.polish_enabled && !c.polish_has_key);
}

void PolishSection::redrawKey() {
  const bool stored = model_.config().polish_has_key;
  key_->setPlaceholderText(stored ? QStringLiteral("已保存（留空则不修改）") : QStringLiteral("sk-…"));
  const QString draft = key_->text();
  saveKey_->setEnabled(!trimSpacesAndTabs(draft).isEmpty());
  detect_->setEnabled(stored || !draft.isEmpty());
  pasteHint_->setVisible(!pasteHint_->text().isEmpty());
}

void PolishSection::redrawModels() {
  const QStringList& models = model_.polishModels();
  QMenu* menu = modelMenu_->menu();
  menu->clear();
  for (const QString& id : models) {
    // A model id is data: an "&" in it is shown, not taken as a mnemonic.
    QAction* a = menu->addAction(QString(id).replace(u'&', QStringLiteral("&&")));
    connect(a, &QAction::triggered, this, [this, id] { chooseModel(id); });
  }
  modelMenu_->setVisible(!models.isEmpty());
  const QString& hint = model_.polishModelsHint();
  modelsLine_->setText(hint);
  modelsLine_->setVisible(!hint.isEmpty());
  setTextColor(modelsLine_, models.isEmpty() ? kOrange : look::secondary(*this));
}

void PolishSection::redrawTestResult() {
  const QString& result = model_.polishTestResult();
  testResult_->setText(result);
  testResult_->setVisible(!result.isEmpty());
  setTextColor(testResult_, result.startsWith(QStringLiteral("润色后")) ? primary(*this) : kOrange);
}

void PolishSection::redrawClearText() {
  const QString endpoint = endpoint_->text();
  const bool clear = polish::sendsInTheClear(endpoint);
  clearText_->setText(clear ? QStringLiteral("明文 http：API Key 和每段文字会不加密地发往 ") +
                                  polish::hostOf(endpoint) + QStringLiteral("，只在可信的网络里这样用")
                            : QString());
  clearText_->setVisible(clear);
}

void PolishSection::redrawTimeout() {
  const QSignalBlocker quiet(timeout_);
  const double clamped = std::clamp(timeoutMs_, double(kTimeoutLow), double(kTimeoutHigh));
  timeout_->setValue(int(std::lround((clamped - kTimeoutLow) / kTimeoutStep)));
  timeoutText_->setText(secondsText(timeoutMs_));
}

void PolishSection::redrawConsent() {
  const bool asked = model_.pendingPolishEnabled() || model_.pendingPolishLevel().has_value();
  if (!asked || !seen_ || consent_) return;
  // Window-modal and opened, not run: the window's own event loop goes on.
  auto* box = new QMessageBox(this);
  box->setWindowModality(Qt::WindowModal);
  box->setIcon(QMessageBox::Question);
  box->setWindowTitle(QStringLiteral("这段文字会离开本机"));
  box->setTextFormat(Qt::PlainText);
  box->setText(QStringLiteral("这段文字会离开本机"));
  box->setInformativeText(QStringLiteral("开启后每段文字会发到你配置的服务端"));
  if (auto* info = box->findChild<QLabel*>(QStringLiteral("qt_msgbox_informativelabel"))) {
    info->setTextFormat(Qt::PlainText);
    info->setFont(look::sized(kCaption));
    setTextColor(info, look::secondary(*info));
    info->setToolTip(
        QStringLiteral("语音和模型仍然只在本机；只有原文和整理后的文字会经过网络（比如 DeepSeek）。可以随时关掉。"));
  }
  QPushButton* cancel = box->addButton(QStringLiteral("取消"), QMessageBox::RejectRole);
  QPushButton* confirm = box->addButton(QStringLiteral("我明白，开启润色"), QMessageBox::AcceptRole);
  box->setEscapeButton(cancel);
  box->setDefaultButton(cancel);
  connect(box, &QMessageBox::buttonClicked, this, [this, confirm](QAbstractButton* pressed) {
    if (pressed == confirm) model_.confirmPolishConsent();
  });
  // Every way the dialog ends, the confirmation included.
  // The dialog counts as shown until the request is cleared, so clearing it
  // does not ask again.
  connect(box, &QMessageBox::finished, this, [this, box] {
    box->deleteLater();
    cancelConsent();
    if (consent_ == box) consent_ = nullptr;
  });
  consent_ = box;
  box->open();
}

}  // namespace dorv
