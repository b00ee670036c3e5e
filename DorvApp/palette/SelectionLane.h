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
#include "capsule/OverlayGeometry.h"
#include "platform/Desktop.h"

class QLabel;

namespace dorv {

struct SelectionCommand {
  QString title;
  QString detail;
  QString instruction;
};

const std::vector<SelectionCommand>& builtinSelectionCommands();

namespace palette {

inline constexpr double kWidth = 460;
// 46 per row and 56 for the header and margins.
double height(size_t rows);
// Row `i` of `rows` inside the palette (bottom-left points).
overlay::Rect rowFrame(size_t i, size_t rows);
// The palette centred on the visible frame.
overlay::Point origin(const overlay::Rect& visibleFrame, size_t rows);

// The palette's key codes (the key-code space of the hot keys).
inline constexpr int kReturn = 36;
inline constexpr int kEnter = 76;
inline constexpr int kEscape = 53;
inline constexpr int kDown = 125;
inline constexpr int kUp = 126;

}  // namespace palette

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

class CommandPalette final : public QObject {
 public:
  CommandPalette(std::vector<SelectionCommand> commands, QString preview, platform::Desktop& desktop,
                 std::function<void(const SelectionCommand&)> onPick);
  // Dropping a palette closes its window.
  ~CommandPalette() override;

  void show();
  void close();
  void highlight(int index);
  // A key by its code and the text it types; false when the palette does
  // not use it (the window's standard handling then gets it).
  bool handleKey(int code, const QString& text);
  void pick(int index);

  int selected() const { return selected_; }
  // None until shown and after close().
  QWidget* panel() const;
  QString headerText() const;
  QString previewText() const;
  // The rows on show, top to bottom.
  std::vector<QWidget*> rows() const;
  bool rowHighlighted(int index) const;

 private:
  class Panel;
  class Row;

  std::vector<SelectionCommand> commands_;
  QString preview_;
  platform::Desktop& desktop_;
  std::function<void(const SelectionCommand&)> onPick_;
  QPointer<Panel> panel_;
  // The window that had the keyboard before the palette opened.
  std::optional<quint64> returnTo_;
  std::vector<Row*> views_;
  int selected_ = 0;
};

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
