/*
 * Builds the engine tab and keeps it in step with AppModel. Clicks only call the model; its
 * signals then come back to rebuildRows(), which refills the engine rows, or to followConfig(),
 * which updates the two address drafts. A row therefore stores no download or engine state of its
 * own, and each refill passes it everything it shows. The constructor leaves the address fields
 * empty, so shown() has to run before they hold the stored values.
 */
#include "settings/EngineSection.h"

#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QVBoxLayout>
#include <algorithm>
#include <cmath>
#include <optional>

#include "WidgetLook.h"
#include "dictation/Suggestions.h"
#include "settings/SectionParts.h"

namespace dorv {

using namespace settings;

namespace {

// Returned without a parent; the layout it is added to gives it one, and with that an owner.
QFrame* divider() {
  auto* line = new QFrame;
  line->setFrameShape(QFrame::HLine);
  line->setFrameShadow(QFrame::Sunken);
  return line;
}

const QString kSwitchTip = QStringLiteral(
    "SenseVoice 快且省内存；Qwen3 短句更准（中文 1.6% vs 2.9%，英文 3.5% vs 12.4%），但长录音吃资源（75 秒解码 27 "
    "秒、峰值 2.2G）。日常建议 SenseVoice。");
const QString kProxyTip = QStringLiteral(
    "会读 HTTPS_PROXY、HTTP_PROXY、ALL_PROXY 环境变量（大小写均可）。填了就以这里为准，例如 "
    "http://192.168.1.10:8080。");

}  // namespace

// One engine of the catalogue: name and tags, note, size, the download or
// its progress, and the switch button.
class EngineSection::Row final : public Tile {
 public:
  // Builds the widgets once, in left-to-right order, and leaves the varying texts and visibility
  // to set(), which must run before the row makes sense.
  Row(AppModel& model, QString id) : model_(model), id_(std::move(id)) {
    setObjectName(QStringLiteral("engine-row"));
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(10, 10, 10, 10);
    row->setSpacing(12);

    auto* text = new QVBoxLayout;
    text->setSpacing(3);
    auto* nameLine = new QHBoxLayout;
    nameLine->setSpacing(6);
    name_ = label(QString(), 13, QFont::DemiBold);
    nameLine->addWidget(name_);
    inUse_ = label(QStringLiteral("使用中"), kCaption2);
    QColor badge = look::accent(*this);
    // The badge is the accent colour at 15% opacity. The name is taken as HexArgb because the
    // default form drops the alpha and would paint it solid.
    badge.setAlphaF(0.15);
    inUse_->setStyleSheet(QStringLiteral("QLabel { background: %1; border-radius: 7px; padding: 1px 6px; }")
                              .arg(badge.name(QColor::HexArgb)));
    nameLine->addWidget(inUse_);
    missing_ = label(QStringLiteral("未安装"), kCaption2);
    setTextColor(missing_, kOrange);
    nameLine->addWidget(missing_);
    nameLine->addStretch(1);
    text->addLayout(nameLine);
    note_ = caption(*this, QString(), kCaption, true);
    text->addWidget(note_);
    row->addLayout(text, 1);

    size_ = caption(*this, QString());
    size_->setFont(monospaced(kCaption));
    row->addWidget(size_, 0, Qt::AlignTop);
    bar_ = new QProgressBar;
    // A thousand steps let the bar move by tenths of a percent, finer than the whole percent
    // beside it.
    bar_->setRange(0, 1000);
    bar_->setTextVisible(false);
    bar_->setFixedWidth(80);
    bar_->setFixedHeight(8);
    row->addWidget(bar_, 0, Qt::AlignVCenter);
    percent_ = label(QString(), kCaption);
    percent_->setFont(monospaced(kCaption));
    // A fixed width keeps the row from shifting as the text grows from "9%" to "100%".
    percent_->setFixedWidth(36);
    percent_->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    row->addWidget(percent_, 0, Qt::AlignTop);
    download_ = new QPushButton;
    row->addWidget(download_, 0, Qt::AlignTop);
    switch_ = new QPushButton;
    row->addWidget(switch_, 0, Qt::AlignTop);

    connect(download_, &QPushButton::clicked, this, [this] { model_.pullModel(id_); });
    connect(switch_, &QPushButton::clicked, this, [this] { model_.setEngine(id_); });
  }

