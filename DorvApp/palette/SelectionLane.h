// The selection rewrite: the text selected in any application, an
// instruction picked from a small keyboard palette (polish, formal, shorter,
// English, summary), the core's language-model service, and the answer put
// in place of the selection through the accessibility bus, else by Ctrl+V
// into the same control, else left on the clipboard. The palette takes the
// keyboard focus while it is open; a rewrite runs on the scheduler's pool.
// Main thread only.
#pragma once

#include <QObject>
#include <QPointer>
#include <QString>
#include <QWidget>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "Core.h"
#include "palette/CommandPalette.h"
#include "platform/Desktop.h"

namespace dorv {

const std::vector<SelectionCommand>& builtinSelectionCommands();

// The selected text of the focused element, with that element and where
// the selection lies in it; none (and a log line) without one or for an
// empty selection.
struct SelectedText {
  QString text;
  std::shared_ptr<platform::AccessibleElement> element;
  std::optional<platform::TextRange> range;  // none when the element does not tell
  // The element still holds this selection: the same text at the same place.
  bool stillSelected() const;
};
std::optional<SelectedText> axSelectedText(platform::Accessibility& accessibility);

class SelectionLane final : public QObject {
 public:
  // `core` gives the core bridge, or null once it is gone.
  SelectionLane(std::function<Core*()> core, platform::Desktop& desktop, QObject* parent = nullptr);
  ~SelectionLane() override;

  std::function<void(const QString&)> onStatus;
  std::function<void(const QString&)> onError;

  // Reads the selection and opens the palette.
  void start();
  // Runs a picked command on the text selected at start.
  void run(const SelectionCommand& command, const SelectedText& selected);

  bool busy() const { return busy_; }
  CommandPalette* palette() const { return palette_.get(); }

 private:
  void finish(const SelectionCommand& command, const SelectedText& selected, Core::TextOutcome outcome);
  // Leaves the answer on the clipboard and says so; with `paste`, first
  // tries Ctrl+V into the control that has the keyboard.
  void deliverByClipboard(const QString& title, const QString& result, bool paste);
  void status(const QString& text);
  void error(const QString& text);

  std::function<Core*()> core_;
  platform::Desktop& desktop_;
  std::unique_ptr<CommandPalette> palette_;
  bool busy_ = false;
};

}  // namespace dorv
