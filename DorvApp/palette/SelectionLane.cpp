/*
 * Replaces the text selected in the focused control with a rewrite from the core. start() takes a
 * snapshot of the selection and opens the palette, a pick leads to run(), and run() hands the core
 * call to a background task whose returned closure calls finish(). The snapshot travels by value
 * along this path, so finish() can compare it with what is selected by then. Delivery tries the
 * element itself, then a paste, and otherwise leaves the result on the clipboard. busy_ covers the
 * time from run() to finish() and keeps a second start() out.
 */
#include "palette/SelectionLane.h"

#include <cstdio>

#include "Log.h"
#include "dictation/FocusedField.h"
#include "dictation/TextUnits.h"

namespace dorv {
namespace {

QString count(const QString& text) { return QString::number(characterCount(text)); }

}  // namespace

// Built on the first call and kept for the rest of the program, so the reference stays valid. The
// order decides the digit keys (the third entry answers to 3), and handleKey() accepts no digit
// above 5. Titles also appear in the status messages; the instruction is what the core receives.
const std::vector<SelectionCommand>& builtinSelectionCommands() {
  static const std::vector<SelectionCommand> commands{
      {QStringLiteral("润色"), QStringLiteral("更通顺自然，意思不变"),
       QStringLiteral("把这段文字润色得更通顺自然，保持原意、原语言，只输出结果。")},
      {QStringLiteral("正式"), QStringLiteral("改成书面语"),
       QStringLiteral("把这段文字改写成正式、得体的书面语，保持原意，只输出结果。")},
      {QStringLiteral("精炼"), QStringLiteral("压到七成以内"),
       QStringLiteral("把这段文字精炼到原长度的七成以内，保留全部关键信息，只输出结果。")},
      {QStringLiteral("英文"), QStringLiteral("翻译成英文"),
       QStringLiteral("把这段文字翻译成地道的英文，只输出译文。")},
      {QStringLiteral("总结"), QStringLiteral("三句话以内"),
       QStringLiteral("用不超过三句话总结这段文字的核心内容，用原文语言，只输出总结。")},
  };
  return commands;
}

std::optional<SelectedText> axSelectedText(platform::Accessibility& accessibility) {
  const std::shared_ptr<platform::AccessibleElement> element =
      FocusedField(accessibility).element(QStringLiteral("selectedText"));
  if (!element) return std::nullopt;
  std::optional<QString> text = element->selectedText();
  if (!text || text->isEmpty()) {
    systemLog(QStringLiteral("[dorv] AX selectedText empty"));
    return std::nullopt;
  }
  // The range is read along with the text so that stillSelected() can later tell this place from
  // another with the same words.
  return SelectedText{*text, element, element->selectedRange()};
}

bool SelectedText::stillSelected() const {
  if (!element) return false;
  const std::optional<QString> now = element->selectedText();
  // Text alone would not do: in "hello hello" either word gives the same text but another range.
  // Two absent ranges compare equal, so an element that reports none is judged by its text.
  return now && *now == text && element->selectedRange() == range;
}

SelectionLane::SelectionLane(std::function<Core*()> core, platform::Desktop& desktop, QObject* parent)
    : QObject(parent), core_(std::move(core)), desktop_(desktop) {}

SelectionLane::~SelectionLane() = default;

void SelectionLane::status(const QString& text) {
  if (onStatus) onStatus(text);
}

void SelectionLane::error(const QString& text) {
  if (onError) onError(text);
}

void SelectionLane::start() {
  // A palette that is open with nothing picked is not busy. A new start that finds a selection
  // replaces it, and the old one's destructor closes its window.
  if (busy_) {
    status(QStringLiteral("上一次改写还在跑"));
    return;
  }
  // Read before the palette opens, because the palette takes the focus away from the control that
  // holds the selection.
  std::optional<SelectedText> selected = axSelectedText(*desktop_.accessibility);
  if (!selected || selected->text.isEmpty()) {
    error(QStringLiteral("没有选中文字：先在应用里选中一段话，再按「选区改写」"));
    return;
  }
  const QPointer<SelectionLane> self(this);
  palette_ = std::make_unique<CommandPalette>(builtinSelectionCommands(), selected->text, desktop_,
                                              [self, picked = *selected](const SelectionCommand& command) {
                                                if (self) self->run(command, picked);
                                              });
  palette_->show();
  status(QStringLiteral("已选中 ") + count(selected->text) + QStringLiteral(" 字，选一条指令"));
}

void SelectionLane::run(const SelectionCommand& command, const SelectedText& selected) {
  // Fetched anew for each run. A null core ends the run before busy_ is set, so the next start()
  // is not blocked.
  Core* core = core_ ? core_() : nullptr;
  if (!core) {
    error(QStringLiteral("core 未初始化"));
    return;
  }
  busy_ = true;
  // Not destroyed here: this may run inside the palette's own pick.
  if (palette_) {
    // After a pick the palette is already closed and this does nothing; it matters when run() is
    // called directly.
    palette_->close();
    palette_.release()->deleteLater();
  }
  status(QStringLiteral("正在") + command.title + QStringLiteral("…（") + count(selected.text) +
         QStringLiteral(" 字）"));
  // Everything is captured by value because both reference parameters may be gone once run()
  // returns. The lane's own state is left to the returned closure.
  desktop_.scheduler->background(this, [this, core, command, selected]() -> platform::Scheduler::Task {
    Core::TextOutcome outcome = core->runCommand(command.instruction, selected.text);
    return [this, command, selected, outcome = std::move(outcome)] { finish(command, selected, outcome); };
  });
}

void SelectionLane::finish(const SelectionCommand& command, const SelectedText& selected, Core::TextOutcome outcome) {
  // Cleared before any of the exits below, so a failed rewrite also leaves the lane ready for the
  // next start().
  busy_ = false;
  if (!outcome.text || outcome.text->isEmpty()) {
    error(command.title + QStringLiteral("失败：") + outcome.error.value_or(QStringLiteral("服务没返回内容")));
    return;
  }
  const QString result = *outcome.text;
  // Writing and pasting both replace what is selected now: only when that
  // is still the text the user picked. Anything else the user selected or
  // typed meanwhile stays as it is.
  if (!selected.stillSelected()) {
    deliverByClipboard(command.title, result, false);
    return;
  }
  // The element cannot be null here, since stillSelected() is false without one. A false result,
  // as from a control that can be read but not written, falls through to the paste.
  if (selected.element->setSelectedText(result)) {
    status(QStringLiteral("已") + command.title + QStringLiteral("：替换了 ") + count(selected.text) +
           QStringLiteral(" 字"));
    return;
  }
  // A paste goes wherever the focus is now: only into the control the text
  // was selected in.
  deliverByClipboard(command.title, result, FocusedField(*desktop_.accessibility).isFocused(*selected.element));
}

void SelectionLane::deliverByClipboard(const QString& title, const QString& result, bool paste) {
  platform::KeySynth& keys = *desktop_.keySynth;
  const QPointer<SelectionLane> self(this);
  desktop_.clipboard->setText(result, {}, [self, paste, &keys, result, title](bool ours) {
    if (!self) return;
    // The checks run left to right and stop at the first false, so no key is posted unless the
    // clipboard reported success and a paste was asked for. V goes down, then up.
    if (ours && paste && keys.canPost() && keys.postKey(platform::KeyCode::V, true, platform::Modifier::Control) &&
        keys.postKey(platform::KeyCode::V, false, platform::Modifier::Control)) {
      self->status(QStringLiteral("已") + title + QStringLiteral("：用粘贴替换（") + count(result) +
                   QStringLiteral(" 字）"));
      return;
    }
    // Also the regular end when finish() passes paste as false, so a changed selection is reported
    // through onError although the rewrite itself succeeded.
    self->error(title + QStringLiteral("好了，但没能自动替换：结果已放进剪贴板，Ctrl+V 即可"));
  });
}

}  // namespace dorv
