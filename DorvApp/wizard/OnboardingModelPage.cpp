/*
 * Builds the wizard step that offers two speech models as cards and keeps a download-address field
 * behind a fold link. Clicks go into AppModel (pullModel, setEngine, setModelMirror); its change
 * signals come back to rebuild(), which looks up each card's id among the models, the running
 * pulls and the failures and hands the result to Card::set. A click never restyles a card
 * directly, so the display follows the model's state alone. The constructor makes the cards and
 * the field before it calls toggleMirror() and rebuild(), because both use those pointers.
 */
#include "wizard/OnboardingModelPage.h"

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

namespace {

// The mirror field: Return only ends the edit; it never reaches the
// wizard's default button.
class MirrorField final : public QLineEdit {
 public:
  using QLineEdit::QLineEdit;

 protected:
  // Qt sends a key as ShortcutOverride before it looks for shortcuts. Accepting it there claims
  // the key for this field, so it arrives as an ordinary press in keyPressEvent.
  bool event(QEvent* e) override {
    if (e->type() == QEvent::ShortcutOverride && isReturn(e)) {
      e->accept();
      return true;
    }
    return QLineEdit::event(e);
  }
  void keyPressEvent(QKeyEvent* e) override {
    // QLineEdit's own handling is skipped for Return, so returnPressed is not emitted; accepting
    // the event keeps it from travelling on to the parent widgets.
    if (isReturn(e)) {
      clearFocus();
      e->accept();
      return;
    }
    QLineEdit::keyPressEvent(e);
  }

 private:
  // The cast is unchecked, so callers must pass a key event. That is why event() tests the type
  // first. Key_Enter is the key on the numeric pad.
  static bool isReturn(QEvent* e) {
    const int key = static_cast<QKeyEvent*>(e)->key();
    return key == Qt::Key_Return || key == Qt::Key_Enter;
  }
};

}  // namespace

// One model's row. It keeps the last ModelInfo it was given so that the button handlers know which
// id to act on.
class OnboardingModelPage::Card final : public Tile {
 public:
  Card(QString fallbackTitle, const QString& description, AppModel& model)
      : model_(model), fallbackTitle_(std::move(fallbackTitle)) {
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(10, 10, 10, 10);
    row->setSpacing(12);

    auto* text = new QVBoxLayout;
    text->setSpacing(3);
    auto* titleRow = new QHBoxLayout;
    titleRow->setSpacing(6);
    title_ = label(fallbackTitle_, 13, std::nullopt, false, QFont::DemiBold);
    titleRow->addWidget(title_);
    badge_ = label(QStringLiteral("使用中"), 10);
    // The accent at 15 % opacity. HexArgb carries that alpha into the style sheet; the default
    // colour name would drop it.
    QColor badgeFill = accent(*this);
    badgeFill.setAlphaF(0.15);
    badge_->setStyleSheet(QStringLiteral("QLabel { background: %1; border-radius: 7px; padding: 1px 6px; }")
                              .arg(badgeFill.name(QColor::HexArgb)));
    titleRow->addWidget(badge_);
    notInstalled_ = label(QStringLiteral("未安装"), 10, kOrange);
    titleRow->addWidget(notInstalled_);
    titleRow->addStretch(1);
    text->addLayout(titleRow);
    text->addWidget(secondaryLabel(*this, description, 11, true));
    // Why the last download failed, where the user started it.
    failure_ = label(QString(), 11, kOrange, true);
    failure_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    text->addWidget(failure_);
    row->addLayout(text, 1);

    size_ = secondaryLabel(*this, QString(), 11);
    // A fixed-width face keeps the numbers from shifting as they change. The style hint steers the
    // choice of a substitute when no family has this name.
    QFont digits = size_->font();
    digits.setStyleHint(QFont::Monospace);
    digits.setFamily(QStringLiteral("monospace"));
    size_->setFont(digits);
    row->addWidget(size_, 0, Qt::AlignTop);
    progress_ = new QProgressBar;
    // The bar counts thousandths, so it moves in finer steps than the text beside it: a fraction
    // of 0.1234 sets 123 here and reads 12%.
    progress_->setRange(0, 1000);
    progress_->setTextVisible(false);
    progress_->setFixedWidth(70);
    progress_->setFixedHeight(8);
    row->addWidget(progress_, 0, Qt::AlignVCenter);
    percent_ = label(QString(), 11);
    percent_->setFont(digits);
    percent_->setFixedWidth(34);
    percent_->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    row->addWidget(percent_, 0, Qt::AlignTop);
    download_ = new QPushButton;
    row->addWidget(download_, 0, Qt::AlignTop);
    use_ = new QPushButton;
    row->addWidget(use_, 0, Qt::AlignTop);

    // info_ is read at the time of the click, so the handler uses the id from the latest set() and
    // does nothing while the model is unknown.
    QObject::connect(download_, &QPushButton::clicked, this, [this] {
      if (info_) model_.pullModel(info_->id);
    });
    QObject::connect(use_, &QPushButton::clicked, this, [this] {
      if (info_) model_.setEngine(info_->id);
    });
    set(std::nullopt, std::nullopt, std::nullopt);
  }

