/*
 * Builds the wizard step for choosing how text is inserted, as one clickable row per mode with a
 * radio mark. A click only writes the mode to the configuration through AppModel; the marks move
 * when configChanged arrives and the handler compares each row's mode with the stored one. The
 * order of insertModeChoices() ties rows_, that handler and markSymbol() together, so an index
 * means the same mode in all three.
 */
#include "wizard/OnboardingOutputPage.h"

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

// The array is static, so the returned span stays valid after the call.
std::span<const InsertModeChoice> insertModeChoices() {
  static constexpr InsertModeChoice kChoices[] = {
      {"paste", "粘贴（推荐）", "写剪贴板再合成 Ctrl+V，最快最稳；原剪贴板会被恢复"},
      {"keystroke", "逐字打字", "一个字一个字打，慢一点，但在终端/安全输入里更可靠"},
  };
  return kChoices;
}

namespace {

// One insert mode as a clickable row: the radio mark, the title over the
// detail, all on a faint panel.
class InsertModeRow final : public QAbstractButton {
 public:
  InsertModeRow(const InsertModeChoice& choice, QWidget* parent = nullptr) : QAbstractButton(parent) {
    setCursor(Qt::PointingHandCursor);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(10, 10, 10, 10);
    row->setSpacing(10);
    mark_ = new QLabel;
    row->addWidget(mark_, 0, Qt::AlignTop);
    auto* text = new QVBoxLayout;
    text->setSpacing(2);
    text->addWidget(label(QString::fromUtf8(choice.title), 13, std::nullopt, false, QFont::Medium));
    text->addWidget(label(QString::fromUtf8(choice.detail), 11, secondary(*this), true));
    row->addLayout(text, 1);
    // Makes a click on the text land on the row itself. This must follow addLayout(text), which is
    // what turns the text labels into children of this widget.
    for (QLabel* l : findChildren<QLabel*>()) l->setAttribute(Qt::WA_TransparentForMouseEvents);
    setChosen(false);
  }
  // chosen_ is set first because symbol() reads it to pick the mark.
  void setChosen(bool chosen) {
    chosen_ = chosen;
    mark_->setPixmap(symbolPixmap(*this, symbol(), 16, chosen ? accent(*this) : secondary(*this)));
  }
  QString symbol() const { return chosen_ ? QStringLiteral("largecircle.fill.circle") : QStringLiteral("circle"); }
  QSize sizeHint() const override { return layout()->sizeHint(); }
  QSize minimumSizeHint() const override { return layout()->minimumSize(); }

 protected:
  // QAbstractButton leaves painting to its subclasses. The panel goes from 4 % to 8 % opacity
  // while pressed, which is the only press feedback.
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    QColor fill = primary(*this);
    fill.setAlphaF(isDown() ? 0.08 : 0.04);
    p.setBrush(fill);
    p.drawRoundedRect(QRectF(rect()), 8, 8);
  }

 private:
  QLabel* mark_ = nullptr;
  bool chosen_ = false;
};

}  // namespace

OnboardingOutputPage::OnboardingOutputPage(AppModel& model, QWidget* parent) : QWidget(parent), model_(model) {
  auto* page = new QVBoxLayout(this);
  page->setContentsMargins(0, 0, 0, 0);
  page->setSpacing(10);
  for (const InsertModeChoice& choice : insertModeChoices()) {
    auto* row = new InsertModeRow(choice);
    const QString mode = QString::fromUtf8(choice.mode);
    connect(row, &QAbstractButton::clicked, this, [this, mode] { chooseInsertMode(mode); });
    page->addWidget(row);
    rows_.push_back(row);
  }
  // rows_[i] and choices[i] belong together by index, and the cast holds because the constructor
  // stores nothing but InsertModeRow objects. A stored mode that equals neither choice leaves both
  // rows unmarked.
  const auto follow = [this] {
    const auto choices = insertModeChoices();
    for (size_t i = 0; i < rows_.size(); ++i) {
      static_cast<InsertModeRow*>(rows_[i])->setChosen(QString::fromUtf8(choices[i].mode) ==
                                                       model_.config().insert_mode);
    }
  };
  connect(&model_, &AppModel::configChanged, this, follow);
  follow();
}

void OnboardingOutputPage::chooseInsertMode(const QString& mode) {
  model_.setConfig({{QStringLiteral("insert_mode"), mode}}, true);
}

// at() throws std::out_of_range for an index past the last row.
QString OnboardingOutputPage::markSymbol(size_t row) const {
  return static_cast<const InsertModeRow*>(rows_.at(row))->symbol();
}

}  // namespace dorv
