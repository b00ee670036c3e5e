/*
 * Keeps a working copy of the model's rules in draft_ and draws it as rows of two text fields,
 * where rows_[i] stands for draft_[i]. Typing goes from a field through edited into draft_ and
 * raises the dirty flag; save hands draft_ to the model and reads the result back. A change of the
 * model's rules reaches the table through syncDraft only while nothing is unsaved, whereas
 * suggestions and the file report are redrawn at each signal. Code that adds, removes or reorders
 * entries of draft_ must call rebuildRows afterwards, because a row's position is used as the
 * index into draft_.
 */
#include "settings/HotwordsSection.h"

#include <QHBoxLayout>
#include <QKeySequence>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QShortcut>
#include <QVBoxLayout>
#include <algorithm>

#include "WidgetLook.h"
#include "settings/SectionParts.h"

namespace dorv {

using namespace settings;

HotwordsSection::HotwordsSection(AppModel& model, QWidget* parent) : SettingsSection(parent), model_(model) {
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 4, 0, 0);
  column->setSpacing(12);
  column->addWidget(caption(*this,
                            QStringLiteral("识别完成后按这张表替换：左边写「常被听错的说法」，右边写「正确写法」。"
                                           "保存后下一条录音生效。"),
                            kCallout, true));
  column->addWidget(caption(*this,
                            QStringLiteral("中文按最长匹配（「朵维笔记」优先于「朵维」）；英文按词边界（dorv 不会替换 "
                                           "dorvabc 里的子串）。"),
                            kCaption, true));

  // Created without a parent; adding it to the column gives it one. The heading stays the first
  // item of suggestionRows_, and rebuildSuggestions replaces only the rows below it, so hiding
  // this block hides heading and rows together.
  suggestionsBlock_ = new QWidget;
  suggestionRows_ = new QVBoxLayout(suggestionsBlock_);
  suggestionRows_->setContentsMargins(0, 0, 0, 0);
  suggestionRows_->setSpacing(6);
  suggestionRows_->addWidget(label(QStringLiteral("自动学到的改法（尚未采纳）"), kCallout, QFont::Bold));
  column->addWidget(suggestionsBlock_);

  auto* scroll = new QScrollArea;
  scroll->setWidgetResizable(true);
  scroll->setMinimumHeight(220);
  auto* table = new QWidget;
  ruleRows_ = new QVBoxLayout(table);
  ruleRows_->setContentsMargins(6, 6, 6, 6);
  ruleRows_->setSpacing(0);
  // The stretch must stay the last item: it pushes the rows to the top, and rebuildRows inserts
  // just before it.
  ruleRows_->addStretch(1);
  scroll->setWidget(table);
  column->addWidget(scroll, 1);

  auto* bar = new QHBoxLayout;
  bar->setSpacing(10);
  auto* add = new QPushButton(QStringLiteral("添加一条"));
  bar->addWidget(add);
  bar->addStretch(1);
  unsaved_ = label(QStringLiteral("有未保存的改动"), kCaption);
  setTextColor(unsaved_, kOrange);
  bar->addWidget(unsaved_);
  save_ = new QPushButton(QStringLiteral("保存"));
  save_->setToolTip(QStringLiteral("Ctrl+S"));
  bar->addWidget(save_);
  column->addLayout(bar);

  error_ = new QWidget;
  auto* errorRow = new QHBoxLayout(error_);
  errorRow->setContentsMargins(0, 0, 0, 0);
  errorRow->setSpacing(4);
  errorRow->addWidget(symbolLabel(*this, QStringLiteral("exclamationmark.triangle.fill"), 12, kOrange), 0,
                      Qt::AlignTop);
  errorText_ = label(QString(), kCaption, QFont::Normal, true);
  setTextColor(errorText_, kOrange);
  errorText_->setTextInteractionFlags(Qt::TextSelectableByMouse);
  errorRow->addWidget(errorText_, 1);
  column->addWidget(error_);
  path_ = caption(*this, QString(), kCaption2, true);
  path_->setTextInteractionFlags(Qt::TextSelectableByMouse);
  column->addWidget(path_);