  // Derives every widget's visibility from the three arguments, so the result doesn't depend on
  // what was shown before. Without info, just the fallback title and the description remain.
  void set(std::optional<ModelInfo> info, std::optional<PullProgress> pull, std::optional<QString> failure) {
    info_ = std::move(info);
    title_->setText(info_ ? info_->name : fallbackTitle_);
    badge_->setVisible(info_ && info_->active);
    notInstalled_->setVisible(info_ && !info_->installed);
    size_->setVisible(bool(info_));
    if (info_) size_->setText(info_->sizeText());
    // A pull or a failure counts only for a known model that is not installed. A running pull wins
    // over an old failure: the bar and the percentage then take the place of the button and the
    // failure text.
    const bool offer = info_ && !info_->installed;
    progress_->setVisible(offer && pull);
    percent_->setVisible(offer && pull);
    download_->setVisible(offer && !pull);
    failure_->setVisible(offer && !pull && failure);
    failure_->setText(failure.value_or(QString()));
    if (offer && pull) {
      // Without a positive total there is no fraction: the bar stays at 0 and the text is an
      // ellipsis. Otherwise the value is capped, so 130 received of 120 shows 100%, not 108%.
      const double fraction = pull->total > 0 ? std::min(pull->received / pull->total, 1.0) : 0;
      progress_->setValue(int(std::lround(fraction * 1000)));
      percent_->setText(pull->total > 0 ? QString::asprintf("%.0f%%", fraction * 100) : QStringLiteral("…"));
    }
    if (info_) download_->setText(QStringLiteral("下载 %1MB").arg(std::max<int64_t>(info_->approx_mb, 0)));
    use_->setVisible(bool(info_));
    if (info_) {
      use_->setText(info_->active ? QStringLiteral("当前") : QStringLiteral("用它"));
      // A model that is missing or already active keeps its button visible but disabled.
      use_->setEnabled(info_->installed && !info_->active);
    }
  }

  QLabel* title_ = nullptr;
  QLabel* badge_ = nullptr;
  QLabel* notInstalled_ = nullptr;
  QLabel* failure_ = nullptr;
  QLabel* size_ = nullptr;
  QProgressBar* progress_ = nullptr;
  QLabel* percent_ = nullptr;
  QPushButton* download_ = nullptr;
  QPushButton* use_ = nullptr;

 private:
  AppModel& model_;
  QString fallbackTitle_;
  std::optional<ModelInfo> info_;
};

namespace {

// The id is matched against ModelInfo::id in rebuild(); the fallback title stands in until the
// model list has that id.
struct ModelCard {
  const char* id;
  const char* fallbackTitle;
  const char* description;
};
// The array order is the order on screen. The loops below run to 2 and cards_ has two slots, so a
// further entry needs those changed as well.
constexpr ModelCard kModelCards[] = {
    {"sense", "SenseVoice", "默认。快、省内存，中英混合够用"},
    {"qwen3", "Qwen3-0.6B", "短句更准，长录音吃资源，按需下载"},
};

}  // namespace

