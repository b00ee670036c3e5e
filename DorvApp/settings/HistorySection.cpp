/*
 * Shows the model's statistics and history as widgets and turns the user's actions into calls to
 * the core. After a change the core is asked first and the model is then refreshed; its signals
 * rebuild the figures and the rows, so the widgets follow what the core reports. A search hides or
 * shows rows that already exist and never changes the list. Deleting and clearing pass through a
 * dialog that does not block: pendingDelete_ carries the chosen entry from the question to the
 * answer, and it must be set or reset before openDialog() reads it.
 */
#include "settings/HistorySection.h"

#include <QCheckBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QScrollArea>
#include <QStackedWidget>
#include <QTextBoundaryFinder>
#include <QVBoxLayout>

#include "WidgetLook.h"
#include "settings/SectionParts.h"

namespace dorv {

using namespace settings;

namespace history {

// Eleven characters from position 5 need at least 16, hence the limit of 15. From
// 2026-12-15T22:57:40+08:00 they are 12-15T22:57, and the T becomes a space; the year, the seconds
// and the offset drop out.
QString shortTime(const QString& at) {
  if (at.size() <= 15) return at;
  return at.mid(5, 11).replace(QLatin1Char('T'), QLatin1Char(' '));
}

// This line is for display alone. filtered() looks at the raw text and application, so searching
// for a date or a status word seen here does not find the entry by it.
QString metaLine(const HistoryItem& item) {
  return shortTime(item.at) + QStringLiteral(" · ") + (item.app.isEmpty() ? QStringLiteral("未知应用") : item.app) +
         QStringLiteral(" · ") + item.statusText();
}

// The trimmed query decides, so three spaces return the whole list and " x " looks for x. The
// order of the items is kept, and applyFilter() depends on that.
std::vector<HistoryItem> filtered(const std::vector<HistoryItem>& items, const QString& query) {
  const QString q = trimSpacesAndTabs(query);
  if (q.isEmpty()) return items;
  std::vector<HistoryItem> out;
  for (const HistoryItem& item : items) {
    if (item.text.contains(q, Qt::CaseInsensitive) || item.app.contains(q, Qt::CaseInsensitive)) out.push_back(item);
  }
  return out;
}

// The cast cuts toward zero: 999 characters give 39.96 and so 39 minutes, 25 give exactly 1, and
// 24 give 0.
int64_t savedMinutes(int64_t chars) { return int64_t(double(chars) / 1000.0 * 40.0); }

// Counting graphemes keeps a cut from splitting a letter and its accent: for e, U+0301, x and n =
// 1 the result has two code units.
QString firstCharacters(const QString& text, int n) {
  QTextBoundaryFinder graphemes(QTextBoundaryFinder::Grapheme, text);
  qsizetype end = 0;
  for (int i = 0; i < n; ++i) {
    const qsizetype next = graphemes.toNextBoundary();
    // Past the last boundary the finder returns -1. end then stays at the end of the text, so a
    // text shorter than n comes back whole.
    if (next < 0) break;
    end = next;
  }
  return text.left(end);
}

}  // namespace history

namespace {

// The cell is made without a parent; the layout it is added to gives it one.
QWidget* statCell(const QWidget& ref, const QString& value, const QString& name) {
  auto* cell = new QWidget;
  auto* column = new QVBoxLayout(cell);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(2);
  QLabel* v = label(value, 18, QFont::DemiBold);
  QFont digits = monospaced(18);
  digits.setWeight(QFont::DemiBold);
  // setFont replaces the font that label() set, so size and weight are given again for the
  // fixed-width digits.
  v->setFont(digits);
  column->addWidget(v);
  column->addWidget(caption(ref, name));
  return cell;
}

}  // namespace

// Model and clipboard are kept as references and must outlive the section.
HistorySection::HistorySection(AppModel& model, platform::Clipboard& clipboard, QWidget* parent)
    : SettingsSection(parent), model_(model), clipboard_(clipboard) {
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(4, 4, 4, 4);
  column->setSpacing(12);

  // This container stays for the life of the tab while showStats() replaces its contents, so the
  // block can be hidden as a whole and keeps its place in the column.
  stats_ = new QWidget;
  statsBox_ = new QVBoxLayout(stats_);
  statsBox_->setContentsMargins(0, 0, 0, 0);
  statsBox_->setSpacing(6);
  column->addWidget(stats_);

  auto* controls = new QHBoxLayout;
  enabled_ = new QCheckBox(QStringLiteral("记录历史"));
  controls->addWidget(enabled_);
  controls->addStretch(1);
  auto* retry = new QPushButton(QStringLiteral("重试上次失败"));
  controls->addWidget(retry);
  clearAll_ = new QPushButton(QStringLiteral("清空历史"));
  controls->addWidget(clearAll_);
  column->addLayout(controls);

  auto* searchBox = new Tile(7, 0.06);
  auto* searchRow = new QHBoxLayout(searchBox);
  searchRow->setContentsMargins(8, 5, 8, 5);
  searchRow->setSpacing(8);
  searchRow->addWidget(symbolLabel(*this, QStringLiteral("magnifyingglass"), 13, look::secondary(*this)));
  search_ = new PlainField;
  search_->setFrame(false);
  search_->setPlaceholderText(QStringLiteral("在历史里搜（文字或应用名）"));
  search_->setStyleSheet(QStringLiteral("QLineEdit { background: transparent; }"));
  searchRow->addWidget(search_, 1);
  clearSearch_ = iconButton(*this, QStringLiteral("xmark.circle.fill"), QStringLiteral("清除搜索"), 13);
  searchRow->addWidget(clearSearch_);
  column->addWidget(searchBox);

  listArea_ = new QStackedWidget;
  empty_ = caption(*this, QString(), kCallout, true);
  empty_->setAlignment(Qt::AlignCenter);
  // The page order is fixed: the message is page 0 and the scroll area page 1, and applyFilter()
  // and emptyText() use these numbers.
  listArea_->addWidget(empty_);
  auto* scroll = new QScrollArea;
  scroll->setWidgetResizable(true);
  auto* list = new QWidget;
  rowsBox_ = new QVBoxLayout(list);
  rowsBox_->setContentsMargins(8, 6, 8, 6);
  rowsBox_->setSpacing(10);
  // The stretch stays the last item and pushes the rows to the top; rebuildRows() inserts in front
  // of it.
  rowsBox_->addStretch(1);
  scroll->setWidget(list);
  listArea_->addWidget(scroll);
  column->addWidget(listArea_, 1);

  // clicked is emitted for the user's action and not for setChecked(), so the update from
  // configChanged below cannot send the setting back to the core.
  connect(enabled_, &QCheckBox::clicked, this, [this](bool on) {
    model_.setConfig({{QStringLiteral("history_enabled"), on}}, true);
    model_.refreshHistory();
    model_.refreshStats();
  });
  connect(retry, &QPushButton::clicked, this, &HistorySection::retryFailed);
  connect(clearAll_, &QPushButton::clicked, this, &HistorySection::askClear);
  connect(search_, &QLineEdit::textChanged, this, &HistorySection::applyFilter);
  connect(clearSearch_, &QPushButton::clicked, this, [this] { setQuery(QString()); });
  connect(&model_, &AppModel::statsChanged, this, &HistorySection::showStats);
  connect(&model_, &AppModel::historyChanged, this, &HistorySection::rebuildRows);
  connect(&model_, &AppModel::configChanged, this, [this] { enabled_->setChecked(model_.config().history_enabled); });

  // The signals report later changes only, so what the model already holds is shown by hand once.
  enabled_->setChecked(model_.config().history_enabled);
  showStats();
  rebuildRows();
}

HistorySection::~HistorySection() {
  // As a child the box would be deleted by the QWidget base too, but only after the members of
  // this class are gone. Here pendingDelete_ still exists while the box goes. The QPointer is null
  // if the box was closed and deleted before.
  if (dialog_) delete dialog_.data();
}

void HistorySection::shown() {
  // The constructor shows what the model has at that time; fresh figures are read when the tab
  // comes up.
  model_.refreshStats();
  model_.refreshHistory();
}

void HistorySection::showStats() {
  discard(cells_);
  cells_ = nullptr;
  // takeAt() hands over the layout item but does not delete its widget, so the two are dealt with
  // separately.
  while (QLayoutItem* item = statsBox_->takeAt(0)) {
    discard(item->widget());
    delete item;
  }
  const std::optional<StatsInfo>& stats = model_.stats();
  // Without statistics the whole block disappears and cells_ stays null.
  stats_->setVisible(bool(stats));
  if (!stats) return;
  cells_ = new QWidget;
  auto* row = new QHBoxLayout(cells_);
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(18);
  row->addWidget(statCell(*this, QString::number(stats->sessions), QStringLiteral("转写次数")));
  row->addWidget(statCell(*this, QString::number(stats->chars), QStringLiteral("总字数")));
  // Integer division gives whole minutes: 59999 ms show as 0 and 120000 ms as 2.
  row->addWidget(
      statCell(*this, QString::number(stats->speech_ms / 60000) + QStringLiteral(" 分钟"), QStringLiteral("语音时长")));
  row->addWidget(statCell(*this, QString::number(history::savedMinutes(stats->chars)) + QStringLiteral(" 分钟"),
                          QStringLiteral("省下打字")));
  // Each level may be missing by itself. Unless both figures are there the cell is left out, so
  // half a pair is never shown.
  if (stats->latency && stats->latency->p50 && stats->latency->p95) {
    row->addWidget(statCell(*this,
                            QString::number(*stats->latency->p50) + QStringLiteral(" / ") +
                                QString::number(*stats->latency->p95) + QStringLiteral(" ms"),
                            QStringLiteral("松手→出字")));
  }
  row->addStretch(1);
  statsBox_->addWidget(cells_);
  QLabel* rate = caption(*this, QStringLiteral("省下打字按每千字 40 分钟折算"));
  rate->setToolTip(plainToolTip(QStringLiteral("统计自 ") + stats->since +
                                QStringLiteral("。最后一项是延时中位数 / p95（验收线 p95 ≤ 1500ms）。")));
  statsBox_->addWidget(rate);
}

// Rows are not updated in place: each change of the history builds them all again, in the model's
// order. Pointers from shownRows() end with the old rows.
void HistorySection::rebuildRows() {
  for (Row& r : rows_) discard(r.widget);
  rows_.clear();
  rows_.reserve(model_.history().size());
  for (const HistoryItem& item : model_.history()) {
    Row r;
    r.item = item;
    r.widget = new QWidget;
    auto* line = new QHBoxLayout(r.widget);
    line->setContentsMargins(0, 0, 0, 0);
    line->setSpacing(10);
    auto* texts = new QVBoxLayout;
    texts->setSpacing(2);
    r.text = label(item.text.isEmpty() ? QStringLiteral("（没有识别出文字）") : item.text, 12, QFont::Normal, true);
    // The text may wrap, but the height is held to two lines, so a long dictation does not push
    // the other rows away.
    r.text->setMaximumHeight(2 * r.text->fontMetrics().lineSpacing());
    texts->addWidget(r.text);
    r.meta = caption(*this, history::metaLine(item), kCaption2);
    texts->addWidget(r.meta);
    line->addLayout(texts, 1);
    r.copy = iconButton(*this, QStringLiteral("doc.on.doc"), QStringLiteral("复制这条文字"));
    line->addWidget(r.copy, 0, Qt::AlignTop);
    r.remove = iconButton(*this, QStringLiteral("trash"), QStringLiteral("删除这条记录"));
    line->addWidget(r.remove, 0, Qt::AlignTop);
    // The lambda keeps its own copy of the item, because a refresh may replace the model's list
    // that the loop variable refers to.
    connect(r.copy, &QPushButton::clicked, this, [this, item] { copyItem(item); });
    connect(r.remove, &QPushButton::clicked, this, [this, item] { askDelete(item); });
    // The last index belongs to the stretch, so inserting there puts the row after the earlier
    // ones and before the stretch.
    rowsBox_->insertWidget(rowsBox_->count() - 1, r.widget);
    rows_.push_back(r);
  }
  clearAll_->setEnabled(!model_.history().empty());
  // New rows know nothing of the query, so it is applied again and a search survives a refresh.
  applyFilter();
}

void HistorySection::applyFilter() {
  const QString query = search_->text();
  // The untrimmed text counts here: a query of spaces shows all rows, yet there is something to
  // clear.
  clearSearch_->setVisible(!query.isEmpty());
  const std::vector<HistoryItem> matches = history::filtered(model_.history(), query);
  // Rows and matches are walked together, which needs rows_ to mirror the model's list. If h1 and
  // h3 match out of three, h1 meets matches[0], h2 does not equal matches[1] and is hidden, and h3
  // meets it.
  size_t next = 0;  // the matches keep the list's order
  for (Row& r : rows_) {
    const bool match = next < matches.size() && matches[next] == r.item;
    if (match) ++next;
    r.widget->setVisible(match);
  }
  // An empty history has no matches either, so it is tested first; otherwise a query would get the
  // wrong message.
  if (model_.history().empty()) {
    empty_->setText(QStringLiteral("还没有记录。按住快捷键说一句试试。"));
  } else if (matches.empty()) {
    empty_->setText(QStringLiteral("没有匹配「") + query + QStringLiteral("」的记录。"));
  } else {
    empty_->clear();
  }
  // The message doubles as the switch: with no text the list page is shown.
  listArea_->setCurrentIndex(empty_->text().isEmpty() ? 1 : 0);
}

QString HistorySection::emptyText() const { return listArea_->currentIndex() == 0 ? empty_->text() : QString(); }

std::vector<const HistorySection::Row*> HistorySection::shownRows() const {
  std::vector<const Row*> out;
  for (const Row& r : rows_) {
    // isHidden() reads the flag set by the filter, so the answer is right even while the tab
    // itself is off screen.
    if (!r.widget->isHidden()) out.push_back(&r);
  }
  return out;
}

// A changed text emits textChanged, which runs applyFilter(), so typing and setting a query take
// the same path.
void HistorySection::setQuery(const QString& query) { search_->setText(query); }

void HistorySection::retryFailed() {
  const int32_t status = model_.core().retryFailed();
  // A retry that was accepted says nothing here; other codes are shown as a number.
  if (status != DORV_OK) model_.showToast(QStringLiteral("无法重试（%1）").arg(status));
}

void HistorySection::clearAll() {
  model_.core().clearHistory();  // the refreshed list tells what happened
  model_.refreshHistory();
  model_.refreshStats();
  model_.showToast(QStringLiteral("历史已清空"));
}

void HistorySection::copyItem(const HistoryItem& item) {
  // The answer may come after the tab was closed. The guard is tested before anything else, and
  // the model is captured by itself so that the callback need not go through this.
  clipboard_.setText(item.text, {}, [model = &model_, guard = QPointer<HistorySection>(this)](bool ok) {
    if (!guard) return;
    model->showToast(ok ? QStringLiteral("已复制这条") : QStringLiteral("没能复制：剪贴板不可用"));
  });
}

void HistorySection::askDelete(const HistoryItem& item) {
  // The entry is stored before the dialog opens, because openDialog() takes from it which action
  // the button will have.
  pendingDelete_ = item;
  openDialog(QStringLiteral("删除这条记录？"),
             QStringLiteral("「") + history::firstCharacters(item.text, 40) + QStringLiteral("」"),
             QStringLiteral("删除"));
}

void HistorySection::askClear() {
  // With nothing pending, openDialog() connects the button to clearing.
  pendingDelete_.reset();
  // The number is that of the whole history, even while a search shows fewer rows.
  openDialog(QStringLiteral("清空全部历史？"), QStringLiteral("只删本机记录，不影响已经粘贴出去的文字。"),
             QStringLiteral("清空 %1 条记录").arg(model_.history().size()));
}

void HistorySection::confirmDelete() {
  if (!pendingDelete_) return;
  const int32_t status = model_.core().deleteHistory(pendingDelete_->id);
  if (status == DORV_OK) {
    model_.refreshHistory();
    model_.refreshStats();
  } else {
    // On failure the list is not read again, so the rows stay as they are.
    model_.showToast(QStringLiteral("没找到这条记录"));
  }
  pendingDelete_.reset();
}

void HistorySection::openDialog(const QString& title, const QString& message, const QString& destructive) {
  if (dialog_) delete dialog_.data();
  auto* box = new QMessageBox(this);
  // The box deletes itself once closed, and dialog_ becomes null with it.
  box->setAttribute(Qt::WA_DeleteOnClose);
  box->setWindowModality(Qt::WindowModal);
  box->setWindowTitle(title);
  box->setTextFormat(Qt::PlainText);
  box->setText(title);
  box->setInformativeText(message);
  // The message may quote the user's text: never read as markup.
  if (auto* info = box->findChild<QLabel*>(QStringLiteral("qt_msgbox_informativelabel")))
    info->setTextFormat(Qt::PlainText);
  QPushButton* act = box->addButton(destructive, QMessageBox::DestructiveRole);
  QPushButton* cancel = box->addButton(QStringLiteral("取消"), QMessageBox::RejectRole);
  // Return and Escape both lead to 取消, so a stray key press deletes nothing.
  box->setDefaultButton(cancel);
  box->setEscapeButton(cancel);
  // The choice is fixed when the box opens and captured by value, so later changes to
  // pendingDelete_ cannot turn a delete into a clear.
  const bool deleting = pendingDelete_.has_value();
  connect(box, &QMessageBox::buttonClicked, this, [this, act, deleting](QAbstractButton* pressed) {
    if (pressed != act) return;
    if (deleting) {
      confirmDelete();
    } else {
      clearAll();
    }
  });
  // Any way the delete dialog goes, nothing stays pending.
  connect(box, &QMessageBox::finished, this, [this, deleting] {
    // finished follows buttonClicked, so confirmDelete() still finds its entry before this reset;
    // closing the box or pressing 取消 arrives here without it.
    if (deleting) pendingDelete_.reset();
  });
  dialog_ = box;
  // open() returns at once, so the work is left to the connections above.
  box->open();
}

}  // namespace dorv