  connect(add, &QPushButton::clicked, this, &HotwordsSection::addRule);
  connect(save_, &QPushButton::clicked, this, &HotwordsSection::save);
  auto* shortcut = new QShortcut(QKeySequence(Qt::CTRL | Qt::Key_S), this);
  // Ctrl+S works while the focus is in this section or one of its fields. The default context
  // would claim the key for the whole window.
  shortcut->setContext(Qt::WidgetWithChildrenShortcut);
  connect(shortcut, &QShortcut::activated, this, [this] {
    // The shortcut bypasses the disabled button, so it has to test the flag itself.
    if (dirty_) save();
  });
  // Goes to syncDraft and not to loadDraft, so that a refresh of the model does not overwrite rows
  // being edited.
  connect(&model_, &AppModel::hotwordsChanged, this, &HotwordsSection::syncDraft);
  connect(&model_, &AppModel::suggestionsChanged, this, &HotwordsSection::rebuildSuggestions);
  connect(&model_, &AppModel::hotwordsErrorChanged, this, &HotwordsSection::showReport);
  connect(&model_, &AppModel::hotwordsPathChanged, this, &HotwordsSection::showReport);

  // Brings the label and the button in line with the flag's initial false. draft_ is still empty
  // here, so rebuildRows makes no rows; the rules arrive with shown() or the next hotwordsChanged.
  // Suggestions and report are filled from the model at once.
  setDirty(false);
  rebuildSuggestions();
  rebuildRows();
  showReport();
}

// The pointers hold only until the next rebuildRows, which discards the fields. Fetch them again
// after adding, deleting, saving or loading.
std::vector<std::pair<QLineEdit*, QLineEdit*>> HotwordsSection::fields() const {
  std::vector<std::pair<QLineEdit*, QLineEdit*>> out;
  for (const Row& r : rows_) out.emplace_back(r.from, r.to);
  return out;
}

// Flag, label and button change together here; setting dirty_ directly would let them disagree.
void HotwordsSection::setDirty(bool on) {
  dirty_ = on;
  unsaved_->setVisible(on);
  save_->setEnabled(on);
}

void HotwordsSection::addRule() {
  draft_.push_back({});
  setDirty(true);
  rebuildRows();
  // The new pair was appended last and rebuildRows has just run, so rows_ is not empty and its
  // last row is the new one.
  rows_.back().from->setFocus();
}

void HotwordsSection::deleteRule(const HotwordRule& rule) {
  // Taken before erasing, because the delete button passes a reference into draft_ itself, and
  // erasing moves the elements it refers to.
  const QString id = rule.id();
  std::erase_if(draft_, [&](const HotwordRule& r) { return r.id() == id; });
  setDirty(true);
  rebuildRows();
}

void HotwordsSection::save() {
  // The model keeps its rules when the core refuses; the table keeps the
  // user's rows then, so nothing typed is lost.
  if (!model_.saveHotwords(draft_)) return;
  // The stored rules may differ from the typed ones: 朵维 followed by 朵维笔记 can come back with the
  // longer one first. With unsaved edits dirty_ is still true during saveHotwords, so syncDraft
  // skips a signal sent from there and this line does the update.
  draft_ = model_.hotwords();
  setDirty(false);
  rebuildRows();
}

// Does not look at dirty_, unlike syncDraft: typed rows are replaced as well, and the flag is left
// as it was.
void HotwordsSection::loadDraft() {
  draft_ = model_.hotwords();
  rebuildRows();
}

void HotwordsSection::syncDraft() {
  if (dirty_) return;
  draft_ = model_.hotwords();
  rebuildRows();
}

void HotwordsSection::ignoreSuggestion(const QString& from, const QString& to) {
  // A copy to edit; the model's own list changes only through setSuggestions, which has to come
  // before saveSuggestions because that call takes no list. With x→y, p→q, x→y stored, ignoring
  // x→y leaves only p→q.
  std::vector<Suggestion> rest = model_.suggestions();
  std::erase(rest, Suggestion{from, to});
  model_.setSuggestions(std::move(rest));
  model_.saveSuggestions();
}

void HotwordsSection::edited(QWidget* row, bool from, const QString& text) {
  // The row is found by its widget, not by its pair: the pair changes with
  // every key, and the field keeps the focus.
  const auto it = std::find_if(rows_.begin(), rows_.end(), [&](const Row& r) { return r.widget == row; });
  // A signal from a row that a rebuild has already discarded finds no match and changes nothing.
  if (it == rows_.end()) return;
  // The distance from the start is the index in both lists: the third row edits draft_[2]. Only
  // the text changes here, so no rebuild is needed, and the field keeps its cursor.
  HotwordRule& rule = draft_[size_t(it - rows_.begin())];
  (from ? rule.from : rule.to) = text;
  setDirty(true);
}

