/*
 * Edits a copy of the profile list and draws it as rows, with a form inside the row that is open.
 * Opening a row copies its values into the text fields, typing changes just those, and saving puts
 * them into the copy and hands the copy to the model. Changing the copy's rows or the open row
 * makes the row widgets anew, so pointers to them do not outlast such a step. Rows are told apart
 * by name, while the open one is kept as an index. The dirty flag stands for changes to the list
 * itself and keeps outside changes from replacing it.
 */
#include "settings/ProfilesEditor.h"

#include <QButtonGroup>
#include <QFrame>
#include <QHBoxLayout>
#include <QKeySequence>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMouseEvent>
#include <QPainter>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QShortcut>
#include <QSignalBlocker>
#include <QToolButton>
#include <QVBoxLayout>
#include <algorithm>
#include <functional>

#include "WidgetLook.h"
#include "dictation/HotkeyText.h"
#include "settings/SectionParts.h"

namespace dorv {

using namespace settings;

namespace profiles {

// Built once, on the first call. The order is the order of the icon menu, and callers may keep
// references, since the list is never changed.
const std::vector<IconChoice>& iconChoices() {
  static const std::vector<IconChoice> choices{
      {"sparkles", "闪光"},      {"text.bubble", "气泡"},
      {"envelope", "信封"},      {"note.text", "便签"},
      {"doc.text", "文档"},      {"pencil.line", "铅笔"},
      {"quote.bubble", "引用"},  {"character.book.closed", "书籍"},
      {"bolt", "闪电"},          {"wand.and.stars", "魔法棒"},
      {"globe", "地球"},         {"briefcase", "公文包"},
      {"graduationcap", "学术"}, {"heart.text.square", "笔记"},
  };
  return choices;
}

// Both "off" and a level not known here read 关闭, so the badge has a text for any stored value.
QString levelShortName(const QString& level) {
  if (level == QLatin1String("light")) return QStringLiteral("轻度");
  if (level == QLatin1String("medium")) return QStringLiteral("中度");
  if (level == QLatin1String("strong")) return QStringLiteral("重度");
  return QStringLiteral("关闭");
}

// Joins slot and prompt on one line. A slot of " \tCTRL+ALT+1 " with the prompt " 正式一点 \n" gives
// "Ctrl+Alt+1 · 正式一点"; with both empty just the note about the missing shortcut is left.
QString subtitle(const PolishProfile& p) {
  const QString slot = trimSpacesAndTabs(p.slot);
  QString line = slot.isEmpty() ? QStringLiteral("未绑快捷键") : HotkeyText::displayName(slot);
  const QString prompt = p.prompt.trimmed();
  if (!prompt.isEmpty()) line += QStringLiteral(" · ") + prompt;
  return line;
}

// The values are given by position: name, icon, level, prompt, slot, active. Each new row gets the
// same name, so adding two without renaming leaves rows that are treated as one.
PolishProfile newProfile() {
  return {QStringLiteral("新档"), QStringLiteral("sparkles"), QStringLiteral("light"), QString(), QString(), false};
}

}  // namespace profiles

namespace {

// The index is the id of the level's button as well. Reordering this list changes the segments and
// their meaning together.
const QString kLevels[] = {QStringLiteral("light"), QStringLiteral("medium"), QStringLiteral("strong")};

// An empty icon is drawn as sparkles, and editedProfile() writes that name out, so opening a row
// without an icon already counts as a change.
QString iconOrDefault(const QString& icon) { return icon.isEmpty() ? QStringLiteral("sparkles") : icon; }

// The rounded panel a row lies on: tinted and outlined in the accent colour
// while the row is open.
class RowFrame final : public QWidget {
 public:
  explicit RowFrame(bool open) : open_(open) {}

 protected:
  // A closed row paints nothing and shows the background behind it.
  void paintEvent(QPaintEvent*) override {
    if (!open_) return;
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    QColor fill = look::accent(*this);
    fill.setAlphaF(0.08);
    QColor stroke = look::accent(*this);
    stroke.setAlphaF(0.35);
    p.setPen(QPen(stroke, 1));
    p.setBrush(fill);
    // The pen is 1 wide and centred on the path. Moving the rectangle in by half keeps the whole
    // outline inside the widget and sharp on its straight sides.
    p.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 8, 8);
  }