  // Sets every varying part on each call, so a row can be reused for any later state of its
  // engine. An empty pull means that no download is running.
  void set(const ModelInfo& info, std::optional<PullProgress> pull) {
    name_->setText(info.name);
    inUse_->setVisible(info.active);
    missing_->setVisible(!info.installed);
    note_->setText(info.note);
    note_->setVisible(!info.note.isEmpty());
    size_->setText(info.sizeText());
    // The stub engine has nothing to download.
    const bool offer = !info.installed && info.id != QLatin1String("stub");
    // The bar with its percentage and the download button exclude each other: a missing engine
    // shows one or the other, an installed one neither.
    bar_->setVisible(offer && pull);
    percent_->setVisible(offer && pull);
    download_->setVisible(offer && !pull);
    if (offer && pull) {
      // An unknown total of 0 would divide by zero, so it gives an empty bar and "…". Otherwise 50
      // received of 200 gives 0.25, a bar value of 250 and "25%"; receiving more than the total
      // stops at 100%.
      const double fraction = pull->total > 0 ? std::min(pull->received / pull->total, 1.0) : 0;
      bar_->setValue(int(std::lround(fraction * 1000)));
      percent_->setText(pull->total > 0 ? QString::asprintf("%.0f%%", fraction * 100) : QStringLiteral("…"));
    }
    // A negative size in the catalogue is shown as 0.
    download_->setText(QStringLiteral("下载 %1MB").arg(std::max<int64_t>(info.approx_mb, 0)));
    switch_->setText(info.active ? QStringLiteral("当前") : QStringLiteral("切换"));
    switch_->setEnabled(info.installed && !info.active);
  }

