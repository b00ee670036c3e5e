/*
 * Builds the audio page of the settings and keeps it in step with the model. The constructor
 * creates the groups, connects the model's change signals to the show methods and fills the
 * widgets once. A user's edit goes to the model through setConfig(), and the show methods read the
 * model back, so the widgets hold no settings of their own beyond text being typed. The level
 * meter is tied to the page's visibility: leaving or destroying the page stops it.
 */
#include "settings/AudioSection.h"

#include <QCheckBox>
#include <QComboBox>
#include <QFormLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRegularExpressionValidator>
#include <QVBoxLayout>
#include <algorithm>

#include "MeterBar.h"
#include "WidgetLook.h"
#include "dictation/Suggestions.h"
#include "settings/SectionParts.h"

namespace dorv {

using namespace settings;

namespace {

// One row of the advice table. The strings are UTF-8 literals and have to go through
// QString::fromUtf8.
struct Scenario {
  const char* symbol;
  const char* situation;
  const char* advice;
};
// The office row has no symbol of its own in the usual sets: a building.
constexpr Scenario kScenarios[] = {
    {"building", "办公室/家里，正常环境", "默认即可：降噪开、补标点开"},
    {"person.2", "旁边有人说话/电视在响", "关掉降噪（竞争人声会更差）；或麦克风离嘴 10cm"},
    {"headphones", "外放音乐/视频时说话", "戴耳机；或打开「录音时暂停播放」"},
    {"person.crop.circle.badge.checkmark", "只想录自己的声音（多人会议）",
     "先录 8 秒声纹再开「只识别我的声音」；插话多时再加「音源锁定」"},
    {"text.bubble", "旁边人声一直插话、你也想记全", "关掉音源锁定（它按段丢，宁可全留）"},
    {"lock.shield", "输密码框", "逐字上屏会自动拒绝；粘贴模式也建议先切走"},
};

// The box starts without a parent and gets one when its layout is added to the form. columnOf()
// depends on the QVBoxLayout installed here.
QGroupBox* group(const QString& title) {
  auto* box = new QGroupBox(title);
  auto* column = new QVBoxLayout(box);
  column->setSpacing(8);
  return box;
}

// The cast is unchecked, so pass only boxes made by group().
QVBoxLayout* columnOf(QGroupBox* box) { return static_cast<QVBoxLayout*>(box->layout()); }

}  // namespace

AudioSection::AudioSection(AppModel& model, QWidget* parent) : SettingsSection(parent), model_(model) {
  QVBoxLayout* form = settings::scrollingForm(*this);
  form->setContentsMargins(4, 4, 4, 4);
  form->setSpacing(12);
  form->addWidget(scenarios());
  form->addWidget(lanGroup());
  form->addWidget(voiceGroup());
  form->addWidget(deviceGroup());
  form->addWidget(levelGroup());
  form->addStretch(1);

  // Connected after the groups are built, because the show methods touch widgets from several of
  // them. showConfig() ends with showVoice() and showDevices(), so those need no first call below;
  // the meter does.
  connect(&model_, &AppModel::configChanged, this, &AudioSection::showConfig);
  connect(&model_, &AppModel::voiceBusyChanged, this, &AudioSection::showVoice);
  connect(&model_, &AppModel::voiceDimChanged, this, &AudioSection::showVoice);
  connect(&model_, &AppModel::voiceCreatedChanged, this, &AudioSection::showVoice);
  connect(&model_, &AppModel::deviceListChanged, this, &AudioSection::showDevices);
  connect(&model_, &AppModel::meterActiveChanged, this, &AudioSection::showMeter);
  connect(&model_, &AppModel::meterRmsChanged, this, &AudioSection::showMeter);
  connect(&model_, &AppModel::meterPeakChanged, this, &AudioSection::showMeter);
  showConfig();
  showMeter();
}

// Covers a page destroyed while its test is still running, with no hidden() before it.
AudioSection::~AudioSection() { model_.stopMeter(); }

QWidget* AudioSection::scenarios() {
  QGroupBox* box = group(QStringLiteral("什么场景开什么"));
  columnOf(box)->setSpacing(6);
  for (const Scenario& s : kScenarios) {
    auto* row = new QHBoxLayout;
    row->setSpacing(8);
    QLabel* icon = symbolLabel(*this, QString::fromUtf8(s.symbol), 16, look::secondary(*this));
    row->addWidget(icon, 0, Qt::AlignTop);
    row->addWidget(label(QString::fromUtf8(s.situation), kCallout), 0, Qt::AlignTop);
    QLabel* arrow = label(QStringLiteral("→"), kCallout);
    setTextColor(arrow, tertiary(*this));
    row->addWidget(arrow, 0, Qt::AlignTop);
    // The advice has the stretch of 1 and takes the width left over by the icon, situation and
    // arrow, which keep their own size.
    row->addWidget(caption(*this, QString::fromUtf8(s.advice), kCaption, true), 1, Qt::AlignTop);
    columnOf(box)->addLayout(row);
  }
  return box;
}

QWidget* AudioSection::lanGroup() {
  QGroupBox* box = group(QStringLiteral("局域网听写接口（实验）"));
  QVBoxLayout* column = columnOf(box);
  lanEnabled_ = new QCheckBox(QStringLiteral("允许其它设备把音频发过来识别"));
  column->addWidget(lanEnabled_);
  column->addWidget(caption(*this, QStringLiteral("只做「转文字」：不上屏、不写历史，保存后立刻生效")));

  auto* portRow = new QHBoxLayout;
  portRow->setSpacing(10);
  portRow->addWidget(label(QStringLiteral("端口"), kCallout));
  port_ = new QLineEdit;
  port_->setPlaceholderText(QStringLiteral("8765"));
  port_->setFixedWidth(80);
  // Any integer, written without grouping; the core's merge decides what
  // it keeps.
  port_->setValidator(new QRegularExpressionValidator(QRegularExpression(QStringLiteral("-?[0-9]{1,9}")), port_));
  portRow->addWidget(port_);
  portRow->addWidget(caption(*this, QStringLiteral("默认只监听 127.0.0.1（本机）")));
  portRow->addStretch(1);
  column->addLayout(portRow);

  lanAllow_ = new QCheckBox(QStringLiteral("允许局域网内其它设备访问（0.0.0.0）"));
  column->addWidget(lanAllow_);

  auto* tokenRow = new QHBoxLayout;
  tokenRow->setSpacing(10);
  // The stored token is not put into this field. showConfig() only changes the placeholder to tell
  // whether one exists, and an empty field leaves it as it is.
  token_ = new PlainField;
  token_->setEchoMode(QLineEdit::Password);
  tokenRow->addWidget(token_, 1);
  tokenSave_ = new QPushButton(QStringLiteral("保存 token"));
  tokenSave_->setEnabled(false);
  tokenRow->addWidget(tokenSave_);
  column->addLayout(tokenRow);

  QLabel* usage = caption(*this, QStringLiteral("POST /transcribe，16k 单声道 WAV"), kCaption2);
  usage->setToolTip(plainToolTip(
      QStringLiteral("完整用法：POST http://<这台机器>:端口/transcribe，body 直接放 16k 单声道 WAV。设了 token "
                     "后所有请求（含 GET /health 探活）都要带 x-dorv-token。")));
  column->addWidget(usage);

  // clicked comes from the user and not from setChecked(), so showConfig() can refresh the boxes
  // without writing the settings back. A switch to toggled would break that.
  connect(lanEnabled_, &QCheckBox::clicked, this, [this](bool on) {
    model_.setConfig({{QStringLiteral("lan_enabled"), on}}, true);
  });
  connect(lanAllow_, &QCheckBox::clicked, this, [this](bool on) {
    model_.setConfig({{QStringLiteral("lan_allow_lan"), on}}, true);
  });
  // Fires on Return or when the focus leaves, and the validator holds it back while the text is
  // empty or a lone minus.
  connect(port_, &QLineEdit::editingFinished, this, &AudioSection::commitPort);
  // A token of nothing but spaces and tabs keeps the button off; saveToken() applies the same trim
  // to what it sends.
  connect(token_, &QLineEdit::textChanged, this,
          [this](const QString& text) { tokenSave_->setEnabled(!trimSpacesAndTabs(text).isEmpty()); });
  connect(tokenSave_, &QPushButton::clicked, this, &AudioSection::saveToken);
  return box;
}

QWidget* AudioSection::voiceGroup() {
  QGroupBox* box = group(QStringLiteral("只录我的声音"));
  QVBoxLayout* column = columnOf(box);
  voiceLock_ = new QCheckBox(QStringLiteral("只识别我的声音"));
  column->addWidget(voiceLock_);
  QLabel* skip = caption(*this, QStringLiteral("不像你自己的声音就跳过"));
  skip->setToolTip(QStringLiteral("每段录音先比对声纹，不像你的就不上屏、不进历史。公放/会议里可能误判，可随时关掉。"));
  column->addWidget(skip);

  auto* printRow = new QHBoxLayout;
  printRow->setSpacing(10);
  pullSpeaker_ = new QPushButton(QStringLiteral("下载声纹模型（39MB）"));
  printRow->addWidget(pullSpeaker_);
  // Has no text yet: showVoice() sets it, since it changes while a recording runs.
  record_ = new QPushButton;
  printRow->addWidget(record_);
  clearPrint_ = new QPushButton(QStringLiteral("删除声纹"));
  setTextColor(clearPrint_, QColor(255, 59, 48));
  printRow->addWidget(clearPrint_);
  printRow->addStretch(1);
  voiceStatus_ = label(QString(), kCaption);
  printRow->addWidget(voiceStatus_);
  column->addLayout(printRow);

  // Where the print lives follows the configuration directory.
  printPlace_ = caption(*this,
                        QStringLiteral("声纹存在本机（") + configDirectoryText() +
                            QStringLiteral("/voice_print.bin，仅你自己可读）：512 维向量，不上传。"),
                        kCaption2, true);
  column->addWidget(printPlace_);
  threshold_ = caption(*this, QString(), kCaption2);
  column->addWidget(threshold_);

  connect(voiceLock_, &QCheckBox::clicked, this, [this](bool on) {
    model_.setConfig({{QStringLiteral("voice_lock"), on}}, true);
  });
  connect(pullSpeaker_, &QPushButton::clicked, this, [this] { model_.pullModel(QStringLiteral("speaker")); });
  // The 8 seconds are also written in the button's text in showVoice() and in the scenario table,
  // so change them together.
  connect(record_, &QPushButton::clicked, this, [this] { model_.enrollVoice(8); });
  connect(clearPrint_, &QPushButton::clicked, this, [this] { model_.clearVoice(); });
  return box;
}

QWidget* AudioSection::deviceGroup() {
  QGroupBox* box = group(QStringLiteral("输入设备"));
  QVBoxLayout* column = columnOf(box);
  auto* row = new QHBoxLayout;
  row->setSpacing(8);
  row->addWidget(label(QStringLiteral("麦克风"), kBody));
  picker_ = new QComboBox;
  picker_->setMinimumWidth(260);
  row->addWidget(picker_, 1);
  column->addLayout(row);
  column->addWidget(caption(*this, QStringLiteral("找不到指定设备时会报错，不会悄悄换回默认设备。")));
  // activated reports a choice by the user, not a change made by showDevices(). The item's data is
  // the bare device name, while its text may carry the default mark; the system default row stores
  // an empty name.
  connect(picker_, &QComboBox::activated, this, [this](int index) {
    model_.setConfig({{QStringLiteral("device"), picker_->itemData(index).toString()}}, true);
  });
  showDevices();
  return box;
}

QWidget* AudioSection::levelGroup() {
  QGroupBox* box = group(QStringLiteral("输入电平"));
  QVBoxLayout* column = columnOf(box);
  meter_ = new MeterBar;
  meter_->setFixedHeight(18);
  column->addWidget(meter_);
  auto* row = new QHBoxLayout;
  // The caption depends on the meter's state and comes from showMeter(), which the constructor
  // calls last.
  meterButton_ = new QPushButton;
  row->addWidget(meterButton_);
  levelLine_ = caption(*this, QString());
  row->addWidget(levelLine_, 1);
  column->addLayout(row);
  connect(meterButton_, &QPushButton::clicked, this, &AudioSection::toggleMeter);
  return box;
}

// Devices may have come or gone while the page was away. A changed list comes back through
// deviceListChanged and refills the picker.
void AudioSection::shown() { model_.refreshDevices(); }

void AudioSection::hidden() { model_.stopMeter(); }

void AudioSection::toggleMeter() {
  if (model_.meterActive()) {
    model_.stopMeter();
    return;
  }
  // The flag first, so the button reads "停止测试" at once.
  model_.setMeterActive(true);
  model_.core().meterStart();
}

// The missing model is tested first, so a print enrolled earlier still reads as "model not
// downloaded" when the model is gone. With both present and a dim of 512 the text names 512
// dimensions and the creation text.
QString AudioSection::voiceStatusText(const DorvConfig& config, int64_t dim, const QString& created) {
  if (!config.voice_model_ready) return QStringLiteral("声纹模型未下载");
  if (!config.voice_enrolled) return QStringLiteral("还没录声纹");
  return QStringLiteral("已注册（%1 维 %2）").arg(dim).arg(created);
}

QString AudioSection::levelText(bool active, double rms) {
  if (!active) return QStringLiteral("说话时条会动；只算音量，不保存音频");
  if (rms < 0.003) return QStringLiteral("几乎无声：检查桌面的声音设置里输入设备是否选对、麦克风是否被静音");
  return QStringLiteral("有声音，正常");
}

void AudioSection::showConfig() {
  const DorvConfig& c = model_.config();
  lanEnabled_->setChecked(c.lan_enabled);
  lanAllow_->setChecked(c.lan_allow_lan);
  // A port being typed would be overwritten by any configuration change, so the field is left
  // alone while it has the focus. commitPort() makes up for this by setting the text itself.
  if (!port_->hasFocus()) port_->setText(QString::number(c.lan_port));
  token_->setPlaceholderText(c.lan_has_token ? QStringLiteral("已设置 token（留空不改）")
                                             : QStringLiteral("token（建议设一个）"));
  voiceLock_->setChecked(c.voice_lock);
  threshold_->setText(QStringLiteral("阈值 ") + QString::asprintf("%.2f", c.voice_lock_threshold) +
                      QStringLiteral("：实测同一人 0.92–0.93，不同人 0.49–0.57。"));
  showVoice();
  showDevices();
}

void AudioSection::showVoice() {
  const DorvConfig& c = model_.config();
  // The lock needs both a print and the model to compare with. Disabling the box does not clear
  // its check mark, which goes on showing the stored setting.
  voiceLock_->setEnabled(c.voice_enrolled && c.voice_model_ready);
  // Without the model only the download button shows. With the model, recording takes its place,
  // and deleting joins it once a print is enrolled.
  pullSpeaker_->setVisible(!c.voice_model_ready);
  record_->setVisible(c.voice_model_ready);
  record_->setText(model_.voiceBusy() ? QStringLiteral("正在录…") : QStringLiteral("录 8 秒当声纹"));
  // Off while a recording runs, so a second enrolment cannot be started from here on top of the
  // first.
  record_->setEnabled(!model_.voiceBusy());
  clearPrint_->setVisible(c.voice_model_ready && c.voice_enrolled);
  voiceStatus_->setText(voiceStatusText(c, model_.voiceDim(), model_.voiceCreated()));
  setTextColor(voiceStatus_, c.voice_enrolled ? look::secondary(*this) : kOrange);
}

void AudioSection::showDevices() {
  if (!picker_) return;
  const DeviceList& list = model_.deviceList();
  // Clearing and refilling moves the current index several times; the blocker keeps those steps
  // from reaching listeners of the picker until the function returns.
  const QSignalBlocker quiet(picker_);
  picker_->clear();
  picker_->addItem(list.defaultName ? QStringLiteral("系统默认（") + *list.defaultName + QStringLiteral("）")
                                    : QStringLiteral("系统默认"),
                   QString());
  for (const DeviceInfo& d : list.devices) {
    picker_->addItem(d.isDefault ? d.name + QStringLiteral("（默认）") : d.name, d.name);
  }
  // A stored device that is not listed selects nothing.
  picker_->setCurrentIndex(picker_->findData(model_.config().device));
}

void AudioSection::showMeter() {
  const bool active = model_.meterActive();
  // Level and peak arrive as separate signals, and either one redraws the bar with both current
  // values.
  meter_->setLevels(model_.meterRms(), model_.meterPeak());
  meterButton_->setText(active ? QStringLiteral("停止测试") : QStringLiteral("开始测试"));
  levelLine_->setText(levelText(active, model_.meterRms()));
}

void AudioSection::commitPort() {
  bool ok = false;
  // Text that is no number leaves ok false and is dropped. The comparison is by value: "08765"
  // against a stored 8765 sends nothing.
  const qlonglong value = port_->text().toLongLong(&ok);
  // Leaving the field unchanged sends nothing.
  if (!ok || value == model_.config().lan_port) return;
  model_.setConfig({{QStringLiteral("lan_port"), value}}, true);
  // Shows the port the model holds after the merge, which may differ from the one typed. After
  // Return the field still has the focus, so showConfig() would skip it.
  port_->setText(QString::number(model_.config().lan_port));
}

void AudioSection::saveToken() {
  const QString token = trimSpacesAndTabs(token_->text());
  if (token.isEmpty()) return;
  model_.setConfig({{QStringLiteral("lan_token"), token}}, true);
  // Reads the configuration again so that lan_has_token, and with it the placeholder, can follow
  // the new token.
  model_.refreshConfig();
  // Removes the secret from the page and, through textChanged, turns the save button off again.
  token_->clear();
}

}  // namespace dorv