 private:
  bool open_;
};

// A row's header: a click anywhere but on its buttons opens or closes it.
class RowHeader final : public QWidget {
 public:
  std::function<void()> onClick;

 protected:
  // Acts on the press, not the release. The check and trash buttons take their own clicks, so
  // those do not get here, and buttons other than the left one go to the base class.
  void mousePressEvent(QMouseEvent* e) override {
    if (e->button() == Qt::LeftButton && onClick) {
      e->accept();
      // The row is made again: this header goes once the event is over.
      const auto run = onClick;
      // The call throws this header away together with its onClick. That is why a copy is run, and
      // why nothing of the header is touched after it.
      run();
      return;
    }
    QWidget::mousePressEvent(e);
  }
};

QLabel* editorCaption(const QWidget& ref, const QString& text) { return caption(ref, text, kCaption); }

// The layout is returned without a parent. The caller adds it to another layout, which then owns
// it and gives the caption and the control their parent widget.
QVBoxLayout* captioned(const QWidget& ref, const QString& text, QWidget* control) {
  auto* column = new QVBoxLayout;
  column->setSpacing(4);
  column->addWidget(editorCaption(ref, text));
  column->addWidget(control);
  return column;
}

}  // namespace

// Builds the parts that stay: an empty box for the rows, the line below it and the bar. Later
// changes replace just what is inside the box.
ProfilesEditor::ProfilesEditor(AppModel& model, QWidget* parent) : QWidget(parent), model_(model) {
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(10, 8, 10, 8);
  column->setSpacing(10);
  auto* rowsBox = new QWidget;
  rowsLayout_ = new QVBoxLayout(rowsBox);
  rowsLayout_->setContentsMargins(0, 0, 0, 0);
  rowsLayout_->setSpacing(0);
  column->addWidget(rowsBox);
  auto* line = new QFrame;
  line->setFrameShape(QFrame::HLine);
  line->setFrameShadow(QFrame::Sunken);
  column->addWidget(line);

  auto* bar = new QHBoxLayout;
  bar->setSpacing(10);
  add_ = new QPushButton(QStringLiteral("新建一档"));
  add_->setIcon(QIcon(symbolPixmap(*this, QStringLiteral("plus"), 12, primary(*this))));
  bar->addWidget(add_);
  bar->addStretch(1);
  unsaved_ = label(QStringLiteral("未保存"), kCaption);
  setTextColor(unsaved_, kOrange);
  bar->addWidget(unsaved_);
  revert_ = new QPushButton(QStringLiteral("还原"));
  bar->addWidget(revert_);
  save_ = new QPushButton(QStringLiteral("保存"));
  bar->addWidget(save_);
  column->addLayout(bar);

  connect(add_, &QPushButton::clicked, this, &ProfilesEditor::addProfile);
  connect(revert_, &QPushButton::clicked, this, &ProfilesEditor::revertEdit);
  connect(save_, &QPushButton::clicked, this, &ProfilesEditor::saveDraft);
  // Window-wide, but only while the tab shows: a hidden tab's shortcut
  // does not fire.
  auto* shortcut = new QShortcut(QKeySequence(Qt::CTRL | Qt::Key_S), this);
  shortcut->setContext(Qt::WindowShortcut);
  connect(shortcut, &QShortcut::activated, this, [this] {
    // A shortcut does not know the button's state, so it is asked here: with nothing to save,
    // Ctrl+S does nothing.
    if (save_->isEnabled()) saveDraft();
  });
  connect(&model_, &AppModel::profilesChanged, this, &ProfilesEditor::profilesChanged);
  connect(&model_, &AppModel::profilesPathChanged, this, &ProfilesEditor::redrawBar);
  // The copy is still empty, so this draws no rows but brings the bar into its first state. The
  // profiles come with loadProfiles() or the model's signal.
  rebuildRows();
}