OnboardingModelPage::OnboardingModelPage(AppModel& model, QWidget* parent) : QWidget(parent), model_(model) {
  auto* page = new QVBoxLayout(this);
  page->setContentsMargins(0, 0, 0, 0);
  page->setSpacing(12);
  for (int i = 0; i < 2; ++i) {
    cards_[i] = new Card(QString::fromUtf8(kModelCards[i].fallbackTitle), QString::fromUtf8(kModelCards[i].description),
                         model_);
    page->addWidget(cards_[i]);
  }

  auto* foldRow = new QHBoxLayout;
  foldRow->setSpacing(8);
  fold_ = linkButton(QString(), 12);
  foldRow->addWidget(fold_);
  foldRow->addStretch(1);
  page->addLayout(foldRow);
  connect(fold_, &QAbstractButton::clicked, this, &OnboardingModelPage::toggleMirror);

  // The field, its button and the note share one widget, so the fold needs a single setVisible.
  mirrorRow_ = new QWidget;
  auto* mirror = new QVBoxLayout(mirrorRow_);
  mirror->setContentsMargins(0, 0, 0, 0);
  mirror->setSpacing(12);
  auto* fieldRow = new QHBoxLayout;
  fieldRow->setSpacing(8);
  mirrorField_ = new MirrorField;
  QFont mono = sized(12);
  mono.setStyleHint(QFont::Monospace);
  mono.setFamily(QStringLiteral("monospace"));
  mirrorField_->setFont(mono);
  mirrorField_->setPlaceholderText(QStringLiteral("https://你的服务器/dorv-models"));
  fieldRow->addWidget(mirrorField_, 1);
  auto* save = new QPushButton(QStringLiteral("保存"));
  fieldRow->addWidget(save);
  mirror->addLayout(fieldRow);
  mirror->addWidget(secondaryLabel(
      *this, QStringLiteral("留空 = GitHub 官方发布。填自己的服务器后，下载会走「地址 + 文件名」。"), 11, true));
  page->addWidget(mirrorRow_);
  connect(save, &QPushButton::clicked, this, [this] { model_.setModelMirror(mirrorField_->text()); });

  connect(&model_, &AppModel::modelsChanged, this, &OnboardingModelPage::rebuild);
  connect(&model_, &AppModel::pullingChanged, this, &OnboardingModelPage::rebuild);
  connect(&model_, &AppModel::pullFailuresChanged, this, &OnboardingModelPage::rebuild);
  showMirror_ = true;  // toggled to the folded start
  toggleMirror();
  rebuild();
}

// Changes just the field; the model hears of the text when the save button is clicked.
void OnboardingModelPage::setMirrorDraft(const QString& text) { mirrorField_->setText(text); }

QString OnboardingModelPage::mirrorDraft() const { return mirrorField_->text(); }

// Flips the flag first and then makes the link text and the row follow it, so the three agree
// after each call.
void OnboardingModelPage::toggleMirror() {
  showMirror_ = !showMirror_;
  fold_->setText(showMirror_ ? QStringLiteral("收起下载地址") : QStringLiteral("下载慢？换下载地址"));
  mirrorRow_->setVisible(showMirror_);
}

void OnboardingModelPage::rebuild() {
  for (int i = 0; i < 2; ++i) {
    const QString id = QString::fromUtf8(kModelCards[i].id);
    const auto& models = model_.models();
    // No match becomes nullopt below, which puts the card back to its fallback look.
    const auto row = std::find_if(models.begin(), models.end(), [&](const ModelInfo& m) { return m.id == id; });
    std::optional<PullProgress> pull;
    if (const auto p = model_.pulling().find(id); p != model_.pulling().end()) pull = p->second;
    std::optional<QString> failure;
    if (const auto f = model_.pullFailures().find(id); f != model_.pullFailures().end()) failure = f->second;
    cards_[i]->set(row == models.end() ? std::nullopt : std::optional<ModelInfo>(*row), pull, failure);
  }
}

}  // namespace dorv