 private:
  AppModel& model_;
  QString id_;
  QLabel* name_ = nullptr;
  QLabel* inUse_ = nullptr;
  QLabel* missing_ = nullptr;
  QLabel* note_ = nullptr;
  QLabel* size_ = nullptr;
  QProgressBar* bar_ = nullptr;
  QLabel* percent_ = nullptr;
  QPushButton* download_ = nullptr;
  QPushButton* switch_ = nullptr;
};

const QStringList& EngineSection::engineIds() {
  static const QStringList ids{QStringLiteral("sense"), QStringLiteral("qwen3"), QStringLiteral("stub")};
  return ids;
}

EngineSection::EngineSection(AppModel& model, QWidget* parent) : SettingsSection(parent), model_(model) {
  QVBoxLayout* column = settings::scrollingForm(*this);
  column->setContentsMargins(4, 4, 4, 4);
  column->setSpacing(14);

  column->addWidget(label(QStringLiteral("识别引擎"), kHeadline, QFont::DemiBold));
  QLabel* hint = caption(*this, QStringLiteral("切换后下次录音生效"));
  hint->setToolTip(kSwitchTip);
  column->addWidget(hint);
  rowsBox_ = new QVBoxLayout;
  rowsBox_->setSpacing(14);
  column->addLayout(rowsBox_);
  column->addWidget(divider());
  QLabel* where = caption(*this, QStringLiteral("模型装在 ") + configDirectoryText() + QStringLiteral("/models"));
  where->setToolTip(QStringLiteral("没装的直接点下载：用系统 curl 拉官方发布包，约 30 秒到 2 分钟，视网络。"));
  column->addWidget(where);
  column->addWidget(divider());

  // Takes the member pointers by reference and fills them in. The signal is connected while the
  // other field may not exist yet, which works because nothing sets a text until both rows are
  // built; updateSaveButtons() uses all four widgets.
  const auto fieldRow = [&](const QString& prompt, QLineEdit*& field, QPushButton*& save) {
    auto* row = new QHBoxLayout;
    row->setSpacing(8);
    field = new PlainField;
    field->setPlaceholderText(prompt);
    field->setFont(monospaced(12));
    row->addWidget(field, 1);
    save = new QPushButton(QStringLiteral("保存"));
    row->addWidget(save);
    column->addLayout(row);
    // Also fires when code sets a different text, so loading a draft updates the buttons as typing
    // does.
    connect(field, &QLineEdit::textChanged, this, &EngineSection::updateSaveButtons);
  };
  column->addWidget(label(QStringLiteral("模型下载地址"), 12, QFont::DemiBold));
  column->addWidget(
      caption(*this,
              QStringLiteral("留空走 GitHub 官方发布；填了就从你的服务器拉（把发布文件平铺在目录下即可），"
                             "适合国内网络。"),
              kCaption, true));
  fieldRow(QStringLiteral("默认：自建镜像（留空则用 GitHub）"), mirrorField_, mirrorSave_);
  QLabel* proxyTitle = label(QStringLiteral("下载代理（内网用）"), 12, QFont::DemiBold);
  proxyTitle->setContentsMargins(0, 4, 0, 0);
  column->addWidget(proxyTitle);
  QLabel* proxyHint = caption(*this, QStringLiteral("留空 = 自动读系统代理"));
  proxyHint->setToolTip(kProxyTip);
  column->addWidget(proxyHint);
  fieldRow(QStringLiteral("留空 = 自动跟随系统代理"), proxyField_, proxySave_);
  column->addStretch(1);

  connect(mirrorSave_, &QPushButton::clicked, this, [this] { model_.setModelMirror(mirrorField_->text()); });
  connect(proxySave_, &QPushButton::clicked, this, [this] { model_.setModelProxy(proxyField_->text()); });
  connect(&model_, &AppModel::modelsChanged, this, &EngineSection::rebuildRows);
  connect(&model_, &AppModel::pullingChanged, this, &EngineSection::rebuildRows);
  connect(&model_, &AppModel::configChanged, this, &EngineSection::followConfig);

  // Remembered before any change can arrive, so that the first configChanged replaces a draft only
  // if its value really differs.
  storedMirror_ = model_.config().model_mirror;
  storedProxy_ = model_.config().model_proxy;
  rebuildRows();
  updateSaveButtons();
}

// Discards unsaved edits each time the tab is shown. Where a text changes, its signal brings the
// save buttons up to date.
void EngineSection::shown() {
  mirrorField_->setText(model_.config().model_mirror);
  proxyField_->setText(model_.config().model_proxy);
}

void EngineSection::followConfig() {
  // A stored value that changed (a save, the wizard) replaces the draft,
  // unsaved edits included.
  const DorvConfig& c = model_.config();
  // Compared with the value last seen, not with the field, so a change to some other setting
  // leaves a draft alone. With "a" stored and "ab" typed, the draft stays until the stored value
  // itself becomes something else.
  if (c.model_mirror != storedMirror_) {
    storedMirror_ = c.model_mirror;
    mirrorField_->setText(storedMirror_);
  }
  if (c.model_proxy != storedProxy_) {
    storedProxy_ = c.model_proxy;
    proxyField_->setText(storedProxy_);
  }
  // Needed even when a field was just set. After saving "ab" the field already reads "ab",
  // setText() emits nothing, and without this call the button would stay enabled.
  updateSaveButtons();
}

void EngineSection::updateSaveButtons() {
  mirrorSave_->setEnabled(mirrorField_->text() != model_.config().model_mirror);
  proxySave_->setEnabled(proxyField_->text() != model_.config().model_proxy);
}

// Runs on each catalogue or progress change. Rows follow the catalogue's order; engineIds() only
// decides which ids are let in. The collected pointers lead into the model's list and are not kept
// beyond this call.
void EngineSection::rebuildRows() {
  std::vector<const ModelInfo*> listed;
  QStringList order;
  for (const ModelInfo& m : model_.models()) {
    // The first entry of an id wins. A second would put two widgets under one key of rows_.
    if (!engineIds().contains(m.id) || order.contains(m.id)) continue;
    listed.push_back(&m);
    order << m.id;
  }
  // Widgets are replaced only when the ids or their order change, so progress reports refill the
  // existing rows and a button is not swapped out while it is being clicked.
  if (order != rowOrder_) {
    // The map holds plain pointers, and clearing it deletes no widget, so each row is discarded
    // first.
    for (auto& [id, row] : rows_) discard(row);
    rows_.clear();
    for (const QString& id : order) {
      Row* row = new Row(model_, id);
      rows_[id] = row;
      rowsBox_->addWidget(row);
    }
    rowOrder_ = order;
  }
  for (const ModelInfo* m : listed) {
    std::optional<PullProgress> pull;
    // Being in pulling() is what marks a download as running; an id not found there leaves the
    // value empty.
    if (auto p = model_.pulling().find(m->id); p != model_.pulling().end()) pull = p->second;
    // The lookup finds a row for every listed id, because rows_ was built from this same order.
    rows_[m->id]->set(*m, pull);
  }
}

}  // namespace dorv