// ---- The operations ----

int ProfilesEditor::indexOfProfile(const PolishProfile& p) const {
  // The first row with the same name is the answer, also for a later row that shares it: for A, B,
  // B both B rows give 1. A name that is not found gives 0, so the result alone does not prove
  // that the profile is in the list.
  const auto it = std::find_if(draft_.begin(), draft_.end(), [&](const PolishProfile& r) { return r.name == p.name; });
  return it == draft_.end() ? 0 : int(it - draft_.begin());
}

// An index outside the list changes nothing. Otherwise the row's values overwrite the five text
// fields, which drops whatever was typed but not saved.
void ProfilesEditor::beginEditing(int index) {
  if (index < 0 || index >= int(draft_.size())) return;
  const PolishProfile& p = draft_[size_t(index)];
  editing_ = index;
  nameText_ = p.name;
  slotText_ = p.slot;
  promptText_ = p.prompt;
  levelText_ = p.level;
  iconText_ = p.icon;
  rebuildRows();
}

// Both sides go by the first index with this name, so a header whose name is shared opens or
// closes all rows of that name.
void ProfilesEditor::toggleEditing(const PolishProfile& p) {
  const int i = indexOfProfile(p);
  if (editing_ == i) {
    editing_.reset();
    rebuildRows();
  } else {
    beginEditing(i);
  }
}

// Makes a profile from the text fields. The active flag is not editable and is taken from the
// copy, so the index has to be valid.
PolishProfile ProfilesEditor::editedProfile(int index) const {
  return {nameText_, iconOrDefault(iconText_), levelText_, promptText_, slotText_, draft_[size_t(index)].active};
}

bool ProfilesEditor::editHasChanges() const {
  // The bounds are checked because an outside change can shorten the copy while the open index
  // stays as it was.
  if (!editing_ || *editing_ < 0 || *editing_ >= int(draft_.size())) return false;
  return editedProfile(*editing_) != draft_[size_t(*editing_)];
}

// Does not set the dirty flag itself. saveDraft(), its caller, sets it either way once the model
// has answered.
void ProfilesEditor::applyEdit() {
  if (editHasChanges()) draft_[size_t(*editing_)] = editedProfile(*editing_);
}

void ProfilesEditor::addProfile() {
  draft_.push_back(profiles::newProfile());
  dirty_ = true;
  // Makes the rows anew, so the lookup of the form has to come after it.
  beginEditing(int(draft_.size()) - 1);
  // The new row's name is ready to be typed over, in view once the form is
  // laid out.
  QWidget* editor = rows_.empty() ? nullptr : rows_.back().editor;
  // The new row has no form when an earlier row already bears its name. With one at 3 and the new
  // one at 4, the name leads to 3, which is not the open index 4.
  if (!editor) return;
  QLineEdit* name = editors_.back().name;
  name->setFocus();
  name->selectAll();
  // Queued, because the new form gets its place only when the layout has run, and scrolling now
  // would use old positions. The form is the context object, so the call is dropped if the form is
  // gone by then.
  QMetaObject::invokeMethod(
      editor,
      [editor] {
        // Looks for the nearest scroll area above the form and keeps a margin of 20 below and
        // above it. Without such an area nothing happens.
        for (QWidget* w = editor->parentWidget(); w; w = w->parentWidget()) {
          if (auto* area = qobject_cast<QScrollArea*>(w)) {
            area->ensureWidgetVisible(editor, 0, 20);
            return;
          }
        }
      },
      Qt::QueuedConnection);
}

void ProfilesEditor::deleteProfile(const PolishProfile& p) {
  // The name is copied first: erase_if moves the elements around, and the comparison must not
  // depend on where p lives. Every row with this name is removed.
  const QString name = p.name;
  std::erase_if(draft_, [&](const PolishProfile& r) { return r.name == name; });
  dirty_ = true;
  // The indexes behind the removed row have shifted, so the open one is given up and not carried
  // over to a different profile.
  editing_.reset();
  rebuildRows();
}