// Throws away every row and builds new ones from draft_, so focus and cursor are lost. Call it
// when rows come, go or are reloaded, not for a keystroke.
void HotwordsSection::rebuildRows() {
  for (Row& r : rows_) discard(r.widget);
  rows_.clear();
  for (const HotwordRule& rule : draft_) {
    Row r;
    r.widget = new QWidget;
    auto* line = new QHBoxLayout(r.widget);
    line->setContentsMargins(0, 2, 0, 2);
    line->setSpacing(8);
    r.from = new PlainField(rule.from);
    r.from->setPlaceholderText(QStringLiteral("听错的说法"));
    line->addWidget(r.from, 1);
    line->addWidget(symbolLabel(*this, QStringLiteral("arrow.right"), 12, look::secondary(*this)));
    r.to = new PlainField(rule.to);
    r.to->setPlaceholderText(QStringLiteral("正确写法"));
    line->addWidget(r.to, 1);
    QPushButton* remove = iconButton(*this, QStringLiteral("trash"), QStringLiteral("删除这条"));
    line->addWidget(remove);
    // The lambdas outlive r, which is local to this pass of the loop, so they capture the widget
    // pointer by value.
    QWidget* w = r.widget;
    // textEdited reports the user's input but not setText, so text set by the program does not
    // mark the table unsaved.
    connect(r.from, &QLineEdit::textEdited, this, [this, w](const QString& t) { edited(w, true, t); });
    connect(r.to, &QLineEdit::textEdited, this, [this, w](const QString& t) { edited(w, false, t); });
    connect(remove, &QPushButton::clicked, this, [this, w] {
      const auto it = std::find_if(rows_.begin(), rows_.end(), [&](const Row& x) { return x.widget == w; });
      if (it != rows_.end()) deleteRule(draft_[size_t(it - rows_.begin())]);
    });
    // With only the stretch present count() is 1 and the first row goes to 0; the second then goes
    // to 1. Rows keep the order of draft_ and the stretch stays last.
    ruleRows_->insertWidget(ruleRows_->count() - 1, r.widget);
    rows_.push_back(r);
  }
}

void HotwordsSection::rebuildSuggestions() {
  for (QWidget* w : suggestionWidgets_) discard(w);
  suggestionWidgets_.clear();
  for (const Suggestion& s : model_.suggestions()) {
    auto* row = new Tile(8, 0.06);
    auto* line = new QHBoxLayout(row);
    line->setContentsMargins(8, 8, 8, 8);
    line->setSpacing(8);
    QLabel* from = label(s.from, kBody);
    from->setFont(monospaced(kBody));
    line->addWidget(from);
    line->addWidget(symbolLabel(*this, QStringLiteral("arrow.right"), 12, look::secondary(*this)));
    QLabel* to = label(s.to, kBody);
    to->setFont(monospaced(kBody));
    line->addWidget(to);
    line->addStretch(1);
    auto* accept = new QPushButton(QStringLiteral("采纳"));
    accept->setDefault(true);
    line->addWidget(accept);
    auto* ignore = new QPushButton(QStringLiteral("忽略"));
    ignore->setFlat(true);
    line->addWidget(ignore);
    // The pair is captured by value, since the list it came from changes once it is accepted.
    // draft_ is not touched here; a clean table follows through hotwordsChanged.
    connect(accept, &QPushButton::clicked, this, [this, s] { model_.acceptSuggestion(s.from, s.to); });
    connect(ignore, &QPushButton::clicked, this, [this, s] { ignoreSuggestion(s.from, s.to); });
    suggestionRows_->addWidget(row);
    suggestionWidgets_.push_back(row);
  }
  suggestionsBlock_->setVisible(!model_.suggestions().empty());
}

// Serves both the error and the path signal and rereads both values. An empty string hides its
// line, so no bare prefix or lone warning symbol remains.
void HotwordsSection::showReport() {
  errorText_->setText(model_.hotwordsError());
  error_->setVisible(!model_.hotwordsError().isEmpty());
  path_->setText(QStringLiteral("文件：") + model_.hotwordsPath());
  path_->setVisible(!model_.hotwordsPath().isEmpty());
}

}  // namespace dorv