// Opening the row again reloads its values from the copy. Rows added or deleted before stay so,
// and the dirty flag is not cleared. Without an open row it falls back to the first one.
void ProfilesEditor::revertEdit() { beginEditing(editing_.value_or(0)); }

void ProfilesEditor::saveDraft() {
  // Has to come before the search below: the flagged row must already have its new name, or the
  // old one would be sent as active.
  applyEdit();
  // The active row is the one flagged in the copy, under the name it has
  // now: renaming the active profile keeps it active. When it was deleted
  // the model's and the core's rule chooses.
  std::optional<QString> active;
  const auto flagged = std::find_if(draft_.begin(), draft_.end(), [](const PolishProfile& p) { return p.active; });
  if (flagged != draft_.end()) active = flagged->name;
  // Refused: the copy stays as edited and marked, so it can be saved again
  // and an outside change does not replace it.
  if (model_.saveProfiles(draft_, active)) {
    // The model's list is taken back in place of the copy, since what was stored can differ from
    // what was sent.
    dirty_ = false;
    draft_ = model_.profiles();
  } else {
    dirty_ = true;
  }
  rebuildRows();
  // Runs after a refused save too. It passes the model's profiles and not the copy, so unsaved
  // slots are not handed on.
  if (model_.onProfileSlots) model_.onProfileSlots(model_.profiles());
}

// Takes the model's list and, when no row is open, opens the active one. With a row already open,
// its index and the typed texts stay as they are.
void ProfilesEditor::loadProfiles() {
  draft_ = model_.profiles();
  if (!editing_) {
    const auto it = std::find_if(draft_.begin(), draft_.end(), [](const PolishProfile& p) { return p.active; });
    if (it != draft_.end()) {
      beginEditing(int(it - draft_.begin()));
      return;
    }
  }
  rebuildRows();
}

void ProfilesEditor::profilesChanged() {
  // Unsaved additions or deletions win over the outside change. Typing alone does not set this
  // flag: the list is then replaced, but the text fields keep what was typed.
  if (dirty_) return;
  draft_ = model_.profiles();
  rebuildRows();
}

// This and the next four setters change one text field and then redraw, which brings all open
// forms to the same values.
void ProfilesEditor::setNameText(const QString& t) {
  nameText_ = t;
  redrawEditors();
}
void ProfilesEditor::setSlotText(const QString& t) {
  slotText_ = t;
  redrawEditors();
}
void ProfilesEditor::setPromptText(const QString& t) {
  promptText_ = t;
  redrawEditors();
}
void ProfilesEditor::setLevelText(const QString& t) {
  levelText_ = t;
  redrawEditors();
}
void ProfilesEditor::setIconText(const QString& t) {
  iconText_ = t;
  redrawEditors();
}

// ---- The views ----

QLineEdit* ProfilesEditor::nameField() const { return editors_.empty() ? nullptr : editors_.front().name; }
// Open forms show the same values, so the first stands for all of them. Null while no row is open,
// as with the accessors around it.
QLineEdit* ProfilesEditor::slotField() const { return editors_.empty() ? nullptr : editors_.front().slot; }
QPlainTextEdit* ProfilesEditor::promptField() const { return editors_.empty() ? nullptr : editors_.front().prompt; }
QToolButton* ProfilesEditor::iconMenu() const { return editors_.empty() ? nullptr : editors_.front().iconMenu; }
QLabel* ProfilesEditor::iconImage() const { return editors_.empty() ? nullptr : editors_.front().icon; }

// In the order of the ids, that is light, medium, strong. The cast holds because makeEditor() puts
// nothing but QPushButtons into the group. Empty while no row is open.
std::vector<QPushButton*> ProfilesEditor::levelButtons() const {
  std::vector<QPushButton*> out;
  if (editors_.empty()) return out;
  for (int i = 0; i < 3; ++i) out.push_back(static_cast<QPushButton*>(editors_.front().level->button(i)));
  return out;
}

void ProfilesEditor::rebuildRows() {
  // The old widgets go first, and the lists that point into them are emptied at once, so no redraw
  // can reach a discarded form.
  for (QWidget* w : rowWidgets_) discard(w);
  rowWidgets_.clear();
  rows_.clear();
  editors_.clear();
  const QString lastName = draft_.empty() ? QString() : draft_.back().name;
  for (const PolishProfile& p : draft_) {
    // Compares by the first index with this name, so several rows can be open, or none although an
    // index is set.
    const bool open = editing_ && *editing_ == indexOfProfile(p);
    RowView view;
    QWidget* row = makeRow(p, open, view);
    rowsLayout_->addWidget(row);
    rowWidgets_.push_back(row);
    rows_.push_back(view);
    // The line is left out by name and not by position: for A, B, B there is one under A and none
    // between the two B rows. Its holder is remembered with the rows, so that it is thrown away
    // with them.
    if (p.name != lastName) {
      auto* divider = new QFrame;
      divider->setFrameShape(QFrame::HLine);
      divider->setFrameShadow(QFrame::Sunken);
      auto* holder = new QWidget;
      auto* h = new QHBoxLayout(holder);
      h->setContentsMargins(26, 0, 0, 0);
      h->addWidget(divider);
      rowsLayout_->addWidget(holder);
      rowWidgets_.push_back(holder);
    }
  }
  // New forms are empty until this fills them from the text fields. It also brings the bar up to
  // date.
  redrawEditors();
}

// Builds one row and reports its parts through `view`. The widgets belong to the returned frame,
// so the pointers in `view` are good until the next rebuildRows().
QWidget* ProfilesEditor::makeRow(const PolishProfile& p, bool open, RowView& view) {
  auto* frame = new RowFrame(open);
  auto* column = new QVBoxLayout(frame);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(0);

  auto* header = new RowHeader;
  header->setCursor(Qt::PointingHandCursor);
  // The profile is captured by value, because the copy it came from can be changed or replaced
  // while this header is alive.
  header->onClick = [this, p] { toggleEditing(p); };
  auto* line = new QHBoxLayout(header);
  line->setContentsMargins(6, 5, 6, 5);
  line->setSpacing(10);

  const QString checkSymbol = p.active ? QStringLiteral("checkmark.circle.fill") : QStringLiteral("circle");
  auto* check = new QPushButton;
  check->setFlat(true);
  check->setCursor(Qt::PointingHandCursor);
  check->setStyleSheet(QStringLiteral("QPushButton { border: none; padding: 0; }"));
  check->setIcon(QIcon(symbolPixmap(*this, checkSymbol, 16, p.active ? look::accent(*this) : look::secondary(*this))));
  check->setIconSize(QSize(16, 16));
  check->setFixedSize(22, 22);
  check->setToolTip(p.active ? QStringLiteral("当前生效") : QStringLiteral("切到这一档"));
  check->setAccessibleName(check->toolTip());
  const QString name = p.name;
  // Switches the active profile in the model directly. The copy is not touched here; it follows
  // through the model's signal unless it has unsaved changes.
  connect(check, &QPushButton::clicked, this, [this, name] { model_.setActiveProfile(name); });
  line->addWidget(check);

  auto* texts = new QVBoxLayout;
  texts->setSpacing(2);
  auto* nameLine = new QHBoxLayout;
  nameLine->setSpacing(6);
  // The placeholder for an empty name is for the label alone. Lookups and deletion still use the
  // empty name.
  QLabel* nameLabel = label(p.name.isEmpty() ? QStringLiteral("（未命名）") : p.name, kCallout,
                            p.active ? QFont::DemiBold : QFont::Normal);
  nameLine->addWidget(nameLabel);
  QLabel* badge = label(profiles::levelShortName(p.level), kCaption2);
  QColor fill = look::secondary(*this);
  badge->setStyleSheet(QStringLiteral("QLabel { background: rgba(%1, %2, %3, %4); border-radius: 7px; "
                                      "padding: 1px 6px; }")
                           .arg(fill.red())
                           .arg(fill.green())
                           .arg(fill.blue())
                           .arg(0.14));
  nameLine->addWidget(badge);
  nameLine->addStretch(1);
  texts->addLayout(nameLine);
  QLabel* sub = caption(*this, profiles::subtitle(p), kCaption2);
  // One line at most: a long prompt is cut, it never widens the window.
  sub->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
  sub->setToolTip(plainToolTip(sub->text()));
  texts->addWidget(sub);
  line->addLayout(texts, 1);
  line->addSpacing(8);

  auto* remove = new QPushButton;
  remove->setFlat(true);
  remove->setCursor(Qt::PointingHandCursor);
  remove->setStyleSheet(QStringLiteral("QPushButton { border: none; padding: 0; }"));
  QColor trashColour = primary(*this);
  trashColour.setAlphaF(0.6);
  remove->setIcon(QIcon(symbolPixmap(*this, QStringLiteral("trash"), 14, trashColour)));
  remove->setIconSize(QSize(14, 14));
  remove->setFixedSize(22, 22);
  remove->setToolTip(QStringLiteral("删除"));
  remove->setAccessibleName(QStringLiteral("删除「%1」").arg(p.name));
  connect(remove, &QPushButton::clicked, this, [this, p] { deleteProfile(p); });
  line->addWidget(remove);
  column->addWidget(header);

  // The values are in the order of RowView's members, with the form as the last one, null for a
  // closed row.
  view = {header, check, nameLabel, badge, sub, remove, nullptr};
  if (open) {
    view.editor = makeEditor();
    column->addWidget(view.editor);
  }
  return frame;
}

// Creates the controls without values; redrawEditors() fills them after the row is in place. The
// form is added to editors_ in the end, so that later redraws reach it.
QWidget* ProfilesEditor::makeEditor() {
  Editor e;
  e.widget = new QWidget;
  auto* column = new QVBoxLayout(e.widget);
  column->setContentsMargins(34, 10, 10, 12);
  column->setSpacing(10);

  {
    auto* row = new QHBoxLayout;
    row->setSpacing(12);
    auto* iconRow = new QHBoxLayout;
    iconRow->setSpacing(8);
    e.icon = new QLabel;
    e.icon->setFixedSize(22, 22);
    e.icon->setAlignment(Qt::AlignCenter);
    iconRow->addWidget(e.icon);
    e.iconMenu = new QToolButton;
    e.iconMenu->setText(QStringLiteral("选图标"));
    e.iconMenu->setPopupMode(QToolButton::InstantPopup);
    e.iconMenu->setFixedWidth(96);
    // The menu is a child of its button and is destroyed with it; setMenu() alone would not take
    // ownership.
    auto* menu = new QMenu(e.iconMenu);
    for (const profiles::IconChoice& c : profiles::iconChoices()) {
      const QString symbol = QString::fromUtf8(c.symbol);
      QAction* a = menu->addAction(QIcon(symbolPixmap(*this, symbol, 16, primary(*this))), QString::fromUtf8(c.label));
      connect(a, &QAction::triggered, this, [this, symbol] {
        setIconText(symbol);
        redrawBar();
      });
    }
    e.iconMenu->setMenu(menu);
    iconRow->addWidget(e.iconMenu);
    auto* iconColumn = new QVBoxLayout;
    iconColumn->setSpacing(4);
    iconColumn->addWidget(editorCaption(*this, QStringLiteral("图标（浮层上显示）")));
    iconColumn->addLayout(iconRow);
    row->addLayout(iconColumn);
    row->addStretch(1);
    column->addLayout(row);
  }

  e.name = new QLineEdit;
  e.name->setPlaceholderText(QStringLiteral("例如：邮件"));
  e.name->setAccessibleName(QStringLiteral("名称"));
  column->addLayout(captioned(*this, QStringLiteral("名称"), e.name));

  {
    auto* row = new QHBoxLayout;
    row->setSpacing(12);
    auto* segments = new QWidget;
    auto* seg = new QHBoxLayout(segments);
    seg->setContentsMargins(0, 0, 0, 0);
    seg->setSpacing(0);
    e.level = new QButtonGroup(segments);
    for (int i = 0; i < 3; ++i) {
      auto* b = new QPushButton(profiles::levelShortName(kLevels[i]));
      b->setCheckable(true);
      // The id is the index into kLevels, which is how the handler below turns a click into a
      // level.
      e.level->addButton(b, i);
      seg->addWidget(b);
    }
    // idClicked comes from clicks and not from setChecked(), so redrawing the segments does not
    // lead back here.
    connect(e.level, &QButtonGroup::idClicked, this, [this](int id) {
      setLevelText(kLevels[id]);
      redrawBar();
    });
    auto* levelColumn = captioned(*this, QStringLiteral("力度"), segments);
    row->addLayout(levelColumn);
    e.slot = new QLineEdit;
    e.slot->setPlaceholderText(QStringLiteral("CTRL+ALT+1"));
    e.slot->setFixedWidth(150);
    e.slot->setAccessibleName(QStringLiteral("快捷键"));
    row->addLayout(captioned(*this, QStringLiteral("快捷键（留空 = 不绑）"), e.slot));
    row->addStretch(1);
    row->setAlignment(levelColumn, Qt::AlignBottom);
    column->addLayout(row);
  }

  e.prompt = new QPlainTextEdit;
  e.prompt->setFont(look::sized(kCallout));
  e.prompt->setFixedHeight(54);
  e.prompt->setAccessibleName(QStringLiteral("附加要求"));
  column->addLayout(captioned(*this, QStringLiteral("附加要求（可留空）"), e.prompt));

  // Typing changes the fields only; every open editor shows them.
  connect(e.name, &QLineEdit::textEdited, this, [this](const QString& t) {
    // textEdited is emitted for typing only, so a redraw that sets the text cannot start this
    // again.
    setNameText(t);
    redrawBar();
  });
  connect(e.slot, &QLineEdit::textEdited, this, [this](const QString& t) {
    setSlotText(t);
    redrawBar();
  });
  QPlainTextEdit* prompt = e.prompt;
  connect(prompt, &QPlainTextEdit::textChanged, this, [this, prompt] {
    // A QPlainTextEdit has just textChanged, which changes from code also emit. The comparison
    // ends the round when the text is already known.
    if (prompt->toPlainText() == promptText_) return;
    setPromptText(prompt->toPlainText());
    redrawBar();
  });
  editors_.push_back(e);
  return e.widget;
}

void ProfilesEditor::redrawEditors() {
  for (const Editor& e : editors_) {
    e.icon->setPixmap(symbolPixmap(*this, iconOrDefault(iconText_), 15, primary(*this)));
    // The text is set only when it differs. While the user types, the field already holds it, and
    // setting it again would move the cursor to the end.
    if (e.name->text() != nameText_) {
      const QSignalBlocker quiet(e.name);
      e.name->setText(nameText_);
    }
    if (e.slot->text() != slotText_) {
      const QSignalBlocker quiet(e.slot);
      e.slot->setText(slotText_);
    }
    if (e.prompt->toPlainText() != promptText_) {
      // Blocked so that filling in a stored prompt does not come back as if it had been typed.
      const QSignalBlocker quiet(e.prompt);
      e.prompt->setPlainText(promptText_);
    }
    // A level the control does not offer ("off") selects no segment.
    e.level->setExclusive(false);
    // An exclusive group does not let its checked button be unchecked, so with the level "off" the
    // old segment would stay lit. Exclusive mode is therefore suspended for the loop and restored
    // after it.
    for (int i = 0; i < 3; ++i) {
      const QSignalBlocker quiet(e.level->button(i));
      e.level->button(i)->setChecked(levelText_ == kLevels[i]);
    }
    e.level->setExclusive(true);
  }
  redrawBar();
}

// The mark shows typed changes in the open row, while 保存 is also enabled by changes to the list.
// After a deletion the button is thus enabled without the mark. 还原 shows as long as a row is open,
// changed or not.
void ProfilesEditor::redrawBar() {
  const bool changed = editHasChanges();
  unsaved_->setVisible(changed);
  revert_->setVisible(editing_.has_value());
  save_->setEnabled(dirty_ || changed);
  save_->setToolTip(QStringLiteral("存到 ") + model_.profilesPath());
}

}  // namespace dorv
